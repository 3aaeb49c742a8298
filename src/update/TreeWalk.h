#pragma once

// A walk over a staged tree through folder handles, for its modes and its flush.

#include <functional>

class FolderHandle;
struct FolderEntry;

// Visits everything below folder through handles: every entry that is not a folder with the
// handle of the folder that holds it (visitEntry), then every folder once all of its contents
// have been visited, with its own handle (leaveFolder; may be empty). folder itself is not left:
// its caller holds it. A link is an entry, never followed; a folder swapped for one after the
// listing is visited as the entry it has become. False when a folder could not be listed or
// opened to its end, or lies deeper than any database goes; the rest is visited all the same.
bool walkTree(const FolderHandle &folder,
              const std::function<void(const FolderHandle &, const FolderEntry &)> &visitEntry,
              const std::function<void(const FolderHandle &)> &leaveFolder);
