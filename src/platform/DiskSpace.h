#pragma once

// How much room the file system that will hold a download or an unpacked database has left.

#include <QString>

// The bytes free on the file system that holds a path, for an unprivileged user: what df shows
// as available, since space kept back for root is not the program's to plan with. -1 when the
// file system cannot be asked.
qint64 availableDiskSpace(const QString &path);
