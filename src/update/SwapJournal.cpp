#include "SwapJournal.h"

#include "DatabaseRecognition.h"
#include "DurableSync.h"
#include "InstallRecord.h"
#include "StagingFolder.h"
#include "TargetChecks.h"
#include "TreeWalk.h"
#include "UpdateNote.h"
#include "config/InstallLayout.h"
#include "platform/DiskSync.h"
#include "platform/FileAccess.h"
#include "platform/FileModes.h"
#include "platform/PathRenames.h"
#include "platform/SystemError.h"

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

} // namespace

bool renameWithRetry(const QString &from, const QString &to, Outcome *reason)
{
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        if (renameNoReplace(from, to))
            return true;
        if (reason)
            *reason = lastSystemError();
        QThread::msleep(RenamePauseMs);
    }
    return false;
}

namespace {

enum class ExchangeResult { Done, Unsupported, NewDatabaseUnmovable, LiveFolderUnmovable };

// Retries like renameWithRetry, since another program may briefly hold the live folder; *reason
// is what the system said of the last attempt.
ExchangeResult exchangeWithRetry(const QString &newDatabase, const QString &database,
                                 Outcome *reason)
{
    PathExchange outcome = PathExchange::Refused;
    for (int attempt = 0; attempt < RenameAttempts; ++attempt) {
        outcome = exchangePaths(newDatabase, database);
        if (outcome == PathExchange::Done)
            return ExchangeResult::Done;
        if (outcome == PathExchange::Unsupported)
            return ExchangeResult::Unsupported;
        *reason = lastSystemError();
        QThread::msleep(RenamePauseMs);
    }
    return outcome == PathExchange::OtherFileSystem ? ExchangeResult::NewDatabaseUnmovable
                                                    : ExchangeResult::LiveFolderUnmovable;
}

// Where the swap ended without the new database in place, and which side would not move.
enum class SwapFailure { None, CannotReplace, CannotMoveIn };

// The old database leaves D before the new one arrives; the journal says where it belongs.
// *reason is why D would not move, when it would not.
SwapFailure moveStepByStep(StagingFolder &staging, const QString &database,
                           const QString &newDatabase, bool hadDatabase, Outcome *reason)
{
    const QString oldCopy = staging.filePath(OldDatabaseName);
    if (hadDatabase && !renameWithRetry(database, oldCopy, reason))
        return SwapFailure::CannotReplace;
    if (!renameWithRetry(newDatabase, database)) {
        if (hadDatabase && !renameWithRetry(oldCopy, database))
            staging.setAutoRemove(false); // the old database now lives only next to the journal
        return SwapFailure::CannotMoveIn;
    }
    return SwapFailure::None;
}

SwapFailure putInPlace(StagingFolder &staging, const QString &database, const QString &newDatabase,
                       bool hadDatabase, SwapMethod method, Outcome *reason)
{
    if (!hadDatabase || method == SwapMethod::Steps)
        return moveStepByStep(staging, database, newDatabase, hadDatabase, reason);
    switch (exchangeWithRetry(newDatabase, database, reason)) {
    case ExchangeResult::Done:
        return SwapFailure::None;
    case ExchangeResult::Unsupported:
        return moveStepByStep(staging, database, newDatabase, hadDatabase, reason);
    case ExchangeResult::NewDatabaseUnmovable:
        return SwapFailure::CannotMoveIn;
    case ExchangeResult::LiveFolderUnmovable:
        break;
    }
    return SwapFailure::CannotReplace;
}

SwapEnd swapFailed(UpdateNote note, const QStringList &details = {})
{
    return { stepFailed(ExitCode::DatabaseError, updateOutcome(note, details)) };
}

// Where the system names why the live folder would not move (Linux), the message names that
// reason; where it does not (Windows: a program holds a file in it), it gives its advice.
SwapEnd failToReplace(const QString &database, const Outcome &reason)
{
    if (reason.isNone())
        return swapFailed(UpdateNote::CannotReplace, { database });
    return { stepFailed(
        ExitCode::DatabaseError,
        causedBy(updateOutcome(UpdateNote::CannotReplaceFolder, { database }), reason)) };
}

SwapEnd failToMoveIn(const QString &database)
{
    return swapFailed(UpdateNote::CannotMoveIn, { database });
}

} // namespace

