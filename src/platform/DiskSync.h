#pragma once

// Flushes that make written files and renamed names durable, and whether this system's
// file-system flush can be trusted to report what it failed to write.

#include <QString>

// Forcing written data and names to stable storage. Each returns false when the system reports
// that something could not be written, so a caller can refuse to go on.

// Flushes a folder's own entries (the names in it, renames into and out of it).
bool syncFolderToDisk(const QString &path);

// Flushes for a whole tree are folder handles' (platform/FileAccess.h): syncFile, startWriteBack
// and syncFileSystem, one call for a whole staged tree, far cheaper than a flush per file; trust
// that only where the following holds.

// True when this kernel reports write-back errors from a file-system flush (Linux 5.8 and
// later); older ones report success even when some data never reached the disk.
bool fileSystemSyncReportsErrors();
