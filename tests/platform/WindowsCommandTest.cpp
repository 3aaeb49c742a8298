/*
 * Runs real command lines through runShellCommand and checks the CommandRun that comes back, then
 * asks changeRightsOf who else could alter a file in a temporary folder. Output reaches the tests
 * in two ways, piece by piece through the callback and as the bounded tail in the result. The stop
 * test also uses the callback to tell its cancel check that the command is under way. The rights
 * tests differ in what they put on disk first, and then read the verdict together with the path
 * and reason that explain it.
 */
#include "TestRegistry.h"
#include "platform/ChangeRights.h"
#include "platform/ShellCommand.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <aclapi.h>
#include <windows.h>

// Lets a CommandEnd be stored in a QVariant, which the "end" column and its QFETCH need.
Q_DECLARE_METATYPE(CommandEnd)

// The Windows side of configured commands: cmd.exe in a job of its own, and who may change a
// file by its owners and access lists.
class WindowsCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void exitStatusIsReported_data();
    void exitStatusIsReported();
    void inputIsEmptyAndBothStreamsAreGathered();
    void environmentReachesCommand();
    void tailKeepsTheEndFromALineStart();
    void stoppedRunEndsTheJob_data();
    void stoppedRunEndsTheJob();
    void ownFileIsTrusted();
    void folderWritableByEveryoneIsNamed();
    void missingFileCannotBeRead();
};

void WindowsCommandTest::exitStatusIsReported_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("status");
    QTest::newRow("success") << QStringLiteral("exit /b 0") << 0;
    QTest::newRow("failure") << QStringLiteral("exit /b 3") << 3;
    // cmd.exe itself starts and ends normally when it cannot find a name, so this is an exit with
    // status 9009 and not a failure to start.
    QTest::newRow("not found") << QStringLiteral("kiv-test-no-such-command") << 9009;
}

void WindowsCommandTest::exitStatusIsReported()
{
    QFETCH(QString, command);
    QFETCH(int, status);
    const CommandRun run = runShellCommand(command, {}, 10000, {});
    QCOMPARE(run.end, CommandEnd::Exited);
    QCOMPARE(run.status, status);
}

void WindowsCommandTest::inputIsEmptyAndBothStreamsAreGathered()
{
    // more ends at once on NUL; on the test's own input it could wait.
    const CommandRun run
        = runShellCommand(QStringLiteral("echo out& echo err 1>&2& more"), {}, 10000, {});
    QCOMPARE(run.end, CommandEnd::Exited);
    // Only the presence of both words is checked, because echo adds line ends and also prints the
    // space that stands before the redirection.
    QVERIFY2(run.tail.contains("out") && run.tail.contains("err"), run.tail.constData());
}

void WindowsCommandTest::environmentReachesCommand()
{
    // Set in the parent first, so that the command would inherit "old" if the pair did not win.
    qputenv("KIV_TEST_REPLACED", "old");
    // Names are the same whatever their case: the pair replaces the variable.
    const CommandEnvironment environment = {
        { QStringLiteral("KIV_TEST_ADDED"), QStringLiteral("added") },
        { QStringLiteral("kiv_test_replaced"), QStringLiteral("new") },
    };
    const CommandRun run
        = runShellCommand(QStringLiteral("echo %KIV_TEST_ADDED%-%KIV_TEST_REPLACED%-%SystemRoot%"),
                          environment, 10000, {});
    QCOMPARE(run.end, CommandEnd::Exited);
    // SystemRoot is not among the pairs: finding it in the output shows that the rest of the
    // parent's environment is passed on.
    const QByteArray expected = "added-new-" + qgetenv("SystemRoot");
    QCOMPARE(run.tail.trimmed(), expected);
    QCOMPARE(qgetenv("KIV_TEST_REPLACED"), QByteArray("old"));
    qunsetenv("KIV_TEST_REPLACED");
}

void WindowsCommandTest::tailKeepsTheEndFromALineStart()
{
    QByteArray received;
    // The lines take 8 to 11 bytes each with their CR LF: 9 x 8 + 90 x 9 + 900 x 10 + 11 = 9893
    // bytes in all, which the next check needs to be more than the tail can hold.
    const CommandRun run
        = runShellCommand(QStringLiteral("for /l %i in (1,1,1000) do @echo line %i"), {}, 30000, {},
                          [&](const QByteArray &piece) { received += piece; });
    QCOMPARE(run.end, CommandEnd::Exited);
    QVERIFY(received.size() > MaxCommandTail);
    // Being the end of what was received and starting with "line " together show that the cut fell
    // on a line start.
    QVERIFY(received.endsWith(run.tail));
    QVERIFY(run.tail.size() <= MaxCommandTail);
    QVERIFY(run.tail.startsWith("line "));
    QVERIFY(run.tail.endsWith("line 1000\r\n"));
}

