#pragma once

#include <QString>

// Removes a folder with everything in it, like QDir::removeRecursively, but unlinks the files
// from a few threads: on a journaling file system (more so with online discard) each removal
// waits on the journal, and parallel removals share its commits. Removing a database of 4,000
// small files took 2.6-6.5 s one by one and 0.5-0.9 s from eight threads on an ext4 disk with
// discard. Links are removed, never followed. True when nothing is left.
bool removeTree(const QString &path);
