// Files and folders on POSIX systems: descriptors, and the *at calls that work relative to an
// open folder. Linux-only in four places, each marked: the exclusive rename (renameat2), the
// early write-back (sync_file_range), the file-system flush (syncfs) and the anchored path
// (/proc/self/fd).

#include "FileAccess.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h> // Linux-only: RENAME_NOREPLACE, for moveEntry
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h> // SYS_renameat2, which C libraries before glibc 2.28 do not wrap
#include <unistd.h>

namespace {

// Repeats a read or write that may move fewer bytes than asked until all length bytes moved;
// false on an error or at the end of the file. step(done) moves from offset done on.
template<typename Step> bool moveAll(qint64 length, Step step)
{
    // With length 10 and a first call that moves 4 bytes, the second step starts at 4 and is asked
    // for the remaining 6. A length of 0 succeeds without calling step.
    qint64 done = 0;
    while (done < length) {
        const ssize_t count = step(done);
        // A signal arriving before anything moved is not an error, so the same offset is tried
        // again.
        if (count < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too: at the end of a file each further read would give 0 and the
        // loop would never finish.
        if (count <= 0)
            return false;
        done += count;
    }
    return true;
}

bool preadAll(int descriptor, qint64 offset, char *data, qint64 length)
{
    // pread takes its offset explicitly, so the descriptor's shared file position is neither used
    // nor changed.
    return moveAll(length, [&](qint64 done) {
        return ::pread(descriptor, data + done, size_t(length - done), off_t(offset + done));
    });
}

void fillStatus(const struct stat &info, FileStatus *status)
{
    status->isRegularFile = S_ISREG(info.st_mode);
    status->size = info.st_size;
    status->device = info.st_dev;
    status->index = info.st_ino;
    status->owner = info.st_uid;
    status->group = info.st_gid;
    // Keeps the permission, set-id and sticky bits and drops the file type, so a regular file's
    // 0100644 becomes 0644.
    status->mode = info.st_mode & 07777;
    status->links = unsigned(info.st_nlink);
}

bool statusOf(qintptr descriptor, FileStatus *status)
{
    struct stat info
    {
    };
    if (::fstat(int(descriptor), &info) != 0)
        return false;
    fillStatus(info, status);
    return true;
}

} // namespace

namespace {

// Setting the value to -1 makes a second call do nothing. That matters because a closed number may
// soon belong to another open file.
void closeDescriptor(qintptr &descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

} // namespace

FileHandle::~FileHandle()
{
    closeDescriptor(m_native);
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : m_native(other.m_native)
{
    other.m_native = -1;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        closeDescriptor(m_native);
        m_native = other.m_native;
        other.m_native = -1;
    }
    return *this;
}

bool FileHandle::writeAll(const char *data, qint64 length)
{
    return moveAll(
        length, [&](qint64 done) { return ::write(m_native, data + done, size_t(length - done)); });
}

bool FileHandle::writeAt(qint64 offset, const char *data, qint64 length)
{
    return moveAll(length, [&](qint64 done) {
        return ::pwrite(int(m_native), data + done, size_t(length - done), off_t(offset + done));
    });
}

bool FileHandle::resize(qint64 size)
{
    int status = 0;
    do {
        status = ::ftruncate(int(m_native), off_t(size));
    } while (status != 0 && errno == EINTR);
    return status == 0;
}

void FileHandle::startWriteBack(qint64 offset, qint64 length)
{
    // Linux-only; another Unix has no call that starts a write-back without waiting for it, and
    // would leave it all to the flush.
    if (m_native >= 0)
        ::sync_file_range(m_native, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
}

bool FileHandle::readAt(qint64 offset, char *data, qint64 length) const
{
    return preadAll(int(m_native), offset, data, length);
}

bool FileHandle::status(FileStatus *status) const
{
    return statusOf(m_native, status);
}

bool FileHandle::setMode(unsigned mode)
{
    return m_native >= 0 && ::fchmod(int(m_native), mode_t(mode)) == 0;
}

bool FileHandle::isOwnedByThisUser() const
{
    struct stat info
    {
    };
    return ::fstat(int(m_native), &info) == 0 && info.st_uid == ::geteuid();
}

bool FileHandle::sync()
{
    return m_native >= 0 && ::fsync(int(m_native)) == 0;
}

bool FileHandle::close()
{
    const int descriptor = int(m_native);
    m_native = -1;
    // The descriptor is gone whatever close reports, so it is never retried.
    return descriptor >= 0 && (::close(descriptor) == 0 || errno == EINTR);
}

// Every entry is reached relative to the folder's descriptor: nothing more to keep, and none is
// ever made.
struct FolderHandle::Lookup
{
};

FolderHandle::FolderHandle() = default;

FolderHandle::~FolderHandle()
{
    reset();
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : m_native(other.m_native)
    , m_lookup(std::move(other.m_lookup))
{
    other.m_native = -1;
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        reset();
        m_native = other.m_native;
        m_lookup = std::move(other.m_lookup);
        other.m_native = -1;
    }
    return *this;
}

void FolderHandle::reset()
{
    closeDescriptor(m_native);
}

namespace {

// O_NOFOLLOW guards only the last component of a path; links in earlier components are still
// followed. O_CLOEXEC keeps the descriptor out of programs started later.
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

FolderHandle::Open FolderHandle::open(const QString &path, FolderHandle &folder, LinkAtPath link)
{
    folder.reset();
    const int flags = link == LinkAtPath::Follow ? FolderOpenFlags & ~O_NOFOLLOW : FolderOpenFlags;
    folder.m_native = ::open(QFile::encodeName(path).constData(), flags);
    return folder.isOpen() ? Open::Opened : folderOpenFailure();
}

FolderHandle::Open FolderHandle::openFolder(const QString &name, FolderHandle &folder) const
{
    return openFolder(QFile::encodeName(name), folder);
}

FolderHandle::Open FolderHandle::openFolder(const QByteArray &nativeName,
                                            FolderHandle &folder) const
{
    folder.reset();
    folder.m_native = ::openat(m_native, nativeName.constData(), FolderOpenFlags);
    return folder.isOpen() ? Open::Opened : folderOpenFailure();
}

bool FolderHandle::makeFolder(const QString &name) const
{
    return ::mkdirat(m_native, QFile::encodeName(name).constData(), 0777) == 0;
}

FolderHandle::Creation FolderHandle::makePrivateFolder(const QString &name) const
{
    if (::mkdirat(m_native, QFile::encodeName(name).constData(), 0700) == 0)
        return Creation::Created;
    return errno == EEXIST ? Creation::Exists : Creation::Failed;
}

FolderHandle::Creation FolderHandle::createFile(const QString &name, FileHandle &file,
                                                Access access) const
{
    file = FileHandle();
    file.m_native = ::openat(m_native, QFile::encodeName(name).constData(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             access == Access::Private ? 0600 : 0666);
    if (file.isOpen())
        return Creation::Created;
    return errno == EEXIST ? Creation::Exists : Creation::Failed;
}

bool FolderHandle::entryStatus(const QString &name, FileStatus *status) const
{
    struct stat info
    {
    };
    if (::fstatat(int(m_native), QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW)
        != 0)
        return false;
    fillStatus(info, status);
    return true;
}

bool FolderHandle::openToRead(const QString &name, FileHandle &file) const
{
    file = FileHandle();
    file.m_native = ::openat(m_native, QFile::encodeName(name).constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return file.isOpen();
}

bool FolderHandle::linkFile(const FolderHandle &from, const QString &fromName,
                            const FileHandle &file, const QString &name) const
{
    // Without AT_SYMLINK_FOLLOW a link at fromName is linked as the link it is, which the check
    // below then finds to be another file.
    const QByteArray made = QFile::encodeName(name);
    if (::linkat(int(from.m_native), QFile::encodeName(fromName).constData(), int(m_native),
                 made.constData(), 0)
        != 0)
        return false;
    struct stat linked
    {
    };
    FileStatus opened;
    if (::fstatat(int(m_native), made.constData(), &linked, AT_SYMLINK_NOFOLLOW) == 0
        && file.status(&opened) && quint64(linked.st_dev) == opened.device
        && quint64(linked.st_ino) == opened.index)
        return true;
    ::unlinkat(int(m_native), made.constData(), 0);
    return false;
}

FileView::~FileView()
{
    if (m_data && m_size > 0)
        ::munmap(const_cast<unsigned char *>(m_data), size_t(m_size));
}

bool FileView::map(const FileHandle &file, qint64 size)
{
    if (m_data || size <= 0)
        return false;
    void *mapped = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE, int(file.m_native), 0);
    if (mapped == MAP_FAILED)
        return false;
    m_data = static_cast<const unsigned char *>(mapped);
    m_size = size;
    return true;
}

bool isPrivilegedUser()
{
    return ::geteuid() == 0;
}

namespace {

// The entry's kind, asked of the entry itself where the listing did not tell it (some file
// systems leave it out); a link is its own kind, never its target's.
FolderEntry listedEntry(int folder, const dirent *entry)
{
    unsigned char type = entry->d_type;
    struct stat info
    {
    };
    if (type == DT_UNKNOWN && ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
        type = IFTODT(info.st_mode);
    FolderEntry listed;
    listed.name = QByteArray(entry->d_name);
    listed.isFolder = type == DT_DIR;
    listed.isRegularFile = type == DT_REG;
    return listed;
}

// Must be given the result straight from the system call, since errno decides the outcome. A
// folder that still has entries gives ENOTEMPTY or EEXIST and ends as Failed.
FolderHandle::Removal removalOutcome(int result)
{
    if (result == 0)
        return FolderHandle::Removal::Removed;
    if (errno == ENOENT)
        return FolderHandle::Removal::Missing;
    // unlink answers EISDIR for a folder on Linux, EPERM where POSIX leaves it open.
    if (errno == EISDIR || errno == EPERM)
        return FolderHandle::Removal::IsFolder;
    return FolderHandle::Removal::Failed;
}

} // namespace

bool FolderHandle::listEntries(QVector<FolderEntry> *entries) const
{
    entries->clear();
    // The listing reads through a descriptor of its own, which closedir closes.
    const int listed = ::openat(m_native, ".", FolderOpenFlags);
    if (listed < 0)
        return false;
    DIR *folder = ::fdopendir(listed);
    if (!folder) {
        ::close(listed);
        return false;
    }
    errno = 0;
    while (const dirent *entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            entries->append(listedEntry(int(m_native), entry));
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(folder);
    return complete;
}

bool FolderHandle::readFile(const QString &name, qint64 maxBytes, QByteArray *content) const
{
    content->clear();
    FileHandle file;
    if (!openToRead(name, file))
        return false;
    FileStatus info;
    bool read = file.status(&info) && info.isRegularFile;
    char block[4096];
    while (read && content->size() < maxBytes) {
        const ssize_t count = ::read(int(file.m_native), block, sizeof block);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            read = count == 0;
            break;
        }
        content->append(block, int(qMin<qint64>(count, maxBytes - content->size())));
    }
    return read;
}

FolderHandle::Removal FolderHandle::removeEntry(const QByteArray &nativeName) const
{
    return removalOutcome(::unlinkat(m_native, nativeName.constData(), 0));
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QByteArray &nativeName) const
{
    return removalOutcome(::unlinkat(m_native, nativeName.constData(), AT_REMOVEDIR));
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QString &name) const
{
    return removeEmptyFolder(QFile::encodeName(name));
}

bool FolderHandle::moveEntry(const QByteArray &nativeName, const FolderHandle &to,
                             const QString &toName) const
{
    // Linux-only: renameat2 with RENAME_NOREPLACE. Another Unix needs its own exclusive rename
    // (macOS: renameatx_np with RENAME_EXCL); without one, nothing moves.
#ifdef SYS_renameat2
    return ::syscall(SYS_renameat2, m_native, nativeName.constData(), to.m_native,
                     QFile::encodeName(toName).constData(), RENAME_NOREPLACE)
        == 0;
#else
    errno = EINVAL;
    return false;
#endif
}

bool FolderHandle::replaceEntry(const QString &fromName, const FolderHandle &to,
                                const QString &toName) const
{
    return ::renameat(int(m_native), QFile::encodeName(fromName).constData(), int(to.m_native),
                      QFile::encodeName(toName).constData())
        == 0;
}

bool FolderHandle::status(FileStatus *status) const
{
    return statusOf(m_native, status);
}

bool FolderHandle::setMode(unsigned mode) const
{
    return m_native >= 0 && ::fchmod(int(m_native), mode_t(mode)) == 0;
}

bool FolderHandle::sync() const
{
    return m_native >= 0 && ::fsync(int(m_native)) == 0;
}

bool FolderHandle::syncFileSystem() const
{
    // Linux-only; another Unix without such a flush returns false here, and false from
    // fileSystemSyncReportsErrors, so that callers flush file by file.
    return m_native >= 0 && ::syncfs(int(m_native)) == 0;
}

namespace {

// The regular file name of the folder, opened to be flushed; closed when nothing regular is there.
FileHandle openToFlush(const FolderHandle &folder, const QByteArray &nativeName, bool *opened)
{
    FileHandle file;
    FileStatus status;
    *opened = folder.openToRead(entryNameText(nativeName), file);
    // opened stays true here, which lets syncFile tell an entry with nothing to flush from one
    // that could not be opened.
    if (*opened && (!file.status(&status) || !status.isRegularFile))
        file = FileHandle();
    return file;
}

} // namespace

bool FolderHandle::syncFile(const QByteArray &nativeName) const
{
    bool opened = false;
    FileHandle file = openToFlush(*this, nativeName, &opened);
    // A link at the name is made durable with the folder that holds it.
    if (!opened)
        return errno == ELOOP;
    // fsync works on a read-only descriptor and covers data written through other descriptors of
    // the same file.
    return !file.isOpen() || file.sync();
}

void FolderHandle::startWriteBack(const QByteArray &nativeName) const
{
    bool opened = false;
    FileHandle file = openToFlush(*this, nativeName, &opened);
    // Offset 0 with length 0 covers the whole file. Failures are ignored, because this only gives
    // a later flush a head start.
    if (file.isOpen())
        file.startWriteBack(0, 0);
}

bool FolderHandle::isOwnedByThisUser() const
{
    struct stat info
    {
    };
    return ::fstat(m_native, &info) == 0 && info.st_uid == ::geteuid();
}

bool FolderHandle::isRemoved() const
{
    struct stat info
    {
    };
    return ::fstat(m_native, &info) != 0 || info.st_nlink == 0;
}

bool FolderHandle::isWritableByOthers() const
{
    struct stat info
    {
    };
    if (::fstat(m_native, &info) != 0)
        return true;
    return info.st_uid != ::geteuid()
        || ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0);
}

bool FolderHandle::isPrivateToThisUser() const
{
    struct stat info
    {
    };
    return ::fstat(m_native, &info) == 0 && info.st_uid == ::geteuid()
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

QString FolderHandle::anchoredPath() const
{
    // Linux-only; another Unix returns an empty path here, and its callers go by names under
    // the parent folder, or uses its own /dev/fd where that names the open folder itself.
    //
    // The kernel resolves /proc/self/fd/N to the open folder itself, not to a path; only trusted
    // once it is seen to lead to the same folder (no /proc, or another one, mounted there).
    const QString path = QStringLiteral("/proc/self/fd/%1").arg(m_native);
    struct stat opened
    {
    };
    struct stat reached
    {
    };
    if (m_native < 0 || ::fstat(m_native, &opened) != 0
        || ::stat(QFile::encodeName(path).constData(), &reached) != 0)
        return QString();
    if (opened.st_dev != reached.st_dev || opened.st_ino != reached.st_ino)
        return QString();
    return path;
}

QByteArray nativeEntryName(const QString &name)
{
    return QFile::encodeName(name);
}

// Meant for names from listEntries. Bytes that are invalid in the file name encoding may not
// survive the way back through nativeEntryName.
QString entryNameText(const QByteArray &nativeName)
{
    return QFile::decodeName(nativeName);
}
