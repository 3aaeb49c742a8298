// Files and folders on Windows: HANDLEs, each entry opened by a path under a folder that an open
// handle pins, as itself and never through a reparse point.

#include "DiskSync.h"
#include "FileAccess.h"
#include "WindowsHandles_win.h"

#include <QDir>
#include <cerrno>
#include <io.h>
#include <iterator>
#include <vector>
#include <windows.h>
#include <winternl.h>

// Windows has no calls relative to an open folder that the C runtime offers, so a folder handle
// keeps its path next to an open handle, and every entry is reached by that path plus one name.
// Every entry opened is opened itself, never through a reparse point (a symbolic link or a
// junction) that stands at its name; names are created exactly as given (the archive rules have
// already refused what Windows would change: trailing dots and spaces, reserved names).
//
// What stands at a name is learned from a handle on it, never from a look at the path before
// opening: another user who may write to the folder could put a link there in between. Each entry
// is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT), judged by what its handle says, and then
// removed, renamed or given a new name through that very handle.

namespace {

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

// The errno value that tells a caller of moveEntry why the move failed, as on POSIX systems.
int errnoFor(DWORD error)
{
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    default:
        return EIO;
    }
}

const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Repeats a read or write at an explicit offset, a gigabyte at most per call, until all length
// bytes moved; false on an error or at the end of the file. step(done, wanted, at, count) moves
// wanted bytes from offset + done on. An explicit offset per call, so threads that share the file
// never race on its position.
template<typename Step> bool moveAllAt(qint64 offset, qint64 length, Step step)
{
    qint64 done = 0;
    while (done < length) {
        OVERLAPPED at = {};
        const quint64 position = quint64(offset + done);
        at.Offset = DWORD(position & 0xffffffffu);
        at.OffsetHigh = DWORD(position >> 32);
        const DWORD wanted = DWORD(qMin<qint64>(length - done, 1 << 30));
        DWORD count = 0;
        if (!step(done, wanted, &at, &count) || count == 0)
            return false;
        done += count;
    }
    return true;
}

bool readHandleAt(HANDLE handle, qint64 offset, char *data, qint64 length)
{
    return handle != INVALID_HANDLE_VALUE
        && moveAllAt(offset, length, [&](qint64 done, DWORD wanted, OVERLAPPED *at, DWORD *count) {
               return ReadFile(handle, data + done, wanted, count, at) != 0;
           });
}

bool describe(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info)
{
    return GetFileInformationByHandle(handle, info) != 0;
}

