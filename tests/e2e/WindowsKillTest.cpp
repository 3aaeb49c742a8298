#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QVector>
#include <QtTest>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <windows.h>

// What a user keeps when the Windows program is ended by TerminateProcess at an exact step of an
// update, and what the next run makes of it. The program runs under this test as its debugger:
// breakpoints on the file calls it makes tell the steps apart by the paths it passes, and the
// kill lands while the program stands still at the chosen call, before it is made.
class WindowsKillTest : public QObject
{
    Q_OBJECT

private slots:
    void killedUpdateLeavesOneWholeDatabase_data();
    void killedUpdateLeavesOneWholeDatabase();
};

namespace {

// A call of the program at which a breakpoint stops it.
enum class Call {
    CreateFile, // CreateFileW, by the last component of the path
    MoveFile, // MoveFileExW, by the last component of the target path
    WriteFile, // WriteFile, by the last component of the path of the file written
};

// One call the program must reach: the occurrence-th call of that kind whose path matches. A
// name ending in "*" matches every name it begins; within, when given, is a part that the path
// (with forward slashes) must contain. For a write, occurrence counts nothing: the step is the
// write that would carry the file past byte `bytes`.
struct Step
{
    Call call = Call::CreateFile;
    QString name;
    QString within;
    int occurrence = 1;
    bool createsOnly = false; // CreateFileW with CREATE_NEW only: a new file, not a look
    qint64 bytes = 0;
};

// The steps in their order: all but the last are passed, the program is killed at the last.
using StepChain = QVector<Step>;

// Where the database stands after the kill.
enum class Expected {
    Old, // the old database, with its record, byte for byte
    OldJournaled, // D is missing, the old database waits next to its journal in a staging folder
    NewUnrecorded, // the new database, without a record yet
    NewRecorded, // the new database with the record that names it
};

QString portablePath(QString path)
{
    if (path.startsWith(QLatin1String("\\\\?\\")))
        path.remove(0, 4);
    return QDir::fromNativeSeparators(path);
}

bool matchesName(const QString &path, const Step &step)
{
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const bool nameMatches = step.name.endsWith(QLatin1Char('*'))
        ? name.startsWith(step.name.chopped(1), Qt::CaseInsensitive)
        : name.compare(step.name, Qt::CaseInsensitive) == 0;
    return nameMatches
        && (step.within.isEmpty() || path.contains(step.within, Qt::CaseInsensitive));
}

// The functions the breakpoints sit on: kernelbase's, which kernel32's lead to, where it exists.
void *systemFunction(const char *name)
{
    for (const wchar_t *module : { L"kernelbase.dll", L"kernel32.dll" }) {
        if (const HMODULE loaded = GetModuleHandleW(module)) {
            if (const FARPROC function = GetProcAddress(loaded, name))
                return reinterpret_cast<void *>(function);
        }
    }
    return nullptr;
}

struct Breakpoint
{
    Call call;
    quintptr address = 0;
    BYTE original = 0;
    bool armed = false;
};

// What one debugged run came to.
struct KilledRun
{
    bool started = false;
    bool killedAtStep = false; // the last step was reached and the program killed there
    bool ended = false; // the process is gone
    int exitCode = -1; // when it ended by itself
    QString failure; // what went wrong in the debugging itself
};

// Runs the program as its debugger and kills it with TerminateProcess at the last step of the
// chain. Every wait has a time-out, and whatever happens the program is gone when run() returns.
class StepKiller
{
public:
    explicit StepKiller(const StepChain &chain)
        : m_chain(chain)
    { }

    KilledRun run(const ProcessRunner &runner, const QStringList &arguments, int timeoutMs);

private:
    bool arm();
    bool setByte(quintptr address, BYTE value);
    void handleBreakpoint(const DEBUG_EVENT &event, Breakpoint &breakpoint);
    bool reachesStep(const CONTEXT &context, Call call);
    QString readWideString(quintptr address);
    QString pathOfHandle(quintptr handle);
    quint64 readStackArgument(const CONTEXT &context, int index);
    void kill();
    void drain(const QDeadlineTimer &deadline);