void WindowsCommandTest::stoppedRunEndsTheJob_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<CommandEnd>("end");
    QTest::newRow("time-out") << false << CommandEnd::TimedOut;
    QTest::newRow("cancelled") << true << CommandEnd::Cancelled;
}

void WindowsCommandTest::stoppedRunEndsTheJob()
{
    QFETCH(bool, cancel);
    QFETCH(CommandEnd, end);
    bool printed = false;
    // True only after output has arrived, so the cancelled row stops a command that has really
    // begun. That row passes 0 as its limit and must end as Cancelled, not as TimedOut.
    const CancelCheck cancelCheck = [&] { return cancel && printed; };
    QElapsedTimer clock;
    clock.start();
    // ping is a process of its own under cmd.exe: ending cmd.exe alone would leave it running,
    // writing to the pipe.
    const CommandRun run = runShellCommand(QStringLiteral("echo started& ping -n 30 127.0.0.1"), {},
                                           cancel ? 0 : 300, cancelCheck,
                                           [&](const QByteArray &) { printed = true; });
    QCOMPARE(run.end, end);
    // Left alone, ping would go on for about 29 seconds, so a return within 3 shows that the run
    // did not wait for it.
    QVERIFY2(clock.elapsed() < 3000, QByteArray::number(clock.elapsed()).constData());
    // A time-out may come before cmd.exe has written anything: Wine starts it slowly.
    QVERIFY(!cancel || run.tail.startsWith("started"));
}

void WindowsCommandTest::ownFileIsTrusted()
{
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("settings.ini"));
    QFile written(file);
    QVERIFY(written.open(QIODevice::WriteOnly));
    written.close();
    const ChangeRights rights = changeRightsOf(file);
    // The folder above counts too, as the next test shows, so the message names the path that
    // spoiled the verdict.
    QVERIFY2(rights.onlyTrusted, qPrintable(rights.path + QStringLiteral(": ") + rights.reason));
}

void WindowsCommandTest::folderWritableByEveryoneIsNamed()
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("open"));
    QVERIFY(QDir().mkdir(folder));
    const QString file = folder + QStringLiteral("/settings.ini");
    QFile written(file);
    QVERIFY(written.open(QIODevice::WriteOnly));
    written.close();
    // Everyone may add and remove entries in the folder.
    wchar_t everyone[] = L"Everyone";
    EXPLICIT_ACCESSW access = {};
    access.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_DELETE_CHILD;
    access.grfAccessMode = GRANT_ACCESS;
    // The grant stays on the folder and does not reach the file, so the verdict has to come from
    // looking at the folder.
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.ptstrName = everyone;
    PACL acl = nullptr;
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // SetNamedSecurityInfoW takes a pointer to non-const characters, hence a string of its own
    // that is not const.
    std::wstring path = QDir::toNativeSeparators(folder).toStdWString();
    QCOMPARE(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &current, nullptr, &descriptor),
             DWORD(ERROR_SUCCESS));
    // Merges the grant into a new list. The current list lies inside the descriptor, so the
    // descriptor must live until this is done, and only the descriptor is freed.
    QCOMPARE(SetEntriesInAclW(1, &access, current, &acl), DWORD(ERROR_SUCCESS));
    const DWORD set = SetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, acl, nullptr);
    // Freed before the result is compared, because a failing QCOMPARE returns from the function at
    // once.
    LocalFree(acl);
    LocalFree(descriptor);
    QCOMPARE(set, DWORD(ERROR_SUCCESS));
    const ChangeRights rights = changeRightsOf(file);
    QVERIFY(!rights.onlyTrusted);
    QCOMPARE(QFileInfo(rights.path).fileName(), QStringLiteral("open"));
    QVERIFY2(rights.reason.startsWith(QLatin1String("writable by ")), qPrintable(rights.reason));
}

void WindowsCommandTest::missingFileCannotBeRead()
{
    QTemporaryDir root;
    const QString missing = root.filePath(QStringLiteral("none"));
    const ChangeRights rights = changeRightsOf(missing);
    // Rights that cannot be read count against the file, and the path named is the one asked
    // about.
    QVERIFY(!rights.onlyTrusted);
    QCOMPARE(rights.path, missing);
    QVERIFY2(rights.reason.startsWith(QLatin1String("cannot be read: ")),
             qPrintable(rights.reason));
}

KIV_TEST_CLASS(WindowsCommandTest)
#include "WindowsCommandTest.moc"