bool isPlainFolder(DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool isPlainFile(DWORD attributes)
{
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

void fillStatus(DWORD attributes, DWORD sizeHigh, DWORD sizeLow, FileStatus *status)
{
    status->isRegularFile = isPlainFile(attributes);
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
    status->links = unsigned(info.nNumberOfLinks);
    return true;
}

} // namespace

FileHandle::~FileHandle()
{
    closeHandle(m_native);
}

FileHandle::FileHandle(FileHandle &&other) noexcept
    : m_native(other.m_native)
{
    other.m_native = -1;
}

FileHandle &FileHandle::operator=(FileHandle &&other) noexcept
{
    if (this != &other) {
        closeHandle(m_native);
        m_native = other.m_native;
        other.m_native = -1;
    }
    return *this;
}

bool FileHandle::writeAll(const char *data, qint64 length)
{
    qint64 done = 0;
    while (done < length) {
        const DWORD wanted = DWORD(qMin<qint64>(length - done, 1 << 30));
        DWORD count = 0;
        if (!WriteFile(asHandle(m_native), data + done, wanted, &count, nullptr) || count == 0)
            return false;
        done += count;
    }
    return true;
}

bool FileHandle::writeAt(qint64 offset, const char *data, qint64 length)
{
    const HANDLE handle = asHandle(m_native);
    return moveAllAt(offset, length, [&](qint64 done, DWORD wanted, OVERLAPPED *at, DWORD *count) {
        return WriteFile(handle, data + done, wanted, count, at) != 0;
    });
}

bool FileHandle::resize(qint64 size)
{
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = size;
    return SetFileInformationByHandle(asHandle(m_native), FileEndOfFileInfo, &end, sizeof end) != 0;
}

void FileHandle::startWriteBack(qint64, qint64)
{
    // The cache manager writes back on its own; only a flush waits.
}

bool FileHandle::readAt(qint64 offset, char *data, qint64 length) const
{
    return readHandleAt(asHandle(m_native), offset, data, length);
}

bool FileHandle::status(FileStatus *status) const
{
    return statusOf(m_native, status);
}

bool FileHandle::setMode(unsigned)
{
    return m_native != -1;
}

bool FileHandle::sync()
{
    return m_native != -1 && FlushFileBuffers(asHandle(m_native));
}

bool FileHandle::close()
{
    const HANDLE handle = asHandle(m_native);
    m_native = -1;
    return handle != INVALID_HANDLE_VALUE && CloseHandle(handle);
}

FileView::~FileView()
{
    if (m_data)
        UnmapViewOfFile(m_data);
}

bool FileView::map(const FileHandle &file, qint64 size)
{
    if (m_data || size <= 0)
        return false;
    // The view keeps the mapping object alive; its handle is not needed once the view exists.
    const ScopedHandle mapping(
        CreateFileMappingW(asHandle(file.m_native), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping.isOpen())
        return false;
    m_data = static_cast<const unsigned char *>(
        MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, SIZE_T(size)));
    m_size = size;
    return m_data != nullptr;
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

// The path the folder was opened by: entries are reached through it, each checked not to be a
// reparse point. No one can rename or remove the folder, nor a folder above it, while the handle
// is open (it does not share deletion), so the path keeps leading to this very folder.
struct FolderHandle::Lookup
{
    QString path;

    static void pin(FolderHandle &folder, const QString &path)
    {
        folder.m_lookup = std::make_unique<Lookup>(Lookup { path });
    }
    // Empty for a folder handle that is not open.
    static QString pathOf(const FolderHandle &folder)
    {
        return folder.m_lookup ? folder.m_lookup->path : QString();
    }
    static QString entryPath(const FolderHandle &folder, const QString &name)
    {
        return pathOf(folder) + QLatin1Char('/') + name;
    }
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
    closeHandle(m_native);
    m_lookup.reset();
}

namespace {

// Opens what stands at path itself (a reparse point is opened as the link it is, not followed,
// unless asked); folders open too.
HANDLE openEntry(const QString &path, DWORD access, DWORD share = ShareAll,
                 bool followReparsePoint = false, DWORD moreFlags = 0)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | moreFlags
        | (followReparsePoint ? 0 : DWORD(FILE_FLAG_OPEN_REPARSE_POINT));
    return CreateFileW(nativePath(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

// What an open handle is open on, a reparse point told by FILE_ATTRIBUTE_REPARSE_POINT.
bool attributesOf(HANDLE handle, DWORD *attributes)
{
    FILE_ATTRIBUTE_TAG_INFO info = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof info))
        return false;
    *attributes = info.FileAttributes;
    return true;
}

FolderHandle::Open openFolderAt(const QString &path, bool followReparsePoint, qintptr *handle)
{
    // Without FILE_SHARE_DELETE: while the handle is open no one can rename or remove the
    // folder, nor any folder above it, so the path that leads to it stays the path to it and
    // every entry below is reached by a path no one can redirect.
    ScopedHandle opened(
        openEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, followReparsePoint));
    if (!opened.isOpen()) {
        const DWORD error = GetLastError();
        if (isMissing(error))
            return FolderHandle::Open::Missing;
        return error == ERROR_DIRECTORY ? FolderHandle::Open::NotAFolder
                                        : FolderHandle::Open::Failed;
    }
    DWORD attributes = 0;
    if (!attributesOf(opened.get(), &attributes) || !isPlainFolder(attributes))
        return FolderHandle::Open::NotAFolder;
    *handle = fromHandle(opened.release());
    return FolderHandle::Open::Opened;
}

} // namespace

FolderHandle::Open FolderHandle::open(const QString &path, FolderHandle &folder, LinkAtPath link)
{
    folder.reset();
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(path));
    const bool follow = link == LinkAtPath::Follow;
    const Open outcome = openFolderAt(cleaned, follow, &folder.m_native);
    if (outcome != Open::Opened)
        return outcome;
    // A link at the path itself is resolved once: the entries below are then reached by the
    // folder's own path, which no one can change while the handle pins it.
    const QString resolved = follow ? folder.anchoredPath() : QString();
    Lookup::pin(folder, resolved.isEmpty() ? cleaned : resolved);
    return outcome;
}

