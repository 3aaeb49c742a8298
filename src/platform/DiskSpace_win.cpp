// Free space on Windows, from GetDiskFreeSpaceExW.

#include "DiskSpace.h"
#include "WindowsHandles_win.h"

#include <limits>
#include <windows.h>

qint64 availableDiskSpace(const QString &path)
{
    // What the caller may use: quotas included, like the space df shows to an ordinary user.
    ULARGE_INTEGER available = {};
    if (!GetDiskFreeSpaceExW(nativePath(path).c_str(), &available, nullptr, nullptr))
        return -1;
    const quint64 limit = quint64(std::numeric_limits<qint64>::max());
    return qint64(qMin<quint64>(available.QuadPart, limit));
}
