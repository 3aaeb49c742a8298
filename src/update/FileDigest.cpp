#include "FileDigest.h"

#include "source/StreamDigest.h"

#include <QIODevice>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

// Hashes what read(chunk, ChunkSize) gives, chunk after chunk, until it gives 0 bytes (the end)
// or fewer than 0 (a failure); the cancel check is asked before every chunk. The sums are the
// download's, so a file read back gives the same ones as the bytes streamed into it.
template<typename Read>
FileDigest digestChunks(Read read, bool withSha256, const CancelCheck &cancelCheck)
{
    FileDigest digest;
    StreamDigest sums(withSha256);
    for (;;) {
        if (isCancelled(cancelCheck))
            return digest;
        // A fresh block each time: the one before may still wait for its hashing thread.
        QByteArray chunk(int(ChunkSize), Qt::Uninitialized);
        const qint64 got = read(chunk.data(), ChunkSize);
        if (got < 0)
            return digest;
        if (got == 0)
            break;
        chunk.truncate(int(got));
        sums.add(chunk);
    }
    digest.read = true;
    digest.size = sums.size();
    digest.md5 = sums.md5();
    digest.sha256 = sums.sha256();
    return digest;
}

} // namespace

FileDigest digestOpenFile(const FileHandle &file, qint64 size, bool withSha256,
                          const CancelCheck &cancelCheck)
{
    qint64 offset = 0;
    const auto read = [&](char *data, qint64 length) -> qint64 {
        // A size of 2.5 MiB gives pieces of 1, 1 and 0.5 MiB, then 0, which ends the loop without
        // touching the file. The offset moves on only after a successful read.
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
