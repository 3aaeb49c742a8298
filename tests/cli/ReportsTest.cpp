#include "cli/Reports.h"

#include "TestRegistry.h"
#include "core/ExitCode.h"
#include "update/UpdateNote.h"

#include <QtTest>

namespace {

// A check run that found everything there is to find.
UpdateResult filledResult()
{
    UpdateResult result;
    result.release.source = QStringLiteral("https://user:secret@example.test/o/r/releases/tag/t");
    result.release.archive
        = QStringLiteral("https://user:secret@example.test/o/r/releases/download/t/db.zip");
    result.release.assetName = QStringLiteral("db.zip");
    result.release.releaseName = QStringLiteral("Database \"current\"");
    result.release.release = QStringLiteral("t");
    result.release.archiveSize = 1234;
    result.release.archiveTime = 1700000000;
    result.release.remoteMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    result.release.remoteIdentity = QStringLiteral("identity");
    result.installed.folder = QStringLiteral("/data/kiv/db");
    result.installed.exists = true;
    result.installed.md5 = QStringLiteral("fedcba9876543210fedcba9876543210");
    result.installed.at = QStringLiteral("2026-12-01T10:00:00Z");
    result.ending.updateAvailable = true;
    result.ending.installed = true;
    result.installed.userFolder = true;
    result.ending.signatures = 42;
    result.ending.outcome = updateOutcome(
        UpdateNote::Installed, { QStringLiteral("42"), QStringLiteral("C:\\ caf\u00e9") });
    return result;
}

} // namespace

class ReportsTest : public QObject
{
    Q_OBJECT

private slots:
    void textReport_data();
    void textReport();
    void installedLine_data();
    void installedLine();
    void messageControlCharactersAreMasked();
    void jsonOfFilledResult();
    void jsonOfEmptyResult();
};

void ReportsTest::textReport_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<QString>("standardOutput");
    QTest::addColumn<QString>("standardError");

    // The database is shown in the system's separators.
    const QString fields = QStringLiteral("Database:   ")
        + QDir::toNativeSeparators(QStringLiteral("/data/kiv/db"))
        + QStringLiteral("\n"
                         "Settings:   /home/u/.config/Veldane/kiv.conf\n"
                         "Source:     https://example.test/o/r/releases/tag/t\n"
                         "Release:    Database \"current\" (t)\n"
                         "Archive:    db.zip, 1234 bytes, 2023-11-14T22:13:20Z\n"
                         "MD5:        0123456789abcdef0123456789abcdef\n");
    const QString installed
        = QStringLiteral("Installed:  fedcba9876543210fedcba9876543210 (2026-12-01T10:00:00Z)\n");
    const QString sentence = QStringLiteral("Installed 42 signatures in C:\\ caf\u00e9");
    const QString error = QStringLiteral("kiv-update: ") + sentence + QLatin1Char('\n');
    QTest::newRow("ok") << 0 << false << fields + installed + sentence + QStringLiteral(".\n")
                        << "";
    QTest::newRow("update available") << 1 << false
                                      << fields + installed
            + QStringLiteral("An update is available. Run kiv-update to install it.\n")
                                      << "";
    QTest::newRow("ok quiet") << 0 << true << ""
                              << "";
    QTest::newRow("update available quiet") << 1 << true << ""
                                            << "";
    for (int code = 2; code <= 7; ++code)
        QTest::addRow("code %d", code) << code << false << fields << error;
    QTest::newRow("network error quiet") << 2 << true << "" << error;
    QTest::newRow("unknown code") << 9 << false << fields << error;
}

void ReportsTest::textReport()
{
    QFETCH(int, code);
    QFETCH(bool, quiet);
    UpdateOptions options;
    options.settingsFile = QStringLiteral("/home/u/.config/Veldane/kiv.conf");
    const TextReport report = composeTextReport(ExitCode(code), filledResult(), options, quiet);
    QTEST(report.standardOutput, "standardOutput");
    QTEST(report.standardError, "standardError");
}

void ReportsTest::installedLine_data()
{
    QTest::addColumn<QString>("installedMd5");
    QTest::addColumn<QString>("installedAt");
    QTest::addColumn<bool>("databaseExists");
    QTest::addColumn<QString>("line");

    QTest::newRow("record without time") << "abc"
                                         << "" << true << "Installed:  abc\n";
    QTest::newRow("time without sum") << ""
                                      << "then" << true << "Installed:  no update record\n";
    QTest::newRow("folder without record") << ""
                                           << "" << true << "Installed:  no update record\n";
    QTest::newRow("no folder") << ""
                               << "" << false << "Installed:  none\n";
}

