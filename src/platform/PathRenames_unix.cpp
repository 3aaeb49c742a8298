// Renames by path on Linux: renameat2 that refuses to replace or swaps, and a link then an
// unlink for a file where the file system refuses the flag.

#include "PathRenames.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h> // Linux-only: RENAME_NOREPLACE and RENAME_EXCHANGE
#include <sys/stat.h>
#include <sys/syscall.h> // SYS_renameat2, which C libraries before glibc 2.28 do not wrap
#include <unistd.h>

namespace {

// Linux-only. Another Unix leaves SYS_renameat2 undefined and falls back to linkThenUnlink, or
// uses its own exclusive rename (macOS: renamex_np with RENAME_EXCL).
int renameat2NoReplace(const char *from, const char *to)
{
#ifdef SYS_renameat2
    return int(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
#else
    // EINVAL sends renameNoReplace on to the hard link.
    errno = EINVAL;
    return -1;
#endif
}

// For file systems that refuse the flag: a hard link fails when the target exists, so the move
// stays exclusive. Folders cannot be linked, so they are not moved at all.
bool linkThenUnlink(const char *from, const char *to)
{
    struct stat info;
    if (::lstat(from, &info) != 0)
        return false;
    // lstat does not follow links, so a symbolic link is turned away here as a folder is.
    if (!S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (::link(from, to) != 0)
        return false;
    if (::unlink(from) != 0) {
        // The unlink that takes back the new name may overwrite errno, and the caller needs the
        // first error.
        const int error = errno;
        ::unlink(to);
        errno = error;
        return false;
    }
    return true;
}

} // namespace

bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (renameat2NoReplace(source.constData(), target.constData()) == 0)
        return true;
    // Other errors are final: EEXIST, for one, means the target is taken.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return linkThenUnlink(source.constData(), target.constData());
}

PathExchange exchangePaths(const QString &first, const QString &second)
{
    // Linux-only. Another Unix answers Unsupported and the journaled renames do the swap, or uses
    // its own swap (macOS: renamex_np with RENAME_SWAP).
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, QFile::encodeName(first).constData(), AT_FDCWD,
                  QFile::encodeName(second).constData(), RENAME_EXCHANGE)
        == 0)
        return PathExchange::Done;
    if (errno == EINVAL || errno == ENOSYS)
        return PathExchange::Unsupported;
    return errno == EXDEV ? PathExchange::OtherFileSystem : PathExchange::Refused;
#else
    return PathExchange::Unsupported;
#endif
}
