// What it costs to make a freshly unpacked database durable: thousands of small files, just
// written, each way of forcing them to the disk measured on its own:
//
//   syncfs                 one syncfs of the file system (what `sync -f` does)
//   fsync in a row         open, fsync, close per file, then per folder
//   range, then fsync      sync_file_range(SYNC_FILE_RANGE_WRITE) per file, then fsync per file
//                          and folder in a row (how the program flushes its staged tree today)
//   fsync, N threads       the same fsync calls spread over N threads
//   fsync as written       each file handed to N threads for its fsync as soon as it is closed,
//                          while the rest is still being written (the flush time is what remains
//                          after the last write)
//   ..., busy              the same while another process keeps writing to the same file system
//
// Each run starts from a synced file system and writes a new tree of the same shape (type
// folders, files of 0.2-5 KiB); only the flush is timed, the write is shown beside it. Runs are
// interleaved in rounds. The busy writer rewrites a ring of --busy-mib MiB without ever syncing,
// as a download or a build next to the update would, so that a file-system-wide flush has that
// much more to write; the amount of dirty data when the flush starts is shown.
//
// The calls are made directly, without Qt's file classes, so that only the system calls whose
// cost is compared are timed.
//
// Usage: bench_flush [--work DIR] [--files N] [--rounds R] [--busy-mib M]
//   --work DIR     folder on the file system under test (default: a new folder in $TMPDIR or /tmp)
//   --files N      files per tree (default 4000)
//   --rounds R     runs per candidate (default 5)
//   --busy-mib M   size of the busy writer's ring (default 256)

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const TypeFolders[]
    = { "PE",  "PE/DOTNET", "ELF", "MACH",   "ZIP",   "JAR",       "APK", "DEX",
        "NPM", "Archive",   "RAR", "Binary", "COM",   "MSDOS",     "NE",  "LE",
        "PDF", "CFBF",      "PNG", "JPEG",   "Image", "JavaClass", "PYC" };

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Tree
{
    std::string root;
    std::vector<std::string> files;
    std::vector<std::string> folders; // root last
};

bool writeWhole(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

// Writes the tree; `written` (when set) is called with each file's path once it is closed.
bool writeTree(Tree &tree, int fileCount, unsigned seed,
               const std::function<void(const std::string &)> &written)
{
    std::mt19937 random(seed);
    std::string content(5 * 1024 + 64, '\0');
    for (char &c : content)
        c = char('a' + random() % 26);
    if (::mkdir(tree.root.c_str(), 0755) != 0)
        return false;
    for (const char *folder : TypeFolders) {
        tree.folders.push_back(tree.root + "/" + folder);
        if (::mkdir(tree.folders.back().c_str(), 0755) != 0)
            return false;
    }
    tree.folders.push_back(tree.root);
    const size_t folderCount = std::size(TypeFolders);
    for (int i = 0; i < fileCount; ++i) {
        const std::string path = tree.root + "/" + TypeFolders[random() % folderCount] + "/sig"
            + std::to_string(i) + ".sg";
        const size_t size = 200 + random() % (5 * 1024 - 200 + 1);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const bool ok = writeWhole(fd, content.data() + random() % 64, size);
        if (::close(fd) != 0 || !ok)
            return false;
        tree.files.push_back(path);
        if (written)
            written(path);
    }
    return true;
}

bool syncPath(const std::string &path, bool folder)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

bool syncFileSystem(const Tree &tree)
{
    const int fd = ::open(tree.root.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    return ::close(fd) == 0 && synced;
}

bool syncFolders(const Tree &tree)
{
    bool synced = true;
    for (const std::string &folder : tree.folders)
        synced = syncPath(folder, true) && synced;
    return synced;
}

bool syncInARow(const Tree &tree)
{
    bool synced = true;
    for (const std::string &file : tree.files)
        synced = syncPath(file, false) && synced;
    return syncFolders(tree) && synced;
}

bool rangeThenSync(const Tree &tree)
{
    for (const std::string &file : tree.files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
    return syncInARow(tree);
}

bool syncInThreads(const Tree &tree, int threadCount)
{
    std::atomic<size_t> next { 0 };
    std::atomic<bool> synced { true };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < tree.files.size(); i = next++)
                if (!syncPath(tree.files[i], false))
                    synced = false;
        });
    for (std::thread &thread : threads)
        thread.join();
    return syncFolders(tree) && synced;
}

