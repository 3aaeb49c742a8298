#pragma once

// Who besides the running user may change a file: for settings that name commands to run.

#include <QString>

// Whether a file can be changed by anyone other than the running user and the system's
// administrators (root; on Windows SYSTEM, Administrators, TrustedInstaller): by writing it, or
// by replacing it or a folder above it. Unix: the file (after links are resolved) and every
// folder up to the root must be owned by the running user or root and not writable by group or
// others, except that a folder with the sticky bit may be writable by others when the entry in it
// is owned by the running user or root. Windows: the file's and every folder's owner and DACL are
// read the same way, counting the rights that write, append, delete, change the DACL or owner,
// and add or delete children.
struct ChangeRights
{
    bool onlyTrusted = false; // true: only the running user and administrators can change it
    // When not: the path that lets others change it, and why in a few words ("owned by user
    // mallory", "writable by its group", "writable by others", "cannot be read: <reason>").
    QString path;
    QString reason;
};

ChangeRights changeRightsOf(const QString &filePath);
