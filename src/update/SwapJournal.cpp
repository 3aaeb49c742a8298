#include "SwapJournal.h"

#include "DatabaseRecognition.h"
#include "DurableSync.h"
#include "InstallRecord.h"
#include "StagingFolder.h"
#include "TargetChecks.h"
#include "TreeRemoval.h"
#include "TreeWalk.h"
#include "UpdateResult.h"
#include "config/InstallLayout.h"
#include "platform/DiskSync.h"
#include "platform/FileAccess.h"
#include "platform/FileModes.h"
#include "platform/PathRenames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <QVector>

namespace {

constexpr int RenameAttempts = 30;
constexpr unsigned long RenamePauseMs = 100;

bool existsAt(const QString &path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// The staged files and the journal must be on the disk before the live folder changes, or a
// power loss could leave a half-written database in its place.
bool makeStagingDurable(const StagingFolder &staging, const FolderHandle &newDatabase,
                        const QString &newDatabasePath)
{
    if (!isDatabaseSyncEnabled())
        return true;
    FolderHandle holder;
    return FolderHandle::open(QFileInfo(newDatabasePath).path(), holder)
        == FolderHandle::Open::Opened
        && syncStagedTreeToDisk(staging.folder(), holder, newDatabase);
}

// A later run reads the journal line back with its ends trimmed and stops it at a line feed; a
// folder name that would come back different (trailing blanks, a line feed) would send the old
// database to the wrong place, or let it be discarded because another folder holds a database.
bool survivesJournal(const QString &journalLine, const QString &database)
{
    return !database.contains(QLatin1Char('\n'))
        && journalLine.trimmed().mid(OldDatabaseName.size() + 1) == database;
}

// Tells whether staged entries of one kind need a mode: the extraction made them all in the same
// way, so the first entry shows whether any of them does.
class ModeFollower
{
public:
    explicit ModeFollower(unsigned mode)
        : m_mode(mode)
    { }

    unsigned mode() const { return m_mode; }
    bool needsChange(const FileStatus &entry)
    {
        if (m_needed == Needed::Unknown)
            m_needed = entry.mode == m_mode ? Needed::No : Needed::Yes;
        return m_needed == Needed::Yes;
    }

private:
    enum class Needed { Unknown, Yes, No };
    const unsigned m_mode;
    Needed m_needed = Needed::Unknown;
};

// A staged file that is a new name of the live database's file (the extraction reuses the files
// that did not change) is that file: a change to it would change the live database while the run
// can still roll back. The extraction reuses only files that have the live mode already, so such
// a file is left as it is; every other file gets the mode it lacks, each looked at on its own,
// since the first file no longer tells how all of them were made.
bool needsFileMode(const FileStatus &file, ModeFollower &files, bool reusedFiles)
{
    if (!reusedFiles)
        return files.needsChange(file);
    return file.links == 1 && file.mode != files.mode();
}

// A look at the entry first, one call, so that a file that has its mode is never opened.
void matchFileMode(const FolderHandle &folder, const FolderEntry &entry, ModeFollower &files,
                   bool reusedFiles)
{
    const QString name = entryNameText(entry.name);
    FileStatus status;
    if (!folder.entryStatus(name, &status) || !status.isRegularFile
        || !needsFileMode(status, files, reusedFiles))
        return;
    FileHandle file;
    if (folder.openToRead(name, file) && file.status(&status) && status.isRegularFile
        && (!reusedFiles || status.links == 1))
        file.setMode(files.mode());
}

// The staged files are private while they are filled; once live they must be as readable as the
// folder they replace (the scanner may run as another user). Folders take its mode, files the
// same without execute bits. They belong to the user the run acts as, which is the database's
// owner (a run as root has become that user), so no owner is given away. A first installation
// has nothing to follow: its folder gets the mode a newly made folder would. Every entry is
// reached through the handle of its folder; links are left alone.
void matchLivePermissions(const FolderHandle &newDatabase, const QString &database,
                          bool hadDatabase, bool reusedFiles)
{
    const FileOwnership live = hadDatabase ? readOwnership(database) : FileOwnership();
    if (!live.known) {
        newDatabase.setMode(newFolderMode());
        return;
    }
    const unsigned folderMode = live.mode & 07777;
    const unsigned fileMode = live.mode & 0666;
    // The extraction made every staged file, and every folder, in the same way, so they all came
    // out with the same mode and the first of each kind tells whether any of them needs a
    // change. That usually saves a call per file.
    ModeFollower folders(folderMode);
    ModeFollower files(fileMode);
    walkTree(
        newDatabase,
        [&files, reusedFiles](const FolderHandle &folder, const FolderEntry &entry) {
            matchFileMode(folder, entry, files, reusedFiles);
        },
        [&folders](const FolderHandle &folder) {
            FileStatus status;
            if (folder.status(&status) && folders.needsChange(status))
                folder.setMode(folders.mode());
        });
    newDatabase.setMode(folderMode);
}

void recordInstallation(UpdateResult &result, const QString &md5, const StagingFolder &staging)
{
    result.ending.updateAvailable = false;
    result.ending.installed = true;
    result.installed.exists = true;
    result.installed.md5 = md5;
    result.installed.identity = result.release.remoteIdentity;
    result.installed.source = result.release.source;
    result.installed.at = installTimeText();
    const QStringList details { QString::number(result.ending.signatures),
                                result.installed.folder };
    if (!writeInstallRecord(result, md5, result.installed.at, staging.folder())) {
        result.installed.md5.clear();
        result.succeed(updateOutcome(UpdateNote::InstalledWithoutRecord, details));
        return;
    }
    result.succeed(updateOutcome(result.installed.userFolder ? UpdateNote::InstalledToUserFolder
                                                             : UpdateNote::Installed,
                                 details));
}

} // namespace

bool renameWithRetry(const QString &from, const QString &to)
{
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        if (renameNoReplace(from, to))
            return true;
        QThread::msleep(RenamePauseMs);
    }
    return false;
}

