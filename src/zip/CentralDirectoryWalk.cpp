// The directory walk: each central record decoded into a member, checked and proved against its
// local record in turn, and the proofs over all of them (the directory filled, no shared byte).

#include "CentralDirectoryWalk.h"

#include "CentralRecord.h"
#include "NameDecoding.h"
#include "ZipFormat.h"
#include "ZipRecordReader.h"

#include <algorithm>
#include <vector>

using namespace ZipFormat;

namespace {

// Extent of one local record: from its header to the first byte after its data and descriptor.
struct RecordSpan
{
    // The span is half open: a record that ends at 100 and another that starts at 100 do not
    // overlap.
    quint64 start = 0;
    quint64 end = 0;
};

// Sorting by start makes it enough to compare neighbours: if a span reaches into any later one, it
// also reaches into the one right after it. For 0-50, 50-80 and 70-90 the last pair gives 70 < 80,
// so the result is true. The caller's vector is left reordered.
bool spansOverlap(std::vector<RecordSpan> &spans)
{
    std::sort(spans.begin(), spans.end(),
              [](const RecordSpan &a, const RecordSpan &b) { return a.start < b.start; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].start < spans[i - 1].end)
            return true;
    }
    return false;
}

class DirectoryWalk
{
public:
    // Shares the reader's own fault object, so what the walk records and what the reader records
    // end up in one place.
    DirectoryWalk(ZipRecordReader &reader, const ZipMemberVisitor &visit)
        : m_reader(reader)
        , m_faults(reader.faults())
        , m_visit(visit)
    { }

    bool run(quint64 maxEntries);

private:
    bool readEntry();
    bool acceptEntry(ZipMember &entry, const QByteArray &rawName, bool zip64Sizes);

    ZipRecordReader &m_reader;
    ZipFaultRecorder &m_faults;
    const ZipMemberVisitor &m_visit;
    DirectoryBounds m_bounds;
    quint64 m_position = 0;
    std::vector<RecordSpan> m_spans;
};

bool DirectoryWalk::run(quint64 maxEntries)
{
    if (!m_reader.locateCentralDirectory(maxEntries, m_bounds))
        return false;
    m_spans.reserve(size_t(m_bounds.count));
    m_position = m_bounds.offset;
    for (quint64 i = 0; i < m_bounds.count; ++i) {
        if (m_faults.cancelRequested() || !readEntry())
            return false;
    }
    if (m_position != m_bounds.offset + m_bounds.size)
        return m_faults.archiveFault(ZipFault::CentralDirectorySizeMismatch);
    if (spansOverlap(m_spans))
        return m_faults.archiveFault(ZipFault::OverlappingRecords);
    return true;
}

bool DirectoryWalk::readEntry()
{
    CentralRecord record;
    if (!readCentralRecord(m_reader, m_position, m_bounds.offset + m_bounds.size, record))
        return false;
    const bool zip64Sizes
        = record.uncompressedSize == Marker32 || record.compressedSize == Marker32;
    ExtraFieldInfo extra;
    if (!m_reader.parseExtraFields(record.extraField(), extra))
        return false;
    switch (applyZip64Block(record, extra.zip64Payload)) {
    case Zip64Gap::None:
        break;
    case Zip64Gap::SizeOrOffset:
        return m_faults.archiveFault(ZipFault::MissingZip64SizeOrOffset);
    case Zip64Gap::DiskNumber:
        return m_faults.archiveFault(ZipFault::MissingZip64DiskNumber);
    }
    if (record.diskNumber != 0)
        return m_faults.archiveFault(ZipFault::SplitMember);
    ZipMember entry;
    entry.flags = record.flags;
    entry.method = record.method;
    entry.crc = record.crc;
    entry.compressedSize = record.compressedSize;
    entry.uncompressedSize = record.uncompressedSize;
    entry.externalAttributes = record.externalAttributes;
    entry.headerOffset = record.headerOffset;
    entry.unixSpecial = extra.unixSpecial;
    return acceptEntry(entry, record.rawName(), zip64Sizes);
}

// Every entry is proved against its local record before the visitor sees it, also the ones the
// visitor will ignore: their records still take part in the overlap proof.
bool DirectoryWalk::acceptEntry(ZipMember &entry, const QByteArray &rawName, bool zip64Sizes)
{
    if (rawName.isEmpty() || rawName.contains('\0'))
        return m_faults.archiveFault(ZipFault::InvalidMemberName);
    entry.name = decodeMemberName(rawName, entry.flags & FlagUtf8Name);
    if (entry.name.isEmpty())
        return m_faults.archiveFault(ZipFault::InvalidUtf8MemberName);
    // DOS tools store the folder separator of their system.
    entry.name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    entry.dataOffset = entry.headerOffset;
    quint64 recordEnd = 0;
    bool localUnixSpecial = false;
    if (!m_reader.checkLocalRecord(entry, rawName, zip64Sizes, m_bounds.offset, recordEnd,
                                   localUnixSpecial))
        return false;
    m_spans.push_back({ entry.headerOffset, recordEnd });
    entry.unixSpecial = entry.unixSpecial || localUnixSpecial;
    return m_visit(entry);
}

} // namespace

bool walkCentralDirectory(ZipRecordReader &reader, quint64 maxEntries,
                          const ZipMemberVisitor &visit)
{
    return DirectoryWalk(reader, visit).run(maxEntries);
}
