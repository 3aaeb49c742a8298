// The listing of the central directory for the comparison of two archives: each record read
// whole and kept as bytes, with no more decoded than where its member lies.

#include "DirectoryListing.h"

#include "CentralRecord.h"
#include "ZipFormat.h"

using namespace ZipFormat;

namespace {

// Only an offset beyond 4 GiB is taken from the extra field: the listing compares the rest of the
// record as bytes, so that an extra field nothing else here needs is never parsed.
bool readEntry(ZipRecordReader &reader, quint64 &position, quint64 directoryEnd, ListedEntry &entry)
{
    CentralRecord record;
    if (!readCentralRecord(reader, position, directoryEnd, record))
        return false;
    if (record.headerOffset == Marker32) {
        ExtraFieldInfo extra;
        if (!reader.parseExtraFields(record.extraField(), extra)
            || applyZip64Block(record, extra.zip64Payload) == Zip64Gap::SizeOrOffset)
            return false;
    }
    entry.description = record.withoutHeaderOffset();
    entry.headerOffset = record.headerOffset;
    return true;
}

} // namespace

bool listCentralDirectory(const FileHandle &archive, quint64 maxEntries, quint64 maxSize,
                          DirectoryListing &listing)
{
    const CancelCheck never;
    ZipFaultRecorder faults(nullptr, never);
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
