/*
 * Looks up, creates and reads files through POSIX calls on Unix and through Qt's file classes
 * elsewhere. The functions share no state, and failures come back as Other or false.
 */
#include "StagedFileSystem.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace StagedFileSystem {

#ifdef Q_OS_UNIX

EntryKind entryKind(const QString &path)
{
    struct stat info
    {
    };
    // Only ENOENT means Missing; a refused lookup or a non-folder within the path gives Other.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    return S_ISDIR(info.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

bool createNewFile(QFile &file, const QString &path)
{
    // O_EXCL makes the check and the creation one step, so nothing can appear in between.
    const int descriptor = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return false;
    // Once this succeeds, file closes the descriptor; otherwise it must be closed here.
    if (file.open(descriptor, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(descriptor);
    return false;
}

bool readAt(QFile &file, qint64 offset, char *data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        // A short count continues: if 100 bytes are wanted at 40 and 60 arrive, the next call asks
        // for 40 at 100.
        const ssize_t count
            = ::pread(file.handle(), data + done, size_t(length - done), off_t(offset + done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

#else

EntryKind entryKind(const QString &path)
{
    const QFileInfo info(path);
    // Links are tested first because exists() follows them and would report a dangling one as
    // Missing.
    if (info.isSymLink() || info.isJunction())
        return EntryKind::Other;
    if (!info.exists())
        return EntryKind::Missing;
    return info.isDir() ? EntryKind::Folder : EntryKind::Other;
}

bool createNewFile(QFile &file, const QString &path)
{
    file.setFileName(path);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

bool readAt(QFile &file, qint64 offset, char *data, qint64 length)
{
    return file.seek(offset) && file.read(data, length) == length;
}

#endif

} // namespace StagedFileSystem
