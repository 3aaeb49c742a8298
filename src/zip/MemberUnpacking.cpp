// The threads of one unpacking: how the members are shared among them, the stop token through
// which the first failure in directory order ends the run, and one thread's work on its shares.

#include "MemberUnpacking.h"

#include "DatabaseLayout.h"
#include "InstalledTree.h"
#include "MemberReuse.h"
#include "MemberStream.h"
#include "StagedTree.h"
#include "ZipFaults.h"
#include "ZipRecordReader.h"
#include "core/Progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr quint64 NoFault = std::numeric_limits<quint64>::max();

// Inflating and creating files keeps a few cores busy; past that the disk sets the pace.
constexpr unsigned MaxThreads = 4;
// Below this much work a second thread costs more than it saves.
constexpr quint64 ParallelBytes = 4 * 1024 * 1024;
constexpr size_t ParallelMembers = 256;
// A share is a run of consecutive members of one folder, so that a thread keeps its folder open
// and two threads seldom make files in the same folder at once; small enough that the threads
// finish at about the same time.
constexpr size_t ShareMembers = 128;
constexpr quint64 ShareBytes = 8 * 1024 * 1024;
// How often the thread that waits for the others asks whether the user wants to stop.
constexpr auto CancelPoll = std::chrono::milliseconds(50);

struct Share
{
    size_t first = 0;
    size_t end = 0;
};

// The first failure in directory order among those a thread saw.
struct Fault
{
    quint64 index = NoFault;
    ZipFaultSide outcome = ZipFaultSide::ArchiveFault;
    ZipFault fault = ZipFault::None;
};

QString folderOf(const DatabaseMember &member)
{
    return member.isDirectory ? member.path
                              : member.path.left(member.path.lastIndexOf(QLatin1Char('/')));
}

std::vector<Share> sharesOf(const std::vector<DatabaseMember> &members)
{
    std::vector<Share> shares;
    QString folder;
    quint64 bytes = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const QString memberFolder = folderOf(members[i]);
        if (shares.empty() || memberFolder != folder || i - shares.back().first >= ShareMembers
            || bytes >= ShareBytes) {
            shares.push_back({ i, i });
            folder = memberFolder;
            bytes = 0;
        }
        shares.back().end = i + 1;
        bytes += members[i].entry.uncompressedSize;
    }
    return shares;
}

unsigned threadCountFor(const std::vector<DatabaseMember> &members, size_t shareCount)
{
    quint64 bytes = 0;
    for (const DatabaseMember &member : members)
        bytes += member.entry.uncompressedSize;
    if (bytes < ParallelBytes && members.size() < ParallelMembers)
        return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return unsigned(std::min<size_t>({ size_t(cores), size_t(MaxThreads), shareCount }));
}

// Why the threads of one unpacking stop early: the user asked to (learnt by the caller's thread,
// the only one that asks the caller's check, and set here for the others), or a member failed.
// Checks only read it, so a thread can ask as often as it likes; every change is an explicit
// call by the thread that found the reason.
class StopToken
{
public:
    void requestCancel() { m_cancelled.store(true); }
    bool cancelRequested() const { return m_cancelled.load(); }

    void noteFault(quint64 index)
    {
        quint64 seen = m_firstFault.load();
        while (index < seen && !m_firstFault.compare_exchange_weak(seen, index)) { }
    }
    // True when a member at or before index failed, which decides the run's outcome.
    bool failedAtOrBefore(quint64 index) const { return m_firstFault.load() <= index; }

    // True when the member at index is not to be finished: the user asked to stop, or an earlier
    // member failed, against which this one would lose anyway.
    bool stops(quint64 index) const { return cancelRequested() || failedAtOrBefore(index); }

private:
    std::atomic<bool> m_cancelled { false };
    std::atomic<quint64> m_firstFault { NoFault };
};

