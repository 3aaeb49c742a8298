#include "ArchiveExtractor.h"
#include "ByteCursor.h"
#include "ZipFormat.h"
#include "platform/FileAccess.h"

#include <limits>

using namespace ZipFormat;

bool DatabaseArchiveExtractor::readRecord(quint64 offset, qint64 length, QByteArray &out)
{
    const quint64 fileSize = quint64(archiveBytes);
    if (offset > fileSize || length < 0 || quint64(length) > fileSize - offset
        || length > qint64(std::numeric_limits<int>::max()))
        return recordFailure(QStringLiteral("Truncated or invalid ZIP record."));
    out.resize(int(length));
    if (!readFileAt(archiveFile, qint64(offset), out.data(), length))
        return recordFailure(QStringLiteral("Cannot read a complete ZIP record."));
    return true;
}

quint64 DatabaseArchiveExtractor::readLE64(const QByteArray &bytes, int position)
{
    return ByteCursor(bytes, position).read64();
}

// Finds the end record whose comment reaches exactly to the end of the file, searching from the
// end so that a signature-like sequence inside a comment cannot win.
bool DatabaseArchiveExtractor::readEndRecord(QByteArray &tail, int &position)
{
    const qint64 span = qMin(archiveBytes, EndSearchSpan);
    if (!readRecord(quint64(archiveBytes - span), span, tail))
        return false;
    for (int i = int(span) - EndRecordSize; i >= 0; --i) {
        ByteCursor cursor(tail, i);
        if (cursor.read32() != EndRecordSignature)
            continue;
        cursor.skip(16);
        if (i + EndRecordSize + int(cursor.read16()) == int(span)) {
            position = i;
            return true;
        }
    }
    return recordFailure(QStringLiteral("ZIP central directory is missing."));
}

// Follows the locator to the ZIP64 end record, which sits in front of the locator and must end
// exactly where the locator begins.
bool DatabaseArchiveExtractor::readZip64End(const QByteArray &locator, quint64 endOffset,
                                            quint64 &count, quint64 &size, quint64 &offset,
                                            quint64 &recordStart)
{
    ByteCursor locatorCursor(locator, 4);
    const quint32 recordDisk = locatorCursor.read32();
    const quint64 recordOffset = locatorCursor.read64();
    if (recordDisk != 0 || locatorCursor.read32() != 1)
        return recordFailure(QStringLiteral("Split ZIP64 archives are not supported."));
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
    if (signature != Zip64EndRecordSignature || recordSize < Zip64EndRecordMinimumSize
        || recordOffset > locatorStart || locatorStart - recordOffset < Zip64EndRecordSizeFieldEnd
        || recordSize != locatorStart - recordOffset - Zip64EndRecordSizeFieldEnd || disk != 0
        || directoryDisk != 0 || entriesOnDisk != total)
        return recordFailure(QStringLiteral("Invalid ZIP64 central directory."));
    if ((count != Marker16 && count != total) || (size != Marker32 && size != directorySize)
        || (offset != Marker32 && offset != directoryOffset))
        return recordFailure(QStringLiteral("Inconsistent ZIP64 central directory."));
    count = total;
    size = directorySize;
    offset = directoryOffset;
    recordStart = recordOffset;
    return true;
}

bool DatabaseArchiveExtractor::locateCentralDirectory(quint64 &count, quint64 &size,
                                                      quint64 &offset)
{
    QByteArray tail;
    int position = 0;
    if (!readEndRecord(tail, position))
        return false;
    ByteCursor cursor(tail, position + 4);
    const quint16 disk = cursor.read16();
    const quint16 directoryDisk = cursor.read16();
    const quint16 entriesOnDisk = cursor.read16();
    count = cursor.read16();
    size = cursor.read32();
    offset = cursor.read32();
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != count)
        return recordFailure(QStringLiteral("Split ZIP archives are not supported."));
    const bool zip64Required = count == Marker16 || size == Marker32 || offset == Marker32;
    const quint64 endOffset = quint64(archiveBytes) - quint64(tail.size()) + quint64(position);
    bool locatorPresent = false;
    QByteArray locator;
    if (endOffset >= quint64(Zip64LocatorSize)) {
        if (!readRecord(endOffset - Zip64LocatorSize, Zip64LocatorSize, locator))
            return false;
        locatorPresent = ByteCursor(locator).read32() == Zip64LocatorSignature;
    }
    quint64 directoryEnd = endOffset;
    if (locatorPresent) {
        if (!readZip64End(locator, endOffset, count, size, offset, directoryEnd))
            return false;
    } else if (zip64Required) {
        return recordFailure(QStringLiteral("ZIP64 central directory is missing."));
    }
    if (count > MaxEntries || offset > directoryEnd || size != directoryEnd - offset)
        return recordFailure(
            QStringLiteral("ZIP central directory has invalid bounds or too many members."));
    return true;
}

