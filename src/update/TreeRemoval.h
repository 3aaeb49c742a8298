#pragma once

// Removing folders and their contents through handles, never following a link.

#include <QByteArray>
#include <QString>

class FolderHandle;

// Removes folders with everything in them through open folder handles: every folder is entered
// from its parent's handle without following links, and every entry is removed by name from the
// handle of its own folder. Another user who can write somewhere in the tree (a folder of theirs
// that was moved in, a leftover they planted) may swap a folder for a link between the listing
// and the removal; the link is then removed as an entry, and what it leads to stays untouched.
//
// Files are unlinked from a few threads: on a journaling file system (more so with online
// discard) each removal waits on the journal, and parallel removals share its commits. Removing
// a database of 4,000 small files took 2.6-6.5 s one by one and 0.5-0.9 s from eight threads on
// an ext4 disk with discard. Each returns true when nothing is left.

// Removes everything inside the folder, which itself stays.
bool removeFolderContents(const FolderHandle &folder);

// Removes the entry name of parent: a folder with everything in it, anything else (a link to a
// folder included) as it is.
bool removeTree(const FolderHandle &parent, const QByteArray &nativeName);
