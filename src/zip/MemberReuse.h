#pragma once

// Database policy, on top of the ZIP reader.
// How one file member reaches the staged tree: as a new name of the installed file at its path
// when the member's bytes are that file's (compared in full as the member is inflated, its CRC-32
// proved as ever), as a copy written as usual otherwise. A failure to compare or to link ends in
// writing: reuse saves work and never decides how a run ends.

#include <QString>

class InstalledFolders;
class StagedTree;
class ZipRecordReader;
struct DatabaseMember;

// Stages the file member as name in the folder the tree opened last; *reused tells whether it
// is the installed file. False with the fault recorded in the reader's faults.
bool stageFileMember(ZipRecordReader &reader, const DatabaseMember &member, const QString &name,
                     StagedTree &tree, InstalledFolders &installed, bool *reused);
