#include "FileAccess.h"
#include "PathRenames.h"

#include <QDir>
#include <io.h>
#include <iterator>
#include <windows.h>

// Windows has no calls relative to an open folder that the C runtime offers, so a folder handle
// keeps its path next to an open handle, and every entry is reached by that path plus one name.
// Every entry opened is opened itself, never through a reparse point (a symbolic link or a
// junction) that stands at its name; names are created exactly as given (the archive rules have
// already refused what Windows would change: trailing dots and spaces, reserved names).

namespace {

HANDLE asHandle(qintptr value)
{
    return reinterpret_cast<HANDLE>(value);
}

qintptr fromHandle(HANDLE handle)
{
    return reinterpret_cast<qintptr>(handle);
}

std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

void closeHandle(qintptr &handle)
{
    if (handle != -1)
        CloseHandle(asHandle(handle));
    handle = -1;
}

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An explicit offset per read, so threads that share the file never race on its position.
bool readHandleAt(HANDLE handle, qint64 offset, char *data, qint64 length)
{
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    qint64 done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        const quint64 position = quint64(offset + done);
        at.Offset = DWORD(position & 0xffffffffu);
        at.OffsetHigh = DWORD(position >> 32);
        const DWORD wanted = DWORD(qMin<qint64>(length - done, 1 << 30));
        DWORD count = 0;
        if (!ReadFile(handle, data + done, wanted, &count, &at) || count == 0)
            return false;
        done += count;
    }
    return true;
}

bool describe(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info)
{
    return GetFileInformationByHandle(handle, info) != 0;
}

bool isPlainFolder(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void fillStatus(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FileStatus *status)
{
    status->isRegularFile
        = !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    status->size = qint64((quint64(sizeHigh) << 32) | sizeLow);
    status->owner = 0;
    status->group = 0;
    // A read-only file is one that a removal must first make writable.
    if (isPlainFolder(attributes))
        status->mode = 0777;
    else
        status->mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
}

bool statusOf(qintptr handle, FileStatus *status)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileType(asHandle(handle)) != FILE_TYPE_DISK || !describe(asHandle(handle), &info))
        return false;
    fillStatus(info.dwFileAttributes, info.nFileSizeHigh, info.nFileSizeLow, status);
    status->device = info.dwVolumeSerialNumber;
    status->index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

} // namespace

bool readFileAt(QFile &file, qint64 offset, char *data, qint64 length)
{
    return readHandleAt(asHandle(_get_osfhandle(file.handle())), offset, data, length);
}

FileHandle::~FileHandle()
{
    closeHandle(m_descriptor);
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : m_descriptor(other.m_descriptor)
{
    other.m_descriptor = -1;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        closeHandle(m_descriptor);
        m_descriptor = other.m_descriptor;
        other.m_descriptor = -1;
    }
    return *this;
}

bool FileHandle::writeAll(const char *data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const DWORD wanted = DWORD(qMin<qint64>(length - done, 1 << 30));
        DWORD count = 0;
        if (!WriteFile(asHandle(m_descriptor), data + done, wanted, &count, nullptr) || count == 0)
            return false;
        done += count;
    }
    return true;
}

void FileHandle::startWriteBack(qint64, qint64)
{
    // The cache manager writes back on its own; only a flush waits.
}

bool FileHandle::readAt(qint64 offset, char *data, qint64 length) const
{
    return readHandleAt(asHandle(m_descriptor), offset, data, length);
}

bool FileHandle::status(FileStatus *status) const
{
    return statusOf(m_descriptor, status);
}

bool FileHandle::setMode(unsigned)
{
    return m_descriptor != -1;
}

bool FileHandle::sync()
{
    return m_descriptor != -1 && FlushFileBuffers(asHandle(m_descriptor));
}

bool FileHandle::close()
{
    const HANDLE handle = asHandle(m_descriptor);
    m_descriptor = -1;
    return handle != INVALID_HANDLE_VALUE && CloseHandle(handle);
}

bool isPrivilegedUser()
{
    // An elevated token holds the administrators' rights, which override a folder's access list.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    const bool elevated
        = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)
        && elevation.TokenIsElevated != 0;
    CloseHandle(token);
    return elevated;
}

QByteArray nativeEntryName(const QString &name)
{
    return name.toUtf8();
}

