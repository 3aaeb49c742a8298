#pragma once

// Database policy, on top of the ZIP reader.
// The entry of the extraction: unpacks the db folder of a downloaded database archive into a
// staging folder. The steps and their order live in DatabaseArchive.cpp; which entries count
// and what they must pass in DatabaseMembers and MemberPathRules; how the tree is made on disk in
// StagedTree; the caps and the signature count in DatabaseLayout. The ZIP format itself is read
// by ZipRecordReader, CentralDirectoryWalk and MemberStream, which know nothing of databases.

#include "ZipFaults.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "platform/FileAccess.h"

#include <QString>

// Unpacks the open archive's db folder into db in the open staging folder, which must be empty,
// and counts the signature files written.
// A member whose bytes are those of the regular file at the same path below installedPath (the
// installed database folder; empty: none) becomes a new name of that file, on the same file
// system, instead of a copy; reusedFiles counts them. Where a file cannot be reused it is written,
// and the outcome is the same. On failure fault tells why. Returns Ok; VerificationFailed when the
// archive is at fault; DatabaseError when the file system refuses the staged tree (no space, no
// inodes, an I/O error, no permission, or a staging folder that is not empty); Cancelled. On
// failure no db folder created by this call remains, and the installed files are as they were.
ExitCode extractDatabaseArchive(const FileHandle &archive, const FolderHandle &stagingFolder,
                                const QString &installedPath, quint32 *signatureCount,
                                quint32 *reusedFiles, ZipFault *fault,
                                const CancelCheck &cancelCheck);

// The bytes the archive's db members unpack to, as its central directory declares them (at most
// MaxTotalSize), so that a caller can see whether they fit before anything is written. False
// when the directory cannot be read; the extraction then reports why.
bool measureDatabaseArchive(const FileHandle &archive, quint64 *unpackedBytes,
                            const CancelCheck &cancelCheck);
