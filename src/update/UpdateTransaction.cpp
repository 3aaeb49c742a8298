#include "UpdateTransaction.h"

#include "ArchiveCache.h"
#include "ArchiveSignature.h"
#include "ConfiguredCommands.h"
#include "FileDigest.h"
#include "FolderCreation.h"
#include "InstallDecision.h"
#include "InstallRecord.h"
#include "LocalArchive.h"
#include "RangedDownload.h"
#include "StagingFolder.h"
#include "SwapJournal.h"
#include "TargetChoice.h"
#include "UpdateNote.h"
#include "core/Progress.h"
#include "platform/DiskSpace.h"
#include "platform/UpdateLock.h"
#include "source/DownloadSink.h"
#include "source/HttpFetcher.h"
#include "zip/DatabaseArchive.h"
#include "zip/DatabaseLayout.h"
#include "zip/StagedTreeCheck.h"

#include <QDir>
#include <QFileInfo>
#include <memory>
#include <optional>

namespace {

QString joinPath(const QString &folder, const QString &name)
{
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

StepEnd databaseError(UpdateNote note, const QStringList &details = {})
{
    return stepFailed(ExitCode::DatabaseError, updateOutcome(note, details));
}

StepEnd verificationFailed(UpdateNote note, const QStringList &details = {})
{
    return stepFailed(ExitCode::VerificationFailed, updateOutcome(note, details));
}

// The request log's line on why the whole archive is downloaded.
void reportWholeArchiveChosen(const Outcome &reason)
{
    reportNote(causedBy(updateOutcome(UpdateNote::WholeArchiveChosen), reason));
}

StepEnd cancelled()
{
    return stepFailed(ExitCode::Cancelled, updateOutcome(UpdateNote::Cancelled));
}

constexpr qint64 Megabyte = 1024 * 1024;

// A full disk found only after a long download, or halfway through the unpacking, costs the
// download and looks like a fault of the archive at first sight; what is known to be needed is
// checked before it is written. A need that is not known (below 0), or space that the disk
// cannot report, is not checked.
StepEnd checkFreeSpace(const QString &folder, qint64 needed)
{
    if (needed <= 0)
        return {};
    const qint64 available = availableDiskSpace(folder);
    if (available < 0 || available >= needed)
        return {};
    // Rounded so that the needed figure never reads as less than the free one.
    const qint64 neededMegabytes = (needed + Megabyte - 1) / Megabyte;
    const qint64 freeMegabytes = available / Megabyte;
    return databaseError(
        UpdateNote::NotEnoughSpace,
        { folder, QString::number(neededMegabytes), QString::number(freeMegabytes) });
}

// The archive's published sums, where the release gives them, against the archive's own.
StepEnd verifyChecksums(const PublishedRelease &release, const ObtainedArchive &archive)
{
    if (!release.remoteMd5.isEmpty() && release.remoteMd5 != archive.md5)
        return verificationFailed(UpdateNote::Md5Mismatch, { release.remoteMd5, archive.md5 });
    if (!release.remoteSha256.isEmpty() && release.remoteSha256 != archive.sha256)
        return verificationFailed(UpdateNote::Sha256Mismatch,
                                  { release.remoteSha256, archive.sha256 });
    return {};
}

// What a download left in the archive file: how it ended, and the size and sums of what came.
// A rebuilt archive has been proved against the release's size and sums already.
struct Downloaded
{
    Downloaded(StepEnd end = {})
        : end(std::move(end))
    { }

    StepEnd end;
    bool proved = false;
    qint64 size = 0;
    QString md5;
    QString sha256;
};

// The unpacked database: how many signature files it holds, and how many of its files are the
// live database's own.
struct Unpacked
{
    Unpacked(StepEnd end = {})
        : end(std::move(end))
    { }

    StepEnd end;
    quint32 signatures = 0;
    quint32 reusedFiles = 0;
};

// The target the staging folder was made for: moved to the per-user folder when the first one's
// parent could not take it.
struct StagingPlace
{
    StepEnd end;
    InstalledDatabase target;
};

// One update attempt's disk state and steps. The staging folder is always removed before the
// lock is released, so no other run ever sees it half removed. Only run(), and the two steps it
// hands the report to (judging under the lock, swapping in), write the report.
class Transaction
{
public:
    Transaction(const FetchSettings &fetchSettings, const PublishedRelease &release,
                InstallKind kind, CacheFolder &cache, const CancelCheck &cancelCheck)
        : m_fetchSettings(fetchSettings)
        , m_release(release)
        , m_kind(kind)
        , m_cache(cache)
        , m_cancelCheck(cancelCheck)
    { }
    ~Transaction()
    {
        m_archive = FileHandle(); // Windows removes no file that is still open
        m_staging.reset(); // the old database with it, which may be large
        m_lock.release();
    }

    StagingPlace createStaging(const InstalledDatabase &target, bool fallbackAllowed);
    void run(const UpdateOptions &options, bool force, TransactionReport &report);

private:
    StepEnd takeLock();
    StepEnd keepStaging();
    StepEnd createArchive();
    ObtainedArchive obtainArchive(const UpdateOptions &options, const InstalledDatabase &target);
    ObtainedArchive download(const InstalledDatabase &target);
    std::optional<Downloaded> rebuildFromKept(const InstalledDatabase &target, CacheUse *cacheUse);
    Downloaded downloadWhole(CacheUse cacheUse);
    bool differsFromRelease(const Downloaded &archive) const;
    StepEnd reopenArchive();
    Unpacked unpack(const InstalledDatabase &target);
    StepEnd recordSameArchive(InstalledDatabase &target, const QString &md5);
    StepEnd judgeUnderLock(bool force, TransactionReport &report);
    StepEnd testUnpacked(const UpdateOptions &options, const QString &installedFolder,
                         const QString &md5);
    StepEnd checkAfterTest(const QString &md5);
    void swapIn(const QString &md5, TransactionReport &report);
    void keepInstalledArchive(KeptBefore before);
    bool isRollback() const { return m_kind == InstallKind::Rollback; }

    StepEnd failUnsafeParent() const
    {
        return databaseError(UpdateNote::ParentChangeableByOthers, { m_parentFolder });
    }

    // Where the system names why nothing can be made in the parent folder (Linux), the message
    // names that folder for what it is and gives the reason.
    StepEnd failUnwritableParent(const Outcome &reason) const
    {
        if (reason.isNone())
            return databaseError(UpdateNote::CannotWriteFolder, { m_parentFolder });
        return stepFailed(
            ExitCode::DatabaseError,
            causedBy(updateOutcome(UpdateNote::CannotWriteParentFolder, { m_parentFolder }),
                     reason));
    }

    const FetchSettings &m_fetchSettings;
    const PublishedRelease &m_release;
    const InstallKind m_kind;
    CacheFolder &m_cache;
    const CancelCheck &m_cancelCheck;
    QString m_parentFolder;
    UpdateLock m_lock;
    std::unique_ptr<StagingFolder> m_staging;
    FileHandle m_archive; // made in the staging folder: the download, or the copy of --archive
};

StagingPlace Transaction::createStaging(const InstalledDatabase &target, bool fallbackAllowed)
{
    StagingPlace place { {}, target };
    for (;;) {
        m_parentFolder = QFileInfo(place.target.folder).absolutePath();
        FolderHandle parent; // made as the database's owner, never through a link planted meanwhile
        openOrMakeFolders(m_parentFolder, parent);
        m_staging = std::make_unique<StagingFolder>();
        const StagingFolder::Creation creation = m_staging->create(m_parentFolder);
        if (creation == StagingFolder::Creation::Created)
            return place;
        const Outcome reason = m_staging->failure();
        m_staging.reset();
        if (creation == StagingFolder::Creation::Unsafe) {
            place.end = failUnsafeParent();
            return place;
        }
        const UserFolderMove move = fallbackAllowed && !place.target.userFolder
            ? moveToUserFolder(place.target)
            : UserFolderMove();
        if (!move.moved) {
            place.end = failUnwritableParent(reason);
            return place;
        }
        place.target = move.target;
        if (move.end.failed()) {
            place.end = move.end;
            return place;
        }
    }
}

StepEnd Transaction::takeLock()
{
    const ExitCode code = lockOutcomeCode(m_lock.acquire(updateLockPath(m_parentFolder)));
    if (code == ExitCode::Ok)
        return {};
    if (code == ExitCode::Busy)
        return stepFailed(code, updateOutcome(UpdateNote::Busy, { m_parentFolder }));
    return stepFailed(code, updateOutcome(UpdateNote::CannotLock, { m_parentFolder }));
}

// The staging folder is made before the lock is taken, so a run that held the lock meanwhile may
// have cleared it as the leftover of an interrupted run; under the lock a new one is safe.
StepEnd Transaction::keepStaging()
{
    if (!m_staging->isRemoved())
        return {};
    m_staging = std::make_unique<StagingFolder>();
    switch (m_staging->create(m_parentFolder)) {
    case StagingFolder::Creation::Created:
        return {};
    case StagingFolder::Creation::Unsafe:
        return failUnsafeParent();
    case StagingFolder::Creation::CannotCreate:
        break;
    }
    return failUnwritableParent(m_staging->failure());
}

StepEnd Transaction::createArchive()
{
    if (m_staging->folder().createFile(ArchiveFileName, m_archive, FolderHandle::Access::Private)
        == FolderHandle::Creation::Created)
        return {};
    return databaseError(UpdateNote::CannotWriteDownload);
}

// Where the installed database's archive is kept, only what changed is fetched. Nothing when the
// whole archive is to be downloaded instead, as it is when nothing is kept. Where the rebuild has
// asked past the caches on the way already, the whole download does too, and is not asked for
// again.
std::optional<Downloaded> Transaction::rebuildFromKept(const InstalledDatabase &target,
                                                       CacheUse *cacheUse)
{
    if (!target.exists)
        return std::nullopt;
    const KeptArchive kept = openKeptArchive(m_cache);
    if (!kept.isOpen() || target.md5.isEmpty()) {
        if (m_fetchSettings.verbose)
            reportWholeArchiveChosen(updateOutcome(UpdateNote::NoKeptArchive));
        return std::nullopt;
    }
    const RangedDownload ranged = downloadChangedRanges(m_fetchSettings, m_release, kept,
                                                        target.md5, m_archive, m_cancelCheck);
    if (ranged.askedPastCaches)
        *cacheUse = CacheUse::Revalidate;
    Downloaded downloaded;
    downloaded.size = ranged.archiveSize;
    downloaded.md5 = ranged.md5;
    downloaded.sha256 = ranged.sha256;
    switch (ranged.ending) {
    case RangedDownload::Ending::Rebuilt:
        if (m_fetchSettings.verbose)
            reportNote(updateOutcome(UpdateNote::ArchiveRebuilt,
                                     { QString::number(ranged.fetchedBytes),
                                       QString::number(ranged.archiveSize),
                                       QString::number(ranged.requests) }));
        downloaded.proved = true;
        return downloaded;
    case RangedDownload::Ending::WholeFile:
        if (m_fetchSettings.verbose)
            reportNote(
                causedBy(updateOutcome(UpdateNote::WholeArchiveTaken),
                         sourceOutcome(SourceFault::RangeIgnored, { QStringLiteral("200") })));
        return downloaded;
    case RangedDownload::Ending::Cancelled:
        return Downloaded { cancelled() };
    case RangedDownload::Ending::Abandoned:
        break;
    }
    if (m_fetchSettings.verbose)
        reportWholeArchiveChosen(ranged.abandonedFor);
    return std::nullopt;
}

// The archive is hashed block by block as it arrives, so it is read only once more, by the
// extraction.
Downloaded Transaction::downloadWhole(CacheUse cacheUse)
{
    if (!m_archive.resize(0)) // what an abandoned rebuild, or an earlier download, left
        return databaseError(UpdateNote::CannotWriteDownload);
    HashingFileSink sink(m_archive, !m_release.remoteSha256.isEmpty());
    const FetchResult fetched = fetchUrl(m_fetchSettings, m_release.archive, MaxArchiveSize,
                                         m_cancelCheck, &sink, cacheUse);
    if (fetched.code != ExitCode::Ok)
        return stepFailed(fetched.code, fetched.outcome());
    Downloaded downloaded;
    downloaded.size = sink.bytesWritten();
    downloaded.md5 = sink.md5();
    downloaded.sha256 = sink.sha256();
    return downloaded;
}

bool Transaction::differsFromRelease(const Downloaded &archive) const
{
    return (m_release.archiveSize >= 0 && m_release.archiveSize != archive.size)
        || (!m_release.remoteMd5.isEmpty() && m_release.remoteMd5 != archive.md5)
        || (!m_release.remoteSha256.isEmpty() && m_release.remoteSha256 != archive.sha256);
}

// A cache on the way (a proxy's) may still hold the archive of an earlier release at the same
// address after it has taken the new release document; an archive that does not match the release
// is therefore asked for once more from the server itself before the run fails for it, and the
// run then fails as it would have for the first.
ObtainedArchive Transaction::download(const InstalledDatabase &target)
{
    CacheUse cacheUse = CacheUse::Allowed;
    std::optional<Downloaded> downloaded = rebuildFromKept(target, &cacheUse);
    if (!downloaded)
        downloaded = downloadWhole(cacheUse);
    if (!downloaded->end.failed() && !downloaded->proved && cacheUse == CacheUse::Allowed
        && differsFromRelease(*downloaded) && !isCancelled(m_cancelCheck)) {
        if (m_fetchSettings.verbose)
            reportNote(updateOutcome(UpdateNote::AskingPastCaches));
        downloaded = downloadWhole(CacheUse::Revalidate);
    }
    if (downloaded->end.failed())
        return { downloaded->end };
    if (m_release.archiveSize >= 0 && m_release.archiveSize != downloaded->size)
        return { verificationFailed(UpdateNote::SizeMismatch) };
    if (isCancelled(m_cancelCheck))
        return { cancelled() };
    return { {}, downloaded->md5, downloaded->sha256 };
}

ObtainedArchive Transaction::obtainArchive(const UpdateOptions &options,
                                           const InstalledDatabase &target)
{
    const StepEnd created = createArchive();
    if (created.failed())
        return { created };
    if (isRollback())
        return copyPreviousArchive(m_cache, m_archive, m_cancelCheck);
    return options.archiveFile.isEmpty() ? download(target)
                                         : copyLocalArchive(m_release, m_archive, m_cancelCheck);
}

// Some file systems report data that did not reach the disk only when the file is closed; the
// archive is read again, opened as itself, from here on.
StepEnd Transaction::reopenArchive()
{
    if (m_archive.close() && m_staging->folder().openToRead(ArchiveFileName, m_archive))
        return {};
    return databaseError(UpdateNote::CannotWriteDownload);
}

// The archive's db folder is unpacked into a folder of its own in the staging folder, made here
// for this user alone.
Unpacked Transaction::unpack(const InstalledDatabase &target)
{
    FolderHandle unpacked;
    ZipFault unpackFolderFault = ZipFault::None;
    if (m_staging->folder().makePrivateFolder(UnpackFolderName) != FolderHandle::Creation::Created)
        unpackFolderFault = ZipFault::CannotCreateStagingFolder;
    else if (m_staging->folder().openFolder(UnpackFolderName, unpacked)
             != FolderHandle::Open::Opened)
        unpackFolderFault = ZipFault::UnsafeStagingFolder;
    if (unpackFolderFault != ZipFault::None)
        return { stepFailed(ExitCode::DatabaseError, zipOutcome(unpackFolderFault)) };
    quint64 unpackedSize = 0;
    if (measureDatabaseArchive(m_archive, &unpackedSize, m_cancelCheck)) {
        const StepEnd room = checkFreeSpace(m_parentFolder, qint64(unpackedSize));
        if (room.failed())
            return { room };
    }
    Unpacked result;
    ZipFault fault = ZipFault::None;
    const QString installed = target.exists ? target.folder : QString();
    const ExitCode code = extractDatabaseArchive(m_archive, unpacked, installed, &result.signatures,
                                                 &result.reusedFiles, &fault, m_cancelCheck);
    // A fault of the archive is a verification failure; a disk that refuses the staged tree is
    // a database error, so that a script does not take a full disk for a bad download.
    if (code != ExitCode::Ok) {
        result.end = stepFailed(code, zipOutcome(fault));
        return result;
    }
    FolderHandle database;
    if (unpacked.openFolder(DatabaseFolderName, database) != FolderHandle::Open::Opened
        || result.signatures == 0)
        result.end = verificationFailed(UpdateNote::NoUsableDatabase);
    return result;
}

// The download is byte for byte the installed archive: only a new identity is recorded.
StepEnd Transaction::recordSameArchive(InstalledDatabase &target, const QString &md5)
{
    if (!m_release.remoteIdentity.isEmpty() && m_release.remoteIdentity != target.identity) {
        const QString now = installTimeText();
        if (writeInstallRecord(target.folder, m_release, md5, now, m_staging->folder(),
                               historyKept(target))) {
            target.identity = m_release.remoteIdentity;
            target.at = now;
        }
    }
    return { ExitCode::Ok, updateOutcome(UpdateNote::UpToDate) };
}

// The next update needs only what changes against the archive now installed.
void Transaction::keepInstalledArchive(KeptBefore before)
{
    keepArchive(m_cache, m_staging->folder(), ArchiveFileName, before);
}

// The test ran as this user and could write into the staged tree (or into the archive it came
// from): what is swapped in must still be what was verified. The archive is proved by its MD5
// again, then every staged entry against the archive's directory.
StepEnd Transaction::checkAfterTest(const QString &md5)
{
    FileStatus status;
    if (!m_archive.status(&status))
        return databaseError(UpdateNote::CannotWriteDownload);
    const FileDigest digest = digestOpenFile(m_archive, status.size, false, m_cancelCheck);
    if (isCancelled(m_cancelCheck))
        return cancelled();
    if (!digest.read || digest.md5 != md5)
        return verificationFailed(UpdateNote::TestChangedDatabase, { ArchiveFileName });
    FolderHandle unpacked;
    FolderHandle database;
    if (m_staging->folder().openFolder(UnpackFolderName, unpacked) != FolderHandle::Open::Opened
        || unpacked.openFolder(DatabaseFolderName, database) != FolderHandle::Open::Opened)
        return verificationFailed(UpdateNote::TestChangedDatabase, { DatabaseFolderName });
    QString difference;
    switch (checkStagedDatabase(m_archive, database, &difference, m_cancelCheck)) {
    case ExitCode::Ok:
        return {};
    case ExitCode::Cancelled:
        return cancelled();
    default:
        return verificationFailed(UpdateNote::TestChangedDatabase,
                                  { difference.isEmpty()
                                        ? DatabaseFolderName
                                        : DatabaseFolderName + QLatin1Char('/') + difference });
    }
}

// The administrator's test of the unpacked database, and the proof that it left it as it was.
// The test is another process, which holds none of this run's handles: it gets the staged
// database by its name in the parent folder.
StepEnd Transaction::testUnpacked(const UpdateOptions &options, const QString &installedFolder,
                                  const QString &md5)
{
    const QString staged
        = joinPath(joinPath(joinPath(m_parentFolder, m_staging->name()), UnpackFolderName),
                   DatabaseFolderName);
    const StepEnd tested = testStagedDatabase(options, staged, installedFolder, m_cancelCheck);
    if (tested.failed() || options.testCommand.isEmpty())
        return tested;
    return checkAfterTest(md5);
}

// Another run may have installed the published archive, or rolled it back, after this one read
// the install record and before it took the lock; the record is read again under the lock. A
// rollback goes on only while the record still names the archive it puts back.
StepEnd Transaction::judgeUnderLock(bool force, TransactionReport &report)
{
    if (force && !isRollback())
        return {};
    report.installed = readInstalledDatabase(report.installed);
    if (isRollback()) {
        if (report.installed.previous.md5 == m_release.remoteMd5)
            return {};
        return stepFailed(
            ExitCode::DatabaseError,
            updateOutcome(UpdateNote::NothingToRollBackTo, { report.installed.folder }));
    }
    if (isHeldBack(m_release, report.installed)) {
        report.updateAvailable = false;
        return { ExitCode::Ok, updateOutcome(UpdateNote::HeldBack) };
    }
    if (!isUpdateAvailable(m_release, report.installed)) {
        report.updateAvailable = false;
        return { ExitCode::Ok, updateOutcome(UpdateNote::UpToDate) };
    }
    return {};
}

// The steps under the lock, in their order; each step's value goes into the report as it comes,
// so that a failure still shows what was found before it.
void Transaction::run(const UpdateOptions &options, bool force, TransactionReport &report)
{
    report.end = takeLock();
    if (report.end.failed())
        return;
    cleanLeftovers(m_parentFolder, m_staging->name());
    report.end = keepStaging();
    if (report.end.failed())
        return;
    if (isCancelled(m_cancelCheck)) {
        report.end = cancelled();
        return;
    }
    report.end = judgeUnderLock(force, report);
    if (report.end.failed() || !report.updateAvailable)
        return;
    report.end = checkFreeSpace(m_parentFolder, m_release.archiveSize);
    if (report.end.failed())
        return;
    reportPhase(ProgressPhase::Download);
    const ObtainedArchive archive = obtainArchive(options, report.installed);
    report.end = archive.end.failed() ? archive.end : reopenArchive();
    if (!report.end.failed())
        report.end = verifyChecksums(m_release, archive);
    if (report.end.failed())
        return;
    if (!force && isHeldBack(m_release, report.installed, archive.md5)) {
        report.updateAvailable = false;
        report.end = { ExitCode::Ok, updateOutcome(UpdateNote::HeldBack) };
        return;
    }
    if (!isRollback() && !mustInstall(m_release, report.installed, force, archive.md5)) {
        keepInstalledArchive(KeptBefore::Replaced);
        report.updateAvailable = false;
        report.end = recordSameArchive(report.installed, archive.md5);
        return;
    }
    // The previous archive passed this check when it was installed; its signature is not kept,
    // and its MD5 has just been proved against the install record.
    if (!isRollback()) {
        const SignatureCheck signature
            = checkArchiveSignature(options, m_fetchSettings, m_release, m_archive, m_cancelCheck);
        report.signatureChecked = signature.checked;
        report.signedComment = signature.comment;
        report.end = signature.end;
        if (report.end.failed())
            return;
    }
    reportPhase(ProgressPhase::Unpack);
    const Unpacked unpacked = unpack(report.installed);
    report.signatures = unpacked.signatures;
    report.reusedFiles = unpacked.reusedFiles;
    report.end = unpacked.end;
    if (report.end.failed())
        return;
    if (options.verbose && report.installed.exists)
        reportNote(updateOutcome(UpdateNote::FilesReused, { QString::number(report.reusedFiles) }));
    report.end = testUnpacked(options, report.installed.folder, archive.md5);
    m_archive = FileHandle();
    if (report.end.failed())
        return;
    if (isCancelled(m_cancelCheck)) { // the last moment a cancellation is honoured
        report.end = cancelled();
        return;
    }
    reportPhase(ProgressPhase::Swap);
    swapIn(archive.md5, report);
}

// Puts the unpacked database in place and records it: what it goes back to, what it holds back,
// and which archive the cache keeps.
void Transaction::swapIn(const QString &md5, TransactionReport &report)
{
    // A forced run that installs the installed archive again has nothing new to go back from.
    const bool sameArchive = !report.installed.md5.isEmpty() && report.installed.md5 == md5;
    const RecordHistory history = isRollback() ? historyAfterRollingBack(report.installed)
        : sameArchive                          ? historyKept(report.installed)
                                               : historyAfterInstalling(report.installed);
    const Installation installation { report.installed.folder, m_release, md5,
                                      report.reusedFiles > 0, history };
    const SwapEnd swapped
        = swapInDatabase(installation, *m_staging,
                         joinPath(m_staging->filePath(UnpackFolderName), DatabaseFolderName));
    report.end = swapped.end;
    if (report.end.failed())
        return;
    keepInstalledArchive(isRollback()      ? KeptBefore::Dropped
                             : sameArchive ? KeptBefore::Replaced
                                           : KeptBefore::BecomesPrevious);
    report.updateAvailable = false;
    report.installedNew = true;
    const QString heldBack = history.heldBack.md5;
    report.installed = installedTarget(report.installed, m_release, md5, swapped.recorded,
                                       swapped.installedAt, history);
    report.end.outcome = isRollback()
        ? updateOutcome(UpdateNote::RolledBack,
                        { QString::number(report.signatures), report.installed.folder, heldBack })
        : installedNote(report.installed, report.signatures, swapped.recorded);
}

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

bool hasLeftovers(const QString &parentFolder)
{
    QDir parent(parentFolder);
    parent.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    parent.setNameFilters({ StagingFolderPrefix + QLatin1Char('*'), UpdateLockFileName });
    parent.setSorting(QDir::NoSort);
    return !parent.isEmpty(parent.filter());
}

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

TransactionReport installUpdate(const UpdateOptions &options, const FetchSettings &fetchSettings,
                                const PublishedRelease &release, const InstalledDatabase &target,
                                bool force, InstallKind kind, const CancelCheck &cancelCheck,
                                CacheFolder &cache)
{
    TransactionReport report;
    report.installed = target;
    if (release.archiveSize > MaxArchiveSize) {
        report.end = verificationFailed(UpdateNote::ArchiveTooLarge);
        return report;
    }
    const TargetChoice choice = kind == InstallKind::Rollback
        ? TargetChoice { {}, target, false }
        : chooseInstallTarget(options, target);
    report.installed = choice.target;
    report.end = choice.end;
    if (report.end.failed())
        return report;
    Transaction transaction(fetchSettings, release, kind, cache, cancelCheck);
    const StagingPlace place = transaction.createStaging(report.installed, choice.fallbackAllowed);
    report.installed = place.target;
    report.end = place.end;
    if (!report.end.failed())
        transaction.run(options, force, report);
    return report;
}

void clearLeftoversWithoutWaiting(const QString &database)
{
    const QString parentFolder = QFileInfo(database).absolutePath();
    if (!hasLeftovers(parentFolder))
        return;
    UpdateLock lock;
    if (lock.acquire(updateLockPath(parentFolder)) == UpdateLock::Acquisition::Acquired)
        cleanLeftovers(parentFolder, QString());
}
