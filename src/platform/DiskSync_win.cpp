// Flushes on Windows, where the write-through renames carry the names to the disk and a folder
// is flushed only where the file system lets it.

#include "DiskSync.h"
#include "WindowsHandles_win.h"

#include <windows.h>

namespace {

// A handle opened for writing, which FlushFileBuffers needs, closed when it goes out of scope.
// A reparse point at the path is opened itself, never followed.
class WritableHandle
{
public:
    explicit WritableHandle(const QString &path)
        : handle(CreateFileW(nativePath(path).c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr))
    { }
    ~WritableHandle()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    WritableHandle(const WritableHandle &) = delete;
    WritableHandle &operator=(const WritableHandle &) = delete;

    const HANDLE handle;
};

} // namespace

bool syncFolderToDisk(const QString &path)
{
    // The names in a folder reach the disk with the write-through renames that change them; a
    // folder handle that may be flushed is flushed as well, and one that may not (most file
    // systems refuse) leaves that to them.
    const WritableHandle folder(path);
    if (folder.handle == INVALID_HANDLE_VALUE || FlushFileBuffers(folder.handle))
        return true;
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_FUNCTION || error == ERROR_ACCESS_DENIED
        || error == ERROR_INVALID_PARAMETER;
}

bool fileSystemSyncReportsErrors()
{
    return false;
}
