// Commands on POSIX systems: /bin/sh -c spawned in a process group of its own, its output read
// from one pipe with poll, and the group ended with SIGTERM, then SIGKILL, when the run must stop.

#include "CommandTail.h"
#include "ShellCommand.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// How long one wait lasts at most, so that the cancel check is asked often enough.
constexpr int SliceMs = 100;
// How long the group has to end after SIGTERM before SIGKILL ends it.
constexpr int GraceMs = 2000;
// How often the group is looked at while it ends.
constexpr int EndingSliceMs = 10;

class ScopedFd
{
public:
    explicit ScopedFd(int fd = -1)
        : m_fd(fd)
    { }
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;

    int get() const { return m_fd; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The spawn's attributes and file actions, destroyed when they go.
class SpawnSetup
{
public:
    SpawnSetup()
    {
        m_attributesMade = ::posix_spawnattr_init(&m_attributes) == 0;
        m_actionsMade = ::posix_spawn_file_actions_init(&m_actions) == 0;
    }
    ~SpawnSetup()
    {
        if (m_attributesMade)
            ::posix_spawnattr_destroy(&m_attributes);
        if (m_actionsMade)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup &) = delete;
    SpawnSetup &operator=(const SpawnSetup &) = delete;

    // Standard input from /dev/null, standard output and error into outputFd, nothing else
    // inherited; a process group of its own, and the signal state of a freshly started program
    // (the parent may block or ignore signals that the command relies on).
    int prepare(int outputFd)
    {
        if (!m_attributesMade || !m_actionsMade)
            return ENOMEM;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        const short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        int error = ::posix_spawnattr_setflags(&m_attributes, flags);
        if (!error)
            error = ::posix_spawnattr_setpgroup(&m_attributes, 0);
        if (!error)
            error = ::posix_spawnattr_setsigmask(&m_attributes, &none);
        if (!error)
            error = ::posix_spawnattr_setsigdefault(&m_attributes, &all);
        if (!error)
            error = ::posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null",
                                                       O_RDONLY, 0);
        if (!error)
            error = ::posix_spawn_file_actions_adddup2(&m_actions, outputFd, STDOUT_FILENO);
        if (!error)
            error = ::posix_spawn_file_actions_adddup2(&m_actions, outputFd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Our own descriptors are all close-on-exec; this also keeps out those that a library
        // opened without the flag.
        if (!error)
            error = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
#endif
        return error;
    }

    const posix_spawnattr_t *attributes() const
    {
        return &m_attributes;
    }
    const posix_spawn_file_actions_t *actions() const
    {
        return &m_actions;
    }

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
    bool m_attributesMade = false;
    bool m_actionsMade = false;
};

// The program's own environment with the given variables added or replaced, as "NAME=value"
// entries. Built here rather than set in this process, which may have other threads reading it.
std::vector<QByteArray> environmentFor(const CommandEnvironment &variables)
{
    std::vector<QByteArray> entries;
    const auto nameOf = [](const QByteArray &entry) { return entry.left(entry.indexOf('=')); };
    for (char **entry = environ; entry && *entry; ++entry)
        entries.emplace_back(*entry);
    for (const auto &variable : variables) {
        const QByteArray name = variable.first.toLocal8Bit();
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [&](const QByteArray &entry) { return nameOf(entry) == name; }),
            entries.end());
        entries.push_back(name + '=' + variable.second.toLocal8Bit());
    }
    return entries;
}

bool isValidName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('=')) && !name.contains(QChar(0));
}

// The started shell: its process id, which also names its process group, until it is reaped.
class Shell
{
public:
    pid_t pid = -1;
    bool reaped = false;
    int waitStatus = 0;

    // True once the shell has ended (and has been reaped).
    bool hasEnded()
    {
        if (reaped)
            return true;
        pid_t found;
        do
            found = ::waitpid(pid, &waitStatus, WNOHANG);
        while (found < 0 && errno == EINTR);
        // ECHILD: someone else reaped it (a SIGCHLD handler set to ignore); it is gone.
        reaped = found == pid || (found < 0 && errno == ECHILD);
        return reaped;
    }

    void reap()
    {
        while (!reaped) {
            const pid_t found = ::waitpid(pid, &waitStatus, 0);
            reaped = found == pid || (found < 0 && errno != EINTR);
        }
    }
};

CommandRun notStarted(const QString &reason)
{
    CommandRun run;
    run.end = CommandEnd::NotStarted;
    run.error = reason;
    return run;
}

CommandRun endedRun(const Shell &shell)
{
    CommandRun run;
    if (WIFSIGNALED(shell.waitStatus)) {
        run.end = CommandEnd::Signalled;
        run.status = WTERMSIG(shell.waitStatus);
    } else {
        run.end = CommandEnd::Exited;
        run.status = WIFEXITED(shell.waitStatus) ? WEXITSTATUS(shell.waitStatus) : 0;
    }
    return run;
}

// The output pipe's read end, and what came through it.
class OutputReader
{
public:
    OutputReader(int fd, const std::function<void(const QByteArray &)> &output)
        : m_fd(fd)
        , m_output(output)
    { }

