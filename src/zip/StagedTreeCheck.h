#pragma once

// Database policy, on top of the ZIP reader.
// A second look at an unpacked database: whether the tree on the disk is still exactly what the
// archive's db folder holds, after something else (a test command) had the chance to change it.

#include "ZipFaults.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "platform/FileAccess.h"

#include <QString>

// Compares the tree below the folder databaseFolder (the staged db folder, open) with the db
// members of the open archive, as extractDatabaseArchive unpacked them: the same folders and
// files with the same names, nothing more, no links or other kinds of entries, every file with
// the size and CRC-32 of its member. Reaches everything through handles relative to
// databaseFolder and follows no link. Returns Ok; VerificationFailed when the tree differs, with
// where (the path below databaseFolder) in *difference when given; DatabaseError when the tree
// cannot be read; Cancelled.
// The archive is listed as the extraction listed it; one that no longer lists (it has changed
// since) leaves nothing to compare with: VerificationFailed with *difference empty. The walk goes
// folder by folder in the order of their paths, and through each folder's entries in the order
// of their names as the file system holds them, so the difference reported (the first one met:
// an entry too many, one missing, of the wrong kind, or a file of another size or CRC-32) is the
// same from run to run. Names compare exactly, letter case included; a file that is also a name
// of an installed one (a reused file) is a file like any other. The cancel check is asked
// between files and between the blocks of a large file.
ExitCode checkStagedDatabase(const FileHandle &archive, const FolderHandle &databaseFolder,
                             QString *difference, const CancelCheck &cancelCheck);
