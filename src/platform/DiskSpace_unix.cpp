// Free space on POSIX systems, from statvfs.

#include "DiskSpace.h"

#include <QFile>
#include <limits>
#include <sys/statvfs.h>

qint64 availableDiskSpace(const QString &path)
{
    struct statvfs info
    {
    };
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    const quint64 blocks = info.f_bavail;
    // f_bavail is counted in units of f_frsize; f_bsize may differ and would give a wrong total.
    const quint64 blockSize = info.f_frsize;
    const quint64 limit = quint64(std::numeric_limits<qint64>::max());
    // Dividing the limit avoids overflowing the product; a zero block size skips the division and
    // yields 0.
    if (blockSize != 0 && blocks > limit / blockSize)
        return std::numeric_limits<qint64>::max();
    return qint64(blocks * blockSize);
}
