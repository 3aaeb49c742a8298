// Flushes on POSIX systems: fsync on a folder's descriptor, and the kernel version that tells
// whether a file-system flush reports write-back errors.

#include "DiskSync.h"

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// An open read-only descriptor, closed when it goes out of scope. Files are opened without
// following a link; folders may be named by a path anchored at an open folder handle
// (/proc/self/fd/N on Linux), which is a link itself, and flushing a folder changes nothing in it.
class Descriptor
{
public:
    Descriptor(const QString &path, int flags)
        : fd(::open(QFile::encodeName(path).constData(),
                    O_RDONLY | O_CLOEXEC | flags | ((flags & O_DIRECTORY) ? 0 : O_NOFOLLOW)))
    { }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    const int fd;
};

} // namespace

bool syncFolderToDisk(const QString &path)
{
    const Descriptor folder(path, O_DIRECTORY);
    return folder.fd >= 0 && ::fsync(folder.fd) == 0;
}

bool fileSystemSyncReportsErrors()
{
    // Linux-only: the release is read as a Linux version. Another Unix returns false here until
    // its own flush is known to report write-back errors.
    struct utsname name
    {
    };
    if (::uname(&name) != 0)
        return false;
    int major = 0;
    int minor = 0;
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2)
        return false;
    return major > 5 || (major == 5 && minor >= 8);
}
