/*
 * Finds an archive's central directory from the end of the file, then proves local records against
 * the entries they belong to. open() has to succeed first, because the bounds checks rest on the
 * size it stores. Reads go through fetch, which keeps one read-ahead window per region, so reading
 * in one region does not throw away what another holds. The directory's offset then caps the local
 * side: header, name, extra fields, data and descriptor must all end before it. Most failures are
 * recorded as archive faults where they are found, while open and readData just return false.
 */
#include "ZipRecordReader.h"

#include "ByteCursor.h"
#include "ZipFormat.h"
#include "platform/FileAccess.h"

#include <cstring>
#include <limits>

using namespace ZipFormat;

ZipRecordReader::ZipRecordReader(const FileHandle &archive, ZipFaultRecorder &faults)
    : m_archive(archive)
    , m_faults(faults)
{ }

bool ZipRecordReader::open()
{
    FileStatus status;
    if (!m_archive.isOpen() || !m_archive.status(&status) || !status.isRegularFile)
        return false;
    // The size is taken once. Later bounds checks use this value and do not ask the file again.
    m_size = status.size;
    return true;
}

// Serves a read from the region's window when it lies inside it, else refills the window from the
// offset onwards; a read as large as a window goes straight to the caller's buffer.
bool ZipRecordReader::fetch(quint64 offset, qint64 length, char *out, Region region)
{
    if (length == 0)
        return true;
    Window &window = m_windows[int(region)];
    const quint64 held = quint64(window.bytes.size());
    // Compares by subtraction so that no sum can wrap. With a window of 65536 bytes from 1000, a
    // read of 600 at 66000 finds 536 bytes left and refills from 66000.
    if (offset >= window.start && offset - window.start <= held
        && quint64(length) <= held - (offset - window.start)) {
        std::memcpy(out, window.bytes.constData() + (offset - window.start), size_t(length));
        return true;
    }
    if (length >= ReadWindowSize)
        return m_archive.readAt(qint64(offset), out, length);
    // Both callers have proved that offset plus length lies within the file. So the subtraction
    // cannot wrap, and fill is never less than length, which the copy below relies on.
    const qint64 fill = qint64(qMin(quint64(ReadWindowSize), quint64(m_size) - offset));
    window.bytes.resize(int(fill));
    if (!m_archive.readAt(qint64(offset), window.bytes.data(), fill)) {
        // The failed read may have overwritten part of the window while start still names the old
        // place. Emptied, it can serve no later read.
        window.bytes.clear();
        return false;
    }
    window.start = offset;
    std::memcpy(out, window.bytes.constData(), size_t(length));
    return true;
}

bool ZipRecordReader::readRecord(quint64 offset, qint64 length, QByteArray &out, Region region)
{
    const quint64 fileSize = quint64(m_size);
    // The order matters: offset is checked before it is subtracted, and a negative length is
    // refused before the cast would make it huge. The int limit is there for the resize.
    if (offset > fileSize || length < 0 || quint64(length) > fileSize - offset
        || length > qint64(std::numeric_limits<int>::max()))
        return m_faults.archiveFault(ZipFault::TruncatedOrInvalidRecord);
    out.resize(int(length));
    if (!fetch(offset, length, out.data(), region))
        return m_faults.archiveFault(ZipFault::CannotReadRecord);
    return true;
}

// Has the same bounds as readRecord but records no fault, so the caller has to report a failure.
// There is no int limit, since the caller supplies the buffer.
bool ZipRecordReader::readData(quint64 offset, qint64 length, char *out)
{
    const quint64 fileSize = quint64(m_size);
    if (offset > fileSize || length < 0 || quint64(length) > fileSize - offset)
        return false;
    return fetch(offset, length, out, Region::MemberData);
}

quint64 ZipRecordReader::readLE64(const QByteArray &bytes, int position)
{
    return ByteCursor(bytes, position).read64();
}

