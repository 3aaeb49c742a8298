#include "UpdateLock.h"

#include <QDir>
#include <windows.h>

namespace {

HANDLE asHandle(qintptr value)
{
    return reinterpret_cast<HANDLE>(value);
}

UpdateLock::Outcome openFailure(DWORD error)
{
    switch (error) {
    case ERROR_SHARING_VIOLATION:
        return UpdateLock::Outcome::HeldElsewhere;
    case ERROR_ACCESS_DENIED:
        return UpdateLock::Outcome::NotOpenable;
    default:
        return UpdateLock::Outcome::Failed;
    }
}

} // namespace

UpdateLock::~UpdateLock()
{
    release();
}

UpdateLock::Outcome UpdateLock::acquire(const QString &lockFilePath)
{
    release();
    const std::wstring path = QDir::toNativeSeparators(lockFilePath).toStdWString();
    // A link put at the name would carry the lock, and its deletion, to another file.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Outcome::IsLink;
    // Share mode 0 keeps every other handle off the file while this one is open; the system
    // deletes the file when the handle closes, also when the process ends without releasing.
    const HANDLE file
        = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return openFailure(GetLastError());
    m_fd = reinterpret_cast<qintptr>(file);
    m_path = lockFilePath;
    return Outcome::Acquired;
}

void UpdateLock::release()
{
    if (m_fd == -1)
        return;
    CloseHandle(asHandle(m_fd));
    m_fd = -1;
    m_path.clear();
}
