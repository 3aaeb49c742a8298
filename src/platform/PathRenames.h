#pragma once

// Renames by path that never replace what stands at the target, and the swap of two paths in
// one step.

#include <QString>

// Moves a file or folder within one file system without ever replacing what is already at the
// target, an empty folder included. Returns false when the move did not happen.
bool renameNoReplace(const QString &from, const QString &to);

enum class PathExchange {
    Done,
    Unsupported, // the kernel or the file system cannot exchange (EINVAL, ENOSYS)
    OtherFileSystem, // the two paths lie on different file systems
    Refused, // anything else: missing, busy, not permitted, ...
};

// Swaps two existing paths of one file system in one step, so that at every instant each name
// refers to one of the two. Nothing is swapped unless the outcome is Done.
PathExchange exchangePaths(const QString &first, const QString &second);
