#include "DurableSync.h"

#include "platform/DiskSync.h"

#include <QDirIterator>
#include <QFileInfo>
#include <atomic>

namespace {

std::atomic<bool> syncEnabled { true };

} // namespace

bool syncTreeToDisk(const QString &path)
{
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo entry(files.next());
        if (!entry.isSymLink())
            startFileWriteBack(entry.filePath());
    }
    bool synced = true;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink())
            continue; // the link's own entry is made durable with its folder
        if (entry.isDir())
            synced = syncFolderToDisk(entry.filePath()) && synced;
        else if (entry.isFile())
            synced = syncFileToDisk(entry.filePath()) && synced;
    }
    return syncFolderToDisk(path) && synced;
}

bool syncStagedTreeToDisk(const QString &stagingFolder, const QString &tree)
{
    // One flush of the file system costs a few hundredths of a second for thousands of small
    // files where a flush per file costs seconds; on a file system busy with other writers it
    // waits for their data too, which still costs less than the per-file flushes.
    if (fileSystemSyncReportsErrors())
        return syncFileSystemToDisk(stagingFolder);
    return syncTreeToDisk(tree) && syncFolderToDisk(QFileInfo(tree).path())
        && syncFolderToDisk(stagingFolder);
}

void setDatabaseSyncEnabled(bool enabled)
{
    syncEnabled.store(enabled);
}

bool isDatabaseSyncEnabled()
{
    return syncEnabled.load();
}
