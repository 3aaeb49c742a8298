#pragma once

// Database policy, on top of the ZIP reader.
// Writes the proved db members into a prepared staged tree, from a few threads at once when there
// is enough work to share. A faulty archive ends a run as a run in directory order would: when
// members fail, the first of them in the directory decides the outcome and its fault. (Which
// member a full disk refuses first may vary; every such failure is the disk's.) A change to how
// the work is shared goes here, and what is done to one member.

#include "DatabaseMembers.h"

#include <QString>
#include <vector>

class FileHandle;
class InstalledTree;
class StagedTree;
class ZipFaultRecorder;

// The archive, already opened once and proved, the members its directory walk accepted, and the
// installed database whose unchanged files the staged tree may share (null: none).
struct UnpackSource
{
    const FileHandle *archive = nullptr;
    qint64 archiveSize = 0;
    const std::vector<DatabaseMember> *members = nullptr;
    const InstalledTree *installed = nullptr;
};

// What the members became.
struct UnpackCounts
{
    quint32 signatures = 0; // signature files
    quint32 reusedFiles = 0; // files that are the installed ones, linked instead of written
};

// Writes every member, with the folders it needs, into tree. False with the fault recorded in
// faults (through which the caller's cancel check is asked); on true, counts tells what was made.
bool unpackMembers(const UnpackSource &source, StagedTree &tree, ZipFaultRecorder &faults,
                   UnpackCounts &counts);
