#pragma once

// What the Windows files of the platform layer share: a handle closed when it goes, the
// conversions between a HANDLE and the qintptr the shared headers keep it in, and a path as the
// wide-character calls take it, long ones included. Included only by *_win.cpp files (and the
// Windows tests of that form).

#include <QDir>
#include <QString>
#include <string>
#include <windows.h>

// The shared headers keep a handle in a qintptr, -1 when none: INVALID_HANDLE_VALUE is that -1.
inline HANDLE asHandle(qintptr value)
{
    return reinterpret_cast<HANDLE>(value);
}

inline qintptr fromHandle(HANDLE handle)
{
    return reinterpret_cast<qintptr>(handle);
}

// A path as the wide-character calls (CreateFileW, MoveFileExW, ...) take it: the system's own
// full form of it (GetFullPathNameW: either separator, "." and ".." resolved, relative to the
// current folder), written as \\?\C:\... or \\?\UNC\server\share\... The system takes that
// form past MAX_PATH (260 characters) whatever its LongPathsEnabled policy says, and Qt 5 gives
// it to every path it opens, so an entry this layer reaches is the one QFile reaches by the same
// path. A path already in the \\?\ or the \\.\ form is left as it is; one the system cannot
// make full is left to fail in the call that takes it.
inline std::wstring nativePath(const QString &path)
{
    const std::wstring given = QDir::toNativeSeparators(path).toStdWString();
    if (given.empty() || given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0)
        return given;
    std::wstring full(given.size() + MAX_PATH, L'\0');
    DWORD length = GetFullPathNameW(given.c_str(), DWORD(full.size()), &full[0], nullptr);
    if (length >= full.size()) {
        full.resize(length);
        length = GetFullPathNameW(given.c_str(), DWORD(full.size()), &full[0], nullptr);
    }
    if (length == 0 || length >= full.size())
        return given;
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return L"\\\\?\\" + full;
    return full;
}

// A handle closed when it goes.
class ScopedHandle
{
public:
    explicit ScopedHandle(HANDLE handle)
        : m_handle(handle)
    { }
    ~ScopedHandle()
    {
        if (isOpen())
            CloseHandle(m_handle);
    }
    ScopedHandle(const ScopedHandle &) = delete;
    ScopedHandle &operator=(const ScopedHandle &) = delete;

    bool isOpen() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    // Hands the handle over to the caller, who closes it.
    HANDLE release()
    {
        const HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE m_handle;
};
