#include "FileModes.h"

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

bool copyFileMode(const QString &source, const QString &target)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(source).constData(), &info) == 0
        && ::chmod(QFile::encodeName(target).constData(), info.st_mode & 07777) == 0;
}

bool applyNewFolderMode(const QString &target)
{
    // umask can only be read by setting it; the old value goes straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return ::chmod(QFile::encodeName(target).constData(), 0777 & ~mask) == 0;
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
    ownership.links = unsigned(info.st_nlink);
    return ownership;
}

bool setMode(const QString &path, unsigned mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}
