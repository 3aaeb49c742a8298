#include "FileModes.h"

#include <QFile>
#include <sys/stat.h>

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
