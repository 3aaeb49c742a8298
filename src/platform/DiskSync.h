#pragma once

// Platform: every system call of the program, behind small functions named for what they do.

#include <QString>

// Forcing written data and names to stable storage. Each returns false when the system reports
// that something could not be written, so a caller can refuse to go on.

// Flushes one file's data and metadata; a link is not followed.
bool syncFileToDisk(const QString &path);

// Flushes a folder's own entries (the names in it, renames into and out of it).
bool syncFolderToDisk(const QString &path);

// Starts the write-back of a file's data without waiting, so the device can take many files at
// once before each one is waited for.
void startFileWriteBack(const QString &path);

// Flushes everything written to the file system that holds the path (syncfs): one call for a
// whole staged tree, far cheaper than a flush per file. Returns false when the system reports a
// failure; trust that only where fileSystemSyncReportsErrors() holds.
bool syncFileSystemToDisk(const QString &path);

// True when this kernel reports write-back errors from a file-system flush (Linux 5.8 and
// later); older ones report success even when some data never reached the disk.
bool fileSystemSyncReportsErrors();