namespace {

enum class ExchangeResult { Done, Unsupported, NewDatabaseUnmovable, LiveFolderUnmovable };

// Retries like renameWithRetry, since another program may briefly hold the live folder.
ExchangeResult exchangeWithRetry(const QString &newDatabase, const QString &database)
{
    PathExchange outcome = PathExchange::Refused;
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        outcome = exchangePaths(newDatabase, database);
        if (outcome == PathExchange::Done)
            return ExchangeResult::Done;
        if (outcome == PathExchange::Unsupported)
            return ExchangeResult::Unsupported;
        QThread::msleep(RenamePauseMs);
    }
    return outcome == PathExchange::OtherFileSystem ? ExchangeResult::NewDatabaseUnmovable
                                                    : ExchangeResult::LiveFolderUnmovable;
}

ExitCode failToReplace(UpdateResult &result)
{
    return result.fail(ExitCode::DatabaseError,
                       updateOutcome(UpdateNote::CannotReplace, { result.installed.folder }));
}

ExitCode failToMoveIn(UpdateResult &result)
{
    return result.fail(ExitCode::DatabaseError,
                       updateOutcome(UpdateNote::CannotMoveIn, { result.installed.folder }));
}

// The old database leaves D before the new one arrives; the journal says where it belongs.
ExitCode moveStepByStep(UpdateResult &result, StagingFolder &staging, const QString &database,
                        const QString &newDatabase, bool hadDatabase)
{
    const QString oldCopy = staging.filePath(OldDatabaseName);
    if (hadDatabase && !renameWithRetry(database, oldCopy))
        return failToReplace(result);
    if (!renameWithRetry(newDatabase, database)) {
        if (hadDatabase && !renameWithRetry(oldCopy, database))
            staging.setAutoRemove(false); // the old database now lives only next to the journal
        return failToMoveIn(result);
    }
    return ExitCode::Ok;
}

ExitCode putInPlace(UpdateResult &result, StagingFolder &staging, const QString &database,
                    const QString &newDatabase, bool hadDatabase, SwapMethod method)
{
    if (!hadDatabase || method == SwapMethod::Steps)
        return moveStepByStep(result, staging, database, newDatabase, hadDatabase);
    switch (exchangeWithRetry(newDatabase, database)) {
    case ExchangeResult::Done:
        return ExitCode::Ok;
    case ExchangeResult::Unsupported:
        return moveStepByStep(result, staging, database, newDatabase, hadDatabase);
    case ExchangeResult::NewDatabaseUnmovable:
        return failToMoveIn(result);
    case ExchangeResult::LiveFolderUnmovable:
        break;
    }
    return failToReplace(result);
}

} // namespace