// Finds the end record whose comment reaches exactly to the end of the file, searching from the
// end so that a signature-like sequence inside a comment cannot win.
bool ZipRecordReader::readEndRecord(QByteArray &tail, int &position)
{
    const qint64 span = qMin(m_size, EndSearchSpan);
    if (!readRecord(quint64(m_size - span), span, tail))
        return false;
    // A file shorter than 22 bytes starts this loop below zero and falls through to the fault. The
    // position found is an index into tail, not a file offset.
    for (int i = int(span) - EndRecordSize; i >= 0; --i) {
        ByteCursor cursor(tail, i);
        if (cursor.read32() != EndRecordSignature)
            continue;
        cursor.skip(16);
        // The comment length sits 20 bytes into the record. In a file of 132 bytes, a record at
        // 100 with a 10-byte comment fits: 100 + 22 + 10 = 132.
        if (i + EndRecordSize + int(cursor.read16()) == int(span)) {
            position = i;
            return true;
        }
    }
    return m_faults.archiveFault(ZipFault::MissingCentralDirectory);
}

// Follows the locator to the ZIP64 end record, which sits in front of the locator and must end
// exactly where the locator begins.
bool ZipRecordReader::readZip64End(const QByteArray &locator, quint64 endOffset,
                                   DirectoryBounds &bounds, quint64 &recordStart)
{
    // Starts behind the signature, which locateCentralDirectory has already matched.
    ByteCursor locatorCursor(locator, 4);
    const quint32 recordDisk = locatorCursor.read32();
    const quint64 recordOffset = locatorCursor.read64();
    if (recordDisk != 0 || locatorCursor.read32() != 1)
        return m_faults.archiveFault(ZipFault::SplitZip64Archive);
    QByteArray record;
    if (!readRecord(recordOffset, Zip64EndRecordReadSize, record))
        return false;
    ByteCursor cursor(record);
    const quint32 signature = cursor.read32();
    const quint64 recordSize = cursor.read64();
    cursor.skip(4);
    const quint32 disk = cursor.read32();
    const quint32 directoryDisk = cursor.read32();
    const quint64 entriesOnDisk = cursor.read64();
    const quint64 total = cursor.read64();
    const quint64 directorySize = cursor.read64();
    const quint64 directoryOffset = cursor.read64();
    const quint64 locatorStart = endOffset - Zip64LocatorSize;
    // A record at 1000 with size field 44 must meet a locator at 1056: 1056 - 1000 - 12 = 44. The
    // two comparisons before the equality keep its subtractions from wrapping.
    if (signature != Zip64EndRecordSignature || recordSize < Zip64EndRecordMinimumSize
        || recordOffset > locatorStart || locatorStart - recordOffset < Zip64EndRecordSizeFieldEnd
        || recordSize != locatorStart - recordOffset - Zip64EndRecordSizeFieldEnd || disk != 0
        || directoryDisk != 0 || entriesOnDisk != total)
        return m_faults.archiveFault(ZipFault::InvalidZip64Directory);
    // An end record field either holds its marker, which defers to the ZIP64 value, or must agree
    // with it. A count of 3 beside a ZIP64 total of 4 is refused.
    if ((bounds.count != Marker16 && bounds.count != total)
        || (bounds.size != Marker32 && bounds.size != directorySize)
        || (bounds.offset != Marker32 && bounds.offset != directoryOffset))
        return m_faults.archiveFault(ZipFault::InconsistentZip64Directory);
    bounds.count = total;
    bounds.size = directorySize;
    bounds.offset = directoryOffset;
    recordStart = recordOffset;
    return true;
}

bool ZipRecordReader::locateCentralDirectory(quint64 maxEntries, DirectoryBounds &bounds)
{
    QByteArray tail;
    int position = 0;
    if (!readEndRecord(tail, position))
        return false;
    ByteCursor cursor(tail, position + 4);
    const quint16 disk = cursor.read16();
    const quint16 directoryDisk = cursor.read16();
    const quint16 entriesOnDisk = cursor.read16();
    bounds.count = cursor.read16();
    bounds.size = cursor.read32();
    bounds.offset = cursor.read32();
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != bounds.count)
        return m_faults.archiveFault(ZipFault::SplitArchive);
    // Must be worked out before readZip64End replaces the markers in bounds with the real values.
    const bool zip64Required
        = bounds.count == Marker16 || bounds.size == Marker32 || bounds.offset == Marker32;
    // Turns the index in tail into a file offset: in a file of 100000 bytes with a tail of 65557,
    // position 65535 gives 99978.
    const quint64 endOffset = quint64(m_size) - quint64(tail.size()) + quint64(position);
    bool locatorPresent = false;
    QByteArray locator;
    if (endOffset >= quint64(Zip64LocatorSize)) {
        if (!readRecord(endOffset - Zip64LocatorSize, Zip64LocatorSize, locator))
            return false;
        // A locator is followed even when no field holds a marker; its values must then agree with
        // the end record's.
        locatorPresent = ByteCursor(locator).read32() == Zip64LocatorSignature;
    }
    quint64 directoryEnd = endOffset;
    if (locatorPresent) {
        if (!readZip64End(locator, endOffset, bounds, directoryEnd))
            return false;
    } else if (zip64Required) {
        return m_faults.archiveFault(ZipFault::MissingZip64Directory);
    }
    // The directory must end exactly where the end record, or the ZIP64 one, begins. Bytes put in
    // front of an archive without adjusting its offsets therefore make it fail here.
    if (bounds.count > maxEntries || bounds.offset > directoryEnd
        || bounds.size != directoryEnd - bounds.offset)
        return m_faults.archiveFault(ZipFault::CentralDirectoryOutOfBounds);
    return true;
}

