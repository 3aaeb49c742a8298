#include "platform/ShellCommand.h"

#include "TestRegistry.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtTest>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

Q_DECLARE_METATYPE(CommandEnd)

// Commands through /bin/sh: how they end, what they see, what is kept of their output, and that
// ending a run ends everything the command started.
class ShellCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void endIsReported_data();
    void endIsReported();
    void inputIsEmptyAndBothStreamsAreGathered();
    void environmentReachesCommand();
    void tailKeepsTheEndFromALineStart_data();
    void tailKeepsTheEndFromALineStart();
    void stoppedRunEndsTheWholeGroup_data();
    void stoppedRunEndsTheWholeGroup();
    void backgroundChildDoesNotHoldTheRun();
    void notStartedWithoutDescriptors();
};

namespace {

// The process id a command printed on its first line.
pid_t printedPid(const QByteArray &output)
{
    return pid_t(output.left(output.indexOf('\n')).trimmed().toInt());
}

// Gone, or ended and waiting for its new parent to reap it.
bool isGone(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

} // namespace

void ShellCommandTest::endIsReported_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<CommandEnd>("end");
    QTest::addColumn<int>("status");
    QTest::newRow("success") << QStringLiteral("true") << CommandEnd::Exited << 0;
    QTest::newRow("failure") << QStringLiteral("exit 1") << CommandEnd::Exited << 1;
    QTest::newRow("not found") << QStringLiteral("kiv-test-no-such-command") << CommandEnd::Exited
                               << 127;
    QTest::newRow("signal") << QStringLiteral("kill -TERM $$") << CommandEnd::Signalled
                            << int(SIGTERM);
    // The parent's blocked or ignored signals do not reach the command.
    QTest::newRow("interrupted") << QStringLiteral("kill -INT $$") << CommandEnd::Signalled
                                 << int(SIGINT);
}

void ShellCommandTest::endIsReported()
{
    QFETCH(QString, command);
    QFETCH(CommandEnd, end);
    QFETCH(int, status);
    // An ignored SIGINT would be inherited through exec; the run must give the shell defaults.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &previous);
    const CommandRun run = runShellCommand(command, {}, 5000, {});
    sigaction(SIGINT, &previous, nullptr);
    QCOMPARE(run.end, end);
    QCOMPARE(run.status, status);
    QVERIFY(run.error.isEmpty());
}

void ShellCommandTest::inputIsEmptyAndBothStreamsAreGathered()
{
    // cat ends at once on /dev/null; on the test's own input it would wait. Descriptor 3 and
    // above are closed, so nothing of the parent leaks into the command.
    const CommandRun run = runShellCommand(
        QStringLiteral("echo out; echo err >&2; cat; ls /proc/self/fd | sort -n | tr '\\n' ' '"),
        {}, 5000, {});
    QCOMPARE(run.end, CommandEnd::Exited);
    QCOMPARE(run.status, 0);
    QCOMPARE(run.tail, QByteArray("out\nerr\n0 1 2 3 "));
}

void ShellCommandTest::environmentReachesCommand()
{
    qputenv("KIV_TEST_REPLACED", "old");
    const CommandEnvironment environment = {
        { QStringLiteral("KIV_TEST_ADDED"), QStringLiteral("with spaces = and signs") },
        { QStringLiteral("KIV_TEST_REPLACED"), QStringLiteral("new") },
    };
    const CommandRun run = runShellCommand(
        QStringLiteral("printf '%s|%s|%s' \"$KIV_TEST_ADDED\" \"$KIV_TEST_REPLACED\" "
                       "\"${PATH:+path kept}\""),
        environment, 5000, {});
    QCOMPARE(run.end, CommandEnd::Exited);
    QCOMPARE(run.tail, QByteArray("with spaces = and signs|new|path kept"));
    // The program's own environment is left as it was.
    QCOMPARE(qgetenv("KIV_TEST_REPLACED"), QByteArray("old"));
    QVERIFY(!qEnvironmentVariableIsSet("KIV_TEST_ADDED"));
    qunsetenv("KIV_TEST_REPLACED");
}

