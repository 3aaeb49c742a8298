#include "source/ChecksumFile.h"

#include "HttpTestServer.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {

const QByteArray Sum = "0123456789abcdef0123456789ABCDEF";
const QString LowerSum = QStringLiteral("0123456789abcdef0123456789abcdef");

// The checksum could not be read because its transfer ended with the fault.
Outcome unreadable(SourceFault fault, const QStringList &details = {})
{
    return causedBy(sourceOutcome(SourceFault::ChecksumUnreadable), sourceOutcome(fault, details));
}

} // namespace

class ChecksumFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    void fetches_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("required");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<Outcome>("outcome"); // "{address}" in a detail: the address asked
        const QString none;
        const QByteArray file = Sum + "  db.zip\n";
        QTest::newRow("published") << 200 << file << true << ExitCode::Ok << LowerSum << Outcome();
        QTest::newRow("guessed") << 200 << file << false << ExitCode::Ok << LowerSum << Outcome();
        QTest::newRow("no sum, optional")
            << 200 << QByteArray("<html>") << false << ExitCode::Ok << none << Outcome();
        QTest::newRow("no sum, required")
            << 200 << QByteArray("<html>") << true << ExitCode::VerificationFailed << none
            << sourceOutcome(SourceFault::NoMd5Checksum, { QStringLiteral("{address}") });
        for (int status : { 401, 403, 404 })
            QTest::addRow("%d means unpublished", status)
                << status << QByteArray("denied") << true << ExitCode::Ok << none << Outcome();
        QTest::newRow("402") << 402 << QByteArray() << false << ExitCode::NetworkError << none
                             << unreadable(SourceFault::HttpStatus, { QStringLiteral("402") });
        QTest::newRow("500") << 500 << QByteArray() << true << ExitCode::NetworkError << none
                             << unreadable(SourceFault::HttpStatus, { QStringLiteral("500") });
        QTest::newRow("over 1 MiB")
            << 200 << Sum + QByteArray(1024 * 1024, ' ') << true << ExitCode::VerificationFailed
            << none << unreadable(SourceFault::TooLarge);
    }

    void fetches()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, required);
        QFETCH(Outcome, outcome);
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip.md5"), status, body);
        // User info is used for the request but never shown.
        const QString address = QStringLiteral("http://anna:secret@127.0.0.1:")
            + QString::number(server.port()) + QStringLiteral("/db.zip.md5");
        const ChecksumLookup lookup = fetchChecksum(FetchSettings(), address, required, {});
        QTEST(lookup.code, "code");
        QTEST(lookup.md5, "md5");
        outcome.details.replaceInStrings(QStringLiteral("{address}"),
                                         server.url(QStringLiteral("/db.zip.md5")));
        QCOMPARE(lookup.outcome, outcome);
        QCOMPARE(server.requestCount(QStringLiteral("/db.zip.md5")), 1);
    }

    void unreachable()
    {
        const ChecksumLookup lookup = fetchChecksum(
            FetchSettings(), QStringLiteral("http://127.0.0.1:1/db.zip.md5"), false, {});
        QCOMPARE(lookup.code, ExitCode::NetworkError);
        QCOMPARE(lookup.outcome, unreadable(SourceFault::Unreachable));
    }

    void cancelled()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip.md5"), 200, Sum);
        const ChecksumLookup lookup = fetchChecksum(
            FetchSettings(), server.url(QStringLiteral("/db.zip.md5")), true, [] { return true; });
        QCOMPARE(lookup.code, ExitCode::Cancelled);
        QCOMPARE(lookup.outcome, sourceOutcome(SourceFault::Cancelled));
        QVERIFY(lookup.md5.isEmpty());
    }
};

KIV_TEST_CLASS(ChecksumFileTest)

#include "ChecksumFileTest.moc"
