#pragma once

#include <QString>

// Moves a file or folder within one file system without ever replacing what is already at the
// target, an empty folder included. Returns false (errno set) when the move did not happen.
bool renameNoReplace(const QString &from, const QString &to);

// Swaps two existing paths of one file system in one step, so that at every instant each name
// refers to one of the two. Returns false (errno set; EINVAL or ENOSYS where the file system or
// the kernel cannot) when nothing was swapped.
bool exchangePaths(const QString &first, const QString &second);
