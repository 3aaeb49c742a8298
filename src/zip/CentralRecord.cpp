// Decoding one central file header, the bounds of its variable part within the directory, and
// its ZIP64 block.

#include "CentralRecord.h"

#include "ByteCursor.h"
#include "ZipFormat.h"
#include "ZipRecordReader.h"

using namespace ZipFormat;

namespace {

// Where the local header offset sits in the fixed header.
constexpr int HeaderOffsetField = 42;

void decodeFixedHeader(CentralRecord &record, int &commentLength)
{
    ByteCursor cursor(record.bytes, 8); // past the signature and the versions made by and needed
    record.flags = cursor.read16();
    record.method = cursor.read16();
    cursor.skip(4); // the modification time and date
    record.crc = cursor.read32();
    record.compressedSize = cursor.read32();
    record.uncompressedSize = cursor.read32();
    record.nameLength = cursor.read16();
    record.extraLength = cursor.read16();
    commentLength = cursor.read16();
    record.diskNumber = cursor.read16();
    cursor.skip(2); // the internal attributes
    record.externalAttributes = cursor.read32();
    record.headerOffset = cursor.read32();
}

// Only the fields that hold the marker are present in the block, so each one's place depends on
// the ones before it.
bool takeValue(const QByteArray &payload, int &position, int width, quint64 &value)
{
    if (payload.size() - position < width)
        return false;
    ByteCursor cursor(payload, position);
    value = width == 8 ? cursor.read64() : cursor.read32();
    position += width;
    return true;
}

} // namespace

QByteArray CentralRecord::rawName() const
{
    return bytes.mid(CentralHeaderSize, nameLength);
}

QByteArray CentralRecord::extraField() const
{
    return bytes.mid(CentralHeaderSize + nameLength, extraLength);
}

QByteArray CentralRecord::withoutHeaderOffset() const
{
    return QByteArray(bytes).replace(HeaderOffsetField, 4, QByteArray(4, '\0'));
}

bool readCentralRecord(ZipRecordReader &reader, quint64 &position, quint64 directoryEnd,
                       CentralRecord &record)
{
    ZipFaultRecorder &faults = reader.faults();
    const ZipFault truncated = ZipFault::TruncatedCentralMember;
    if (directoryEnd - position < quint64(CentralHeaderSize)
        || !reader.readRecord(position, CentralHeaderSize, record.bytes))
        return faults.archiveFault(truncated);
    if (ByteCursor(record.bytes).read32() != CentralHeaderSignature)
        return faults.archiveFault(ZipFault::InvalidCentralMember);
    int commentLength = 0;
    decodeFixedHeader(record, commentLength);
    const int variableLength = record.nameLength + record.extraLength + commentLength;
    const quint64 length = quint64(CentralHeaderSize) + quint64(variableLength);
    QByteArray variable;
    if (length > directoryEnd - position)
        return faults.archiveFault(truncated);
    if (!reader.readRecord(position + CentralHeaderSize, variableLength, variable))
        return false;
    record.bytes += variable;
    position += length;
    return true;
}

Zip64Gap applyZip64Block(CentralRecord &record, const QByteArray &payload)
{
    int position = 0;
    if ((record.uncompressedSize == Marker32
         && !takeValue(payload, position, 8, record.uncompressedSize))
        || (record.compressedSize == Marker32
            && !takeValue(payload, position, 8, record.compressedSize))
        || (record.headerOffset == Marker32
            && !takeValue(payload, position, 8, record.headerOffset)))
        return Zip64Gap::SizeOrOffset;
    if (record.diskNumber == Marker16 && !takeValue(payload, position, 4, record.diskNumber))
        return Zip64Gap::DiskNumber;
    return Zip64Gap::None;
}
