#include "SwapJournal.h"

#include "DatabaseRecognition.h"
#include "DurableSync.h"
#include "InstallRecord.h"
#include "TargetChecks.h"
#include "TreeRemoval.h"
#include "config/InstallLayout.h"
#include "core/UpdateResult.h"
#include "platform/DiskSync.h"
#include "platform/FileModes.h"
#include "platform/PathRenames.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QThread>

namespace {

constexpr int RenameAttempts = 30;
constexpr unsigned long RenamePauseMs = 100;

bool existsAt(const QString &path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// The staged files and the journal must be on the disk before the live folder changes, or a
// power loss could leave a half-written database in its place.
bool makeStagingDurable(const QString &stagingPath, const QString &newDatabase)
{
    if (!isDatabaseSyncEnabled())
        return true;
    return syncStagedTreeToDisk(stagingPath, newDatabase);
}

// A later run reads the journal line back with its ends trimmed and stops it at a line feed; a
// folder name that would come back different (trailing blanks, a line feed) would send the old
// database to the wrong place, or let it be discarded because another folder holds a database.
bool survivesJournal(const QString &journalLine, const QString &database)
{
    return !database.contains(QLatin1Char('\n'))
        && journalLine.trimmed().mid(OldDatabaseName.size() + 1) == database;
}

// Gives staged entries of one kind a mode, skipping the change when the first entry shows that
// they were made with it already.
class ModeFollower
{
public:
    ModeFollower(unsigned mode, bool alwaysSet)
        : m_mode(mode)
        , m_needed(alwaysSet ? Needed::Yes : Needed::Unknown)
    { }

    void apply(const QString &path)
    {
        if (m_needed == Needed::Unknown) {
            const FileOwnership made = readOwnership(path);
            m_needed = made.known && made.mode == m_mode ? Needed::No : Needed::Yes;
        }
        if (m_needed == Needed::Yes)
            setMode(path, m_mode);
    }

private:
    enum class Needed { Unknown, Yes, No };
    const unsigned m_mode;
    Needed m_needed;
};

// The staged files are private while they are filled; once live they must be as readable as the
// folder they replace (the scanner may run as another user), and belong to the same owner.
// Folders take its mode, files the same without execute bits. A first installation has nothing
// to follow: its folder gets the mode a newly made folder would.
void matchLivePermissions(const QString &newDatabase, const QString &database, bool hadDatabase)
{
    const FileOwnership live = hadDatabase ? readOwnership(database) : FileOwnership();
    if (!live.known) {
        applyNewFolderMode(newDatabase);
        return;
    }
    const FileOwnership staged = readOwnership(newDatabase);
    const bool giveAway = staged.owner != live.owner || staged.group != live.group;
    const unsigned folderMode = live.mode & 07777;
    const unsigned fileMode = live.mode & 0666;
    // The extraction made every staged file, and every folder, in the same way, so they all came
    // out with the same mode and the first of each kind tells whether any of them needs a
    // change. That usually saves a call per file, unless a new owner clears set-id bits.
    ModeFollower folders(folderMode, giveAway);
    ModeFollower files(fileMode, giveAway);
    QDirIterator it(newDatabase,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo entry = it.fileInfo();
        if (entry.isSymLink())
            continue;
        if (giveAway) // before the mode: a new owner clears the set-id bits
            setOwnership(path, live.owner, live.group);
        (entry.isDir() ? folders : files).apply(path);
    }
    if (giveAway)
        setOwnership(newDatabase, live.owner, live.group);
    setMode(newDatabase, folderMode);
}

void recordInstallation(UpdateResult &result, const QString &md5)
{
    result.updateAvailable = false;
    result.installed = true;
    result.databaseExists = true;
    result.installedMd5 = md5;
    result.installedIdentity = result.remoteIdentity;
    result.installedSource = result.source;
    result.installedAt = installTimeText();
    const QString where = result.database;
    const QString count = QString::number(result.signatures);
    if (!writeInstallRecord(result, md5, result.installedAt)) {
        result.installedMd5.clear();
        result.message = QStringLiteral("Installed %1 signatures in %2, but could not write "
                                        "kiv-update.ini; the next check will offer the update "
                                        "again")
                             .arg(count, where);
        return;
    }
    const QString note = result.userFolder
        ? QStringLiteral(" (the default database folder is read-only)")
        : QString();
    result.message = QStringLiteral("Installed %1 signatures in %2%3").arg(count, where, note);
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
                       QStringLiteral("Cannot replace %1; close programs that use it and try again")
                           .arg(result.database));
}

ExitCode failToMoveIn(UpdateResult &result)
{
    return result.fail(ExitCode::DatabaseError,
                       QStringLiteral("Cannot move the new database to ") + result.database);
}

// The old database leaves D before the new one arrives; the journal says where it belongs.
ExitCode moveStepByStep(UpdateResult &result, QTemporaryDir &staging, const QString &newDatabase,
                        bool hadDatabase)
{
    const QString database = result.database;
    const QString oldCopy = staging.path() + QLatin1Char('/') + OldDatabaseName;
    if (hadDatabase && !renameWithRetry(database, oldCopy))
        return failToReplace(result);
    if (!renameWithRetry(newDatabase, database)) {
        if (hadDatabase && !renameWithRetry(oldCopy, database))
            staging.setAutoRemove(false); // the old database now lives only next to the journal
        return failToMoveIn(result);
    }
    return ExitCode::Ok;
}

ExitCode putInPlace(UpdateResult &result, QTemporaryDir &staging, const QString &newDatabase,
                    bool hadDatabase, SwapMethod method)
{
    if (!hadDatabase || method == SwapMethod::Steps)
        return moveStepByStep(result, staging, newDatabase, hadDatabase);
    switch (exchangeWithRetry(newDatabase, result.database)) {
    case ExchangeResult::Done:
        return ExitCode::Ok;
    case ExchangeResult::Unsupported:
        return moveStepByStep(result, staging, newDatabase, hadDatabase);
    case ExchangeResult::NewDatabaseUnmovable:
        return failToMoveIn(result);
    case ExchangeResult::LiveFolderUnmovable:
        break;
    }
    return failToReplace(result);
}

} // namespace

