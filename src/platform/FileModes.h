#pragma once

#include <QString>

// Gives target the access mode (permission bits) of the path source names; false when either
// cannot be read or changed.
bool copyFileMode(const QString &source, const QString &target);

// Gives target the mode a folder made now would get: 0777 less the process's umask.
bool applyNewFolderMode(const QString &target);

// The owner, group and access mode (permission bits) of a path; a link is not followed.
struct FileOwnership
{
    bool known = false; // false when the path could not be examined
    unsigned owner = 0;
    unsigned group = 0;
    unsigned mode = 0;
    unsigned links = 0; // the names the file has
};
FileOwnership readOwnership(const QString &path);

// Sets the access mode of a path; false when it could not be set.
bool setMode(const QString &path, unsigned mode);
