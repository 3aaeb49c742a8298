#pragma once

#include <QString>

// Moves a file or folder within one file system without ever replacing what is already at the
// target, an empty folder included. Returns false (errno set) when the move did not happen.
bool renameNoReplace(const QString &from, const QString &to);
