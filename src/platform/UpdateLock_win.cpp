// The update lock on Windows: a lock file opened with share mode 0, which the system deletes
// when its handle closes.

#include "UpdateLock.h"
#include "WindowsHandles_win.h"

#include <windows.h>

namespace {

UpdateLock::Acquisition openFailure(DWORD error)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
        return UpdateLock::Acquisition::HeldElsewhere;
    case ERROR_ACCESS_DENIED:
        return UpdateLock::Acquisition::NotOpenable;
    default:
        return UpdateLock::Acquisition::Failed;
    }
}

} // namespace

UpdateLock::~UpdateLock()
{
    release();
}

UpdateLock::Acquisition UpdateLock::acquire(const QString &lockFilePath)
{
    release();
    const std::wstring path = nativePath(lockFilePath);
    // What stands at the name is opened first, as itself, with the right to read attributes
    // alone, which no share mode keeps out: a link put at the name would carry the lock, and its
    // deletion, to another file, and is told by this handle, not by a look at the path that
    // another user could answer with one thing and open with another.
    const ScopedHandle entry(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (!entry.isOpen())
        return openFailure(GetLastError());
    FILE_ATTRIBUTE_TAG_INFO info = {};
    if (!GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo, &info, sizeof info))
        return Acquisition::Failed;
    if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Acquisition::IsLink;
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Acquisition::Failed;
    // The file checked is then locked through that handle, never looked up by name again. Share
    // mode 0 keeps every other handle off the file while this one is open; the system deletes
    // the file when the handle closes, also when the process ends without releasing.
    const HANDLE file = ReOpenFile(entry.get(), GENERIC_READ | GENERIC_WRITE, 0,
                                   FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return openFailure(GetLastError());
    m_native = fromHandle(file);
    m_path = lockFilePath;
    return Acquisition::Acquired;
}

void UpdateLock::release()
{
    if (m_native == -1)
        return;
    CloseHandle(asHandle(m_native));
    m_native = -1;
    m_path.clear();
}
