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

void setDatabaseSyncEnabled(bool enabled)
{
    syncEnabled.store(enabled);
}

bool isDatabaseSyncEnabled()
{
    return syncEnabled.load();
}
