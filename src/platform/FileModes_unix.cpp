// Owners and modes on POSIX systems, from lstat and the umask.

#include "FileModes.h"

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

unsigned newFolderMode()
{
    // umask can only be read by setting it; the old value goes straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0777 & ~mask;
}

FileOwnership readOwnership(const QString &path)
{
    struct stat info
    {
    };
    FileOwnership ownership;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return ownership;
    ownership.known = true;
    ownership.owner = info.st_uid;
    ownership.group = info.st_gid;
    ownership.mode = info.st_mode & 07777;
    return ownership;
}