// fsync workers fed while the tree is being written.
class SyncPool
{
public:
    explicit SyncPool(int threadCount)
    {
        for (int t = 0; t < threadCount; ++t)
            m_threads.emplace_back([this] { work(); });
    }

    void add(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(path);
        m_ready.notify_one();
    }

    // Waits for every queued fsync; false when one failed.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_ready.notify_all();
        for (std::thread &thread : m_threads)
            thread.join();
        m_threads.clear();
        return m_synced;
    }

    ~SyncPool()
    {
        if (!m_threads.empty())
            finish();
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_ready.wait(lock, [this] { return m_closing || m_next < m_queue.size(); });
            if (m_next == m_queue.size())
                return;
            const std::string path = m_queue[m_next++];
            lock.unlock();
            if (!syncPath(path, false))
                m_synced = false;
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::string> m_queue;
    size_t m_next = 0;
    bool m_closing = false;
    std::atomic<bool> m_synced { true };
    std::vector<std::thread> m_threads;
};

long dirtyKiB()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    while (meminfo >> key >> value >> unit)
        if (key == "Dirty:")
            return value;
    return -1;
}

// Another process that keeps rewriting a ring of `mib` MiB in the work folder without syncing.
class BusyWriter
{
public:
    BusyWriter(const std::string &path, int mib)
    {
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> block(1 << 20, 'b');
        for (long i = 0; fd >= 0; ++i) {
            block[size_t(i) % block.size()] ^= 1; // a new page content each pass
            if (::pwrite(fd, block.data(), block.size(), off_t(i % mib) << 20) < 0)
                break;
        }
        ::_exit(1);
    }

    ~BusyWriter()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    BusyWriter(const BusyWriter &) = delete;
    BusyWriter &operator=(const BusyWriter &) = delete;

private:
    pid_t m_pid = -1;
};

struct Candidate
{
    std::string label;
    int threads = 0; // for the fsync-as-written candidate: the pool size
    bool busy = false;
    std::function<bool(const Tree &)> flush; // empty: fsync as written
    std::vector<double> writeSeconds;
    std::vector<double> flushSeconds;
    std::vector<long> dirtyAtFlush;
};

struct Settings
{
    std::string work;
    int files = 4000;
    int rounds = 5;
    int busyMib = 256;
};

void removeTree(const std::string &path)
{
    const std::string command = "rm -rf '" + path + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

bool runOnce(Candidate &candidate, const Settings &settings, int run)
{
    Tree tree;
    tree.root = settings.work + "/tree";
    removeTree(tree.root);
    ::sync();
    std::unique_ptr<BusyWriter> writer;
    if (candidate.busy) {
        writer = std::make_unique<BusyWriter>(settings.work + "/busy.bin", settings.busyMib);
        std::this_thread::sleep_for(std::chrono::seconds(2)); // let its dirty pages pile up
    }
    const auto writeStart = Clock::now();
    bool ok = false;
    double flush = 0;
    if (candidate.flush) {
        ok = writeTree(tree, settings.files, unsigned(run), {});
        candidate.writeSeconds.push_back(secondsSince(writeStart));
        candidate.dirtyAtFlush.push_back(dirtyKiB());
        const auto flushStart = Clock::now();
        ok = ok && candidate.flush(tree);
        flush = secondsSince(flushStart);
    } else {
        SyncPool pool(candidate.threads);
        ok = writeTree(tree, settings.files, unsigned(run),
                       [&](const std::string &path) { pool.add(path); });
        candidate.writeSeconds.push_back(secondsSince(writeStart));
        candidate.dirtyAtFlush.push_back(dirtyKiB());
        const auto flushStart = Clock::now();
        ok = pool.finish() && syncFolders(tree) && ok;
        flush = secondsSince(flushStart);
    }
    candidate.flushSeconds.push_back(flush);
    writer.reset();
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", candidate.label.c_str(), std::strerror(errno));
    return ok;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

bool parseSettings(int argc, char **argv, Settings *settings)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        if (option == "--work")
            settings->work = value;
        else if (option == "--files")
            settings->files = std::max(1, std::atoi(value));
        else if (option == "--rounds")
            settings->rounds = std::max(1, std::atoi(value));
        else if (option == "--busy-mib")
            settings->busyMib = std::max(1, std::atoi(value));
        else
            return false;
    }
    return argc % 2 == 1;
}

