#pragma once

// Owners and permission bits read by path, and the mode a new folder gets.

#include <QString>

// The mode a folder made now gets: 0777 less the process's umask.
unsigned newFolderMode();

// The owner, group and access mode (permission bits) of a path; a link is not followed.
struct FileOwnership
{
    bool known = false; // false when the path could not be examined
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;
};
FileOwnership readOwnership(const QString &path);

// A mode is changed only on an open handle (platform/FileAccess.h), never by a path.