ExitCode swapInDatabase(UpdateResult &result, QTemporaryDir &staging, const QString &newDatabase,
                        const QString &md5, SwapMethod method)
{
    const QString database = result.database;
    const QString stagingPath = staging.path();
    const QString journalLine = OldDatabaseName + QLatin1Char('=') + database;
    if (!survivesJournal(journalLine, database)
        || !writeFileAtomically(stagingPath + QLatin1Char('/') + JournalFileName,
                                (journalLine + QLatin1Char('\n')).toUtf8()))
        return result.fail(ExitCode::DatabaseError,
                           QStringLiteral("Cannot record the database replacement"));
    const bool hadDatabase = existsAt(database);
    matchLivePermissions(newDatabase, database, hadDatabase);
    if (!makeStagingDurable(stagingPath, newDatabase))
        return result.fail(ExitCode::DatabaseError,
                           QStringLiteral("Cannot write the new database to the disk"));
    const ExitCode moved = putInPlace(result, staging, newDatabase, hadDatabase, method);
    if (moved != ExitCode::Ok)
        return moved;
    recordInstallation(result, md5);
    if (isDatabaseSyncEnabled()) {
        syncFolderToDisk(database); // the record's name
        syncFolderToDisk(QFileInfo(database).path()); // the renames
    }
    return ExitCode::Ok;
}

// Leftovers of interrupted runs

namespace {

bool isValidOldCopy(const QFileInfo &entry, const QString &target, const QString &parentFolder)
{
    if (entry.isSymLink() || !entry.isDir() || target.isEmpty())
        return false;
    if (!QDir::isAbsolutePath(target))
        return false;
    if (pathKey(QFileInfo(target).path()) != pathKey(parentFolder))
        return false;
    return unsafeFolderReason(target).isEmpty();
}

// Restores or judges one old-* entry; true when the leftover must be kept.
bool mustKeep(const QFileInfo &entry, const QString &target, const QString &parentFolder)
{
    if (!isValidOldCopy(entry, target, parentFolder))
        return true;
    const QFileInfo place(target);
    if (place.exists() || place.isSymLink()) {
        if (holdsDatabase(target))
            return false; // the old copy is obsolete
        // An empty folder made in the meantime gives way to the old copy; anything else that
        // has taken the place may be someone's, so both stay.
        if (place.isSymLink() || !place.isDir() || !QDir(place.path()).rmdir(place.fileName()))
            return true;
    }
    return !renameWithRetry(entry.absoluteFilePath(), target);
}

void cleanLeftover(const QString &leftover, const QString &parentFolder)
{
    const QMap<QString, QString> journal
        = readKeyValueFile(leftover + QLatin1Char('/') + JournalFileName);
    const QFileInfoList entries = QDir(leftover).entryInfoList(
        { QStringLiteral("old-*") },
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    bool keep = false;
    for (const QFileInfo &entry : entries) {
        if (mustKeep(entry, journal.value(entry.fileName()), parentFolder))
            keep = true;
    }
    if (!keep)
        removeTree(leftover);
}

} // namespace

void cleanLeftovers(const QString &parentFolder, const QString &currentStaging)
{
    const QFileInfoList leftovers
        = QDir(parentFolder)
              .entryInfoList({ QStringLiteral(".kiv-update-*") },
                             QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &leftover : leftovers) {
        if (leftover.isSymLink() || leftover.absoluteFilePath() == currentStaging)
            continue;
        cleanLeftover(leftover.absoluteFilePath(), parentFolder);
    }
}