void ShellCommandTest::tailKeepsTheEndFromALineStart_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("wholeOutput");
    QTest::addColumn<QByteArray>("tail");

    QTest::newRow("short") << QStringLiteral("printf 'one\\ntwo'") << QByteArray("one\ntwo")
                           << QByteArray("one\ntwo");
    QByteArray lines;
    for (int line = 0; line < 3000; ++line)
        lines += "line " + QByteArray::number(line) + '\n';
    // The last MaxCommandTail bytes begin inside a line: the tail begins at the next.
    QByteArray lineTail = lines.right(MaxCommandTail);
    lineTail = lineTail.mid(lineTail.indexOf('\n') + 1);
    QTest::newRow("many lines") << QStringLiteral(
        "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done")
                                << lines << lineTail;
    // Without a line start to cut at, the tail is the last bytes as they are.
    const QByteArray oneLine(10000, 'x');
    QTest::newRow("one long line") << QStringLiteral("head -c 10000 /dev/zero | tr '\\0' x")
                                   << oneLine << oneLine.right(MaxCommandTail);
}

void ShellCommandTest::tailKeepsTheEndFromALineStart()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, wholeOutput);
    QFETCH(QByteArray, tail);
    QByteArray received;
    const CommandRun run = runShellCommand(command, {}, 10000, {},
                                           [&](const QByteArray &piece) { received += piece; });
    QCOMPARE(run.end, CommandEnd::Exited);
    QCOMPARE(received, wholeOutput);
    QCOMPARE(run.tail, tail);
}

void ShellCommandTest::stoppedRunEndsTheWholeGroup_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<CommandEnd>("end");
    QTest::addColumn<int>("withinMs");
    const QString sleeper = QStringLiteral("sleep 30 & echo $!; wait");
    QTest::newRow("time-out") << sleeper << false << CommandEnd::TimedOut << 1500;
    QTest::newRow("cancelled") << sleeper << true << CommandEnd::Cancelled << 1500;
    // What ignores SIGTERM is killed when the grace has passed.
    QTest::newRow("time-out, TERM ignored")
        << QStringLiteral("trap '' TERM; ") + sleeper << false << CommandEnd::TimedOut << 4000;
}

void ShellCommandTest::stoppedRunEndsTheWholeGroup()
{
    QFETCH(QString, command);
    QFETCH(bool, cancel);
    QFETCH(CommandEnd, end);
    QFETCH(int, withinMs);
    bool printed = false;
    const CancelCheck cancelCheck = [&] { return cancel && printed; };
    QElapsedTimer clock;
    clock.start();
    const CommandRun run = runShellCommand(command, {}, cancel ? 0 : 300, cancelCheck,
                                           [&](const QByteArray &) { printed = true; });
    QVERIFY2(clock.elapsed() < withinMs, QByteArray::number(clock.elapsed()).constData());
    QCOMPARE(run.end, end);
    const pid_t grandchild = printedPid(run.tail);
    QVERIFY(grandchild > 0);
    // SIGKILL is sent by the time the run returns; the system takes a moment to carry it out.
    QTRY_VERIFY_WITH_TIMEOUT(isGone(grandchild), 1000);
}

void ShellCommandTest::backgroundChildDoesNotHoldTheRun()
{
    // The child keeps the output pipe open; the run ends with the shell all the same.
    QElapsedTimer clock;
    clock.start();
    const CommandRun run
        = runShellCommand(QStringLiteral("sleep 30 & echo $!; echo done"), {}, 0, {});
    const qint64 elapsed = clock.elapsed();
    const pid_t child = printedPid(run.tail);
    if (child > 0)
        ::kill(child, SIGKILL);
    QCOMPARE(run.end, CommandEnd::Exited);
    QCOMPARE(run.status, 0);
    QVERIFY(run.tail.endsWith("\ndone\n"));
    QVERIFY2(elapsed < 1000, QByteArray::number(elapsed).constData());
}

void ShellCommandTest::notStartedWithoutDescriptors()
{
    // With no descriptor to spare, no pipe can be made and the shell is not started.
    const int lowestFree = ::dup(0);
    QVERIFY(lowestFree >= 0);
    ::close(lowestFree);
    rlimit previous = {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    rlimit none = previous;
    none.rlim_cur = rlim_t(lowestFree);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const CommandRun run = runShellCommand(QStringLiteral("true"), {}, 5000, {});
    ::setrlimit(RLIMIT_NOFILE, &previous);
    QCOMPARE(run.end, CommandEnd::NotStarted);
    QVERIFY(!run.error.isEmpty());
}

KIV_TEST_CLASS(ShellCommandTest)
#include "ShellCommandTest.moc"
