#include "DurableSync.h"

#include "TreeWalk.h"
#include "platform/DiskSync.h"
#include "platform/FileAccess.h"

#include <atomic>

namespace {

std::atomic<bool> syncEnabled { true };

} // namespace

// Every file is first sent on its way to the disk and only then waited for, so that the device
// works on all of them at once.
bool syncTreeToDisk(const FolderHandle &folder)
{
    walkTree(
        folder,
        [](const FolderHandle &holder, const FolderEntry &entry) {
            holder.startWriteBack(entry.name);
        },
        {});
    bool synced = true;
    const bool walked = walkTree(
        folder,
        [&synced](const FolderHandle &holder, const FolderEntry &entry) {
            synced = holder.syncFile(entry.name) && synced;
        },
        [&synced](const FolderHandle &subfolder) { synced = subfolder.sync() && synced; });
    return folder.sync() && walked && synced;
}

bool syncStagedTreeToDisk(const FolderHandle &stagingFolder, const FolderHandle &treeHolder,
                          const FolderHandle &tree)
{
    // One flush of the file system costs a few hundredths of a second for thousands of small
    // files where a flush per file costs seconds; on a file system busy with other writers it
    // waits for their data too, which still costs less than the per-file flushes.
    if (fileSystemSyncReportsErrors())
        return stagingFolder.syncFileSystem();
    return syncTreeToDisk(tree) && treeHolder.sync() && stagingFolder.sync();
}

void setDatabaseSyncEnabled(bool enabled)
{
    syncEnabled.store(enabled);
}

bool isDatabaseSyncEnabled()
{
    return syncEnabled.load();
}
