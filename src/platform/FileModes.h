#pragma once

#include <QString>

// Gives target the access mode (permission bits) of the path source names; false when either
// cannot be read or changed.
bool copyFileMode(const QString &source, const QString &target);

// Gives target the mode a folder made now would get: 0777 less the process's umask.
bool applyNewFolderMode(const QString &target);
