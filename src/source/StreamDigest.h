#pragma once

// The streaming MD5 and SHA-256 of the program: sums of bytes given block by block, each computed
// on a thread of its own while the next blocks arrive.

#include <QByteArray>
#include <QString>
#include <memory>

// MD5, and SHA-256 when asked for, of bytes given block by block; each sum is computed on a thread
// of its own while the next blocks arrive (inline where the system has no threads). Hashing falls
// a megabyte behind the blocks at most: add() waits for it beyond that. One thread gives the
// blocks and asks for the sums.
class StreamDigest
{
public:
    explicit StreamDigest(bool withSha256);
    ~StreamDigest();
    StreamDigest(const StreamDigest &) = delete;
    StreamDigest &operator=(const StreamDigest &) = delete;

    void add(const QByteArray &block);
    void reset(); // forgets everything added so far
    qint64 size() const { return m_size; } // bytes added since the last reset
    QString md5() const; // lower-case hex, waits for the blocks still being hashed
    QString sha256() const; // empty when SHA-256 was not asked for

private:
    class BlockHasher;

    std::unique_ptr<BlockHasher> m_md5;
    std::unique_ptr<BlockHasher> m_sha256; // null when not asked for
    qint64 m_size = 0;
};