    bool isOpen() const { return m_open; }

    // Waits up to waitMs for output and reads what came; false when nothing did.
    bool readFor(int waitMs)
    {
        pollfd ready = { m_fd, POLLIN, 0 };
        const int found = ::poll(&ready, 1, waitMs);
        if (found <= 0)
            return false;
        char buffer[16384];
        ssize_t count;
        do
            count = ::read(m_fd, buffer, sizeof buffer);
        while (count < 0 && errno == EINTR);
        if (count <= 0) {
            m_open = false;
            return false;
        }
        const QByteArray piece(buffer, int(count));
        m_tail.append(piece);
        if (m_output)
            m_output(piece);
        return true;
    }

    // What is in the pipe now; a process that the shell left running and that keeps the pipe
    // open is not waited for.
    void drain()
    {
        while (m_open && readFor(0)) { }
    }

    QByteArray tail() const { return m_tail.text(); }

private:
    int m_fd;
    const std::function<void(const QByteArray &)> &m_output;
    CommandTail m_tail;
    bool m_open = true;
};

// SIGTERM to the whole group, then SIGKILL to what is left of it. The grace ends early once the
// shell has ended and the output pipe is closed: every process that could still write has gone
// then, even if some linger as zombies of a parent that does not reap them, which a look at the
// group would count. The group's number stays ours while the shell is unreaped, and after that
// while any member lives.
void endGroup(Shell &shell, OutputReader &reader)
{
    ::kill(-shell.pid, SIGTERM);
    QElapsedTimer grace;
    grace.start();
    while (grace.elapsed() < GraceMs) {
        if (shell.hasEnded()) {
            if (::kill(-shell.pid, 0) != 0 && errno == ESRCH)
                return;
            if (!reader.isOpen())
                break;
        }
        if (reader.isOpen())
            reader.readFor(EndingSliceMs);
        else
            ::poll(nullptr, 0, EndingSliceMs);
    }
    ::kill(-shell.pid, SIGKILL);
    shell.reap();
}

// Reads until the shell ends, or the time passes, or the run is cancelled.
CommandEnd follow(Shell &shell, OutputReader &reader, int timeoutMs, const CancelCheck &cancelCheck)
{
    QElapsedTimer clock;
    clock.start();
    // With the pipe closed (by the shell, or all its users) the shell is looked at more often
    // at first: it is most likely ending.
    int closedWaitMs = 1;
    for (;;) {
        if (shell.hasEnded()) {
            reader.drain();
            return CommandEnd::Exited;
        }
        if (isCancelled(cancelCheck))
            return CommandEnd::Cancelled;
        int waitMs = SliceMs;
        if (timeoutMs > 0) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                return CommandEnd::TimedOut;
            waitMs = int(qMin<qint64>(waitMs, left));
        }
        if (reader.isOpen()) {
            reader.readFor(waitMs);
        } else {
            ::poll(nullptr, 0, qMin(waitMs, closedWaitMs));
            closedWaitMs = qMin(closedWaitMs * 2, SliceMs);
        }
    }
}

} // namespace

CommandRun runShellCommand(const QString &command, const CommandEnvironment &environment,
                           int timeoutMs, const CancelCheck &cancelCheck,
                           const std::function<void(const QByteArray &)> &output)
{
    for (const auto &variable : environment) {
        if (!isValidName(variable.first))
            return notStarted(
                QStringLiteral("invalid environment variable name \"%1\"").arg(variable.first));
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return notStarted(systemError(errno));
    const ScopedFd readEnd(ends[0]);
    ScopedFd writeEnd(ends[1]);

    SpawnSetup setup;
    if (const int error = setup.prepare(writeEnd.get()))
        return notStarted(systemError(error));
    const std::vector<QByteArray> variables = environmentFor(environment);
    std::vector<char *> envp;
    for (const QByteArray &entry : variables)
        envp.push_back(const_cast<char *>(entry.constData()));
    envp.push_back(nullptr);
    QByteArray commandLine = command.toLocal8Bit();
    char shellPath[] = "/bin/sh";
    char dashC[] = "-c";
    char *argv[] = { shellPath, dashC, commandLine.data(), nullptr };

    Shell shell;
    // glibc reports a shell that cannot be executed here, not as an exit status of 127.
    if (const int error = ::posix_spawn(&shell.pid, shellPath, setup.actions(), setup.attributes(),
                                        argv, envp.data()))
        return notStarted(QStringLiteral("/bin/sh: %1").arg(systemError(error)));
    // Only the shell and what it starts hold the write end now, so the pipe ends with them.
    writeEnd.reset();

    OutputReader reader(readEnd.get(), output);
    const CommandEnd end = follow(shell, reader, timeoutMs, cancelCheck);
    if (end != CommandEnd::Exited) {
        endGroup(shell, reader);
        reader.drain();
    }
    CommandRun run = endedRun(shell);
    if (end != CommandEnd::Exited) {
        run.end = end;
        run.status = 0;
    }
    run.tail = reader.tail();
    return run;
}