    const StepChain m_chain;
    int m_reached = 0; // steps of the chain passed
    int m_matches = 0; // calls that matched the current step
    QHash<quintptr, qint64> m_written; // bytes written per handle, for a step by bytes
    QVector<Breakpoint> m_breakpoints;
    QHash<DWORD, HANDLE> m_threads; // owned by the system while the process is debugged
    QHash<DWORD, int> m_stepping; // thread -> breakpoint to put back after its single step
    HANDLE m_process = nullptr;
    QProcess m_program;
    KilledRun m_outcome;
    bool m_exited = false;
    bool m_killed = false;
};

bool StepKiller::setByte(quintptr address, BYTE value)
{
    void *at = reinterpret_cast<void *>(address);
    DWORD protection = 0;
    if (!VirtualProtectEx(m_process, at, 1, PAGE_EXECUTE_READWRITE, &protection))
        return false;
    SIZE_T written = 0;
    const bool ok = WriteProcessMemory(m_process, at, &value, 1, &written) && written == 1;
    VirtualProtectEx(m_process, at, 1, protection, &protection);
    FlushInstructionCache(m_process, at, 1);
    return ok;
}

// The system DLLs lie at the same address in every process; the program's code there must be
// this process's, or the breakpoints would land in the middle of something else.
bool StepKiller::arm()
{
    const std::pair<Call, const char *> functions[] = {
        { Call::CreateFile, "CreateFileW" },
        { Call::MoveFile, "MoveFileExW" },
        { Call::WriteFile, "WriteFile" },
    };
    for (const auto &function : functions) {
        void *address = systemFunction(function.second);
        if (!address)
            return false;
        BYTE theirs[16];
        SIZE_T read = 0;
        if (!ReadProcessMemory(m_process, address, theirs, sizeof theirs, &read)
            || read != sizeof theirs || std::memcmp(theirs, address, sizeof theirs) != 0)
            return false;
        Breakpoint breakpoint { function.first, quintptr(address), theirs[0], false };
        const BYTE int3 = 0xCC;
        if (!setByte(breakpoint.address, int3))
            return false;
        breakpoint.armed = true;
        m_breakpoints.append(breakpoint);
    }
    return true;
}

QString StepKiller::readWideString(quintptr address)
{
    QString text;
    wchar_t piece[128];
    while (address && text.size() < 32768) {
        SIZE_T read = 0;
        if (!ReadProcessMemory(m_process, reinterpret_cast<void *>(address), piece, sizeof piece,
                               &read)
            || read < sizeof(wchar_t)) {
            // The string may end just before an unreadable page: read what is left of this one.
            const quintptr pageEnd = (address | 0xFFF) + 1;
            const SIZE_T rest = SIZE_T(pageEnd - address);
            if (rest >= sizeof piece
                || !ReadProcessMemory(m_process, reinterpret_cast<void *>(address), piece, rest,
                                      &read))
                return text;
        }
        const int count = int(read / sizeof(wchar_t));
        for (int i = 0; i < count; ++i) {
            if (piece[i] == 0)
                return text;
            text.append(QChar(ushort(piece[i])));
        }
        address += quintptr(count) * sizeof(wchar_t);
    }
    return text;
}

QString StepKiller::pathOfHandle(quintptr handle)
{
    HANDLE mine = nullptr;
    if (!DuplicateHandle(m_process, reinterpret_cast<HANDLE>(handle), GetCurrentProcess(), &mine, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return QString();
    wchar_t path[1024];
    const DWORD length = GetFileType(mine) == FILE_TYPE_DISK
        ? GetFinalPathNameByHandleW(mine, path, DWORD(std::size(path)), FILE_NAME_NORMALIZED)
        : 0;
    CloseHandle(mine);
    return length > 0 && length < std::size(path)
        ? portablePath(QString::fromWCharArray(path, int(length)))
        : QString();
}

// The fifth and later arguments lie on the stack above the return address and the four slots
// kept for the register arguments.
quint64 StepKiller::readStackArgument(const CONTEXT &context, int index)
{
    quint64 value = 0;
    SIZE_T read = 0;
    const quintptr at = quintptr(context.Rsp) + 8 * quintptr(index);
    ReadProcessMemory(m_process, reinterpret_cast<void *>(at), &value, sizeof value, &read);
    return value;
}

bool StepKiller::reachesStep(const CONTEXT &context, Call call)
{
    if (m_reached >= m_chain.size() || m_chain[m_reached].call != call)
        return false;
    const Step &step = m_chain[m_reached];
    switch (call) {
    case Call::CreateFile:
        if (!matchesName(portablePath(readWideString(quintptr(context.Rcx))), step)
            || (step.createsOnly && (readStackArgument(context, 5) & 0xFFFFFFFFu) != CREATE_NEW))
            return false;
        break;
    case Call::MoveFile:
        if (!matchesName(portablePath(readWideString(quintptr(context.Rdx))), step))
            return false;
        break;
    case Call::WriteFile: {
        const QString path = pathOfHandle(quintptr(context.Rcx));
        if (path.isEmpty() || !matchesName(path, step))
            return false;
        qint64 &written = m_written[quintptr(context.Rcx)];
        const qint64 count = qint64(context.R8 & 0xFFFFFFFFu);
        written += count;
        return written > step.bytes;
    }
    }
    return ++m_matches == step.occurrence;
}

void StepKiller::kill()
{
    m_program.kill(); // TerminateProcess
    m_killed = true;
}

void StepKiller::handleBreakpoint(const DEBUG_EVENT &event, Breakpoint &breakpoint)
{
    const HANDLE thread = m_threads.value(event.dwThreadId);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (!thread || !GetThreadContext(thread, &context)) {
        m_outcome.failure = QStringLiteral("cannot read the program's registers");
        kill();
        return;
    }
    if (reachesStep(context, breakpoint.call)) {
        ++m_reached;
        m_matches = 0;
        if (m_reached == m_chain.size()) {
            kill();
            m_outcome.killedAtStep = true;
            return;
        }
    }
    // The call goes on: its first instruction runs once without the breakpoint, which the
    // single step then puts back.
    if (breakpoint.armed && setByte(breakpoint.address, breakpoint.original))
        breakpoint.armed = false;
    context.Rip = breakpoint.address;
    context.EFlags |= 0x100; // the trap flag
    SetThreadContext(thread, &context);
    m_stepping.insert(event.dwThreadId, int(&breakpoint - m_breakpoints.data()));
}

void StepKiller::drain(const QDeadlineTimer &deadline)
{
    DEBUG_EVENT event;
    while (!m_exited && !deadline.hasExpired()) {
        if (!WaitForDebugEvent(&event, 100)) {
            if (m_process && WaitForSingleObject(m_process, 0) == WAIT_OBJECT_0)
                m_exited = true;
            continue;
        }
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT)
            m_exited = true;
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT)
            CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT)
            CloseHandle(event.u.LoadDll.hFile);
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    }
}

