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

// Gives a path (a link itself, not its target) this owner and group. Where the process may not
// give it away (only a privileged one may), it still tries the group alone, which an owner may
// set to a group of its own. False when neither was set.
bool setOwnership(const QString &path, unsigned owner, unsigned group);

// Sets the access mode of a path; false when it could not be set.
bool setMode(const QString &path, unsigned mode);

// The same two for a file open at a descriptor, which no one can swap for a link between the
// calls: for a file written into a folder that another user may change.
bool setDescriptorOwnership(int fd, unsigned owner, unsigned group);
bool setDescriptorMode(int fd, unsigned mode);