std::vector<Candidate> candidates()
{
    std::vector<Candidate> list;
    const auto add = [&](const std::string &label, bool busy,
                         const std::function<bool(const Tree &)> &flush, int threads = 0) {
        Candidate candidate;
        candidate.label = label;
        candidate.busy = busy;
        candidate.flush = flush;
        candidate.threads = threads;
        list.push_back(candidate);
    };
    const auto threaded
        = [](int n) { return [n](const Tree &tree) { return syncInThreads(tree, n); }; };
    add("syncfs", false, syncFileSystem);
    add("fsync in a row", false, syncInARow);
    add("range, then fsync", false, rangeThenSync);
    add("fsync, 4 threads", false, threaded(4));
    add("fsync, 16 threads", false, threaded(16));
    add("fsync as written, 4", false, {}, 4);
    add("fsync as written, 16", false, {}, 16);
    add("syncfs, busy", true, syncFileSystem);
    add("fsync in a row, busy", true, syncInARow);
    add("fsync, 16 threads, busy", true, threaded(16));
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    Settings settings;
    if (!parseSettings(argc, argv, &settings)) {
        std::fprintf(stderr,
                     "usage: bench_flush [--work DIR] [--files N] [--rounds R] [--busy-mib M]\n");
        return 2;
    }
    const bool temporary = settings.work.empty();
    if (temporary) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/bench-flush-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return 1;
        settings.work = pattern;
    } else if (::mkdir(settings.work.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "cannot make %s\n", settings.work.c_str());
        return 1;
    }
    std::vector<Candidate> list = candidates();
    for (int round = 0; round < settings.rounds; ++round)
        for (size_t i = 0; i < list.size(); ++i)
            if (!runOnce(list[(size_t(round) + i) % list.size()], settings, round))
                return 1;
    removeTree(settings.work + "/tree");
    ::unlink((settings.work + "/busy.bin").c_str());
    if (temporary)
        ::rmdir(settings.work.c_str());

    std::printf("%d files of 0.2-5 KiB in %zu folders, in %s; median of %d runs; busy writer ring "
                "%d MiB\n",
                settings.files, std::size(TypeFolders) + 1, settings.work.c_str(), settings.rounds,
                settings.busyMib);
    std::printf("  %-24s %9s %9s %9s %9s %12s\n", "", "flush", "fastest", "slowest", "write",
                "dirty before");
    for (const Candidate &candidate : list) {
        const auto [fastest, slowest]
            = std::minmax_element(candidate.flushSeconds.begin(), candidate.flushSeconds.end());
        std::vector<double> dirty(candidate.dirtyAtFlush.begin(), candidate.dirtyAtFlush.end());
        std::printf("  %-24s %8.3fs %8.3fs %8.3fs %8.3fs %8.0f MiB\n", candidate.label.c_str(),
                    median(candidate.flushSeconds), *fastest, *slowest,
                    median(candidate.writeSeconds), median(dirty) / 1024.0);
    }
    return 0;
}