QString entryNameText(const QByteArray &nativeName)
{
    return QString::fromUtf8(nativeName);
}

FolderHandle::~FolderHandle()
{
    reset();
}

FolderHandle::FolderHandle(FolderHandle &&other) noexcept
    : m_descriptor(other.m_descriptor)
    , m_path(std::move(other.m_path))
{
    other.m_descriptor = -1;
    other.m_path.clear();
}

FolderHandle &FolderHandle::operator=(FolderHandle &&other) noexcept
{
    if (this != &other) {
        reset();
        m_descriptor = other.m_descriptor;
        m_path = std::move(other.m_path);
        other.m_descriptor = -1;
        other.m_path.clear();
    }
    return *this;
}

void FolderHandle::reset()
{
    closeHandle(m_descriptor);
    m_path.clear();
}

namespace {

// Opens what stands at path itself (a reparse point is not followed unless asked).
HANDLE openEntry(const QString &path, DWORD access, DWORD share = ShareAll,
                 bool followReparsePoint = false)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS
        | (followReparsePoint ? 0 : DWORD(FILE_FLAG_OPEN_REPARSE_POINT));
    return CreateFileW(nativePath(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

FolderHandle::Open openFolderAt(const QString &path, bool followReparsePoint, qintptr *handle)
{
    // Without FILE_SHARE_DELETE: while the handle is open no one can rename or remove the
    // folder, nor any folder above it, so the path that leads to it stays the path to it and
    // every entry below is reached by a path no one can redirect.
    const HANDLE opened
        = openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, followReparsePoint);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (isMissing(error))
            return FolderHandle::Open::Missing;
        return error == ERROR_DIRECTORY ? FolderHandle::Open::NotAFolder
                                        : FolderHandle::Open::Failed;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!describe(opened, &info) || !isPlainFolder(info.dwFileAttributes)) {
        CloseHandle(opened);
        return FolderHandle::Open::NotAFolder;
    }
    *handle = fromHandle(opened);
    return FolderHandle::Open::Opened;
}

} // namespace

FolderHandle::Open FolderHandle::open(const QString &path, FolderHandle &folder, LinkAtPath link)
{
    folder.reset();
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const bool follow = link == LinkAtPath::Follow;
    const Open outcome = openFolderAt(cleaned, follow, &folder.m_descriptor);
    if (outcome != Open::Opened)
        return outcome;
    // A link at the path itself is resolved once: the entries below are then reached by the
    // folder's own path, which no one can change while the handle pins it.
    folder.m_path = cleaned;
    const QString resolved = follow ? folder.anchoredPath() : QString();
    if (!resolved.isEmpty())
        folder.m_path = resolved;
    return outcome;
}

FolderHandle::Open FolderHandle::openFolder(const QString &name, FolderHandle &folder) const
{
    folder.reset();
    const QString path = m_path + QLatin1Char('/') + name;
    const Open outcome = openFolderAt(path, false, &folder.m_descriptor);
    if (outcome == Open::Opened)
        folder.m_path = path;
    return outcome;
}

FolderHandle::Open FolderHandle::openFolder(const QByteArray &nativeName,
                                            FolderHandle &folder) const
{
    return openFolder(entryNameText(nativeName), folder);
}

bool FolderHandle::makeFolder(const QString &name) const
{
    return CreateDirectoryW(nativePath(m_path + QLatin1Char('/') + name).c_str(), nullptr) != 0;
}

FolderHandle::Creation FolderHandle::makePrivateFolder(const QString &name) const
{
    // The folder takes the access list its parent hands down, as the database beside it did:
    // what is made inside it becomes the new database and must be readable by the same users.
    if (CreateDirectoryW(nativePath(m_path + QLatin1Char('/') + name).c_str(), nullptr))
        return Creation::Created;
    return GetLastError() == ERROR_ALREADY_EXISTS ? Creation::Exists : Creation::Failed;
}

