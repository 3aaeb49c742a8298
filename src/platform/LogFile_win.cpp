// The run log on Windows: opened as itself (FILE_FLAG_OPEN_REPARSE_POINT) and judged by its
// handle, so that a symbolic link, a junction or a hard link planted at its name is refused.

#include "LogFile.h"
#include "WindowsHandles_win.h"

#include <QFileInfo>
#include <windows.h>

// Windows keeps access lists, not owners to compare with a user the run switches to (a run never
// switches there): the folder's access list decides who may put a file at the log's name, and
// what they may put there is refused unless it is a plain file with one name.

namespace {

QString systemReason(DWORD error)
{
    return qt_error_string(int(error)).trimmed();
}

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

QString attributesProblem(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("it is a reparse point (a link)");
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("it is not a regular file");
    return QString();
}

// What speaks against writing to the file a handle is open on.
QString handleProblem(HANDLE handle)
{
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return QStringLiteral("it is not a regular file");
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return systemReason(GetLastError());
    const QString problem = attributesProblem(info.dwFileAttributes);
    if (!problem.isEmpty())
        return problem;
    // A second name may sit in another user's folder, who then reads or swaps what is written.
    if (info.nNumberOfLinks > 1)
        return QStringLiteral("it has %1 names (hard links)").arg(info.nNumberOfLinks);
    return QString();
}

// Opens the log at path to append to, or creates it when there is none; INVALID_HANDLE_VALUE
// with *reason when it cannot be used.
HANDLE openLog(const std::wstring &path, QString *reason)
{
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, whoever else
    // appends meanwhile. Opened as itself, a reparse point at the name is the link, not its
    // target, and is refused below before anything is written.
    const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
        // CREATE_NEW fails on anything at the name, a dangling link included.
        handle = CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE
        && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS))
        handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *reason = systemReason(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    ScopedHandle opened(handle);
    *reason = handleProblem(opened.get());
    return reason->isEmpty() ? opened.release() : INVALID_HANDLE_VALUE;
}

bool writeBlock(HANDLE log, const QByteArray &block, QString *reason)
{
    qint64 done = 0;
    while (done < block.size()) {
        DWORD written = 0;
        const DWORD chunk = DWORD(qMin<qint64>(block.size() - done, 1 << 30));
        if (!WriteFile(log, block.constData() + done, chunk, &written, nullptr) || written == 0) {
            *reason = systemReason(GetLastError());
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace

QString logFileProblem(const QString &path)
{
    const std::wstring name = nativePath(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (!isMissing(error))
            return systemReason(error);
        const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
        const DWORD folderAttributes = GetFileAttributesW(nativePath(folder).c_str());
        if (folderAttributes == INVALID_FILE_ATTRIBUTES)
            return QStringLiteral("there is no folder %1").arg(folder);
        if (!(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return QStringLiteral("%1 is not a folder").arg(folder);
        return QString();
    }
    const QString problem = attributesProblem(attributes);
    if (!problem.isEmpty())
        return problem;
    // Opened to append, as the run will, so that a file this account may not write is refused
    // now; nothing is written.
    const ScopedHandle file(
        CreateFileW(name.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.isOpen())
        return systemReason(GetLastError());
    return handleProblem(file.get());
}

bool appendToLog(const QString &path, const QByteArray &block, QString *reason)
{
    const std::wstring name = nativePath(path);
    ScopedHandle log(openLog(name, reason));
    if (!log.isOpen())
        return false;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(log.get(), &size)) {
        *reason = systemReason(GetLastError());
        return false;
    }
    if (size.QuadPart == 0 || size.QuadPart + block.size() <= LogFileCap)
        return writeBlock(log.get(), block, reason);
    // Closed first: a file held open cannot be renamed. MoveFileExW moves a link that may have
    // been put at the name since as the link itself, and replaces a link at the kept name without
    // following it; the fresh log is then created anew.
    CloseHandle(log.release());
    const std::wstring kept = name + L".1";
    if (!MoveFileExW(name.c_str(), kept.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *reason = QStringLiteral("cannot move it to %1: %2")
                      .arg(QDir::toNativeSeparators(path) + QStringLiteral(".1"),
                           systemReason(GetLastError()));
        return false;
    }
    const ScopedHandle fresh(openLog(name, reason));
    return fresh.isOpen() && writeBlock(fresh.get(), block, reason);
}
