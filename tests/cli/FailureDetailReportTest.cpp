#include "TestRegistry.h"
#include "cli/Reports.h"
#include "core/ExitCode.h"
#include "source/SourceFaults.h"
#include "update/UpdateNote.h"

#include <QtTest>

Q_DECLARE_METATYPE(ExitCode)

namespace {

// A check whose checksum request was refused, with where and why beside its message.
UpdateResult refusedCheck()
{
    UpdateResult result;
    result.release.source = QStringLiteral("http://127.0.0.1:8702/db.zip");
    const Outcome detail
        = requestFailureOutcome(RequestFailure::ConnectionRefused,
                                { QStringLiteral("127.0.0.1:8702"), QStringLiteral("GET"),
                                  QStringLiteral("http://127.0.0.1:8702/db.zip.md5") });
    result.ending.outcome = causedBy(sourceOutcome(SourceFault::ChecksumUnreadable),
                                     withDetail(sourceOutcome(SourceFault::Unreachable), detail));
    result.ending.failureDetail = detail;
    return result;
}

} // namespace

// Where a failure's detail goes in the reports: a line after the error line, only where the
// report has room for it.
class FailureDetailReportTest : public QObject
{
    Q_OBJECT

private slots:
    void textReport_data()
    {
        QTest::addColumn<bool>("quiet");
        QTest::addColumn<QString>("standardError");
        const QString errorLine = QStringLiteral(
            "kiv-update: Cannot read the checksum: Cannot reach the update server\n");
        QTest::newRow("text") << false
                              << errorLine
                + QStringLiteral("kiv-update: 127.0.0.1:8702: connection refused (GET "
                                 "http://127.0.0.1:8702/db.zip.md5)\n");
        QTest::newRow("quiet: one line") << true << errorLine;
    }

    void textReport()
    {
        QFETCH(bool, quiet);
        const TextReport report
            = composeTextReport(ExitCode::NetworkError, refusedCheck(), UpdateOptions(), quiet);
        QTEST(report.standardError, "standardError");
    }

    // A run that did not fail has nothing of the kind to say, whatever the result holds.
    void successHasNoDetailLine()
    {
        UpdateResult result = refusedCheck();
        result.ending.outcome = updateOutcome(UpdateNote::UpToDate);
        const TextReport report = composeTextReport(ExitCode::Ok, result, UpdateOptions(), false);
        QCOMPARE(report.standardError, QString());
    }

    // The document's members and its message stay as they are.
    void jsonLeavesItOut()
    {
        const QString json
            = composeJsonReport(ReportedOperation::Check, ExitCode::NetworkError, refusedCheck());
        QVERIFY(json.contains(QStringLiteral(
            "\"message\": \"Cannot read the checksum: Cannot reach the update server\",\n")));
        QVERIFY(!json.contains(QStringLiteral("connection refused")));
        QCOMPARE(json.count(QStringLiteral("\n    \"")), 16);
    }
};

KIV_TEST_CLASS(FailureDetailReportTest)

#include "FailureDetailReportTest.moc"