bool DatabaseArchiveExtractor::parseExtraFields(const QByteArray &bytes, ExtraFieldInfo &info)
{
    const int length = bytes.size();
    if (length == 0)
        return true;
    if (length < 4)
        return recordFailure(QStringLiteral("Truncated ZIP extra field."));
    int position = 0;
    for (;;) {
        ByteCursor cursor(bytes, position);
        const quint16 id = cursor.read16();
        const int size = cursor.read16();
        if (size > length - (position + 4))
            return recordFailure(QStringLiteral("Truncated ZIP extra field."));
        const QByteArray data = bytes.mid(position + 4, size);
        if (id == ExtraZip64) {
            if (!info.zip64Payload.isNull())
                return recordFailure(QStringLiteral("Duplicate ZIP64 extra field."));
            info.zip64Payload = data.isNull() ? QByteArray("", 0) : data;
        } else if (id == ExtraPkwareUnix && size != PkwareUnixPlainSize) {
            info.unixSpecial = true;
        } else if (id == ExtraAsiUnix) {
            const quint32 type = ByteCursor(data, 4).read16() & UnixTypeMask;
            if (size != AsiUnixPlainSize || (type != UnixTypeRegular && type != UnixTypeDirectory))
                info.unixSpecial = true;
        }
        position += 4 + size;
        if (position >= length)
            return true;
        if (length - position < 4)
            return recordFailure(QStringLiteral("Truncated ZIP extra field."));
    }
}

namespace {

// Takes the next 8-byte value of a ZIP64 block; false when the block is too short to hold it.
bool takeZip64Value(const QByteArray &payload, int &position, quint64 &value)
{
    if (payload.size() - position < 8)
        return false;
    value = DatabaseArchiveExtractor::readLE64(payload, position);
    position += 8;
    return true;
}

bool matchesCentral(quint64 local, quint64 central, bool descriptor)
{
    return local == central || (descriptor && local == 0);
}

} // namespace

bool DatabaseArchiveExtractor::checkLocalRecord(ZipMember &member, const QByteArray &rawName,
                                                bool centralZip64Sizes, quint64 directoryOffset,
                                                quint64 &recordEnd, bool &localUnixSpecial)
{
    const quint64 start = member.dataOffset;
    QByteArray header;
    if (start > directoryOffset || directoryOffset - start < quint64(LocalHeaderSize)
        || !readRecord(start, LocalHeaderSize, header))
        return recordFailure(QStringLiteral("Invalid ZIP local header offset."));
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
    if (signature != LocalHeaderSignature || flags != member.flags || method != member.method
        || nameLength != rawName.size())
        return recordFailure(QStringLiteral("ZIP local and central headers disagree."));
    const quint64 headerLength = quint64(LocalHeaderSize + nameLength + extraLength);
    QByteArray nameAndExtra;
    if (headerLength > directoryOffset - start)
        return recordFailure(QStringLiteral("Truncated ZIP local header."));
    if (!readRecord(start + LocalHeaderSize, nameLength + extraLength, nameAndExtra))
        return false;
    if (nameAndExtra.left(nameLength) != rawName)
        return recordFailure(QStringLiteral("ZIP local and central names disagree."));
    ExtraFieldInfo extra;
    if (!parseExtraFields(nameAndExtra.mid(nameLength), extra))
        return false;
    localUnixSpecial = extra.unixSpecial;
    const bool localZip64 = uncompressed == Marker32 || compressed == Marker32;
    int position = 0;
    if ((uncompressed == Marker32 && !takeZip64Value(extra.zip64Payload, position, uncompressed))
        || (compressed == Marker32 && !takeZip64Value(extra.zip64Payload, position, compressed)))
        return recordFailure(QStringLiteral("Missing ZIP64 size or offset."));
    const bool descriptor = member.flags & FlagDataDescriptor;
    if (!matchesCentral(crc, member.crc, descriptor)
        || !matchesCentral(uncompressed, member.uncompressedSize, descriptor)
        || !matchesCentral(compressed, member.compressedSize, descriptor))
        return recordFailure(QStringLiteral("ZIP local and central sizes or checksums disagree."));
    member.dataOffset = start + headerLength;
    if (member.compressedSize > directoryOffset - member.dataOffset)
        return recordFailure(QStringLiteral("Truncated ZIP member data."));
    recordEnd = member.dataOffset + member.compressedSize;
    if (!descriptor)
        return true;
    return checkDescriptor(member, centralZip64Sizes || localZip64, directoryOffset, recordEnd);
}

// The descriptor follows the data; its signature is optional, so a leading signature value is
// taken as one and the fields are read behind it.
bool DatabaseArchiveExtractor::checkDescriptor(const ZipMember &member, bool wide,
                                               quint64 directoryOffset, quint64 &recordEnd)
{
    const QString truncated = QStringLiteral("Truncated ZIP data descriptor.");
    qint64 length = wide ? 20 : 12;
    QByteArray bytes;
    if (quint64(length) > directoryOffset - recordEnd || !readRecord(recordEnd, length, bytes))
        return recordFailure(truncated);
    if (ByteCursor(bytes).read32() == DataDescriptorSignature) {
        length += 4;
        if (quint64(length) > directoryOffset - recordEnd || !readRecord(recordEnd, length, bytes))
            return recordFailure(truncated);
        bytes.remove(0, 4);
    }
    ByteCursor cursor(bytes);
    const quint32 crc = cursor.read32();
    const quint64 compressed = wide ? cursor.read64() : cursor.read32();
    const quint64 uncompressed = wide ? cursor.read64() : cursor.read32();
    if (crc != member.crc || compressed != member.compressedSize
        || uncompressed != member.uncompressedSize)
        return recordFailure(QStringLiteral("ZIP data descriptor disagrees with its directory."));
    recordEnd += quint64(length);
    return true;
}