// What the threads of one unpacking share. Shares are handed out in directory order, so once a
// member has failed, every share not yet taken lies after it and is not needed any more.
class UnpackState
{
public:
    explicit UnpackState(std::vector<Share> shares)
        : shares(std::move(shares))
    { }

    // One atomic step: two threads that read the counter and then stored it in two steps could
    // both take a share and make the same files. No test shows that reliably, since the two steps
    // are nanoseconds apart and the clash needs two threads between them at the same moment.
    bool takeShare(Share &share)
    {
        const size_t next = m_nextShare.fetch_add(1);
        if (next >= shares.size())
            return false;
        share = shares[next];
        return true;
    }

    // Under the lock like the decrement: a helper that ends while the caller's thread starts the
    // next one would otherwise race it on the count, and a lost decrement leaves the caller
    // waiting for a helper that has gone. The window is a few instructions wide, so no test hits
    // it reliably; the lock closes it.
    void helperStarted()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_runningHelpers;
    }
    void helperEnded()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_runningHelpers;
        }
        m_ended.notify_one();
    }
    // Waits for the helpers, asking the caller's check every so often so that the user need not
    // wait for the last large member to stop; the helpers learn the answer from the stop token.
    void waitForHelpers(const CancelCheck &cancelCheck)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_runningHelpers > 0) {
            if (m_ended.wait_for(lock, CancelPoll, [this] { return m_runningHelpers == 0; }))
                break;
            lock.unlock();
            if (isCancelled(cancelCheck))
                stop.requestCancel();
            reportHelpersFiles();
            lock.lock();
        }
    }

    // Progress goes out on the caller's thread only; the helpers leave their files here.
    void helperWroteFile() { ++m_unreportedFiles; }
    void reportHelpersFiles()
    {
        for (int files = m_unreportedFiles.exchange(0); files > 0; --files)
            reportFileUnpacked();
    }

    const std::vector<Share> shares;
    StopToken stop;
    std::atomic<quint32> signatures { 0 };
    std::atomic<quint32> reusedFiles { 0 };

private:
    std::atomic<size_t> m_nextShare { 0 };
    std::atomic<int> m_unreportedFiles { 0 };
    std::mutex m_mutex;
    std::condition_variable m_ended;
    int m_runningHelpers = 0; // guarded by m_mutex
};

// One thread's part of the work, with its own reader (and read-ahead windows), its own open
// folder and its own faults. Only the one on the caller's thread asks the caller's check and
// reports progress; the helpers follow the stop token alone.
class Unpacker
{
public:
    Unpacker(const UnpackSource &source, const FolderHandle &stagingFolder, UnpackState &state,
             const CancelCheck *userCheck)
        : m_source(source)
        , m_state(state)
        , m_userCheck(userCheck)
        , m_faults(nullptr, m_stopCheck)
        , m_reader(*source.archive, m_faults)
        , m_tree(stagingFolder, m_faults)
        , m_installed(source.installed)
    { }
    Unpacker(const Unpacker &) = delete;
    Unpacker &operator=(const Unpacker &) = delete;

    // Takes shares until none are left or an earlier member has failed.
    void run()
    {
        const std::vector<DatabaseMember> &members = *m_source.members;
        Share share;
        while (m_state.takeShare(share)) {
            for (size_t i = share.first; i < share.end; ++i) {
                if (m_state.stop.failedAtOrBefore(i))
                    return;
                m_current = i;
                if (!stageMember(members[i])) {
                    recordFault(i);
                    return;
                }
            }
        }
    }

    const Fault &fault() const { return m_fault; }

private:
    bool isCallersThread() const { return m_userCheck != nullptr; }

    // The caller's thread is the one that learns of a cancellation, and the others hear it here.
    // Its stop check also stops it behind an earlier member's failure, and that stop is no
    // cancellation: spread, it would stop the threads still before the failed member, and their
    // Cancelled would come first in directory order. Since failures are only ever noted, never
    // forgotten, a stop with no failure at or before this member can only be the user's.
    void recordFault(quint64 index)
    {
        m_fault = { index, m_faults.outcome(), m_faults.fault() };
        if (m_fault.outcome == ZipFaultSide::Cancelled && isCallersThread()
            && !m_state.stop.failedAtOrBefore(index))
            m_state.stop.requestCancel();
        m_state.stop.noteFault(index);
    }