KilledRun StepKiller::run(const ProcessRunner &runner, const QStringList &arguments, int timeoutMs)
{
    m_program.setProgram(runner.program());
    m_program.setArguments(arguments);
    m_program.setProcessEnvironment(runner.environment());
    m_program.setWorkingDirectory(runner.workingDirectory());
    m_program.setStandardOutputFile(QProcess::nullDevice());
    m_program.setStandardErrorFile(QProcess::nullDevice());
    m_program.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *created) {
        created->flags |= DEBUG_ONLY_THIS_PROCESS;
    });
    // The debugger is the thread that starts the program: this one.
    m_program.start(QIODevice::ReadOnly);
    m_outcome.started = m_program.waitForStarted(timeoutMs);
    if (!m_outcome.started)
        return m_outcome;

    const QDeadlineTimer deadline(timeoutMs);
    bool armed = false;
    DEBUG_EVENT event;
    while (!m_exited && !m_killed) {
        if (deadline.hasExpired()) {
            m_outcome.failure = QStringLiteral("the program did not reach the step in time");
            kill();
            break;
        }
        if (!WaitForDebugEvent(&event, 100))
            continue;
        DWORD continuation = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            CloseHandle(event.u.CreateProcessInfo.hFile);
            m_process = event.u.CreateProcessInfo.hProcess;
            m_threads.insert(event.dwThreadId, event.u.CreateProcessInfo.hThread);
            break;
        case CREATE_THREAD_DEBUG_EVENT:
            m_threads.insert(event.dwThreadId, event.u.CreateThread.hThread);
            break;
        case EXIT_THREAD_DEBUG_EVENT:
            m_threads.remove(event.dwThreadId);
            m_stepping.remove(event.dwThreadId);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            m_exited = true;
            break;
        case EXCEPTION_DEBUG_EVENT: {
            const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
            const quintptr at = quintptr(record.ExceptionAddress);
            if (record.ExceptionCode == EXCEPTION_BREAKPOINT) {
                auto ours = std::find_if(m_breakpoints.begin(), m_breakpoints.end(),
                                         [at](const Breakpoint &b) { return b.address == at; });
                if (ours != m_breakpoints.end()) {
                    handleBreakpoint(event, *ours);
                } else if (!armed) {
                    // The loader's breakpoint: every DLL the program imports is there now.
                    armed = true;
                    if (!arm()) {
                        m_outcome.failure = QStringLiteral("cannot set the breakpoints");
                        kill();
                    }
                }
            } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP
                       && m_stepping.contains(event.dwThreadId)) {
                Breakpoint &breakpoint = m_breakpoints[m_stepping.take(event.dwThreadId)];
                if (!breakpoint.armed && setByte(breakpoint.address, 0xCC))
                    breakpoint.armed = true;
            } else {
                continuation = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        }
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continuation);
    }
    drain(QDeadlineTimer(qMax<qint64>(deadline.remainingTime(), 5000)));
    m_outcome.ended = m_program.waitForFinished(5000) || m_program.state() == QProcess::NotRunning;
    if (!m_outcome.killedAtStep && m_outcome.ended)
        m_outcome.exitCode = m_program.exitCode();
    return m_outcome;
}

