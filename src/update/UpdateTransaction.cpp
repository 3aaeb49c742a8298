#include "UpdateTransaction.h"

#include "ArchiveCache.h"
#include "ArchiveSignature.h"
#include "FolderCreation.h"
#include "InstallDecision.h"
#include "InstallRecord.h"
#include "LocalArchive.h"
#include "RangedDownload.h"
#include "StagingFolder.h"
#include "SwapJournal.h"
#include "TargetChecks.h"
#include "UpdateNote.h"
#include "config/InstallLayout.h"
#include "core/Progress.h"
#include "platform/DiskSpace.h"
#include "platform/UpdateLock.h"
#include "source/HttpFetcher.h"
#include "zip/DatabaseArchive.h"
#include "zip/DatabaseLayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>

namespace {

QString joinPath(const QString &folder, const QString &name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// Moves the run over to the per-user database folder; false (result untouched) when there is
// no per-user folder.
bool switchToUserFolder(UpdateResult &result)
{
    const QString folder = userDatabaseFolder();
    if (folder.isEmpty())
        return false;
    result.installed.folder = folder;
    result.installed.userFolder = true;
    return true;
}

// Moves a run on an unnamed database over to the per-user folder when the installed one is
// marked read-only. Sets *fallbackAllowed when a later switch is still permitted.
ExitCode applyUserFolderFallback(const UpdateOptions &options, UpdateResult &result,
                                 bool *fallbackAllowed)
{
    *fallbackAllowed
        = result.installed.defaultFolder && options.useUserFolder && !isPortableInstall();
    if (!*fallbackAllowed)
        return ExitCode::Ok;
    const QString userFolder = userDataFolder();
    if (!userFolder.isEmpty()
        && isSameOrInside(pathKey(result.installed.folder), pathKey(userFolder)))
        return ExitCode::Ok;
    if (isReadOnlyInstall() && !switchToUserFolder(result))
        return result.fail(ExitCode::DatabaseError,
                           updateOutcome(UpdateNote::ReadOnlyWithoutUserFolder));
    return ExitCode::Ok;
}

ExitCode failUnsafeParent(UpdateResult &result, const QString &parentFolder)
{
    return result.fail(ExitCode::DatabaseError,
                       updateOutcome(UpdateNote::ParentChangeableByOthers, { parentFolder }));
}

constexpr qint64 Megabyte = 1024 * 1024;

// A full disk found only after a long download, or halfway through the unpacking, costs the
// download and looks like a fault of the archive at first sight; what is known to be needed is
// checked before it is written. A need that is not known (below 0), or space that the disk
// cannot report, is not checked.
ExitCode checkFreeSpace(UpdateResult &result, const QString &folder, qint64 needed)
{
    if (needed <= 0)
        return ExitCode::Ok;
    const qint64 available = availableDiskSpace(folder);
    if (available < 0 || available >= needed)
        return ExitCode::Ok;
    // Rounded so that the needed figure never reads as less than the free one.
    const qint64 neededMegabytes = (needed + Megabyte - 1) / Megabyte;
    const qint64 freeMegabytes = available / Megabyte;
    return result.fail(ExitCode::DatabaseError,
                       updateOutcome(UpdateNote::NotEnoughSpace,
                                     { folder, QString::number(neededMegabytes),
                                       QString::number(freeMegabytes) }));
}

// One update attempt's disk state. The staging folder is always removed before the lock is
// released, so no other run ever sees it half removed.
class Transaction
{
public:
    ~Transaction()
    {
        archive = FileHandle(); // Windows removes no file that is still open
        staging.reset(); // the old database with it, which may be large
        lock.release();
    }

    ExitCode createStaging(UpdateResult &result, bool fallbackAllowed);
    ExitCode takeLock(UpdateResult &result);
    ExitCode keepStaging(UpdateResult &result);
    ExitCode createArchive(UpdateResult &result);
    ExitCode download(const FetchSettings &fetchSettings, UpdateResult &result,
                      const CancelCheck &cancelCheck, QString *md5, QString *sha256);
    bool rebuildFromKept(const FetchSettings &fetchSettings, UpdateResult &result,
                         const CancelCheck &cancelCheck, QString *md5, QString *sha256,
                         ExitCode *code);
    ExitCode unpack(UpdateResult &result, const CancelCheck &cancelCheck);

    QString unpackPath() const { return staging->filePath(UnpackFolderName); }

    QString parentFolder;
    UpdateLock lock;
    std::unique_ptr<StagingFolder> staging;
    FileHandle archive; // made in the staging folder: the download, or the copy of --archive
    CacheFolder *cache = nullptr;
};

ExitCode Transaction::createStaging(UpdateResult &result, bool fallbackAllowed)
{
    for (;;) {
        parentFolder = QFileInfo(result.installed.folder).absolutePath();
        FolderHandle parent; // made as the database's owner, never through a link planted meanwhile
        openOrMakeFolders(parentFolder, parent);
        staging = std::make_unique<StagingFolder>();
        const StagingFolder::Creation outcome = staging->create(parentFolder);
        if (outcome == StagingFolder::Creation::Created)
            return ExitCode::Ok;
        staging.reset();
        if (outcome == StagingFolder::Creation::Unsafe)
            return failUnsafeParent(result, parentFolder);
        if (!fallbackAllowed || result.installed.userFolder || !switchToUserFolder(result))
            return result.fail(ExitCode::DatabaseError,
                               updateOutcome(UpdateNote::CannotWriteFolder, { parentFolder }));
        const ExitCode refusal = checkTargetFolder(result);
        if (refusal != ExitCode::Ok)
            return refusal;
    }
}

ExitCode Transaction::takeLock(UpdateResult &result)
{
    const UpdateLock::Acquisition outcome = lock.acquire(updateLockPath(parentFolder));
    const ExitCode code = lockOutcomeCode(outcome);
    if (code == ExitCode::Ok)
        return code;
    if (code == ExitCode::Busy)
        return result.fail(code, updateOutcome(UpdateNote::Busy, { parentFolder }));
    return result.fail(code, updateOutcome(UpdateNote::CannotLock, { parentFolder }));
}

// The staging folder is made before the lock is taken, so a run that held the lock meanwhile may
// have cleared it as the leftover of an interrupted run; under the lock a new one is safe.
ExitCode Transaction::keepStaging(UpdateResult &result)
{
    if (!staging->isRemoved())
        return ExitCode::Ok;
    staging = std::make_unique<StagingFolder>();
    switch (staging->create(parentFolder)) {
    case StagingFolder::Creation::Created:
        return ExitCode::Ok;
    case StagingFolder::Creation::Unsafe:
        return failUnsafeParent(result, parentFolder);
    case StagingFolder::Creation::CannotCreate:
        break;
    }
    return result.fail(ExitCode::DatabaseError,
                       updateOutcome(UpdateNote::CannotWriteFolder, { parentFolder }));
}

ExitCode Transaction::createArchive(UpdateResult &result)
{
    if (staging->folder().createFile(ArchiveFileName, archive, FolderHandle::Access::Private)
        == FolderHandle::Creation::Created)
        return ExitCode::Ok;
    return result.fail(ExitCode::DatabaseError, updateOutcome(UpdateNote::CannotWriteDownload));
}

// Where the installed database's archive is kept, only what changed is fetched. True when that
// settled the download: rebuilt (code Ok), or cancelled; false when the whole archive is to be
// downloaded, as it is when nothing is kept.
bool Transaction::rebuildFromKept(const FetchSettings &fetchSettings, UpdateResult &result,
                                  const CancelCheck &cancelCheck, QString *md5, QString *sha256,
                                  ExitCode *code)
{
    if (!result.installed.exists)
        return false;
    const KeptArchive kept = openKeptArchive(*cache);
    if (!kept.isOpen() || result.installed.md5.isEmpty()) {
        if (fetchSettings.verbose)
            reportWholeArchiveChosen(updateOutcome(UpdateNote::NoKeptArchive));
        return false;
    }
    const RangedDownload ranged = downloadChangedRanges(fetchSettings, result.release, kept,
                                                        result.installed.md5, archive, cancelCheck);
    switch (ranged.ending) {
    case RangedDownload::Ending::Rebuilt:
        if (fetchSettings.verbose)
            reportArchiveRebuilt(ranged.fetchedBytes, ranged.archiveSize, ranged.requests);
        *md5 = ranged.md5;
        *sha256 = ranged.sha256;
        *code = ExitCode::Ok;
        return true;
    case RangedDownload::Ending::Cancelled:
        *code = result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
        return true;
    case RangedDownload::Ending::Abandoned:
        break;
    }
    if (fetchSettings.verbose)
        reportWholeArchiveChosen(ranged.abandonedFor);
    return false;
}

// The archive is hashed block by block as it arrives, so it is read only once more, by the
// extraction.
ExitCode Transaction::download(const FetchSettings &fetchSettings, UpdateResult &result,
                               const CancelCheck &cancelCheck, QString *md5, QString *sha256)
{
    ExitCode rebuilt = ExitCode::Ok;
    if (rebuildFromKept(fetchSettings, result, cancelCheck, md5, sha256, &rebuilt))
        return rebuilt;
    if (!archive.resize(0)) // what an abandoned rebuild left
        return result.fail(ExitCode::DatabaseError, updateOutcome(UpdateNote::CannotWriteDownload));
    HashingFileSink sink(archive, !result.release.remoteSha256.isEmpty());
    const FetchResult fetched
        = fetchUrl(fetchSettings, result.release.archive, MaxArchiveSize, cancelCheck, &sink);
    if (fetched.code != ExitCode::Ok)
        return result.fail(fetched.code, fetched.outcome());
    if (result.release.archiveSize >= 0 && result.release.archiveSize != sink.bytesWritten())
        return result.fail(ExitCode::VerificationFailed, updateOutcome(UpdateNote::SizeMismatch));
    if (isCancelled(cancelCheck))
        return result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
    *md5 = sink.md5();
    *sha256 = sink.sha256();
    return ExitCode::Ok;
}

// The archive's db folder is unpacked into a folder of its own in the staging folder, made here
// for this user alone.
ExitCode Transaction::unpack(UpdateResult &result, const CancelCheck &cancelCheck)
{
    FolderHandle unpacked;
    ZipFault unpackFolderFault = ZipFault::None;
    if (staging->folder().makePrivateFolder(UnpackFolderName) != FolderHandle::Creation::Created)
        unpackFolderFault = ZipFault::CannotCreateStagingFolder;
    else if (staging->folder().openFolder(UnpackFolderName, unpacked) != FolderHandle::Open::Opened)
        unpackFolderFault = ZipFault::UnsafeStagingFolder;
    if (unpackFolderFault != ZipFault::None)
        return result.fail(ExitCode::DatabaseError, zipOutcome(unpackFolderFault));
    quint64 unpackedSize = 0;
    if (measureDatabaseArchive(archive, &unpackedSize, cancelCheck)) {
        const ExitCode room = checkFreeSpace(result, parentFolder, qint64(unpackedSize));
        if (room != ExitCode::Ok)
            return room;
    }
    ZipFault fault = ZipFault::None;
    const QString installed = result.installed.exists ? result.installed.folder : QString();
    const ExitCode code
        = extractDatabaseArchive(archive, unpacked, installed, &result.ending.signatures,
                                 &result.ending.reusedFiles, &fault, cancelCheck);
    // A fault of the archive is a verification failure; a disk that refuses the staged tree is
    // a database error, so that a script does not take a full disk for a bad download.
    if (code != ExitCode::Ok)
        return result.fail(code, zipOutcome(fault));
    FolderHandle database;
    if (unpacked.openFolder(QStringLiteral("db"), database) != FolderHandle::Open::Opened
        || result.ending.signatures == 0)
        return result.fail(ExitCode::VerificationFailed,
                           updateOutcome(UpdateNote::NoUsableDatabase));
    return ExitCode::Ok;
}

// Another run may have installed the published archive after this one read the install record
// and before it took the lock; the record is read again under the lock.
bool installedMeanwhile(UpdateResult &result)
{
    result.installed.exists = QFileInfo(result.installed.folder).isDir();
    if (result.installed.exists)
        readInstallRecord(result);
    return !isUpdateAvailable(result);
}

// The download is byte for byte the installed archive: only a new identity is recorded.
ExitCode keepInstalledArchive(UpdateResult &result, const QString &md5,
                              const StagingFolder &staging)
{
    if (!result.release.remoteIdentity.isEmpty()
        && result.release.remoteIdentity != result.installed.identity) {
        const QString now = installTimeText();
        if (writeInstallRecord(result, md5, now, staging.folder())) {
            result.installed.identity = result.release.remoteIdentity;
            result.installed.at = now;
        }
    }
    result.ending.updateAvailable = false;
    result.succeed(updateOutcome(UpdateNote::UpToDate));
    return ExitCode::Ok;
}

ExitCode runTransaction(Transaction &transaction, const UpdateOptions &options,
                        const FetchSettings &fetchSettings, UpdateResult &result, bool force,
                        const CancelCheck &cancelCheck)
{
    ExitCode code = transaction.takeLock(result);
    if (code != ExitCode::Ok)
        return code;
    cleanLeftovers(transaction.parentFolder, transaction.staging->name());
    code = transaction.keepStaging(result);
    if (code != ExitCode::Ok)
        return code;
    if (isCancelled(cancelCheck))
        return result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
    if (!force && installedMeanwhile(result)) {
        result.ending.updateAvailable = false;
        result.succeed(updateOutcome(UpdateNote::UpToDate));
        return ExitCode::Ok;
    }
    code = checkFreeSpace(result, transaction.parentFolder, result.release.archiveSize);
    if (code != ExitCode::Ok)
        return code;
    reportPhase(ProgressPhase::Download);
    code = transaction.createArchive(result);
    if (code != ExitCode::Ok)
        return code;
    QString md5;
    QString sha256;
    code = options.archiveFile.isEmpty()
        ? transaction.download(fetchSettings, result, cancelCheck, &md5, &sha256)
        : copyLocalArchive(result, transaction.archive, cancelCheck, &md5);
    if (code != ExitCode::Ok)
        return code;
    // Some file systems report data that did not reach the disk only when the file is closed;
    // the archive is read again, opened as itself, from here on.
    if (!transaction.archive.close()
        || !transaction.staging->folder().openToRead(ArchiveFileName, transaction.archive))
        return result.fail(ExitCode::DatabaseError, updateOutcome(UpdateNote::CannotWriteDownload));
    if (!result.release.remoteMd5.isEmpty() && result.release.remoteMd5 != md5)
        return result.fail(
            ExitCode::VerificationFailed,
            updateOutcome(UpdateNote::Md5Mismatch, { result.release.remoteMd5, md5 }));
    if (!result.release.remoteSha256.isEmpty() && result.release.remoteSha256 != sha256)
        return result.fail(
            ExitCode::VerificationFailed,
            updateOutcome(UpdateNote::Sha256Mismatch, { result.release.remoteSha256, sha256 }));
    if (!mustInstall(result, force, md5)) {
        keepArchive(*transaction.cache, transaction.staging->folder(), ArchiveFileName);
        return keepInstalledArchive(result, md5, *transaction.staging);
    }
    code = checkArchiveSignature(options, fetchSettings, result, transaction.archive, cancelCheck);
    if (code != ExitCode::Ok)
        return code;
    reportPhase(ProgressPhase::Unpack);
    code = transaction.unpack(result, cancelCheck);
    transaction.archive = FileHandle();
    if (code != ExitCode::Ok)
        return code;
    if (options.verbose && result.installed.exists)
        reportFilesReused(result.ending.reusedFiles);
    if (isCancelled(cancelCheck)) // the last moment a cancellation is honoured
        return result.fail(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
    reportPhase(ProgressPhase::Swap);
    code = swapInDatabase(result, *transaction.staging,
                          joinPath(transaction.unpackPath(), QStringLiteral("db")), md5);
    // The next update needs only what changes against the archive now installed.
    if (code == ExitCode::Ok)
        keepArchive(*transaction.cache, transaction.staging->folder(), ArchiveFileName);
    return code;
}

} // namespace

namespace {

struct LockOutcomeRow
{
    UpdateLock::Acquisition outcome;
    ExitCode code;
};

// A lock file that may not be opened at all, not even for reading, is taken for a run of another
// user that is still working; every other failure is a fault of the folder.
constexpr LockOutcomeRow LockOutcomes[] = {
    { UpdateLock::Acquisition::Acquired, ExitCode::Ok },
    { UpdateLock::Acquisition::HeldElsewhere, ExitCode::Busy },
    { UpdateLock::Acquisition::NotOpenable, ExitCode::Busy },
    { UpdateLock::Acquisition::CannotCreate, ExitCode::DatabaseError },
    { UpdateLock::Acquisition::IsLink, ExitCode::DatabaseError },
    { UpdateLock::Acquisition::Failed, ExitCode::DatabaseError },
};

} // namespace

ExitCode lockOutcomeCode(UpdateLock::Acquisition outcome)
{
    for (const LockOutcomeRow &row : LockOutcomes) {
        if (row.outcome == outcome)
            return row.code;
    }
    return ExitCode::DatabaseError;
}

QString updateLockPath(const QString &parentFolder)
{
    return joinPath(parentFolder, UpdateLockFileName);
}

ExitCode installUpdate(const UpdateOptions &options, const FetchSettings &fetchSettings,
                       UpdateResult &result, bool force, const CancelCheck &cancelCheck,
                       CacheFolder &cache)
{
    if (result.release.archiveSize > MaxArchiveSize)
        return result.fail(ExitCode::VerificationFailed,
                           updateOutcome(UpdateNote::ArchiveTooLarge));
    bool fallbackAllowed = false;
    ExitCode code = applyUserFolderFallback(options, result, &fallbackAllowed);
    if (code == ExitCode::Ok)
        code = checkTargetFolder(result);
    if (code != ExitCode::Ok)
        return code;
    Transaction transaction;
    transaction.cache = &cache;
    code = transaction.createStaging(result, fallbackAllowed);
    if (code != ExitCode::Ok)
        return code;
    return runTransaction(transaction, options, fetchSettings, result, force, cancelCheck);
}

namespace {

bool hasLeftovers(const QString &parentFolder)
{
    QDir parent(parentFolder);
    parent.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    parent.setNameFilters({ StagingFolderPrefix + QLatin1Char('*'), UpdateLockFileName });
    parent.setSorting(QDir::NoSort);
    return !parent.isEmpty(parent.filter());
}

} // namespace

void clearLeftoversWithoutWaiting(const QString &database)
{
    const QString parentFolder = QFileInfo(database).absolutePath();
    if (!hasLeftovers(parentFolder))
        return;
    UpdateLock lock;
    if (lock.acquire(updateLockPath(parentFolder)) == UpdateLock::Acquisition::Acquired)
        cleanLeftovers(parentFolder, QString());
}
