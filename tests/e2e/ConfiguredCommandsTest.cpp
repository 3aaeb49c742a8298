/*
 * Runs the update program with a shell command set to run before or after an installation, and
 * checks the exit code, the messages and the files left behind. Each test builds its own
 * UpdateScene, so nothing carries over from one to the next. Many of the commands leave a trace, a
 * file named seen under the runner's root folder, which tells the test whether the command ran and
 * what its environment held. The test command is covered first, then the notice, and last the
 * commands read from a settings file, where the modes of the file and its folder decide whether
 * the command may run. Tests with rows fetch them from the function of the same name ending in
 * _data.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <sys/stat.h>

// The administrator's commands around an installation: a test that the staged database must
// pass before it replaces the installed one, and a notice once a new one is in place.
class ConfiguredCommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void passingTestLetsTheUpdateThrough();
    void failingTestKeepsTheOldDatabase_data();
    void failingTestKeepsTheOldDatabase();
    void verboseShowsTheTestsOutput();
    void noticeFollowsAnInstallation();
    void noticeFailureChangesNothing();
    void noticeOnlyAfterAnInstallation_data();
    void noticeOnlyAfterAnInstallation();
    void commandsOnlyFromTrustedSettings_data();
    void commandsOnlyFromTrustedSettings();
};

namespace {

// Must give the same bytes for the same tag on every call: noticeFollowsAnInstallation builds the
// archive again to compare its MD5 with the one the program reports.
QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

// Makes one shell word of any text. Inside single quotes the shell treats nothing as special, so
// just the quote itself needs care: it closes the word, adds an escaped quote and opens the word
// again. For example, it's becomes 'it'\''s'.
QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

void ConfiguredCommandsTest::passingTestLetsTheUpdateThrough()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString seen = scene.runner.rootPath() + QStringLiteral("/seen");
    // Both greps must succeed before echo writes the file, so its presence proves that the staged
    // folder already holds the new files while the installed one still holds the old.
    const QString test = QStringLiteral("grep -q new \"$KIV_STAGED_DATABASE/generic.sg\" && "
                                        "grep -q old \"$KIV_DATABASE/generic.sg\" && "
                                        "echo \"$KIV_DATABASE\" > %1")
                             .arg(shellQuoted(seen));
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--test-command"), test });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
    // The variable must name the path of the installed database, not that of the staged copy; the
    // newline comes from echo.
    QCOMPARE(fileContent(seen), QFile::encodeName(scene.database) + "\n");
    QCOMPARE(scene.strayEntries(), QStringList());
}

void ConfiguredCommandsTest::failingTestKeepsTheOldDatabase_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("more");
    // The start of the expected output, not all of it: the test compares with startsWith.
    QTest::addColumn<QByteArray>("standardError");
    const QByteArray failed = "kiv-update: The new database failed its test: ";
    // Output of both streams is reported, its lines joined by " / ", and the command's own status
    // 3 appears in the message while the program itself exits with 5.
    QTest::newRow("non-zero status")
        << QStringLiteral("echo first; echo 'bad signature in PE' >&2; exit 3") << QStringList()
        << failed + "exit status 3; last output: first / bad signature in PE\n";
    // A shell returns 127 for a command it cannot find. Its wording of the error differs between
    // shells, so the expected text stops before it.
    QTest::newRow("not found") << QStringLiteral("no-such-test-command-here") << QStringList()
                               << failed + "exit status 127; last output: ";
    // $$ is the shell's own process id, so the shell itself dies from the signal instead of
    // returning a status. Nothing was printed, hence no "last output" part.
    QTest::newRow("signal") << QStringLiteral("kill -9 $$") << QStringList()
                            << failed + "ended by signal 9\n";
    // The limit of 1 s is far below the 60 s of sleep, so the run can end early only by giving up
    // on the command.
    QTest::newRow("hangs") << QStringLiteral("sleep 60")
                           << QStringList { QStringLiteral("--test-timeout"), QStringLiteral("1") }
                           << failed + "still running after 1 s\n";
    // In this row and the next two the command itself exits with 0. The run must still fail,
    // because what would be installed is no longer what was unpacked; changed, added and removed
    // files are reported alike.
    QTest::newRow("writes into a file")
        << QStringLiteral("echo more >> \"$KIV_STAGED_DATABASE/PE/packer.sg\"") << QStringList()
        << failed + "the test changed db/PE/packer.sg\n";
    QTest::newRow("adds a file") << QStringLiteral("touch \"$KIV_STAGED_DATABASE/extra.sg\"")
                                 << QStringList() << failed + "the test changed db/extra.sg\n";
    QTest::newRow("removes a file") << QStringLiteral("rm \"$KIV_STAGED_DATABASE/_init\"")
                                    << QStringList() << failed + "the test changed db/_init\n";
}

void ConfiguredCommandsTest::failingTestKeepsTheOldDatabase()
{
    QFETCH(QString, test);
    QFETCH(QStringList, more);
    QFETCH(QByteArray, standardError);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    // Taken before the run, so that the comparison afterwards covers the names and contents of the
    // whole installed folder.
    const auto before = folderContent(scene.database);
    const QString kept = scene.runner.programCachePath() + QStringLiteral("/archive.zip");
    const ProcessOutcome outcome
        = scene.run(QStringList { QStringLiteral("--test-command"), test } + more);
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.startsWith(standardError), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
    QVERIFY(!QFileInfo::exists(kept)); // nothing of the failed archive is kept
}

void ConfiguredCommandsTest::verboseShowsTheTestsOutput()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    // The printf leaves its last line without a newline, and that line must still be shown in full
    // with its own prefix.
    const ProcessOutcome outcome
        = scene.run({ QStringLiteral("--verbose"), QStringLiteral("--test-command"),
                      QStringLiteral("echo checking; printf 'all %s' fine") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.contains("kiv-update: test: checking\n"
                                            "kiv-update: test: all fine\n"),
             outcome.standardError.constData());
}

void ConfiguredCommandsTest::noticeFollowsAnInstallation()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString seen = scene.runner.rootPath() + QStringLiteral("/seen");
    // The shell's printf repeats its format for each argument, giving three lines. QString::arg
    // replaces %1 and leaves %s alone. Appending with >> matters: a notice that ran twice would
    // leave six lines and fail the comparison.
    const QString notice = QStringLiteral("printf '%s\\n' \"$KIV_DATABASE\" \"$KIV_ARCHIVE_MD5\" "
                                          "\"$KIV_ARCHIVE_IDENTITY\" >> %1")
                               .arg(shellQuoted(seen));
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--on-update"), notice });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(outcome.standardError, QByteArray());
    QCOMPARE(fileContent(seen),
             QFile::encodeName(scene.database) + "\n"
                 + ReleaseFixture::md5Of(sampleArchive("new")).toLatin1() + "\n"
                 + scene.release.identity().toLatin1() + "\n");
}

void ConfiguredCommandsTest::noticeFailureChangesNothing()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QStringList notice { QStringLiteral("--on-update"),
                               QStringLiteral("echo 'no such service' >&2; exit 2") };
    // The new database is already in place when the notice runs, so its status 2 must not become
    // the program's: the exit code stays 0 and the failure is only reported.
    const ProcessOutcome outcome = scene.run(notice);
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
    QCOMPARE(outcome.standardError,
             QByteArray("kiv-update: The command after the update failed: "
                        "exit status 2; last output: no such service\n"));
    QVERIFY(folderContent(scene.database).value(QStringLiteral("generic.sg")).contains("new"));

    // One document in JSON mode: the failure joins its message.
    scene.release.publish(sampleArchive("newer"));
    // Another archive had to be published first: with the database up to date, this run would
    // install nothing and the notice would not run.
    const ProcessOutcome json = scene.run(notice + QStringList { QStringLiteral("--json") });
    QVERIFY(json.exitedWith(0));
    QCOMPARE(json.standardError, QByteArray());
    const QString message = QJsonDocument::fromJson(json.standardOutput)
                                .object()
                                .value(QStringLiteral("message"))
                                .toString();
    QVERIFY2(message.endsWith(QStringLiteral(". The command after the update failed: exit status "
                                             "2; last output: no such service")),
             qPrintable(message));
}

void ConfiguredCommandsTest::noticeOnlyAfterAnInstallation_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Whether the installed database is already the published one.
    QTest::addColumn<bool>("current");
    QTest::addColumn<int>("code");
    // An update is available but is only looked for, which the program reports with exit code 1.
    QTest::newRow("check") << QStringList { QStringLiteral("--check") } << false << 1;
    QTest::newRow("up to date") << QStringList() << true << 0;
    QTest::newRow("failed test") << QStringList { QStringLiteral("--test-command"),
                                                  QStringLiteral("false") }
                                 << false << 5;
}

void ConfiguredCommandsTest::noticeOnlyAfterAnInstallation()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, current);
    QFETCH(int, code);

    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);
    // The recorded MD5 decides the case: that of the published archive makes the database current,
    // while the row of f digits matches no archive used here and makes it outdated.
    QVERIFY(scene.installDatabase(current ? "new" : "old",
                                  current ? ReleaseFixture::md5Of(archive)
                                          : QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const QString seen = scene.runner.rootPath() + QStringLiteral("/seen");
    const ProcessOutcome outcome
        = scene.run(arguments
                    + QStringList { QStringLiteral("--on-update"),
                                    QStringLiteral("touch ") + shellQuoted(seen) });
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    // The notice would have created this file, so its absence shows that the command did not run.
    QVERIFY(!QFileInfo::exists(seen));
}

void ConfiguredCommandsTest::commandsOnlyFromTrustedSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QByteArray>("reason"); // empty: the command runs
    // The modes are octal: 0600 lets the owner alone read and write, 0620 adds writing for the
    // group and 0602 for others.
    QTest::newRow("private file") << QStringLiteral("TestCommand") << 0600 << 0700 << QByteArray();
    QTest::newRow("group may write the file")
        << QStringLiteral("TestCommand") << 0620 << 0700 << QByteArray("writable by its group");
    QTest::newRow("others may write the file")
        << QStringLiteral("OnUpdate") << 0602 << 0700 << QByteArray("writable by others");
    // The file itself is private here, but whoever can write to its folder can rename or delete it
    // and put another in its place.
    QTest::newRow("others may replace it in its folder")
        << QStringLiteral("OnUpdate") << 0600 << 0777 << QByteArray("writable by others");
}

// A command from the settings file runs with the rights of whoever starts the update, so it is
// refused when another user could have written it.
void ConfiguredCommandsTest::commandsOnlyFromTrustedSettings()
{
    QFETCH(QString, key);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(QByteArray, reason);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString folder = scene.runner.rootPath() + QStringLiteral("/settings");
    QVERIFY(QDir().mkpath(folder));
    const QString settings = folder + QStringLiteral("/kiv.ini");
    const QString seen = scene.runner.rootPath() + QStringLiteral("/seen");
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // In an INI file of QSettings the backslash separates groups, so under [Scan] this key reads
    // as Scan/Kiv/Update/TestCommand, the form in which the refusal names it.
    file.write("[Scan]\nKiv\\Update\\" + key.toLatin1() + "=touch " + seen.toLocal8Bit() + "\n");
    file.close();
    // Set explicitly after the file is written, so that the umask of the test run has no part in
    // the modes under test.
    QCOMPARE(::chmod(QFile::encodeName(settings).constData(), mode_t(fileMode)), 0);
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);

    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("-s"), settings, QStringLiteral("-U"),
                             scene.release.sourceUrl(), QStringLiteral("-D"), scene.database });
    if (reason.isEmpty()) {
        QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
        QVERIFY(QFileInfo::exists(seen));
        return;
    }
    QVERIFY(outcome.exitedWith(4));
    // The message is checked by its start and its end, which leaves open the path named between
    // them: the file in some rows, the folder in another.
    QVERIFY2(outcome.standardError.startsWith("kiv-update: Refusing to run the command of "
                                              "Scan/Kiv/Update/"
                                              + key.toLatin1() + ": others can change it through "),
             outcome.standardError.constData());
    QVERIFY2(outcome.standardError.endsWith("(" + reason + ")\n"),
             outcome.standardError.constData());
    QVERIFY(!QFileInfo::exists(seen));
    // The refusal must come before the download, not when the command is about to run.
    QCOMPARE(scene.release.archiveRequests(), 0);
}

KIV_TEST_CLASS(ConfiguredCommandsTest)

#include "ConfiguredCommandsTest.moc"
