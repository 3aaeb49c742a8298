#pragma once

// Where a streamed body goes: the sink interface a transfer writes into, and the sink that writes
// a download into a file and hashes it on the way.

#include "StreamDigest.h"

#include <QByteArray>
#include <QString>

class FileHandle;

// Where a streamed body goes. A transfer that is retried after part of the body arrived sends
// the body again from its first byte, so a sink must be able to drop what it took.
class DownloadSink
{
public:
    virtual ~DownloadSink() = default;
    // False when the block could not be stored completely.
    virtual bool write(const QByteArray &block) = 0;
    // Forgets everything written so far; false when that is not possible.
    virtual bool restart() = 0;
};

// Writes the body into an open file from its first byte and hashes every block as it is written, so
// the file never has to be read back for its checksums. SHA-256 is computed only when asked for.
// The sums are a StreamDigest's: each on a thread of its own while the next blocks arrive, a
// megabyte behind at most.
class HashingFileSink : public DownloadSink
{
public:
    HashingFileSink(FileHandle &file, bool withSha256);
    ~HashingFileSink() override;
    HashingFileSink(const HashingFileSink &) = delete;
    HashingFileSink &operator=(const HashingFileSink &) = delete;

    bool write(const QByteArray &block) override;
    bool restart() override;

    qint64 bytesWritten() const { return m_digest.size(); }
    // Lower-case hexadecimal digests of everything written since the last restart; they wait
    // for the blocks still being hashed.
    QString md5() const { return m_digest.md5(); }
    QString sha256() const { return m_digest.sha256(); } // empty when SHA-256 was not asked for

private:
    FileHandle &m_file;
    StreamDigest m_digest; // of every byte written since the last restart, so also their count
};