SwapEnd swapInDatabase(const Installation &installation, StagingFolder &staging,
                       const QString &newDatabase, SwapMethod method)
{
    // The journal names the database as a later run will find it; the moves go through the
    // parent folder as it was when the staging folder was made.
    const QString &shownDatabase = installation.database;
    const QString journalLine = OldDatabaseName + QLatin1Char('=') + shownDatabase;
    if (!survivesJournal(journalLine, shownDatabase)
        || !writeFileAtomically(staging.folder(), staging.folder(), JournalFileName,
                                (journalLine + QLatin1Char('\n')).toUtf8()))
        return swapFailed(UpdateNote::CannotRecordReplacement);
    const QString database = staging.parentFilePath(QFileInfo(shownDatabase).fileName());
    const bool hadDatabase = existsAt(database);
    // The staged tree is opened once by its path, in this run's private staging folder; all
    // below it is reached from that handle.
    FolderHandle staged;
    if (FolderHandle::open(newDatabase, staged) != FolderHandle::Open::Opened)
        return failToMoveIn(shownDatabase);
    matchLivePermissions(staged, database, hadDatabase, installation.reusedFiles);
    const bool durable = makeStagingDurable(staging, staged, newDatabase);
    staged = FolderHandle(); // Windows moves no folder that is open
    if (!durable)
        return swapFailed(UpdateNote::CannotFlush);
    Outcome reason;
    switch (putInPlace(staging, database, newDatabase, hadDatabase, method, &reason)) {
    case SwapFailure::None:
        break;
    case SwapFailure::CannotReplace:
        return failToReplace(shownDatabase, reason);
    case SwapFailure::CannotMoveIn:
        return failToMoveIn(shownDatabase);
    }
    SwapEnd swapped;
    swapped.installedAt = installTimeText();
    swapped.recorded
        = writeInstallRecord(shownDatabase, installation.release, installation.md5,
                             swapped.installedAt, staging.folder(), installation.history);
    if (isDatabaseSyncEnabled()) {
        syncFolderToDisk(database); // the record's name
        syncFolderToDisk(staging.parentPath()); // the renames
    }
    return swapped;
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

// What stands at the place the journal names for the old copy entry.
OldCopyState judgeOldCopy(const Leftover &leftover, const FolderEntry &entry, const QString &target)
{
    if (!entry.isFolder || !isValidTarget(target, leftover.parentFolder))
        return OldCopyState::Unjournaled;
    const QFileInfo place(target);
    if (!place.exists() && !place.isSymLink())
        return OldCopyState::PlaceEmpty;
    if (holdsDatabase(target))
        return OldCopyState::PlaceHoldsDatabase;
    if (place.isSymLink() || !place.isDir())
        return OldCopyState::PlaceTakenByOther;
    return OldCopyState::PlaceHoldsFolder;
}

// Acts on one old-* entry as its state says; true when the leftover must be kept.
bool mustKeep(const Leftover &leftover, const FolderEntry &entry, const QString &target)
{
    const QString placeName = QFileInfo(target).fileName();
    switch (judgeOldCopy(leftover, entry, target)) {
    case OldCopyState::Unjournaled:
    case OldCopyState::PlaceTakenByOther:
        return true;
    case OldCopyState::PlaceHoldsDatabase:
        return false; // the old copy is obsolete
    case OldCopyState::PlaceHoldsFolder:
        // Only a folder that is still empty gives way; anything put in it meanwhile may be
        // someone's, so both stay.
        if (!isGone(leftover.parent.removeEmptyFolder(placeName)))
            return true;
        break;
    case OldCopyState::PlaceEmpty:
        break;
    }
    return !moveBack(leftover, entry.name, placeName);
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
        if (entryName.startsWith(OldCopyPrefix, Qt::CaseInsensitive)
            && mustKeep(leftover, entry, journal.value(entryName)))
            keep = true;
    }
    if (keep)
        return;
    removeStagingContents(leftover.folder);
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
