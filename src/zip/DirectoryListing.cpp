#include "DirectoryListing.h"

#include "ByteCursor.h"
#include "ZipFormat.h"

using namespace ZipFormat;

namespace {

// Where the local header offset sits in a central record.
constexpr int HeaderOffsetField = 42;

// The offset of a member beyond 4 GiB is in the ZIP64 block, behind the sizes that hold the
// marker; false when the block does not hold it.
bool takeZip64Offset(ZipRecordReader &reader, const QByteArray &record, int nameLength,
                     int extraLength, quint64 &offset)
{
    ExtraFieldInfo extra;
    if (!reader.parseExtraFields(record.mid(CentralHeaderSize + nameLength, extraLength), extra))
        return false;
    ByteCursor cursor(record);
    cursor.skip(20);
    int position = 0;
    if (cursor.read32() == Marker32)
        position += 8;
    if (cursor.read32() == Marker32)
        position += 8;
    if (extra.zip64Payload.size() < position + 8)
        return false;
    offset = ZipRecordReader::readLE64(extra.zip64Payload, position);
    return true;
}

bool readEntry(ZipRecordReader &reader, quint64 &position, quint64 directoryEnd, ListedEntry &entry)
{
    QByteArray header;
    if (directoryEnd - position < quint64(CentralHeaderSize)
        || !reader.readRecord(position, CentralHeaderSize, header))
        return false;
    ByteCursor cursor(header);
    if (cursor.read32() != CentralHeaderSignature)
        return false;
    cursor.skip(24);
    const int nameLength = cursor.read16();
    const int extraLength = cursor.read16();
    const int commentLength = cursor.read16();
    cursor.skip(8);
    entry.headerOffset = cursor.read32();
    const int variableLength = nameLength + extraLength + commentLength;
    const quint64 length = quint64(CentralHeaderSize) + quint64(variableLength);
    QByteArray variable;
    if (length > directoryEnd - position
        || !reader.readRecord(position + CentralHeaderSize, variableLength, variable))
        return false;
    entry.description = header + variable;
    position += length;
    if (entry.headerOffset == Marker32
        && !takeZip64Offset(reader, entry.description, nameLength, extraLength, entry.headerOffset))
        return false;
    entry.description.replace(HeaderOffsetField, 4, QByteArray(4, '\0'));
    return true;
}

} // namespace

bool listCentralDirectory(const FileHandle &archive, quint64 maxEntries, quint64 maxSize,
                          DirectoryListing &listing)
{
    ZipFaultRecorder faults(nullptr, CancelCheck());
    ZipRecordReader reader(archive, faults);
    listing.located = false;
    if (!reader.open() || !reader.locateCentralDirectory(maxEntries, listing.bounds))
        return false;
    listing.located = true;
    listing.archiveSize = reader.size();
    if (listing.bounds.size > maxSize)
        return false;
    listing.entries.clear();
    listing.entries.reserve(size_t(listing.bounds.count));
    quint64 position = listing.bounds.offset;
    const quint64 end = listing.bounds.offset + listing.bounds.size;
    for (quint64 i = 0; i < listing.bounds.count; ++i) {
        ListedEntry entry;
        if (!readEntry(reader, position, end, entry))
            return false;
        listing.entries.push_back(std::move(entry));
    }
    return position == end;
}