// The rarely filled fields: the lines that only appear when they are known stay away, and the
// Release line shows the tag alone when the release has no name.
void ReportsTest::installedLine()
{
    UpdateResult result;
    QFETCH(QString, installedMd5);
    QFETCH(QString, installedAt);
    QFETCH(bool, databaseExists);
    QFETCH(QString, line);
    result.installed.md5 = installedMd5;
    result.installed.at = installedAt;
    result.installed.exists = databaseExists;
    result.release.release = QStringLiteral("v1");
    result.release.archive = QStringLiteral("http://h/a.zip");
    result.release.archiveSize = 0;
    result.ending.outcome = updateOutcome(UpdateNote::UpToDate);
    const TextReport report = composeTextReport(ExitCode::Ok, result, UpdateOptions(), false);
    QCOMPARE(report.standardOutput,
             QStringLiteral("Source:     \nRelease:    v1\nArchive:    , 0 bytes\n") + line
                 + QStringLiteral("The database is up to date.\n"));
    QCOMPARE(report.standardError, QString());
}

void ReportsTest::messageControlCharactersAreMasked()
{
    UpdateResult result;
    result.ending.outcome
        = updateOutcome(UpdateNote::CannotLock, { QStringLiteral("bad\nline\tend") });
    const TextReport report
        = composeTextReport(ExitCode::NetworkError, result, UpdateOptions(), true);
    QCOMPARE(report.standardError, QStringLiteral("kiv-update: Cannot lock bad?line?end\n"));
}

void ReportsTest::jsonOfFilledResult()
{
    UpdateResult result = filledResult();
    // Escapes in a field shown as it stands; the message's details are masked before.
    result.installed.folder += QStringLiteral("\\ caf\u00e9\"\x01");
    const QString expected
        = QStringLiteral(
              "{\n"
              "    \"archive\": \"https://example.test/o/r/releases/download/t/db.zip\",\n"
              "    \"archiveSize\": \"1234\",\n"
              "    \"archiveTime\": \"2023-11-14T22:13:20Z\",\n"
              "    \"database\": \"")
        + QDir::toNativeSeparators(QStringLiteral("/data/kiv/db"))
              .replace(QLatin1String("\\"), QLatin1String("\\\\"))
        + QStringLiteral("\\\\ caf\u00e9\\\"\\u0001\",\n"
                         "    \"installed\": true,\n"
                         "    \"installedAt\": \"2026-12-01T10:00:00Z\",\n"
                         "    \"installedMd5\": \"fedcba9876543210fedcba9876543210\",\n"
                         "    \"message\": \"Installed 42 signatures in C:\\\\ caf\u00e9\",\n"
                         "    \"operation\": \"check\",\n"
                         "    \"release\": \"t\",\n"
                         "    \"remoteMd5\": \"0123456789abcdef0123456789abcdef\",\n"
                         "    \"signatures\": 42,\n"
                         "    \"source\": \"https://example.test/o/r/releases/tag/t\",\n"
                         "    \"status\": \"update-available\",\n"
                         "    \"updateAvailable\": true,\n"
                         "    \"userFolder\": true\n"
                         "}\n");
    const QString json
        = composeJsonReport(ReportedOperation::Check, ExitCode::UpdateAvailable, result);
    QCOMPARE(json, expected);
    // And it is a document a JSON reader takes as it is meant.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(document.object().value(QStringLiteral("database")).toString(),
             QDir::toNativeSeparators(result.installed.folder));
}

void ReportsTest::jsonOfEmptyResult()
{
    const QString expected = QStringLiteral("{\n"
                                            "    \"archive\": null,\n"
                                            "    \"archiveSize\": null,\n"
                                            "    \"archiveTime\": null,\n"
                                            "    \"database\": null,\n"
                                            "    \"installed\": false,\n"
                                            "    \"installedAt\": null,\n"
                                            "    \"installedMd5\": null,\n"
                                            "    \"message\": \"\",\n"
                                            "    \"operation\": \"update\",\n"
                                            "    \"release\": null,\n"
                                            "    \"remoteMd5\": null,\n"
                                            "    \"signatures\": 0,\n"
                                            "    \"source\": null,\n"
                                            "    \"status\": \"cancelled\",\n"
                                            "    \"updateAvailable\": false,\n"
                                            "    \"userFolder\": false\n"
                                            "}\n");
    QCOMPARE(composeJsonReport(ReportedOperation::Update, ExitCode::Cancelled, UpdateResult()),
             expected);
}

KIV_TEST_CLASS(ReportsTest)

#include "ReportsTest.moc"