const QByteArray OldTag = "old";
const QByteArray NewTag = "new";

// Bytes that do not compress, so that the archive comes in many pieces and is written in many.
QByteArray noise(quint32 seed, int size)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The sample files, one large file that both databases share (the update may take it over from
// the live database) and one large file of each database's own.
QMap<QString, QByteArray> databaseFiles(const QByteArray &tag)
{
    QMap<QString, QByteArray> files = ReleaseFixture::sampleDatabase(tag);
    files.insert(QStringLiteral("PE/shared.sg"), noise(7, 256 * 1024));
    files.insert(QStringLiteral("ELF/own.sg"), noise(tag == OldTag ? 11 : 13, 192 * 1024));
    return files;
}

QByteArray archiveOf(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(databaseFiles(tag));
}

// The new database once installed: without its record, which holds a time.
QMap<QString, QByteArray> withoutRecord(QMap<QString, QByteArray> content)
{
    content.remove(QStringLiteral("kiv-update.ini"));
    return content;
}

bool recordNames(const UpdateScene &scene, const QByteArray &archive)
{
    return fileContent(scene.database + QStringLiteral("/kiv-update.ini"))
        .contains("\nMd5=" + ReleaseFixture::md5Of(archive).toLatin1() + "\n");
}

// The staging folder that holds the old database, whole, and the journal line that sends it
// back to the database folder.
bool oldCopyIsJournaled(const UpdateScene &scene, const QMap<QString, QByteArray> &oldContent)
{
    const QStringList leftovers = QDir(scene.parent)
                                      .entryList({ QStringLiteral(".kiv-update-*") },
                                                 QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers) {
        const QString folder = scene.parent + QLatin1Char('/') + name;
        if (folderContent(folder + QStringLiteral("/old-db")) == oldContent
            && fileContent(folder + QStringLiteral("/targets.ini"))
                == "old-db=" + QDir::cleanPath(scene.database).toUtf8() + "\n")
            return true;
    }
    return false;
}

// The lock file is opened with share mode 0: while a run holds it no one else opens it.
bool lockIsFree(const UpdateScene &scene)
{
    QFile lock(scene.parent + QStringLiteral("/.kiv-update.lock"));
    return !lock.exists() || lock.open(QIODevice::ReadOnly);
}

Step createStep(const QString &name, const QString &within = QString(), int occurrence = 1,
                bool createsOnly = false)
{
    Step step;
    step.call = Call::CreateFile;
    step.name = name;
    step.within = within;
    step.occurrence = occurrence;
    step.createsOnly = createsOnly;
    return step;
}

Step moveStep(const QString &targetName)
{
    Step step;
    step.call = Call::MoveFile;
    step.name = targetName;
    return step;
}

Step writeStep(const QString &name, qint64 bytes)
{
    Step step;
    step.call = Call::WriteFile;
    step.name = name;
    step.bytes = bytes;
    return step;
}

} // namespace

Q_DECLARE_METATYPE(StepChain)

