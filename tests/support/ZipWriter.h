#pragma once

#include <QByteArray>
#include <QString>
#include <deque>
#include <optional>

// One archive member as the writer lays it out. addFile and addDirectory fill every field with a
// sound value; a test then changes exactly the field whose fault it wants to show.
struct ZipEntry
{
    enum class Descriptor { None, Signed, Unsigned };

    QByteArray name; // raw name bytes, written to both headers
    std::optional<QByteArray> localName; // a different local name
    QByteArray data; // the bytes written after the local header (compressed form)

    quint16 versionMadeBy = 0x031E; // Unix, 3.0
    quint16 versionNeeded = 20;
    quint16 flags = 0; // 0x0008 is added when a data descriptor is written
    quint16 method = 8;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 uncompressedSize = 0;
    quint32 externalAttributes = 0;
    quint16 diskNumber = 0;
    QByteArray centralExtra; // appended after the automatic ZIP64 block
    QByteArray localExtra; // appended after the automatic ZIP64 block
    QByteArray comment;

    // ZIP64: the 32-bit size and offset fields hold the all-ones marker and the values live in
    // ZIP64 extra blocks (central: both sizes and the offset; local: both sizes).
    bool zip64 = false;

    Descriptor descriptor = Descriptor::None;
    std::optional<bool> descriptor64; // 8-byte sizes; defaults to zip64
    std::optional<quint32> descriptorCrc;
    std::optional<quint64> descriptorCompressedSize;
    std::optional<quint64> descriptorUncompressedSize;
    std::optional<QByteArray> descriptorBytes; // written instead of the descriptor fields

    // Raw field overrides, written exactly as given.
    std::optional<quint32> localSignature;
    std::optional<quint16> localFlags;
    std::optional<quint16> localMethod;
    std::optional<quint32> localCrc;
    std::optional<quint32> localCompressedField;
    std::optional<quint32> localUncompressedField;
    std::optional<quint16> localNameLength;
    std::optional<quint16> localExtraLength;
    std::optional<quint32> centralSignature;
    std::optional<quint32> centralCompressedField;
    std::optional<quint32> centralUncompressedField;
    std::optional<quint32> centralOffsetField;
    std::optional<quint16> centralDiskField;
    std::optional<quint16> centralNameLength;

    // false: only a central entry is written; it points at localHeaderOffset.
    bool writeLocal = true;
    std::optional<quint64> localHeaderOffset;

    // Sets flag 0x0008 and the descriptor; local CRC and sizes become 0 as streaming tools write.
    ZipEntry &withDescriptor(bool signature = true);
};

// Builds ZIP archives record by record for tests: a sound archive is one call per member, and
// every field of every record can be changed to show one fault.
class ZipWriter
{
public:
    // Deflated (or stored) file; the UTF-8 flag is set when the name is not plain ASCII.
    ZipEntry &addFile(const QString &name, const QByteArray &content, bool deflate = true);
    // Folder entry; a trailing '/' is added when missing.
    ZipEntry &addDirectory(const QString &name);
    // Any entry exactly as given.
    ZipEntry &addEntry(const ZipEntry &entry);
    // A central-only entry sharing the local record of entry `index` (same name unless renamed).
    ZipEntry &addCentralAlias(int index);

    ZipEntry &entry(int index) { return m_entries.at(size_t(index)); }
    int count() const { return int(m_entries.size()); }

    QByteArray toByteArray() const;
    bool write(const QString &path) const;

    // Byte offset of an entry's local header in toByteArray()'s output.
    quint64 localOffset(int index) const;
    // Byte length of an entry's local record (header, name, extra, data, descriptor).
    quint64 localRecordSize(int index) const;

    static QByteArray deflateRaw(const QByteArray &data, int level = 6);
    static quint32 crc32Of(const QByteArray &data);

    // Archive-level layout.
    QByteArray prefix; // bytes in front of the first local record
    QByteArray comment; // end record comment
    QByteArray trailing; // bytes after the end record
    QByteArray directoryTail; // bytes after the last central entry, counted in the directory
    bool zip64End = false; // write the ZIP64 end record and locator (automatic above 0xFFFF)
    bool writeLocator = true; // with zip64End: false leaves the ZIP64 record without locator
    std::optional<bool> endMarkers; // 32-bit end fields hold markers; default: with ZIP64 end

    // End record overrides.
    std::optional<quint16> endDisk, endDirectoryDisk, endEntriesOnDisk, endTotalEntries;
    std::optional<quint32> endDirectorySize, endDirectoryOffset;
    std::optional<quint16> endCommentLength;
    // ZIP64 end record and locator overrides.
    std::optional<quint32> zip64Signature;
    std::optional<quint64> zip64RecordSize;
    std::optional<quint32> zip64Disk, zip64DirectoryDisk;
    std::optional<quint64> zip64EntriesOnDisk, zip64TotalEntries, zip64DirectorySize,
        zip64DirectoryOffset;
    QByteArray zip64Tail; // extensible data after the 56 fixed bytes
    std::optional<quint32> locatorDisk, locatorTotalDisks;
    std::optional<quint64> locatorOffset;

private:
    void appendLocal(QByteArray &out, const ZipEntry &entry) const;
    void appendCentral(QByteArray &out, const ZipEntry &entry, quint64 offset) const;
    void appendEnd(QByteArray &out, quint64 directoryOffset, quint64 directorySize) const;
    void appendZip64End(QByteArray &out, quint64 directoryOffset, quint64 directorySize) const;
    bool usesZip64End() const;

    std::deque<ZipEntry> m_entries;
    std::deque<int> m_aliasOf; // -1, or the entry whose local record an alias shares
};
