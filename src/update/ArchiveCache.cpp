#include "ArchiveCache.h"

#include "UpdateNote.h"
#include "source/DownloadSink.h"
#include "zip/DatabaseLayout.h"

namespace {

// Copied in pieces of this size.
constexpr qint64 CopyChunk = 1024 * 1024;

bool isSameFile(const FileStatus &a, const FileStatus &b)
{
    return a.device == b.device && a.index == b.index;
}

// Copies the opened source into the new file, never more than an archive may hold. The copy is
// not flushed to the disk: a kept archive cut short by a crash only fails its proof, and costs a
// whole download.
bool copyArchive(const FileHandle &source, qint64 size, FileHandle &target)
{
    QByteArray buffer(int(qMin(CopyChunk, qMax<qint64>(size, 1))), Qt::Uninitialized);
    for (qint64 done = 0; done < size;) {
        const qint64 piece = qMin<qint64>(buffer.size(), size - done);
        if (!source.readAt(done, buffer.data(), piece)
            || !target.writeAll(buffer.constData(), piece))
            return false;
        done += piece;
    }
    return true;
}

} // namespace

KeptArchive openKeptArchive(CacheFolder &cache)
{
    KeptArchive kept;
    FileStatus opened;
    FileStatus entry;
    FileHandle file = cache.openFile(KeptArchiveFileName, MaxArchiveSize);
    const FolderHandle *folder = cache.open(CacheFolder::Use::Read);
    if (!file.isOpen() || !folder || !file.status(&opened)
        || !folder->entryStatus(KeptArchiveFileName, &entry))
        return kept;
    // Windows reports no index for an entry, only for an open file.
    if ((entry.device != 0 || entry.index != 0) && !isSameFile(entry, opened))
        return kept;
    kept.file = std::move(file);
    kept.size = opened.size;
    return kept;
}

void keepArchive(CacheFolder &cache, const FolderHandle &folder, const QString &name,
                 KeptBefore before)
{
    switch (before) {
    case KeptBefore::BecomesPrevious:
        cache.renameFile(KeptArchiveFileName, PreviousArchiveFileName);
        break;
    case KeptBefore::Replaced:
        break;
    case KeptBefore::Dropped:
        cache.removeFile(PreviousArchiveFileName);
        break;
    }
    // Moved by handles, and copied only from the file opened there into a file made here.
    if (cache.moveFileIn(folder, name, KeptArchiveFileName))
        return;
    FileHandle source;
    FileStatus status;
    if (!folder.openToRead(name, source) || !source.status(&status) || !status.isRegularFile
        || status.size > MaxArchiveSize)
        return;
    cache.writeFile(KeptArchiveFileName,
                    [&](FileHandle &target) { return copyArchive(source, status.size, target); });
}

ObtainedArchive copyPreviousArchive(CacheFolder &cache, FileHandle &target,
                                    const CancelCheck &cancelCheck)
{
    const FileHandle source = cache.openFile(PreviousArchiveFileName, MaxArchiveSize);
    FileStatus status;
    if (!source.isOpen() || !source.status(&status))
        return { stepFailed(ExitCode::DatabaseError,
                            updateOutcome(UpdateNote::NoPreviousArchive)) };
    HashingFileSink sink(target, false);
    QByteArray buffer(int(qMin(CopyChunk, qMax<qint64>(status.size, 1))), Qt::Uninitialized);
    for (qint64 done = 0; done < status.size;) {
        if (isCancelled(cancelCheck))
            return { stepFailed(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled)) };
        const qint64 piece = qMin<qint64>(buffer.size(), status.size - done);
        if (!source.readAt(done, buffer.data(), piece))
            return { stepFailed(ExitCode::DatabaseError,
                                updateOutcome(UpdateNote::NoPreviousArchive)) };
        if (!sink.write(QByteArray(buffer.constData(), int(piece))))
            return { stepFailed(ExitCode::DatabaseError,
                                updateOutcome(UpdateNote::CannotWriteDownload)) };
        done += piece;
    }
    return { {}, sink.md5(), QString() };
}