    bool openArchive()
    {
        m_opened = true;
        if (!m_reader.open() || m_reader.size() != m_source.archiveSize)
            return m_faults.archiveFault(ZipFault::CannotOpenArchive);
        return true;
    }

    bool stageMember(const DatabaseMember &member)
    {
        if (m_faults.cancelRequested() || (!m_opened && !openArchive())
            || !m_tree.ensureFolders(folderOf(member)))
            return false;
        if (member.isDirectory)
            return streamMember(m_reader, member.entry, {});
        const QString name = member.path.mid(member.path.lastIndexOf(QLatin1Char('/')) + 1);
        bool reused = false;
        if (!stageFileMember(m_reader, member, name, m_tree, m_installed, &reused))
            return false;
        if (reused)
            ++m_state.reusedFiles;
        if (isSignatureFile(member.path))
            ++m_state.signatures;
        if (isCallersThread()) {
            reportFileUnpacked();
            m_state.reportHelpersFiles();
        } else {
            m_state.helperWroteFile();
        }
        return true;
    }

    // Asked between members and between the passes of one member; changes nothing.
    bool stopRequested() const
    {
        return m_state.stop.stops(m_current) || (isCallersThread() && isCancelled(*m_userCheck));
    }

    const UnpackSource &m_source;
    UnpackState &m_state;
    const CancelCheck *const m_userCheck; // null on the helpers
    // The order below is the order of construction, and each member refers to the ones before
    // it: the faults keep a reference to the stop check, the reader and the tree one to the
    // faults. Reordering them would hand out references to members not yet built.
    const CancelCheck m_stopCheck = [this] { return stopRequested(); };
    ZipFaultRecorder m_faults;
    ZipRecordReader m_reader;
    StagedTree m_tree;
    InstalledFolders m_installed;
    bool m_opened = false;
    quint64 m_current = 0;
    Fault m_fault;
};

// False when the system has no thread to spare (a limit on tasks, say).
bool startHelper(Unpacker &helper, UnpackState &state, std::vector<std::thread> &threads)
{
    state.helperStarted();
    try {
        threads.emplace_back([&helper, &state] {
            helper.run();
            state.helperEnded();
        });
    } catch (const std::system_error &) {
        state.helperEnded();
        return false;
    }
    return true;
}

} // namespace

bool unpackMembers(const UnpackSource &source, StagedTree &tree, ZipFaultRecorder &faults,
                   UnpackCounts &counts)
{
    const std::vector<DatabaseMember> &members = *source.members;
    UnpackState state(sharesOf(members));
    const CancelCheck &userCheck = faults.cancelCheck();
    Unpacker own(source, tree.stagingFolder(), state, &userCheck);
    std::vector<std::unique_ptr<Unpacker>> helpers;
    std::vector<std::thread> threads;
    const unsigned threadCount = threadCountFor(members, state.shares.size());
    for (unsigned i = 1; i < threadCount; ++i) {
        auto helper = std::make_unique<Unpacker>(source, tree.stagingFolder(), state, nullptr);
        if (!startHelper(*helper, state, threads))
            break; // the threads running so far do the work
        helpers.push_back(std::move(helper));
    }
    own.run();
    state.waitForHelpers(userCheck);
    for (std::thread &thread : threads)
        thread.join();
    state.reportHelpersFiles();

    Fault first = own.fault();
    for (const std::unique_ptr<Unpacker> &helper : helpers) {
        if (helper->fault().index < first.index)
            first = helper->fault();
    }
    if (first.index != NoFault)
        return faults.repeat(first.outcome, first.fault);
    counts.signatures = state.signatures;
    counts.reusedFiles = state.reusedFiles;
    return true;
}
