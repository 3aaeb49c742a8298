// The update lock on POSIX systems: flock on a lock file opened without following a link, and
// removed while still held.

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

bool isPermissionError(int error)
{
    return error == EACCES || error == EPERM;
}

// A descriptor on the lock file, or the outcome that stops the attempt. A file we may not write
// (left by a run of another user) is opened for reading: a lock needs no more.
struct OpenedFile
{
    int fd = -1;
    UpdateLock::Acquisition failure = UpdateLock::Acquisition::Failed;
};

UpdateLock::Acquisition openFailure(int error, bool existed)
{
    if (error == ELOOP)
        return UpdateLock::Acquisition::IsLink;
    if (isPermissionError(error))
        return existed ? UpdateLock::Acquisition::NotOpenable
                       : UpdateLock::Acquisition::CannotCreate;
    if (error == ENOENT && !existed)
        return UpdateLock::Acquisition::CannotCreate;
    return UpdateLock::Acquisition::Failed;
}

OpenedFile openLockFile(const QByteArray &path)
{
    OpenedFile opened;
    opened.fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (opened.fd >= 0)
        return opened;
    const int error = errno;
    if (!isPermissionError(error)) {
        opened.failure = openFailure(error, true);
        return opened;
    }
    opened.fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (opened.fd < 0) {
        const int readError = errno;
        // Missing now: the write open failed because the file could not be created.
        opened.failure = openFailure(readError == ENOENT ? error : readError, readError != ENOENT);
    }
    return opened;
}

bool isRegularFile(int fd)
{
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// True when the path still names the file behind the descriptor.
bool pathNamesDescriptor(const QByteArray &path, int fd)
{
    struct stat opened;
    struct stat named;
    if (::fstat(fd, &opened) != 0 || ::lstat(path.constData(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

} // namespace

UpdateLock::~UpdateLock()
{
    release();
}

UpdateLock::Acquisition UpdateLock::acquire(const QString &lockFilePath)
{
    release();
    const QByteArray path = QFile::encodeName(lockFilePath);
    for (int attempt = 0; attempt < MaxLockAttempts; ++attempt) {
        const OpenedFile opened = openLockFile(path);
        if (opened.fd < 0)
            return opened.failure;
        const int fd = opened.fd;
        if (!isRegularFile(fd)) {
            ::close(fd);
            return Acquisition::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            return error == EWOULDBLOCK ? Acquisition::HeldElsewhere : Acquisition::Failed;
        }
        if (pathNamesDescriptor(path, fd)) {
            m_native = fd;
            m_path = lockFilePath;
            return Acquisition::Acquired;
        }
        ::close(fd);
    }
    return Acquisition::HeldElsewhere;
}

void UpdateLock::release()
{
    if (m_native < 0)
        return;
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(int(m_native));
    m_native = -1;
    m_path.clear();
}
