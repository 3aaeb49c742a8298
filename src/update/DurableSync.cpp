#include "DurableSync.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<bool> syncEnabled { true };

bool syncPath(const QString &path, bool folder)
{
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Starts the write-back of a file without waiting, so that the device can take all files of the
// tree at once before each one is waited for.
void startWriteBack(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

} // namespace

bool syncFolderToDisk(const QString &path)
{
    return syncPath(path, true);
}

bool syncTreeToDisk(const QString &path)
{
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo entry(files.next());
        if (!entry.isSymLink())
            startWriteBack(entry.filePath());
    }
    bool synced = true;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isSymLink())
            continue; // the link's own entry is made durable with its folder
        if (entry.isDir() || entry.isFile())
            synced = syncPath(entry.filePath(), entry.isDir()) && synced;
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
