// Commands on Windows: cmd.exe /c started suspended in a job object of its own, its output read
// from one pipe, and the job ended as a whole when the run must stop.

#include "CommandTail.h"
#include "ShellCommand.h"
#include "WindowsHandles_win.h"

#include <QElapsedTimer>
#include <algorithm>
#include <vector>
#include <windows.h>

namespace {

// How long one wait lasts at most, so that the cancel check is asked often enough; shorter
// while output comes, since an anonymous pipe has nothing to wait on.
constexpr DWORD SliceMs = 20;
// How long the job's processes have to go after they were ended.
constexpr DWORD GraceMs = 2000;
constexpr DWORD PipeSize = 65536;

QString systemError(DWORD error)
{
    return QStringLiteral("%1 (error %2)").arg(qt_error_string(int(error)).trimmed()).arg(error);
}

CommandRun notStarted(const QString &reason)
{
    CommandRun run;
    run.end = CommandEnd::NotStarted;
    run.error = reason;
    return run;
}

// The system folder's own cmd.exe: a program of that name in the current folder, or on the
// search path, is never run instead.
std::wstring commandInterpreter()
{
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return std::wstring();
    return std::wstring(folder, length) + L"\\cmd.exe";
}

QString nameOf(const QString &entry)
{
    // Names of the hidden per-drive variables ("=C:=C:\...") start with '='.
    return entry.left(entry.indexOf(QLatin1Char('='), 1));
}

// The program's environment with the given variables added or replaced, as the block that
// CREATE_UNICODE_ENVIRONMENT takes: sorted by name, ignoring case, as Windows keeps it.
std::wstring environmentBlock(const CommandEnvironment &variables)
{
    QStringList entries;
    if (wchar_t *current = GetEnvironmentStringsW()) {
        for (const wchar_t *entry = current; *entry; entry += wcslen(entry) + 1)
            entries.append(QString::fromWCharArray(entry));
        FreeEnvironmentStringsW(current);
    }
    for (const auto &variable : variables) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const QString &entry) {
                                         return nameOf(entry).compare(variable.first,
                                                                      Qt::CaseInsensitive)
                                             == 0;
                                     }),
                      entries.end());
        entries.append(variable.first + QLatin1Char('=') + variable.second);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const QString &a, const QString &b) {
        return nameOf(a).toUpper() < nameOf(b).toUpper();
    });
    std::wstring block;
    for (const QString &entry : entries) {
        block += entry.toStdWString();
        block += L'\0';
    }
    block += L'\0';
    return block;
}

bool isValidName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('=')) && !name.contains(QChar(0));
}

// The list of the only handles the child inherits, freed when it goes.
class InheritedHandles
{
public:
    explicit InheritedHandles(std::vector<HANDLE> handles)
        : m_handles(std::move(handles))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.resize(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        m_list = list;
        m_ready = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                            m_handles.data(), m_handles.size() * sizeof(HANDLE),
                                            nullptr, nullptr);
    }
    ~InheritedHandles()
    {
        if (m_list)
            DeleteProcThreadAttributeList(m_list);
    }
    InheritedHandles(const InheritedHandles &) = delete;
    InheritedHandles &operator=(const InheritedHandles &) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return m_ready ? m_list : nullptr; }

private:
    std::vector<HANDLE> m_handles;
    std::vector<char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
    bool m_ready = false;
};

// A job whose processes all end when its last handle closes, so that even a run that is itself
// killed leaves nothing of the command behind.
HANDLE makeJob()
{
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// A command that ended by itself may have left a process running on purpose (a notification
// started in the background), as on Unix: closing the job must not end it.
void keepWhatIsLeft(HANDLE job)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

struct Started
{
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    QString error;
};

// cmd.exe running the command, suspended until it is in its job. /d leaves out the AutoRun
// commands of the registry; /s takes the command as it stands between the outer quotes.
Started start(const QString &command, const CommandEnvironment &environment, HANDLE input,
              HANDLE output)
{
    Started started;
    const std::wstring interpreter = commandInterpreter();
    if (interpreter.empty()) {
        started.error = systemError(GetLastError());
        return started;
    }
    std::wstring commandLine
        = L"\"" + interpreter + L"\" /d /s /c \"" + command.toStdWString() + L"\"";
    std::wstring block = environmentBlock(environment);
    const InheritedHandles inherited({ input, output });
    if (!inherited.list()) {
        started.error = systemError(GetLastError());
        return started;
    }
    ScopedHandle job(makeJob());
    if (!job.isOpen()) {
        started.error = systemError(GetLastError());
        return started;
    }
    STARTUPINFOEXW info = {};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = input;
    info.StartupInfo.hStdOutput = output;
    info.StartupInfo.hStdError = output;
    info.lpAttributeList = inherited.list();
    PROCESS_INFORMATION process = {};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED
        | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(interpreter.c_str(), &commandLine[0], nullptr, nullptr, TRUE, flags,
                        &block[0], nullptr, &info.StartupInfo, &process)) {
        started.error = systemError(GetLastError());
        return started;
    }
    ScopedHandle processHandle(process.hProcess);
    const ScopedHandle thread(process.hThread);
    if (!AssignProcessToJobObject(job.get(), processHandle.get())) {
        started.error = systemError(GetLastError());
        TerminateProcess(processHandle.get(), 1);
        return started;
    }
    ResumeThread(thread.get());
    started.process = processHandle.release();
    started.job = job.release();
    return started;
}

