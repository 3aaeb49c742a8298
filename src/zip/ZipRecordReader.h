#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// The record layer: bounded reads out of the archive, the end of central directory and its ZIP64
// records, extra fields, and the proof of one central entry against its local record and data
// descriptor. A new record or field of the format is read here; the walk over all entries is in
// CentralDirectoryWalk, member data in MemberStream. The archive is hostile input: every
// operation stops at the first fault, records one fault and returns false.

#include "ZipFaults.h"
#include "ZipMember.h"
#include "platform/FileAccess.h"

#include <QByteArray>
#include <QString>

// What the reader takes from one extra field area. Starts empty; the parser only sets.
struct ExtraFieldInfo
{
    QByteArray zip64Payload;
    bool unixSpecial = false;
};

// Where the central directory lies, as the end records declare it.
struct DirectoryBounds
{
    quint64 count = 0;
    quint64 size = 0;
    quint64 offset = 0;
};

class ZipRecordReader
{
public:
    // The parts of the archive that are read in order, each through a read-ahead window of its
    // own: the directory, the local records it points at, and the member data.
    enum class Region { Directory, LocalRecords, MemberData };

    // Reads the open archive, which must stay open while the reader is used. The reads never move
    // its file position, so that readers on several threads may share it.
    ZipRecordReader(const FileHandle &archive, ZipFaultRecorder &faults);
    ZipRecordReader(const ZipRecordReader &) = delete;
    ZipRecordReader &operator=(const ZipRecordReader &) = delete;

    // Takes the archive's size once; every bound below uses that size. False, with nothing
    // recorded, when it is not an open regular file: the caller knows what it is.
    bool open();
    qint64 size() const { return m_size; }
    ZipFaultRecorder &faults() { return m_faults; }

    // Exactly length bytes at offset, inside the file.
    bool readRecord(quint64 offset, qint64 length, QByteArray &out,
                    Region region = Region::Directory);
    // Exactly length bytes at offset for a member stream; false, with nothing recorded, on a
    // read outside the file or a short one.
    bool readData(quint64 offset, qint64 length, char *out);
    static quint64 readLE64(const QByteArray &bytes, int position);

    // Finds the central directory. More than maxEntries entries is a fault, so that nothing is
    // reserved for a count the caller would refuse anyway.
    bool locateCentralDirectory(quint64 maxEntries, DirectoryBounds &bounds);
    bool parseExtraFields(const QByteArray &bytes, ExtraFieldInfo &info);
    // entry.dataOffset holds the local header offset on entry and the data offset on success.
    bool checkLocalRecord(ZipMember &entry, const QByteArray &rawName, bool centralZip64Sizes,
                          quint64 directoryOffset, quint64 &recordEnd, bool &localUnixSpecial);

private:
    struct Window
    {
        quint64 start = 0;
        QByteArray bytes;
    };

    bool fetch(quint64 offset, qint64 length, char *out, Region region);
    bool readEndRecord(QByteArray &tail, int &position);
    bool readZip64End(const QByteArray &locator, quint64 endOffset, DirectoryBounds &bounds,
                      quint64 &recordStart);
    bool checkDescriptor(const ZipMember &entry, bool wide, quint64 directoryOffset,
                         quint64 &recordEnd);

    const FileHandle &m_archive;
    ZipFaultRecorder &m_faults;
    qint64 m_size = 0;
    Window m_windows[3];
};
