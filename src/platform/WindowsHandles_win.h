#pragma once

// What the Windows files of the platform layer share: a handle closed when it goes, the
// conversions between a HANDLE and the qintptr the shared headers keep it in, and a path as the
// wide-character calls take it. Included only by *_win.cpp files.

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

// A path with the separators Windows expects, as the wide-character calls (CreateFileW, ...)
// take it.
inline std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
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
