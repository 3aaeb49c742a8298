// The streaming sums: a hasher per algorithm that takes blocks in the order they come and hashes
// them on a thread of its own, a bounded backlog behind.

#include "StreamDigest.h"

#include <QCryptographicHash>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// How far hashing may fall behind the blocks before add() waits for it; bounds the memory the
// blocks in between hold.
constexpr qint64 MaxPendingBytes = 1024 * 1024;

} // namespace

// Hashes blocks in the order they come, on a thread of its own; where the system has no thread
// to spare, on the caller's.
class StreamDigest::BlockHasher
{
public:
    explicit BlockHasher(QCryptographicHash::Algorithm algorithm)
        : m_hash(algorithm)
    {
        try {
            m_thread = std::thread([this] { hashUntilStopped(); });
        } catch (const std::system_error &) { }
    }

    ~BlockHasher()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    BlockHasher(const BlockHasher &) = delete;
    BlockHasher &operator=(const BlockHasher &) = delete;

    void add(const QByteArray &block)
    {
        if (block.isEmpty())
            return; // pending blocks are counted by their bytes
        if (!m_thread.joinable()) {
            m_hash.addData(block);
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pendingBytes < MaxPendingBytes; });
        m_pending.push_back(block);
        m_pendingBytes += block.size();
        const bool wake = m_hasherWaiting;
        lock.unlock();
        if (wake)
            m_changed.notify_all();
    }

    QByteArray result()
    {
        std::unique_lock<std::mutex> lock = waitUntilIdle();
        return m_hash.result();
    }

    void reset()
    {
        std::unique_lock<std::mutex> lock = waitUntilIdle();
        m_hash.reset();
    }

private:
    // Every block taken has been hashed; the lock is held on return, so none can follow.
    std::unique_lock<std::mutex> waitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pendingBytes == 0; });
        return lock;
    }

    // Takes whatever has come in one go, so that a fast stream wakes it seldom.
    void hashUntilStopped()
    {
        std::deque<QByteArray> taken;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_hasherWaiting = true;
            m_changed.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
            m_hasherWaiting = false;
            if (m_pending.empty())
                return;
            taken.swap(m_pending);
            lock.unlock();
            qint64 hashed = 0;
            for (const QByteArray &block : taken) {
                m_hash.addData(block); // only this thread touches the hash while blocks are pending
                hashed += block.size();
            }
            taken.clear();
            lock.lock();
            m_pendingBytes -= hashed;
            m_changed.notify_all();
        }
    }

    QCryptographicHash m_hash;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_pending;
    qint64 m_pendingBytes = 0;
    bool m_stopping = false;
    bool m_hasherWaiting = false;
    std::thread m_thread; // last, so that it starts when everything it uses exists
};

StreamDigest::StreamDigest(bool withSha256)
    : m_md5(std::make_unique<BlockHasher>(QCryptographicHash::Md5))
    , m_sha256(withSha256 ? std::make_unique<BlockHasher>(QCryptographicHash::Sha256) : nullptr)
{ }

StreamDigest::~StreamDigest() = default;

void StreamDigest::add(const QByteArray &block)
{
    m_md5->add(block);
    if (m_sha256)
        m_sha256->add(block);
    m_size += block.size();
}

void StreamDigest::reset()
{
    m_md5->reset();
    if (m_sha256)
        m_sha256->reset();
    m_size = 0;
}

QString StreamDigest::md5() const
{
    return QString::fromLatin1(m_md5->result().toHex());
}

QString StreamDigest::sha256() const
{
    return m_sha256 ? QString::fromLatin1(m_sha256->result().toHex()) : QString();
}