// The output pipe's read end, and what came through it.
class OutputReader
{
public:
    OutputReader(HANDLE pipe, const std::function<void(const QByteArray &)> &output)
        : m_pipe(pipe)
        , m_output(output)
    { }

    // Reads what is in the pipe now, without waiting; false when nothing was.
    bool readAvailable()
    {
        DWORD available = 0;
        if (!m_open || !PeekNamedPipe(m_pipe, nullptr, 0, nullptr, &available, nullptr)) {
            m_open = false; // broken: every writer has gone
            return false;
        }
        if (available == 0)
            return false;
        char buffer[16384];
        DWORD count = 0;
        const DWORD wanted = std::min<DWORD>(available, sizeof buffer);
        if (!ReadFile(m_pipe, buffer, wanted, &count, nullptr) || count == 0) {
            m_open = false;
            return false;
        }
        const QByteArray piece(buffer, int(count));
        m_tail.append(piece);
        if (m_output)
            m_output(piece);
        return true;
    }

    // What is in the pipe now; a process that cmd.exe left running and that keeps the pipe
    // open is not waited for.
    void drain()
    {
        while (readAvailable()) { }
    }

    QByteArray tail() const { return m_tail.text(); }

private:
    HANDLE m_pipe;
    const std::function<void(const QByteArray &)> &m_output;
    CommandTail m_tail;
    bool m_open = true;
};

// Reads until cmd.exe ends, or the time passes, or the run is cancelled.
CommandEnd follow(HANDLE process, OutputReader &reader, int timeoutMs,
                  const CancelCheck &cancelCheck)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const bool cameMore = reader.readAvailable();
        if (isCancelled(cancelCheck))
            return CommandEnd::Cancelled;
        DWORD waitMs = cameMore ? 0 : SliceMs;
        if (timeoutMs > 0) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                return CommandEnd::TimedOut;
            waitMs = DWORD(qMin<qint64>(waitMs, left));
        }
        if (WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0) {
            reader.drain();
            return CommandEnd::Exited;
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
    // Not inheritable when made: only the child's ends are, and only for this one child.
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, PipeSize))
        return notStarted(systemError(GetLastError()));
    const ScopedHandle reading(readEnd);
    ScopedHandle writing(writeEnd);
    SECURITY_ATTRIBUTES inheritable = { sizeof inheritable, nullptr, TRUE };
    ScopedHandle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!input.isOpen()
        || !SetHandleInformation(writing.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return notStarted(systemError(GetLastError()));

    const Started started = start(command, environment, input.get(), writing.get());
    if (!started.process)
        return notStarted(started.error);
    const ScopedHandle process(started.process);
    const ScopedHandle job(started.job);
    // Only the command's processes hold the write end now, so the pipe breaks when they go.
    CloseHandle(writing.release());
    CloseHandle(input.release());

    OutputReader reader(reading.get(), output);
    CommandRun run;
    run.end = follow(process.get(), reader, timeoutMs, cancelCheck);
    if (run.end != CommandEnd::Exited) {
        TerminateJobObject(job.get(), 1);
        WaitForSingleObject(process.get(), GraceMs);
        reader.drain();
    } else {
        DWORD status = 0;
        GetExitCodeProcess(process.get(), &status);
        run.status = int(status);
        keepWhatIsLeft(job.get());
    }
    run.tail = reader.tail();
    return run;
}
