#include "SwapJournal.h"

#include "DatabaseRecognition.h"
#include "DurableSync.h"
#include "InstallRecord.h"
#include "TargetChecks.h"
#include "config/InstallLayout.h"
#include "core/UpdateResult.h"
#include "platform/DiskSync.h"
#include "platform/FileModes.h"
#include "platform/PathRenames.h"

#include <QDir>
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
    return syncTreeToDisk(newDatabase) && syncFolderToDisk(QFileInfo(newDatabase).path())
        && syncFolderToDisk(stagingPath);
}

// A later run reads the journal line back with its ends trimmed and stops it at a line feed; a
// folder name that would come back different (trailing blanks, a line feed) would send the old
// database to the wrong place, or let it be discarded because another folder holds a database.
bool survivesJournal(const QString &journalLine, const QString &database)
{
    return !database.contains(QLatin1Char('\n'))
        && journalLine.trimmed().mid(OldDatabaseName.size() + 1) == database;
}

// The staged folder is private while it is filled; once live it must be as readable as the
// folder it replaces, or as a newly made folder would be, or other users of the scanner lose it.
void matchLivePermissions(const QString &newDatabase, const QString &database, bool hadDatabase)
{
    if (hadDatabase && copyFileMode(database, newDatabase))
        return;
    applyNewFolderMode(newDatabase);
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

ExitCode swapInDatabase(UpdateResult &result, QTemporaryDir &staging, const QString &newDatabase,
                        const QString &md5)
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

    const QString oldCopy = stagingPath + QLatin1Char('/') + OldDatabaseName;
    if (hadDatabase && !renameWithRetry(database, oldCopy))
        return result.fail(ExitCode::DatabaseError,
                           QStringLiteral("Cannot replace %1; close programs that use it and try "
                                          "again")
                               .arg(database));
    if (!renameWithRetry(newDatabase, database)) {
        if (hadDatabase && !renameWithRetry(oldCopy, database))
            staging.setAutoRemove(false); // the old database now lives only next to the journal
        return result.fail(ExitCode::DatabaseError,
                           QStringLiteral("Cannot move the new database to ") + database);
    }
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
    if (place.exists() || place.isSymLink())
        return !looksLikeDatabase(target);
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
        QDir(leftover).removeRecursively();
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
