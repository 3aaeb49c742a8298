// Renames by path on Windows: MoveFileExW, write-through and never replacing; no swap in one
// step.

#include "PathRenames.h"
#include "WindowsHandles_win.h"

#include <windows.h>

bool renameNoReplace(const QString &from, const QString &to)
{
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything is at the target; the
    // write-through flag returns only once the new names are on the disk. A folder with a file
    // held open inside it (a running scan, a virus scanner) is refused, and the caller retries.
    return MoveFileExW(nativePath(from).c_str(), nativePath(to).c_str(), MOVEFILE_WRITE_THROUGH)
        != 0;
}

PathExchange exchangePaths(const QString &, const QString &)
{
    // Windows has no call that swaps two folders in one step: the journaled renames do it.
    return PathExchange::Unsupported;
}
