#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// The central directory as a list of records, read without touching the members: enough to tell
// which members two archives share, and where each one's bytes lie. Nothing here proves an entry
// against its local record; an archive listed here is still read through the directory walk
// before anything of it is used.

#include "ZipRecordReader.h"

#include <QByteArray>
#include <QString>
#include <vector>

struct ListedEntry
{
    // The central record with its local header offset blanked: every field that describes the
    // member, its name, extra field and comment. Two records that are equal here describe the
    // same member wherever it lies.
    QByteArray description;
    quint64 headerOffset = 0;
};

struct DirectoryListing
{
    qint64 archiveSize = 0;
    bool located = false; // the end records were read: bounds holds where the directory lies
    DirectoryBounds bounds;
    std::vector<ListedEntry> entries;
};

// Lists the central directory of the open archive; false when it is not a regular file or its
// end records and directory cannot be read (at most maxEntries entries), and, with the bounds
// located, when the directory is larger than maxSize bytes: nothing of it is read then.
bool listCentralDirectory(const FileHandle &archive, quint64 maxEntries, quint64 maxSize,
                          DirectoryListing &listing);
