// Owners and modes on Windows, which has neither: nothing to read or to copy.

#include "FileModes.h"

// Windows keeps access rights in access control lists, not in owner, group and mode: a new file
// or folder inherits its parent folder's list, and a moved one keeps its own. The database is
// made inside a folder next to the one it replaces, so it gets the rights that folder's parent
// hands down, and there is nothing to copy.

unsigned newFolderMode()
{
    return 0777;
}

FileOwnership readOwnership(const QString &)
{
    return FileOwnership(); // not known: callers keep what the files inherited
}
