/*
 * Runs the update program end to end against a prepared scene and checks how its two hooks behave:
 * the test command, which can veto a new database, and the command run after an update, which
 * cannot. The commands are small cmd.exe lines that leave traces in files under the runner's
 * folder, and the tests read those files back together with the exit code, the messages and the
 * database folder. A failed test command gives exit code 5 and a refused settings store gives 4,
 * while a failed command after the update still gives 0. Each test builds its own UpdateScene and
 * must call prepareUpdate before it runs anything.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>
#include <aclapi.h>
#include <memory>
#include <windows.h>

// The administrator's commands as the Windows program runs them: through cmd.exe, with the
// variables in cmd.exe's own syntax, and from a settings store only when nobody else can change
// it.
class WindowsCommandsTest : public QObject
{
    Q_OBJECT

private slots:
    void passingTestSeesBothDatabases();
    // Qt Test pairs a slot ending in _data with the test of the same name and runs that test once
    // per row, so the two names must stay in step.
    void failingTestKeepsTheOldDatabase_data();
    void failingTestKeepsTheOldDatabase();
    void noticeReceivesTheInstallation();
    void noticeFailureKeepsTheExitCode();
    void commandsFromSettings_data();
    void commandsFromSettings();
    void commandFromTheUsersRegistryKeyRuns();
};

namespace {

// The same tag has to give the same bytes on every call: noticeReceivesTheInstallation builds the
// "new" archive again and expects its MD5 to equal the one the program reports.
QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

QString native(const QString &path)
{
    // Qt hands out paths with forward slashes, which cmd.exe's built-in commands can take for the
    // start of a switch.
    return QDir::toNativeSeparators(path);
}

// The lines that cmd.exe's echo wrote, without their CR LF.
QStringList echoedLines(const QString &path)
{
    // "a\r\nb\r\n" splits into "a", "b" and an empty string after the last line end, which is
    // dropped below. An empty file gives an empty list.
    QStringList lines = QString::fromLocal8Bit(fileContent(path)).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Lets Everyone change what is in the folder, as a list set by hand (or a shared folder) does.
bool grantEveryoneWrite(const QString &folder)
{
    // The trustee's name field takes a pointer to non-const characters, so this is an array and
    // not a literal.
    wchar_t everyone[] = L"Everyone";
    EXPLICIT_ACCESSW access = {};
    // The delete-child right matters on a folder: with it a file inside can be removed, and so
    // replaced, without any right on the file itself.
    access.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_DELETE_CHILD;
    access.grfAccessMode = GRANT_ACCESS;
    // The entry stays on the folder alone. A kiv.ini created there later does not inherit it, so a
    // refusal has to come from looking at the folder too.
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.ptstrName = everyone;
    std::wstring path = native(folder).toStdWString();
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &current, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    PACL acl = nullptr;
    // Builds a new list from the current one plus the entry for Everyone, so the rights already
    // given, the test's own among them, are kept.
    const bool made = SetEntriesInAclW(1, &access, current, &acl) == ERROR_SUCCESS;
    // current points into descriptor: it must not be freed by itself, and descriptor may go only
    // once the merge has read it. Freeing before the check covers the failure path as well.
    LocalFree(descriptor);
    if (!made)
        return false;
    const DWORD set = SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    return set == ERROR_SUCCESS;
}

} // namespace

void WindowsCommandsTest::passingTestSeesBothDatabases()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString seen = scene.runner.rootPath() + QStringLiteral("/seen");
    const QString staged = scene.runner.rootPath() + QStringLiteral("/staged.sg");
    const QString installed = scene.runner.rootPath() + QStringLiteral("/installed.sg");
    // The && chain stops at the first file that cannot be read. The last redirection stands before
    // echo because a space between the value and a following > would be written into the file.
    // arg() fills only %1 to %3 and leaves the %KIV_...% names to cmd.exe.
    const QString test = QStringLiteral("type \"%KIV_STAGED_DATABASE%\\generic.sg\" >\"%1\" && "
                                        "type \"%KIV_DATABASE%\\generic.sg\" >\"%2\" && "
                                        ">\"%3\" echo %KIV_DATABASE%")
                             .arg(native(staged), native(installed), native(seen));
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--test-command"), test });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
    // The two copies differ only if the command ran while the new database was staged and the old
    // one still installed.
    QCOMPARE(fileContent(staged), QByteArray("generic new\n"));
    QCOMPARE(fileContent(installed), QByteArray("generic old\n"));
    QCOMPARE(echoedLines(seen), QStringList { native(scene.database) });
    QCOMPARE(scene.strayEntries(), QStringList());
}

void WindowsCommandsTest::failingTestKeepsTheOldDatabase_data()
{
    QTest::addColumn<QString>("test");
    QTest::addColumn<QStringList>("more");
    // Only the beginning of the message: the "not found" row stops after "last output: " because
    // the rest is Windows' own text, which depends on its language.
    QTest::addColumn<QByteArray>("standardError");
    const QByteArray failed = "kiv-update: The new database failed its test: ";
    // One line goes to standard output and one to standard error; both must appear in the message,
    // in order, joined by " / ".
    QTest::newRow("non-zero status")
        << QStringLiteral("echo first& echo bad signature in PE>&2& exit /b 3") << QStringList()
        << failed + "exit status 3; last output: first / bad signature in PE\n";
    // cmd.exe's status for a command it cannot find.
    QTest::newRow("not found") << QStringLiteral("no-such-test-command-here") << QStringList()
                               << failed + "exit status 9009; last output: ";
    // Five pings about a second apart take some four seconds, well past the limit of 1 s, yet the
    // command ends by itself if it is ever left running.
    QTest::newRow("hangs") << QStringLiteral("ping -n 5 127.0.0.1 >NUL")
                           << QStringList { QStringLiteral("--test-timeout"), QStringLiteral("1") }
                           << failed + "still running after 1 s\n";
    // In this row and the next two the command itself succeeds; the update must fail because the
    // staged files are no longer those of the archive.
    QTest::newRow("writes into a file")
        << QStringLiteral("echo x>>\"%KIV_STAGED_DATABASE%\\generic.sg\"") << QStringList()
        << failed + "the test changed db/generic.sg\n";
    // The added file is empty, so comparing the total size would not notice it.
    QTest::newRow("adds a file") << QStringLiteral("type NUL >\"%KIV_STAGED_DATABASE%\\extra.sg\"")
                                 << QStringList() << failed + "the test changed db/extra.sg\n";
    QTest::newRow("removes a file") << QStringLiteral("del \"%KIV_STAGED_DATABASE%\\_init\"")
                                    << QStringList() << failed + "the test changed db/_init\n";
}

void WindowsCommandsTest::failingTestKeepsTheOldDatabase()
{
    QFETCH(QString, test);
    QFETCH(QStringList, more);
    QFETCH(QByteArray, standardError);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const auto before = folderContent(scene.database);
    const QString kept = scene.runner.programCachePath() + QStringLiteral("/archive.zip");
    const ProcessOutcome outcome
        = scene.run(QStringList { QStringLiteral("--test-command"), test } + more);
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.startsWith(standardError), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
    // An archive whose database failed the test must not stay in the cache.
    QVERIFY(!QFileInfo::exists(kept));
}

void WindowsCommandsTest::noticeReceivesTheInstallation()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString seen = native(scene.runner.rootPath() + QStringLiteral("/seen"));
    // A single & runs every echo whatever the one before returned, and >> keeps their order, so
    // the file's lines match the expected list one by one. arg() replaces all three %1 at once.
    const QString notice = QStringLiteral(">>\"%1\" echo %KIV_DATABASE%& "
                                          ">>\"%1\" echo %KIV_ARCHIVE_MD5%& "
                                          ">>\"%1\" echo %KIV_ARCHIVE_IDENTITY%")
                               .arg(seen);
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--on-update"), notice });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(outcome.standardError, QByteArray());
    QCOMPARE(echoedLines(seen),
             QStringList({ native(scene.database), ReleaseFixture::md5Of(sampleArchive("new")),
                           scene.release.identity() }));
}

// By the time this command runs the new database is in place, so its status 2 is reported on
// standard error while the program still ends with 0.
void WindowsCommandsTest::noticeFailureKeepsTheExitCode()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const ProcessOutcome outcome = scene.run(
        { QStringLiteral("--on-update"), QStringLiteral("echo no such service>&2& exit /b 2") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
    QCOMPARE(outcome.standardError,
             QByteArray("kiv-update: The command after the update failed: "
                        "exit status 2; last output: no such service\n"));
    QVERIFY(folderContent(scene.database).value(QStringLiteral("generic.sg")).contains("new"));
}

void WindowsCommandsTest::commandsFromSettings_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("where"); // "own": the runner's folder; "tmp": Z:\tmp under Wine
    QTest::addColumn<bool>("everyoneWrites");
    QTest::addColumn<QByteArray>("reason"); // empty: the command runs
    QTest::newRow("own folder") << QStringLiteral("TestCommand") << QStringLiteral("own") << false
                                << QByteArray();
    // The reason is cut before the account's name, which the test does not pin down.
    QTest::newRow("everyone may change the folder")
        << QStringLiteral("OnUpdate") << QStringLiteral("own") << true
        << QByteArray("writable by ");
    QTest::newRow("Wine's tmp") << QStringLiteral("TestCommand") << QStringLiteral("tmp") << false
                                << QByteArray("writable by ");
}

void WindowsCommandsTest::commandsFromSettings()
{
    QFETCH(QString, key);
    QFETCH(QString, where);
    QFETCH(bool, everyoneWrites);
    QFETCH(QByteArray, reason);

    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    // Wine shows the Unix root as Z:, and /tmp with the write bits of others as a folder that
    // Everyone may change (the sticky bit does not show).
    std::unique_ptr<QTemporaryDir> unixTmp;
    if (where == QLatin1String("tmp")) {
        // The object must outlive the run, since its destructor deletes the folder with the
        // settings in it.
        unixTmp = std::make_unique<QTemporaryDir>(QStringLiteral("Z:/tmp/kiv-settings-XXXXXX"));
        if (!unixTmp->isValid())
            QSKIP("No Z:\\tmp: not under Wine");
    }
    const QString folder
        = unixTmp ? unixTmp->path() : scene.runner.rootPath() + QStringLiteral("/settings");
    QVERIFY(QDir().mkpath(folder));
    if (everyoneWrites)
        QVERIFY(grantEveryoneWrite(folder));
    const QString settings = folder + QStringLiteral("/kiv.ini");
    const QString seen = native(scene.runner.rootPath() + QStringLiteral("/seen"));
    {
        QSettings store(settings, QSettings::IniFormat);
        // QSettings escapes the quotes and backslashes of the command, which a hand-written ini
        // line would have to do itself.
        store.setValue(QStringLiteral("Scan/Kiv/Update/") + key,
                       QStringLiteral("type NUL >\"%1\"").arg(seen));
        store.sync();
        QCOMPARE(store.status(), QSettings::NoError);
    }

    // No command is given as an option here, so a file at seen can only come from the one in the
    // settings.
    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("-s"), settings, QStringLiteral("-U"),
                             scene.release.sourceUrl(), QStringLiteral("-D"), scene.database });
    if (reason.isEmpty()) {
        QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
        QVERIFY(QFileInfo::exists(seen));
        return;
    }
    QVERIFY2(outcome.exitedWith(4), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.startsWith("kiv-update: Refusing to run the command of "
                                              "Scan/Kiv/Update/"
                                              + key.toLatin1() + ": others can change it through "),
             outcome.standardError.constData());
    // The message names the path that others can change between "through " and this bracket; the
    // test leaves that path open.
    QVERIFY2(outcome.standardError.contains(" (" + reason), outcome.standardError.constData());
    QVERIFY(!QFileInfo::exists(seen));
    // The refusal has to come before the archive is requested, not after a download.
    QCOMPARE(scene.release.archiveRequests(), 0);
}

// The current user's registry key is the user's own store, as a private file is on Unix.
void WindowsCommandsTest::commandFromTheUsersRegistryKeyRuns()
{
    UpdateScene scene;
    QVERIFY(scene.prepareUpdate());
    const QString seen = native(scene.runner.rootPath() + QStringLiteral("/seen"));
    QTemporaryDir values;
    QVERIFY(values.isValid());
    const QString ini = values.filePath(QStringLiteral("values.ini"));
    {
        // The inner block matters: the destructor of QSettings writes the file, which is read
        // right after it.
        QSettings entries(ini, QSettings::IniFormat);
        entries.setValue(QStringLiteral("Scan/Kiv/Update/OnUpdate"),
                         QStringLiteral("type NUL >\"%1\"").arg(seen));
    }
    QVERIFY(scene.runner.writeNativeSettings(fileContent(ini)));
    // Without -s the program falls back on its native settings, where the values were just
    // written.
    const ProcessOutcome outcome = scene.runner.run(
        { QStringLiteral("-U"), scene.release.sourceUrl(), QStringLiteral("-D"), scene.database });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(QFileInfo::exists(seen));
}

KIV_TEST_CLASS(WindowsCommandsTest)
#include "WindowsCommandsTest.moc"
