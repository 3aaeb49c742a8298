#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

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
// Each checksum is computed on a thread of its own while the next blocks arrive, a megabyte behind
// at most.
class HashingFileSink : public DownloadSink
{
public:
    HashingFileSink(FileHandle &file, bool withSha256);
    ~HashingFileSink() override;
    HashingFileSink(const HashingFileSink &) = delete;
    HashingFileSink &operator=(const HashingFileSink &) = delete;

    bool write(const QByteArray &block) override;
    bool restart() override;

    qint64 bytesWritten() const { return m_written; }
    // Lower-case hexadecimal digests of everything written since the last restart; they wait
    // for the blocks still being hashed.
    QString md5() const;
    QString sha256() const; // empty when SHA-256 was not asked for

private:
    class BlockHasher;

    FileHandle &m_file;
    std::unique_ptr<BlockHasher> m_md5;
    std::unique_ptr<BlockHasher> m_sha256; // null when not asked for
    qint64 m_written = 0;
};