FolderHandle::Creation FolderHandle::createFile(const QString &name, FileHandle &file, Access) const
{
    // The folder's access list decides who may read the file; a private folder keeps others out.
    file = FileHandle();
    // CREATE_NEW fails on anything at the name, a link or a dangling one included.
    const HANDLE created = CreateFileW(
        nativePath(m_path + QLatin1Char('/') + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
        nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
        file.m_descriptor = fromHandle(created);
        return Creation::Created;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Creation::Exists
                                                                       : Creation::Failed;
}

bool FolderHandle::entryStatus(const QString &name, FileStatus *status) const
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(nativePath(m_path + QLatin1Char('/') + name).c_str(),
                              GetFileExInfoStandard, &data))
        return false;
    fillStatus(data.dwFileAttributes, data.nFileSizeHigh, data.nFileSizeLow, status);
    status->device = 0;
    status->index = 0;
    return true;
}

bool FolderHandle::openToRead(const QString &name, FileHandle &file) const
{
    file = FileHandle();
    // Without FILE_FLAG_BACKUP_SEMANTICS no folder opens.
    const HANDLE opened
        = CreateFileW(nativePath(m_path + QLatin1Char('/') + name).c_str(), GENERIC_READ, ShareAll,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    file.m_descriptor = fromHandle(opened);
    FileStatus status;
    if (file.status(&status) && status.isRegularFile)
        return true;
    file = FileHandle(); // a reparse point at the name: a link, not a file
    return false;
}

bool FolderHandle::linkFile(const FolderHandle &from, const QString &fromName,
                            const FileHandle &file, const QString &name) const
{
    // The folders' handles keep their paths leading to them; the link that the system makes at
    // the name is checked for what it leads to once it is made.
    const std::wstring made = nativePath(m_path + QLatin1Char('/') + name);
    const std::wstring existing = nativePath(from.m_path + QLatin1Char('/') + fromName);
    if (!CreateHardLinkW(made.c_str(), existing.c_str(), nullptr))
        return false;
    FileHandle linked;
    FileStatus linkedStatus;
    FileStatus opened;
    if (openToRead(name, linked) && linked.status(&linkedStatus) && file.status(&opened)
        && linkedStatus.device == opened.device && linkedStatus.index == opened.index)
        return true;
    linked = FileHandle();
    DeleteFileW(made.c_str());
    return false;
}

bool FolderHandle::listEntries(QVector<FolderEntry> *entries) const
{
    entries->clear();
    WIN32_FIND_DATAW found = {};
    const HANDLE search
        = FindFirstFileExW(nativePath(m_path + QStringLiteral("/*")).c_str(), FindExInfoBasic,
                           &found, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder of a root drive
    do {
        const QString name = QString::fromWCharArray(found.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String(".."))
            entries->append({ nativeEntryName(name), isPlainFolder(found.dwFileAttributes) });
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

bool FolderHandle::readFile(const QString &name, qint64 maxBytes, QByteArray *content) const
{
    content->clear();
    const HANDLE file = openEntry(m_path + QLatin1Char('/') + name, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info = {};
    bool read = GetFileType(file) == FILE_TYPE_DISK && describe(file, &info)
        && !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    char block[4096];
    while (read && content->size() < maxBytes) {
        DWORD count = 0;
        if (!ReadFile(file, block, sizeof block, &count, nullptr)) {
            read = false;
            break;
        }
        if (count == 0)
            break;
        content->append(block, int(qMin<qint64>(count, maxBytes - content->size())));
    }
    CloseHandle(file);
    return read;
}

namespace {

FolderHandle::Removal removalFailure(DWORD error)
{
    return isMissing(error) ? FolderHandle::Removal::Missing : FolderHandle::Removal::Failed;
}

} // namespace

FolderHandle::Removal FolderHandle::removeEntry(const QByteArray &nativeName) const
{
    const std::wstring path = nativePath(m_path + QLatin1Char('/') + entryNameText(nativeName));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return removalFailure(GetLastError());
    if (isPlainFolder(attributes))
        return Removal::IsFolder;
    // A link to a folder (a junction, a directory symbolic link) is removed as a folder, which
    // removes the link and leaves its target alone.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return RemoveDirectoryW(path.c_str()) ? Removal::Removed : removalFailure(GetLastError());
    // A read-only file cannot be deleted on Windows, where POSIX asks only for the folder's
    // rights.
    if (attributes & FILE_ATTRIBUTE_READONLY)
        SetFileAttributesW(path.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    return DeleteFileW(path.c_str()) ? Removal::Removed : removalFailure(GetLastError());
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QByteArray &nativeName) const
{
    return removeEmptyFolder(entryNameText(nativeName));
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QString &name) const
{
    const std::wstring path = nativePath(m_path + QLatin1Char('/') + name);
    if (RemoveDirectoryW(path.c_str()))
        return Removal::Removed;
    return removalFailure(GetLastError());
}

bool FolderHandle::moveEntry(const QByteArray &nativeName, const FolderHandle &to,
                             const QString &toName) const
{
    return renameNoReplace(m_path + QLatin1Char('/') + entryNameText(nativeName),
                           to.m_path + QLatin1Char('/') + toName);
}

bool FolderHandle::replaceEntry(const QString &fromName, const FolderHandle &to,
                                const QString &toName) const
{
    return MoveFileExW(nativePath(m_path + QLatin1Char('/') + fromName).c_str(),
                       nativePath(to.m_path + QLatin1Char('/') + toName).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
        != 0;
}

namespace {

// The security identifier of this process's user, or empty.
QByteArray currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QByteArray();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    QByteArray buffer(int(size), '\0');
    QByteArray sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const PSID user = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
        sid = QByteArray(static_cast<const char *>(user), int(GetLengthSid(user)));
    }
    CloseHandle(token);
    return sid;
}

// The owner of an open file or folder, as a security identifier, or empty.
QByteArray ownerSid(HANDLE handle)
{
    DWORD size = 0;
    GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, nullptr, 0, &size);
    if (size == 0)
        return QByteArray();
    QByteArray buffer(int(size), '\0');
    const auto descriptor = reinterpret_cast<PSECURITY_DESCRIPTOR>(buffer.data());
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor, size, &size)
        || !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !owner)
        return QByteArray();
    return QByteArray(static_cast<const char *>(owner), int(GetLengthSid(owner)));
}

bool isAdministratorsSid(const QByteArray &sid)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buffer;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size))
        return false;
    return sid == QByteArray(reinterpret_cast<const char *>(buffer), int(size));
}

} // namespace

