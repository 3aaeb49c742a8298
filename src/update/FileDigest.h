#pragma once

// The checksums of whole files, read block by block: the archive in the staging folder, the kept
// archive and an archive given with --archive.

#include "StepEnd.h"
#include "core/Cancel.h"
#include "platform/FileAccess.h"

#include <QString>

class QIODevice;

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

// The MD5 of everything an open device still gives; read false when it fails first.
FileDigest digestDevice(QIODevice &device, const CancelCheck &cancelCheck);

// The archive as a step of the run put it into the staging folder (downloaded, rebuilt or
// copied), with its checksums; empty sums unless the step ended Ok.
struct ObtainedArchive
{
    ObtainedArchive(StepEnd end, QString md5 = {}, QString sha256 = {})
        : end(std::move(end))
        , md5(std::move(md5))
        , sha256(std::move(sha256))
    { }

    StepEnd end;
    QString md5;
    QString sha256; // empty unless the release publishes one
};
