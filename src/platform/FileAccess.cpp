/*
 * Implements the file and folder handles on POSIX descriptors, with -1 meaning closed. A folder is
 * opened by path, and its entries are then opened or created relative to its descriptor, the
 * result going straight into the handle passed in. Each handle owns its descriptor, and a move
 * leaves -1 behind so that two handles never close the same one. Positioned reads and plain writes
 * share one loop that completes partial transfers.
 */
#include "FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Repeats a read or write that may move fewer bytes than asked until all length bytes moved;
// false on an error or at the end of the file. step(done) moves from offset done on.
template<typename Step> bool moveAll(qint64 length, Step step)
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = step(done);
        // A signal interrupted the call before anything moved; done is unchanged, so the same step
        // runs again.
        if (count < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or a read at the end of the file would loop forever.
        if (count <= 0)
            return false;
        // With length 100 and a first count of 60, the next step starts at 60 and asks for 40.
        done += count;
    }
    return true;
}

} // namespace

bool readFileAt(QFile &file, qint64 offset, char *data, qint64 length)
{
    // pread takes its own offset, so the descriptor's file position is neither used nor moved.
    return moveAll(length, [&](qint64 done) {
        return ::pread(file.handle(), data + done, size_t(length - done), off_t(offset + done));
    });
}

namespace {

void closeDescriptor(int &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace

FileHandle::~FileHandle()
{
    closeDescriptor(m_descriptor);
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : m_descriptor(other.m_descriptor)
{
    other.m_descriptor = -1;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    // Without this test, a self-move would close the descriptor and lose it.
    if (this != &other) {
        closeDescriptor(m_descriptor);
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

bool FileHandle::writeAll(const char *data, qint64 length)
{
    return moveAll(length, [&](qint64 done) {
        return ::write(m_descriptor, data + done, size_t(length - done));
    });
}

void FileHandle::startWriteBack(qint64 offset, qint64 length)
{
    if (m_descriptor >= 0)
        ::sync_file_range(m_descriptor, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

bool FileHandle::close()
{
    // Cleared before closing, so the destructor cannot close a number the system has since given
    // to another file.
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    // The descriptor is gone whatever close reports, so it is never retried.
    return descriptor >= 0 && (::close(descriptor) == 0 || errno == EINTR);
}

FolderHandle::~FolderHandle()
{
    reset();
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : m_descriptor(other.m_descriptor)
{
    other.m_descriptor = -1;
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        reset();
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

void FolderHandle::reset()
{
    closeDescriptor(m_descriptor);
}

namespace {

// O_NOFOLLOW guards only the last part of a path; links in earlier parts are still followed.
const int FolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// ELOOP is a link at the name itself, ENOTDIR an entry that is not a folder.
FolderHandle::Open folderOpenFailure()
{
    if (errno == ENOENT)
        return FolderHandle::Open::Missing;
    if (errno == ELOOP || errno == ENOTDIR)
        return FolderHandle::Open::NotAFolder;
    return FolderHandle::Open::Failed;
}

} // namespace

FolderHandle::Open FolderHandle::open(const QString &path, FolderHandle &folder)
{
    folder.reset();
    folder.m_descriptor = ::open(QFile::encodeName(path).constData(), FolderOpenFlags);
    // The failure is read from errno, so no other system call may come between the open and this
    // line.
    return folder.isOpen() ? Open::Opened : folderOpenFailure();
}

FolderHandle::Open FolderHandle::openFolder(const QString &name, FolderHandle &folder) const
{
    // folder must not be this handle itself: the reset would close the descriptor openat starts
    // from.
    folder.reset();
    folder.m_descriptor
        = ::openat(m_descriptor, QFile::encodeName(name).constData(), FolderOpenFlags);
    return folder.isOpen() ? Open::Opened : folderOpenFailure();
}

bool FolderHandle::makeFolder(const QString &name) const
{
    return ::mkdirat(m_descriptor, QFile::encodeName(name).constData(), 0777) == 0;
}

FolderHandle::Creation FolderHandle::createFile(const QString &name, FileHandle &file) const
{
    file = FileHandle();
    // O_EXCL makes the existence check and the creation one step, so an existing file is never
    // opened or truncated.
    file.m_descriptor = ::openat(m_descriptor, QFile::encodeName(name).constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.isOpen())
        return Creation::Created;
    return errno == EEXIST ? Creation::Exists : Creation::Failed;
}
