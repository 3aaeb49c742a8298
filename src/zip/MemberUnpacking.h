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

class StagedTree;
class ZipFaults;

// The archive, already opened once and proved, and the members its directory walk accepted.
struct UnpackSource
{
    QString archivePath;
    qint64 archiveSize = 0;
    const std::vector<DatabaseMember> *members = nullptr;
};

// Writes every member, with the folders it needs, into tree. False with the fault recorded in
// faults (through which the caller's cancel check is asked); on true, signatures holds the number
// of signature files written.
bool unpackMembers(const UnpackSource &source, StagedTree &tree, ZipFaults &faults,
                   quint32 &signatures);
