/*
 * Goes through the .kiv-update-* folders beside a database and settles the old-* entries in each,
 * using the folder's journal, which maps an entry's name to the path it belongs at. One entry that
 * must be kept saves its whole leftover; otherwise the folder is removed with all it holds.
 */
#include "Leftovers.h"

#include "DatabaseRecognition.h"
#include "DatabaseSwap.h"
#include "InstallRecord.h"
#include "TargetChecks.h"
#include "config/InstallLayout.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>

namespace {

// The target is text from a file, so it is checked before anything is moved there: with the parent
// folder /srv, /srv/db can pass but /srv/x/db cannot. An entry that the journal does not name has
// an empty target and fails as well.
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
    // A link whose target is gone does not exist() but still occupies the place, hence the second
    // test.
    if (place.exists() || place.isSymLink())
        return !looksLikeDatabase(target);
    // A failed move keeps the leftover, so the old database is still there for a later run to put
    // back.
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
    // The loop goes on after an entry that must be kept, so every other old database that can go
    // back still does. A leftover without old-* entries has nothing to keep and is removed.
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
        // The paths are compared as text: currentStaging must be absolute and spelled as this
        // listing spells it, or the run's own staging folder would be treated as a leftover.
        if (leftover.isSymLink() || leftover.absoluteFilePath() == currentStaging)
            continue;
        cleanLeftover(leftover.absoluteFilePath(), parentFolder);
    }
}