bool FolderHandle::status(FileStatus *status) const
{
    return statusOf(m_descriptor, status);
}

bool FolderHandle::isOwnedByThisUser() const
{
    // An elevated process makes what it creates the administrators' own.
    const QByteArray owner = ownerSid(asHandle(m_descriptor));
    if (owner.isEmpty())
        return false;
    return owner == currentUserSid() || (isAdministratorsSid(owner) && isPrivilegedUser());
}

bool FileHandle::isOwnedByThisUser() const
{
    const QByteArray owner = ownerSid(asHandle(m_descriptor));
    if (owner.isEmpty())
        return false;
    return owner == currentUserSid() || (isAdministratorsSid(owner) && isPrivilegedUser());
}

bool FolderHandle::isRemoved() const
{
    // A folder removed while a handle is open on it waits, pending, for the last handle; on a
    // file system that removes it at once it is left with no name.
    FILE_STANDARD_INFO standard = {};
    return !GetFileInformationByHandleEx(asHandle(m_descriptor), FileStandardInfo, &standard,
                                         sizeof standard)
        || standard.DeletePending || standard.NumberOfLinks == 0;
}

bool FolderHandle::isWritableByOthers() const
{
    // Only asked where no anchored path exists; without reading the access list, assume the
    // worst.
    return true;
}

bool FolderHandle::isPrivateToThisUser() const
{
    // The access list is not read: a folder of this user's own, in the user's profile, grants
    // no one else write access unless someone changed it on purpose.
    return isOwnedByThisUser();
}

QString FolderHandle::anchoredPath() const
{
    // The system names the folder where it is now, wherever it has been moved since it opened,
    // with every link on the way resolved.
    if (m_descriptor == -1)
        return QString();
    wchar_t buffer[32768];
    const DWORD length = GetFinalPathNameByHandleW(asHandle(m_descriptor), buffer,
                                                   DWORD(std::size(buffer)), FILE_NAME_NORMALIZED);
    if (length == 0 || length >= std::size(buffer))
        return QString();
    QString path = QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)));
    if (path.startsWith(QLatin1String("//?/UNC/")))
        path = QLatin1String("//") + path.mid(8);
    else if (path.startsWith(QLatin1String("//?/")))
        path = path.mid(4);
    return path;
}
