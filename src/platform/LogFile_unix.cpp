// The run log on POSIX systems: opened with O_NOFOLLOW, judged by its descriptor, moved aside
// only while its name still names it.

#include "FileAccess.h"
#include "LogFile.h"
#include "UserSwitch.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A descriptor closed when it goes.
class Descriptor
{
public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int get() const { return m_descriptor; }
    void reset(int descriptor = -1)
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
        m_descriptor = descriptor;
    }
    // Closes the descriptor; false when the system reports that written data was lost.
    bool close()
    {
        const int descriptor = m_descriptor;
        m_descriptor = -1;
        return descriptor < 0 || ::close(descriptor) == 0;
    }

private:
    int m_descriptor = -1;
};

// What speaks against writing to what stands at the name, a link itself and not its target.
QString kindProblem(const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("it is a symbolic link");
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    // A second name may sit in another user's folder, who then reads or swaps what is written.
    if (info.st_nlink > 1)
        return QStringLiteral("it has %1 names (hard links)").arg(quint64(info.st_nlink));
    return QString();
}

QString ownerProblem(const struct stat &info)
{
    if (info.st_uid == ::geteuid())
        return QString();
    return QStringLiteral("it belongs to %1, and this run acts as %2")
        .arg(userDisplayName(info.st_uid), userDisplayName(::geteuid()));
}

QString openProblem(int error)
{
    // O_NOFOLLOW refuses a link at the name with ELOOP.
    return error == ELOOP ? QStringLiteral("it is a symbolic link") : systemReason(error);
}

bool writeAll(int descriptor, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t count
            = ::write(descriptor, bytes.constData() + done, size_t(bytes.size() - done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0)
            errno = EIO;
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

const int AppendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// Opens the log at name, or creates it when there is none; false with *reason.
bool openLog(const QByteArray &name, Descriptor &log, QString *reason)
{
    // A look first, so that a device or a pipe standing at the name is never opened at all; what
    // is opened is judged again by its descriptor.
    struct stat seen
    {
    };
    if (::lstat(name.constData(), &seen) == 0) {
        *reason = kindProblem(seen);
        if (!reason->isEmpty())
            return false;
    } else if (errno != ENOENT) {
        *reason = systemReason(errno);
        return false;
    }
    int descriptor = ::open(name.constData(), AppendFlags);
    if (descriptor < 0 && errno == ENOENT)
        descriptor = ::open(name.constData(), AppendFlags | O_CREAT | O_EXCL, mode_t(LogFileMode));
    if (descriptor < 0 && errno == EEXIST) // another run made it in between
        descriptor = ::open(name.constData(), AppendFlags);
    if (descriptor < 0) {
        *reason = openProblem(errno);
        return false;
    }
    log.reset(descriptor);
    struct stat info
    {
    };
    if (::fstat(descriptor, &info) != 0) {
        *reason = systemReason(errno);
        return false;
    }
    *reason = kindProblem(info);
    if (reason->isEmpty())
        *reason = ownerProblem(info);
    return reason->isEmpty();
}

// Moves the full log at name to name.1 and opens a fresh one in its place.
bool rotateLog(const QByteArray &name, Descriptor &log, QString *reason)
{
    // Only while the name still names the file that was opened: else the rename would move
    // whatever another user has put there since.
    struct stat opened
    {
    }, named {};
    if (::fstat(log.get(), &opened) != 0 || ::lstat(name.constData(), &named) != 0
        || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        *reason = QStringLiteral("it was replaced while it was being written");
        return false;
    }
    // rename replaces a link at name.1 itself, never what it leads to.
    const QByteArray kept = name + ".1";
    if (::rename(name.constData(), kept.constData()) != 0) {
        *reason = QStringLiteral("cannot move it to %1: %2")
                      .arg(QFile::decodeName(kept), systemReason(errno));
        return false;
    }
    return openLog(name, log, reason);
}

} // namespace

QString logFileProblem(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const bool privileged = isPrivilegedUser();
    struct stat info
    {
    };
    if (::lstat(name.constData(), &info) == 0) {
        QString problem = kindProblem(info);
        if (problem.isEmpty() && !privileged)
            problem = ownerProblem(info);
        if (problem.isEmpty() && !privileged
            && ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0)
            problem = systemReason(errno);
        return problem;
    }
    if (errno != ENOENT)
        return systemReason(errno);
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray folderName = QFile::encodeName(folder);
    struct stat folderInfo
    {
    };
    if (::stat(folderName.constData(), &folderInfo) != 0)
        return errno == ENOENT ? QStringLiteral("there is no folder %1").arg(folder)
                               : systemReason(errno);
    if (!S_ISDIR(folderInfo.st_mode))
        return QStringLiteral("%1 is not a folder").arg(folder);
    if (!privileged && ::faccessat(AT_FDCWD, folderName.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("cannot create it in %1: %2").arg(folder, systemReason(errno));
    return QString();
}

bool appendToLog(const QString &path, const QByteArray &block, QString *reason)
{
    const QByteArray name = QFile::encodeName(path);
    Descriptor log;
    if (!openLog(name, log, reason))
        return false;
    struct stat info
    {
    };
    if (::fstat(log.get(), &info) != 0) {
        *reason = systemReason(errno);
        return false;
    }
    if (info.st_size > 0 && info.st_size + block.size() > LogFileCap
        && !rotateLog(name, log, reason))
        return false;
    if (!writeAll(log.get(), block)) {
        *reason = systemReason(errno);
        return false;
    }
    if (!log.close()) {
        *reason = systemReason(errno);
        return false;
    }
    return true;
}