void WindowsKillTest::killedUpdateLeavesOneWholeDatabase_data()
{
    QTest::addColumn<StepChain>("chain");
    QTest::addColumn<int>("expected");

    // The swap on Windows: no call exchanges two folders, so the journal is written, the old
    // database moved into the staging folder, the new one moved into place, the record written
    // and the parent folder flushed.
    QTest::newRow("swap: journal written under its temporary name")
        << StepChain { createStep(QStringLiteral(".targets.ini.*"), QString(), 2) }
        << int(Expected::Old);
    QTest::newRow("swap: journal written, old database not yet moved")
        << StepChain { moveStep(QStringLiteral("old-db")) } << int(Expected::Old);
    QTest::newRow("swap: between the two moves")
        << StepChain { moveStep(QStringLiteral("db")) } << int(Expected::OldJournaled);
    QTest::newRow("swap: new database in place, before its record")
        << StepChain { createStep(QStringLiteral(".kiv-update.ini.*")) }
        << int(Expected::NewUnrecorded);
    // After the swap the archive is kept in the cache and the staging folder removed, the old
    // database with it.
    QTest::newRow("after the swap: archive being kept")
        << StepChain { createStep(QStringLiteral("archive.zip.new")) }
        << int(Expected::NewRecorded);
    QTest::newRow("after the swap: old database emptied, its folder not yet removed")
        << StepChain { createStep(QStringLiteral(".kiv-update.ini.*")),
                       createStep(QStringLiteral("old-db"), QString(), 2) }
        << int(Expected::NewRecorded);

    // Moments of the download and of the unpacking, drawn once from a fixed seed: by the bytes
    // of the archive written, and by the files the unpacking creates.
    QRandomGenerator generator(20270104);
    const qint64 archiveSize = archiveOf(NewTag).size();
    for (int i = 0; i < 2; ++i) {
        const qint64 bytes = qint64(generator.bounded(quint32(archiveSize)));
        QTest::addRow("download: at byte %lld", bytes)
            << StepChain { writeStep(QStringLiteral("archive.zip"), bytes) } << int(Expected::Old);
    }
    for (int i = 0; i < 2; ++i) {
        const int file = 1 + int(generator.bounded(5));
        QTest::addRow("unpack: at new file %d", file)
            << StepChain { createStep(QStringLiteral("*"), QStringLiteral("/x/db"), file, true) }
            << int(Expected::Old);
    }
}

// After the kill the database folder holds the old database or the new one, whole, or (only
// between the two moves) the old one waits next to its journal; the lock is free. The next run
// ends with 0 and the new database, and leaves nothing else in the parent folder.
void WindowsKillTest::killedUpdateLeavesOneWholeDatabase()
{
    QFETCH(StepChain, chain);
    QFETCH(int, expected);

    UpdateScene scene;
    const QByteArray oldArchive = archiveOf(OldTag);
    const QByteArray newArchive = archiveOf(NewTag);
    QVERIFY(scene.installDatabase(OldTag, ReleaseFixture::md5Of(oldArchive)));
    // installDatabase writes the sample files only; the large ones are added here.
    const QMap<QString, QByteArray> oldFiles = databaseFiles(OldTag);
    for (const QString &name : { QStringLiteral("PE/shared.sg"), QStringLiteral("ELF/own.sg") }) {
        QFile file(scene.database + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(oldFiles.value(name)), qint64(oldFiles.value(name).size()));
    }
    const QMap<QString, QByteArray> oldContent = folderContent(scene.database);
    const QMap<QString, QByteArray> newContent = expectedContent(databaseFiles(NewTag));
    scene.release.publish(newArchive);

    StepKiller killer(chain);
    const KilledRun killed = killer.run(scene.runner, scene.commandLine({}), 30000);
    QVERIFY(killed.started);
    QVERIFY2(killed.ended, "the killed program is still running");
    QVERIFY2(killed.failure.isEmpty(), qPrintable(killed.failure));
    QVERIFY2(killed.killedAtStep,
             qPrintable(
                 QStringLiteral("the step was never reached; exit code %1").arg(killed.exitCode)));

    const QMap<QString, QByteArray> after = folderContent(scene.database);
    switch (Expected(expected)) {
    case Expected::Old:
        QVERIFY(after == oldContent);
        break;
    case Expected::OldJournaled:
        QVERIFY(!QFileInfo::exists(scene.database));
        QVERIFY(oldCopyIsJournaled(scene, oldContent));
        break;
    case Expected::NewUnrecorded:
        QVERIFY(after == newContent);
        break;
    case Expected::NewRecorded:
        QVERIFY(withoutRecord(after) == newContent);
        QVERIFY(recordNames(scene, newArchive));
        break;
    }
    QVERIFY(lockIsFree(scene));

    const ProcessOutcome next = scene.run();
    QVERIFY2(next.exitedWith(0), next.standardError.constData());
    QVERIFY(withoutRecord(folderContent(scene.database)) == newContent);
    QVERIFY(recordNames(scene, newArchive));
    QVERIFY2(scene.strayEntries().isEmpty(), qPrintable(scene.strayEntries().join(u' ')));
}

KIV_TEST_CLASS(WindowsKillTest)

#include "WindowsKillTest.moc"