FolderHandle::Open FolderHandle::openFolder(const QString &name, FolderHandle &folder) const
{
    folder.reset();
    const QString path = Lookup::entryPath(*this, name);
    const Open outcome = openFolderAt(path, false, &folder.m_native);
    if (outcome == Open::Opened)
        Lookup::pin(folder, path);
    return outcome;
}

FolderHandle::Open FolderHandle::openFolder(const QByteArray &nativeName,
                                            FolderHandle &folder) const
{
    return openFolder(entryNameText(nativeName), folder);
}

bool FolderHandle::makeFolder(const QString &name) const
{
    return CreateDirectoryW(nativePath(Lookup::entryPath(*this, name)).c_str(), nullptr) != 0;
}

FolderHandle::Creation FolderHandle::makePrivateFolder(const QString &name) const
{
    // The folder takes the access list its parent hands down, as the database beside it did:
    // what is made inside it becomes the new database and must be readable by the same users.
    if (CreateDirectoryW(nativePath(Lookup::entryPath(*this, name)).c_str(), nullptr))
        return Creation::Created;
    return GetLastError() == ERROR_ALREADY_EXISTS ? Creation::Exists : Creation::Failed;
}

FolderHandle::Creation FolderHandle::createFile(const QString &name, FileHandle &file, Access) const
{
    // The folder's access list decides who may read the file; a private folder keeps others out.
    file = FileHandle();
    // CREATE_NEW fails on anything at the name, a link or a dangling one included.
    const HANDLE created
        = CreateFileW(nativePath(Lookup::entryPath(*this, name)).c_str(),
                      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (created != INVALID_HANDLE_VALUE) {
        file.m_native = fromHandle(created);
        return Creation::Created;
    }
    const DWORD error = GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Creation::Exists
                                                                       : Creation::Failed;
}

bool FolderHandle::entryStatus(const QString &name, FileStatus *status) const
{
    // One look that does not follow a reparse point at the name: it describes the link itself.
    // Nothing is done by the path on its answer; whatever is opened after it is judged again
    // by its handle.
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(nativePath(Lookup::entryPath(*this, name)).c_str(),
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
        = CreateFileW(nativePath(Lookup::entryPath(*this, name)).c_str(), GENERIC_READ, ShareAll,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    file.m_native = fromHandle(opened);
    FileStatus status;
    if (file.status(&status) && status.isRegularFile)
        return true;
    file = FileHandle(); // a reparse point at the name: a link, not a file
    return false;
}

namespace {

// The native call that gives an open file or folder a name relative to an open folder. The
// documented SetFileInformationByHandle makes no hard link, and Wine reads its FileRenameInfo's
// name as a path from the current folder, whatever folder handle is given.
using SetInformationFile
    = NTSTATUS(NTAPI *)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
using StatusToError = ULONG(NTAPI *)(NTSTATUS);

template<typename Function> Function ntdllFunction(const char *name)
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll)
        return nullptr;
    // Through a function type without parameters, which any function pointer converts to and from.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

// Names what handle is open on name in the open folder: a rename (FileRenameInformation, for
// which handle needs DELETE access) or a new hard link (FileLinkInformation). False, with the
// last error set, when the system refused.
bool nameOpened(HANDLE handle, FILE_INFORMATION_CLASS naming, qintptr folder, const QString &name,
                bool replace)
{
    static const auto setInformation = ntdllFunction<SetInformationFile>("NtSetInformationFile");
    static const auto errorFor = ntdllFunction<StatusToError>("RtlNtStatusToDosError");
    if (!setInformation || !errorFor) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    const std::wstring wide = name.toStdWString();
    const ULONG nameBytes = ULONG(wide.size() * sizeof(wchar_t));
    // The rename and the link information have the same layout.
    std::vector<char> buffer(sizeof(FILE_RENAME_INFORMATION) + nameBytes, '\0');
    auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = asHandle(folder);
    info->FileNameLength = nameBytes;
    std::copy(wide.begin(), wide.end(), info->FileName);
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = setInformation(handle, &io, info, ULONG(buffer.size()), naming);
    if (NT_SUCCESS(status))
        return true;
    SetLastError(errorFor(status));
    return false;
}

} // namespace

bool FolderHandle::linkFile(const FolderHandle &, const QString &, const FileHandle &file,
                            const QString &name) const
{
    // The new name is given to the open file itself, so it is that very file whatever another
    // user has put at its old name since. CreateHardLinkW asks for the right to write the file's
    // attributes, as the system does of a restricted process: a second handle on the file,
    // reached through the first, carries it.
    const ScopedHandle linkable(ReOpenFile(
        asHandle(file.m_native), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
        ShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
    return linkable.isOpen()
        && nameOpened(linkable.get(), FileLinkInformation, m_native, name, false);
}

bool FolderHandle::listEntries(QVector<FolderEntry> *entries) const
{
    entries->clear();
    WIN32_FIND_DATAW found = {};
    const HANDLE search = FindFirstFileExW(
        nativePath(Lookup::pathOf(*this) + QStringLiteral("/*")).c_str(), FindExInfoBasic, &found,
        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder of a root drive
    do {
        const QString name = QString::fromWCharArray(found.cFileName);
        if (name != QLatin1String(".") && name != QLatin1String("..")) {
            FolderEntry entry;
            entry.name = nativeEntryName(name);
            entry.isFolder = isPlainFolder(found.dwFileAttributes);
            entry.isRegularFile = isPlainFile(found.dwFileAttributes);
            entries->append(entry);
        }
    } while (FindNextFileW(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
}

bool FolderHandle::readFile(const QString &name, qint64 maxBytes, QByteArray *content) const
{
    content->clear();
    const ScopedHandle file(openEntry(Lookup::entryPath(*this, name), GENERIC_READ));
    if (!file.isOpen())
        return false;
    DWORD attributes = 0;
    bool read = GetFileType(file.get()) == FILE_TYPE_DISK && attributesOf(file.get(), &attributes)
        && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    char block[4096];
    while (read && content->size() < maxBytes) {
        DWORD count = 0;
        if (!ReadFile(file.get(), block, sizeof block, &count, nullptr)) {
            read = false;
            break;
        }
        if (count == 0)
            break;
        content->append(block, int(qMin<qint64>(count, maxBytes - content->size())));
    }
    return read;
}

namespace {

FolderHandle::Removal removalFailure(DWORD error)
{
    return isMissing(error) ? FolderHandle::Removal::Missing : FolderHandle::Removal::Failed;
}

// FileDispositionInfoEx, which the MinGW-w64 headers declare only for a _WIN32_WINNT that no
// version of Windows has.
const auto FileDispositionInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Sets or clears the read-only attribute of what handle is open on, through a second handle on
// it that may write attributes.
bool setReadOnly(HANDLE handle, bool readOnly)
{
    const ScopedHandle writable(
        ReOpenFile(handle, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, ShareAll,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    FILE_BASIC_INFO basic = {};
    if (!writable.isOpen()
        || !GetFileInformationByHandleEx(writable.get(), FileBasicInfo, &basic, sizeof basic))
        return false;
    // Times of 0 stay as they are; attributes of 0 would too, so none is FILE_ATTRIBUTE_NORMAL.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    if (readOnly)
        basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
    else
        basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic) != 0;
}

// Deletes what handle (opened with DELETE access) is open on: a link itself, never what it leads
// to. Where the system can, the name goes at once, as with DeleteFileW and RemoveDirectoryW on
// current Windows; elsewhere when the last handle on the entry closes.
bool deleteOpened(HANDLE handle, DWORD attributes)
{
    // A read-only file cannot be deleted on Windows, where POSIX asks only for the folder's
    // rights.
    const bool readOnlyFile = (attributes & FILE_ATTRIBUTE_READONLY) && !isPlainFolder(attributes);
    FILE_DISPOSITION_INFO_EX deletion
        = { FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS };
    if (readOnlyFile)
        deletion.Flags |= FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (SetFileInformationByHandle(handle, FileDispositionInfoExClass, &deletion, sizeof deletion))
        return true;
    const DWORD refusal = GetLastError();
    if (refusal != ERROR_INVALID_PARAMETER && refusal != ERROR_INVALID_FUNCTION
        && refusal != ERROR_NOT_SUPPORTED)
        return false;
    // An older system, or a file system without these flags: a read-only file is made writable
    // first, and read-only again should it stay.
    if (readOnlyFile && !setReadOnly(handle, false))
        return false;
    FILE_DISPOSITION_INFO classic = { TRUE };
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic))
        return true;
    const DWORD error = GetLastError();
    if (readOnlyFile)
        setReadOnly(handle, true);
    SetLastError(error);
    return false;
}

// True when a folder itself, not a link to one, stands at path: asked with the right to read
// attributes alone, which no other handle's share mode keeps out.
bool isFolderAt(const QString &path)
{
    const ScopedHandle entry(openEntry(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE));
    DWORD attributes = 0;
    return entry.isOpen() && attributesOf(entry.get(), &attributes) && isPlainFolder(attributes);
}

// Opens the entry at path to be renamed: itself, a link as a link, with FILE_FLAG_WRITE_THROUGH
// so that the rename is on the disk when it returns.
HANDLE openToRename(const QString &path)
{
    return openEntry(path, DELETE | SYNCHRONIZE, ShareAll, false, FILE_FLAG_WRITE_THROUGH);
}

} // namespace

FolderHandle::Removal FolderHandle::removeEntry(const QByteArray &nativeName) const
{
    const QString path = Lookup::entryPath(*this, entryNameText(nativeName));
    const ScopedHandle entry(openEntry(path, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
    if (!entry.isOpen()) {
        const DWORD error = GetLastError();
        // A folder that a handle without FILE_SHARE_DELETE holds (one of this program's own
        // folder handles, say) cannot be opened for deletion, but it is still a folder.
        if (error == ERROR_SHARING_VIOLATION && isFolderAt(path))
            return Removal::IsFolder;
        return removalFailure(error);
    }
    DWORD attributes = 0;
    if (!attributesOf(entry.get(), &attributes))
        return Removal::Failed;
    if (isPlainFolder(attributes))
        return Removal::IsFolder;
    // A link to a folder (a junction, a directory symbolic link) is open as the link itself:
    // deleting it leaves its target alone.
    return deleteOpened(entry.get(), attributes) ? Removal::Removed
                                                 : removalFailure(GetLastError());
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QByteArray &nativeName) const
{
    return removeEmptyFolder(entryNameText(nativeName));
}

FolderHandle::Removal FolderHandle::removeEmptyFolder(const QString &name) const
{
    const ScopedHandle entry(
        openEntry(Lookup::entryPath(*this, name), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE));
    if (!entry.isOpen())
        return removalFailure(GetLastError());
    // A link, to a folder or not, is no folder to remove here.
    DWORD attributes = 0;
    if (!attributesOf(entry.get(), &attributes) || !isPlainFolder(attributes))
        return Removal::Failed;
    return deleteOpened(entry.get(), attributes) ? Removal::Removed
                                                 : removalFailure(GetLastError());
}

bool FolderHandle::moveEntry(const QByteArray &nativeName, const FolderHandle &to,
                             const QString &toName) const
{
    // Without a replacement the move fails when anything is at the target. A folder with a file
    // held open inside it (a running scan, a virus scanner) is refused, and the caller retries.
    const ScopedHandle entry(openToRename(Lookup::entryPath(*this, entryNameText(nativeName))));
    if (entry.isOpen()
        && nameOpened(entry.get(), FileRenameInformation, to.m_native, toName, false))
        return true;
    errno = errnoFor(GetLastError());
    return false;
}

bool FolderHandle::replaceEntry(const QString &fromName, const FolderHandle &to,
                                const QString &toName) const
{
    const ScopedHandle entry(openToRename(Lookup::entryPath(*this, fromName)));
    return entry.isOpen()
        && nameOpened(entry.get(), FileRenameInformation, to.m_native, toName, true);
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
    return statusOf(m_native, status);
}

bool FolderHandle::setMode(unsigned) const
{
    return m_native != -1;
}

bool FolderHandle::sync() const
{
    return syncFolderToDisk(Lookup::pathOf(*this));
}

bool FolderHandle::syncFileSystem() const
{
    return false; // flushing a whole volume takes an administrator's handle on it
}

bool FolderHandle::syncFile(const QByteArray &nativeName) const
{
    // FlushFileBuffers needs a handle that may write; a reparse point is opened as itself.
    const ScopedHandle file(
        openEntry(Lookup::entryPath(*this, entryNameText(nativeName)), GENERIC_WRITE));
    if (!file.isOpen())
        return false;
    DWORD attributes = 0;
    if (!attributesOf(file.get(), &attributes) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return true; // a link is made durable with the folder that holds it
    return FlushFileBuffers(file.get()) != 0;
}

void FolderHandle::startWriteBack(const QByteArray &) const
{
    // The cache manager writes back on its own; only the flush waits.
}

bool FolderHandle::isOwnedByThisUser() const
{
    // An elevated process makes what it creates the administrators' own.
    const QByteArray owner = ownerSid(asHandle(m_native));
    if (owner.isEmpty())
        return false;
    return owner == currentUserSid() || (isAdministratorsSid(owner) && isPrivilegedUser());
}

bool FileHandle::isOwnedByThisUser() const
{
    const QByteArray owner = ownerSid(asHandle(m_native));
    if (owner.isEmpty())
        return false;
    return owner == currentUserSid() || (isAdministratorsSid(owner) && isPrivilegedUser());
}

bool FolderHandle::isRemoved() const
{
    // A folder removed while a handle is open on it waits, pending, for the last handle; on a
    // file system that removes it at once it is left with no name.
    FILE_STANDARD_INFO standard = {};
    return !GetFileInformationByHandleEx(asHandle(m_native), FileStandardInfo, &standard,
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

namespace {

using QueryObject = NTSTATUS(NTAPI *)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

// The name the object manager gives what handle is open on, where it is a drive's path
// (\??\C:\...), as Wine gives it; Windows gives a device's path (\Device\HarddiskVolume1\...),
// which only GetFinalPathNameByHandleW turns into one of a drive. Empty otherwise.
QString objectDrivePath(HANDLE handle)
{
    static const auto queryObject = ntdllFunction<QueryObject>("NtQueryObject");
    if (!queryObject)
        return QString();
    std::vector<char> buffer(sizeof(OBJECT_NAME_INFORMATION) + 32768 * sizeof(wchar_t));
    ULONG returned = 0;
    if (!NT_SUCCESS(queryObject(handle, ObjectNameInformation, buffer.data(), ULONG(buffer.size()),
                                &returned)))
        return QString();
    const auto *info = reinterpret_cast<const OBJECT_NAME_INFORMATION *>(buffer.data());
    const QString name
        = QString::fromWCharArray(info->Name.Buffer, int(info->Name.Length / sizeof(wchar_t)));
    if (name.size() < 7 || !name.startsWith(QLatin1String("\\?\?\\")) || !name.at(4).isLetter()
        || name.at(5) != QLatin1Char(':') || name.at(6) != QLatin1Char('\\'))
        return QString();
    return name.mid(4);
}

} // namespace

QString FolderHandle::anchoredPath() const
{
    // The system names the folder where it is now, wherever it has been moved since it opened,
    // with every link on the way resolved. Wine's GetFinalPathNameByHandleW names nothing past
    // MAX_PATH; its object manager does, from the same name.
    if (m_native == -1)
        return QString();
    wchar_t buffer[32768];
    const DWORD length = GetFinalPathNameByHandleW(asHandle(m_native), buffer,
                                                   DWORD(std::size(buffer)), FILE_NAME_NORMALIZED);
    QString path;
    if (length != 0 && length < std::size(buffer))
        path = QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(length)));
    else
        path = QDir::fromNativeSeparators(objectDrivePath(asHandle(m_native)));
    if (path.isEmpty())
        return QString();
    if (path.startsWith(QLatin1String("//?/UNC/")))
        path = QLatin1String("//") + path.mid(8);
    else if (path.startsWith(QLatin1String("//?/")))
        path = path.mid(4);
    return path;
}