bool ZipRecordReader::parseExtraFields(const QByteArray &bytes, ExtraFieldInfo &info)
{
    const int length = bytes.size();
    if (length == 0)
        return true;
    if (length < 4)
        return m_faults.archiveFault(ZipFault::TruncatedExtraField);
    int position = 0;
    for (;;) {
        ByteCursor cursor(bytes, position);
        const quint16 id = cursor.read16();
        const int size = cursor.read16();
        if (size > length - (position + 4))
            return m_faults.archiveFault(ZipFault::TruncatedExtraField);
        const QByteArray data = bytes.mid(position + 4, size);
        if (id == ExtraZip64) {
            // A null payload means that no ZIP64 block has been met. An empty block is stored as
            // non-null, so that a second one still counts as a duplicate.
            if (!info.zip64Payload.isNull())
                return m_faults.archiveFault(ZipFault::DuplicateZip64Extra);
            info.zip64Payload = data.isNull() ? QByteArray("", 0) : data;
        } else if (id == ExtraPkwareUnix && size != PkwareUnixPlainSize) {
            info.unixSpecial = true;
        } else if (id == ExtraAsiUnix) {
            // The mode follows a 4-byte checksum. Mode 0xA1FF masks to 0xA000, a link, and is
            // marked special; 0x81A4 masks to 0x8000, a regular file, and passes if the block has
            // its plain size.
            const quint32 type = ByteCursor(data, 4).read16() & UnixTypeMask;
            if (size != AsiUnixPlainSize || (type != UnixTypeRegular && type != UnixTypeDirectory))
                info.unixSpecial = true;
        }
        position += 4 + size;
        if (position >= length)
            return true;
        // One to three bytes left over cannot hold another block header, so they count as
        // truncation, not padding.
        if (length - position < 4)
            return m_faults.archiveFault(ZipFault::TruncatedExtraField);
    }
}

namespace {

// Takes the next 8-byte value of a ZIP64 block; false when the block is too short to hold it.
bool takeZip64Value(const QByteArray &payload, int &position, quint64 &value)
{
    // An absent block has size 0 and fails here too, so callers need no separate test for it.
    if (payload.size() - position < 8)
        return false;
    value = ZipRecordReader::readLE64(payload, position);
    position += 8;
    return true;
}

bool matchesCentral(quint64 local, quint64 central, bool descriptor)
{
    // With a data descriptor the local header may leave a value at zero, because the real one
    // follows the data. A value other than zero must still match.
    return local == central || (descriptor && local == 0);
}

} // namespace

