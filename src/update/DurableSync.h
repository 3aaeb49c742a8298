#pragma once

// Flushing the staged tree and the journal to the disk before the swap, through handles.

class FolderHandle;

// Forces every file and folder below the folder (the folder included) to stable storage, so that
// a power loss right after the swap cannot leave truncated files in the live database. Returns
// false when anything could not be synced.
bool syncTreeToDisk(const FolderHandle &folder);

// Forces a staged tree, the folder that holds it and the staging folder (and everything else
// already written below it) to stable storage with the least work the system allows: one flush of
// its file system where the kernel reports write-back errors from it, a flush per file and folder
// elsewhere. Returns false when anything could not be written.
bool syncStagedTreeToDisk(const FolderHandle &stagingFolder, const FolderHandle &treeHolder,
                          const FolderHandle &tree);

// On by default; the update benchmark turns it off to measure what it costs.
void setDatabaseSyncEnabled(bool enabled);
bool isDatabaseSyncEnabled();
