#include "FileDigest.h"

#include <QCryptographicHash>
#include <QIODevice>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

// Hashes what read(chunk, ChunkSize) gives, chunk after chunk, until it gives 0 bytes (the end)
// or fewer than 0 (a failure); the cancel check is asked before every chunk.
template<typename Read>
FileDigest digestChunks(Read read, bool withSha256, const CancelCheck &cancelCheck)
{
    FileDigest digest;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray chunk(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        if (isCancelled(cancelCheck))
            return digest;
        const qint64 got = read(chunk.data(), ChunkSize);
        if (got < 0)
            return digest;
        if (got == 0)
            break;
        md5.addData(chunk.constData(), int(got));
        if (withSha256)
            sha256.addData(chunk.constData(), int(got));
        digest.size += got;
    }
    digest.read = true;
    digest.md5 = QString::fromLatin1(md5.result().toHex());
    if (withSha256)
        digest.sha256 = QString::fromLatin1(sha256.result().toHex());
    return digest;
}

} // namespace

FileDigest digestOpenFile(const FileHandle &file, qint64 size, bool withSha256,
                          const CancelCheck &cancelCheck)
{
    qint64 offset = 0;
    const auto read = [&](char *data, qint64 length) -> qint64 {
        const qint64 piece = qMin(length, size - offset);
        if (piece > 0 && !file.readAt(offset, data, piece))
            return -1;
        offset += piece;
        return piece;
    };
    return digestChunks(read, withSha256, cancelCheck);
}

FileDigest digestDevice(QIODevice &device, const CancelCheck &cancelCheck)
{
    const auto read = [&](char *data, qint64 length) { return device.read(data, length); };
    return digestChunks(read, false, cancelCheck);
}