bool ZipRecordReader::checkLocalRecord(ZipMember &entry, const QByteArray &rawName,
                                       bool centralZip64Sizes, quint64 directoryOffset,
                                       quint64 &recordEnd, bool &localUnixSpecial)
{
    // On entry dataOffset holds the local header's offset; it is moved to the first data byte only
    // further down. A second call on the same entry would look for a header in the data.
    const quint64 start = entry.dataOffset;
    QByteArray header;
    if (start > directoryOffset || directoryOffset - start < quint64(LocalHeaderSize)
        || !readRecord(start, LocalHeaderSize, header, Region::LocalRecords))
        return m_faults.archiveFault(ZipFault::InvalidLocalHeaderOffset);
    ByteCursor cursor(header);
    const quint32 signature = cursor.read32();
    cursor.skip(2);
    const quint16 flags = cursor.read16();
    const quint16 method = cursor.read16();
    cursor.skip(4);
    const quint32 crc = cursor.read32();
    quint64 compressed = cursor.read32();
    quint64 uncompressed = cursor.read32();
    const int nameLength = cursor.read16();
    const int extraLength = cursor.read16();
    if (signature != LocalHeaderSignature || flags != entry.flags || method != entry.method
        || nameLength != rawName.size())
        return m_faults.archiveFault(ZipFault::LocalHeaderMismatch);
    const quint64 headerLength = quint64(LocalHeaderSize + nameLength + extraLength);
    QByteArray nameAndExtra;
    if (headerLength > directoryOffset - start)
        return m_faults.archiveFault(ZipFault::TruncatedLocalHeader);
    if (!readRecord(start + LocalHeaderSize, nameLength + extraLength, nameAndExtra,
                    Region::LocalRecords))
        return false;
    if (nameAndExtra.left(nameLength) != rawName)
        return m_faults.archiveFault(ZipFault::LocalNameMismatch);
    ExtraFieldInfo extra;
    if (!parseExtraFields(nameAndExtra.mid(nameLength), extra))
        return false;
    localUnixSpecial = extra.unixSpecial;
    // Has to be read before the next step, which overwrites the markers. It also decides the width
    // of the descriptor's sizes.
    const bool localZip64 = uncompressed == Marker32 || compressed == Marker32;
    int position = 0;
    // The block holds values only for fields with the marker, uncompressed size first. If just the
    // compressed size has it, its value is the first 8 bytes.
    if ((uncompressed == Marker32 && !takeZip64Value(extra.zip64Payload, position, uncompressed))
        || (compressed == Marker32 && !takeZip64Value(extra.zip64Payload, position, compressed)))
        return m_faults.archiveFault(ZipFault::MissingZip64SizeOrOffset);
    const bool descriptor = entry.flags & FlagDataDescriptor;
    if (!matchesCentral(crc, entry.crc, descriptor)
        || !matchesCentral(uncompressed, entry.uncompressedSize, descriptor)
        || !matchesCentral(compressed, entry.compressedSize, descriptor))
        return m_faults.archiveFault(ZipFault::LocalSizesMismatch);
    entry.dataOffset = start + headerLength;
    // The header was shown to fit before the directory, so this subtraction cannot wrap. Adding
    // the compressed size instead could overflow.
    if (entry.compressedSize > directoryOffset - entry.dataOffset)
        return m_faults.archiveFault(ZipFault::TruncatedMemberData);
    recordEnd = entry.dataOffset + entry.compressedSize;
    if (!descriptor)
        return true;
    return checkDescriptor(entry, centralZip64Sizes || localZip64, directoryOffset, recordEnd);
}

// The descriptor follows the data; its signature is optional, so a leading signature value is
// taken as one and the fields are read behind it.
bool ZipRecordReader::checkDescriptor(const ZipMember &entry, bool wide, quint64 directoryOffset,
                                      quint64 &recordEnd)
{
    const ZipFault truncated = ZipFault::TruncatedDataDescriptor;
    // A 4-byte CRC and two sizes: 4 + 8 + 8 bytes when wide, otherwise 4 + 4 + 4.
    qint64 length = wide ? 20 : 12;
    QByteArray bytes;
    if (quint64(length) > directoryOffset - recordEnd
        || !readRecord(recordEnd, length, bytes, Region::LocalRecords))
        return m_faults.archiveFault(truncated);
    if (ByteCursor(bytes).read32() == DataDescriptorSignature) {
        length += 4;
        if (quint64(length) > directoryOffset - recordEnd
            || !readRecord(recordEnd, length, bytes, Region::LocalRecords))
            return m_faults.archiveFault(truncated);
        bytes.remove(0, 4);
    }
    ByteCursor cursor(bytes);
    const quint32 crc = cursor.read32();
    // The compressed size comes first here, the reverse of the ZIP64 extra field.
    const quint64 compressed = wide ? cursor.read64() : cursor.read32();
    const quint64 uncompressed = wide ? cursor.read64() : cursor.read32();
    if (crc != entry.crc || compressed != entry.compressedSize
        || uncompressed != entry.uncompressedSize)
        return m_faults.archiveFault(ZipFault::DataDescriptorMismatch);
    // Length includes the signature when there was one: data ending at 5000 with a wide, signed
    // descriptor gives 5024.
    recordEnd += quint64(length);
    return true;
}
