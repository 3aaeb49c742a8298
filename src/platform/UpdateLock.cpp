/*
 * Holds an exclusive flock on a file that is created on demand and unlinked on release. Acquiring
 * opens the file, locks it, then checks that the path still leads to it, and starts over if not.
 * The descriptor and path are stored only after all three succeed, and release needs both.
 */
#include "UpdateLock.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Another run may remove the file between our open and our lock; a few rounds settle that.
constexpr int MaxLockAttempts = 20;

UpdateLock::Outcome openFailure(int error)
{
    return error == EACCES || error == EPERM ? UpdateLock::Outcome::AccessDenied
                                             : UpdateLock::Outcome::Failed;
}

// True when the path still names the file behind the descriptor.
bool pathNamesDescriptor(const QByteArray &path, int fd)
{
    struct stat opened;
    struct stat named;
    if (::fstat(fd, &opened) != 0 || ::stat(path.constData(), &named) != 0)
        return false;
    // The open descriptor keeps its inode from being reused, so a file recreated under the same
    // name differs here.
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

UpdateLock::~UpdateLock()
{
    release();
}

UpdateLock::Outcome UpdateLock::acquire(const QString &lockFilePath)
{
    release();
    const QByteArray path = QFile::encodeName(lockFilePath);
    for (int attempt = 0; attempt < MaxLockAttempts; ++attempt) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return openFailure(errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Failed;
        }
        // A holder that released between our open and our flock has unlinked this file; locking it
        // would not keep out a run that creates a new one.
        if (pathNamesDescriptor(path, fd)) {
            m_fd = fd;
            m_path = lockFilePath;
            return Outcome::Acquired;
        }
        ::close(fd);
    }
    return Outcome::HeldElsewhere;
}

void UpdateLock::release()
{
    if (m_fd < 0)
        return;
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}
