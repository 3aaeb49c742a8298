#pragma once

// Missing folders above the database and the cache, made one level at a time from the handle
// of the folder above.

#include "platform/FileAccess.h"

#include <QString>

// Opens the folder at path, making it and the missing folders above it first, each from the
// handle of the folder above and with the default mode (the umask applies). The folders that exist
// are reached as their path leads, links included; a link, or anything else, that stands where a
// folder is made (put there meanwhile by another user) is never followed: NotAFolder.
FolderHandle::Open openOrMakeFolders(const QString &path, FolderHandle &folder);