ExitCode swapInDatabase(UpdateResult &result, StagingFolder &staging, const QString &newDatabase,
                        const QString &md5, SwapMethod method)
{
    // The journal names the database as a later run will find it; the moves go through the
    // parent folder as it was when the staging folder was made.
    const QString journalLine = OldDatabaseName + QLatin1Char('=') + result.installed.folder;
    if (!survivesJournal(journalLine, result.installed.folder)
        || !writeFileAtomically(staging.folder(), staging.folder(), JournalFileName,
                                (journalLine + QLatin1Char('\n')).toUtf8()))
        return result.fail(ExitCode::DatabaseError,
                           updateOutcome(UpdateNote::CannotRecordReplacement));
    const QString database = staging.parentFilePath(QFileInfo(result.installed.folder).fileName());
    const bool hadDatabase = existsAt(database);
    // The staged tree is opened once by its path, in this run's private staging folder; all
    // below it is reached from that handle.
    FolderHandle staged;
    if (FolderHandle::open(newDatabase, staged) != FolderHandle::Open::Opened)
        return failToMoveIn(result);
    matchLivePermissions(staged, database, hadDatabase, result.ending.reusedFiles > 0);
    const bool durable = makeStagingDurable(staging, staged, newDatabase);
    staged = FolderHandle(); // Windows moves no folder that is open
    if (!durable)
        return result.fail(ExitCode::DatabaseError, updateOutcome(UpdateNote::CannotFlush));
    const ExitCode moved = putInPlace(result, staging, database, newDatabase, hadDatabase, method);
    if (moved != ExitCode::Ok)
        return moved;
    recordInstallation(result, md5, staging);
    if (isDatabaseSyncEnabled()) {
        syncFolderToDisk(database); // the record's name
        syncFolderToDisk(staging.parentPath()); // the renames
    }
    return ExitCode::Ok;
}

// Leftovers of interrupted runs
//
// The parent folder may be another user's (a service account's, while root runs the update), so
// leftovers are examined and removed through folder handles only: a leftover, or any folder in
// it, swapped for a link after it was listed is dropped as the link it now is.

namespace {

// Far more than a journal of one line needs; a larger file is no journal of ours.
constexpr qint64 MaxJournalSize = 64 * 1024;

bool isValidTarget(const QString &target, const QString &parentFolder)
{
    if (target.isEmpty() || !QDir::isAbsolutePath(target))
        return false;
    if (pathKey(QFileInfo(target).path()) != pathKey(parentFolder))
        return false;
    return !unsafeFolder(target);
}

// One leftover folder, reached from the parent folder's handle.
struct Leftover
{
    const FolderHandle &parent;
    const QString &parentFolder;
    FolderHandle folder;
};

// Moves the old copy back to its place; retries like renameWithRetry.
bool moveBack(const Leftover &leftover, const QByteArray &entry, const QString &placeName)
{
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        if (leftover.folder.moveEntry(entry, leftover.parent, placeName))
            return true;
        QThread::msleep(RenamePauseMs);
    }
    return false;
}

// Restores or judges one old-* entry; true when the leftover must be kept.
bool mustKeep(const Leftover &leftover, const FolderEntry &entry, const QString &target)
{
    if (!entry.isFolder || !isValidTarget(target, leftover.parentFolder))
        return true;
    const QFileInfo place(target);
    if (place.exists() || place.isSymLink()) {
        if (holdsDatabase(target))
            return false; // the old copy is obsolete
        // An empty folder made in the meantime gives way to the old copy; anything else that
        // has taken the place may be someone's, so both stay.
        if (place.isSymLink() || !place.isDir()
            || !isGone(leftover.parent.removeEmptyFolder(place.fileName())))
            return true;
    }
    return !moveBack(leftover, entry.name, place.fileName());
}

void cleanLeftover(const FolderHandle &parent, const QString &parentFolder, const QByteArray &name)
{
    Leftover leftover { parent, parentFolder, FolderHandle() };
    if (parent.openFolder(name, leftover.folder) != FolderHandle::Open::Opened)
        return;
    QByteArray journalText;
    leftover.folder.readFile(JournalFileName, MaxJournalSize, &journalText);
    const QMap<QString, QString> journal = parseKeyValueText(journalText);
    QVector<FolderEntry> entries;
    if (!leftover.folder.listEntries(&entries))
        return;
    bool keep = false;
    for (const FolderEntry &entry : entries) {
        const QString entryName = entryNameText(entry.name);
        if (entryName.startsWith(QStringLiteral("old-"), Qt::CaseInsensitive)
            && mustKeep(leftover, entry, journal.value(entryName)))
            keep = true;
    }
    if (keep)
        return;
    removeFolderContents(leftover.folder);
    leftover.folder = FolderHandle(); // Windows removes no folder that a handle is open on
    parent.removeEmptyFolder(name);
}

} // namespace

void cleanLeftovers(const QString &parentFolder, const QString &currentStaging)
{
    FolderHandle parent;
    if (FolderHandle::open(parentFolder, parent, FolderHandle::LinkAtPath::Follow)
        != FolderHandle::Open::Opened)
        return;
    QVector<FolderEntry> entries;
    parent.listEntries(&entries);
    for (const FolderEntry &entry : entries) {
        const QString name = entryNameText(entry.name);
        // Nothing of ours is ever a link or a file.
        if (entry.isFolder && name.startsWith(StagingFolderPrefix, Qt::CaseInsensitive)
            && name != currentStaging)
            cleanLeftover(parent, parentFolder, entry.name);
    }
}
