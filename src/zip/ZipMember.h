#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// One central directory entry as the reader hands it on, after proving it against its local
// record. Fields that a use of the reader needs from the central header are added here and filled
// by the directory walk.

#include <QString>

struct ZipMember
{
    QString name; // decoded, every '\' replaced by '/'
    quint64 headerOffset = 0; // the local header
    quint64 dataOffset = 0; // first data byte (past local header, name and extra field)
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 crc = 0;
    quint16 flags = 0;
    quint16 method = 0;
    quint32 externalAttributes = 0; // low half MS-DOS attributes, high half the Unix mode
    // An extra field, central or local, declares a link, a device or another special file.
    bool unixSpecial = false;
};
