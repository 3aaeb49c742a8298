#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "core/Cancel.h"
#include "platform/FileAccess.h"

#include <QString>

// The checksums of a whole file, as lower-case hexadecimal text.
struct FileDigest
{
    bool read = false; // false: the file could not be read to its end, or the run was cancelled
    qint64 size = 0;
    QString md5;
    QString sha256; // empty unless asked for
};

// The checksums of the first size bytes of an open file, read at their offsets: a file that holds
// fewer gives read false.
FileDigest digestOpenFile(const FileHandle &file, qint64 size, bool withSha256,
                          const CancelCheck &cancelCheck);
