#include "CentralDirectoryWalk.h"

#include "ByteCursor.h"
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
    quint64 start = 0;
    quint64 end = 0;
};

// What the walk keeps of one central header besides the entry itself.
struct CentralFields
{
    quint64 diskNumber = 0;
    bool zip64Sizes = false;
};

bool takeValue(const QByteArray &payload, int &position, int width, quint64 &value)
{
    if (payload.size() - position < width)
        return false;
    ByteCursor cursor(payload, position);
    value = width == 8 ? cursor.read64() : cursor.read32();
    position += width;
    return true;
}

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
    DirectoryWalk(ZipRecordReader &reader, const ZipMemberVisitor &visit)
        : m_reader(reader)
        , m_faults(reader.faults())
        , m_visit(visit)
    { }

    bool run(quint64 maxEntries);

private:
    bool readEntry();
    bool applyZip64(ZipMember &entry, CentralFields &fields, const QByteArray &payload);
    bool acceptEntry(ZipMember &entry, const QByteArray &rawName, const CentralFields &fields);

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
    const ZipFault truncated = ZipFault::TruncatedCentralMember;
    const quint64 directoryEnd = m_bounds.offset + m_bounds.size;
    QByteArray header;
    if (directoryEnd - m_position < quint64(CentralHeaderSize)
        || !m_reader.readRecord(m_position, CentralHeaderSize, header))
        return m_faults.archiveFault(truncated);
    ByteCursor cursor(header);
    if (cursor.read32() != CentralHeaderSignature)
        return m_faults.archiveFault(ZipFault::InvalidCentralMember);
    cursor.skip(4);
    ZipMember entry;
    entry.flags = cursor.read16();
    entry.method = cursor.read16();
    cursor.skip(4);
    entry.crc = cursor.read32();
    entry.compressedSize = cursor.read32();
    entry.uncompressedSize = cursor.read32();
    const int nameLength = cursor.read16();
    const int extraLength = cursor.read16();
    const int commentLength = cursor.read16();
    CentralFields fields;
    fields.diskNumber = cursor.read16();
    cursor.skip(2);
    entry.externalAttributes = cursor.read32();
    entry.headerOffset = cursor.read32();
    const quint64 entryLength = quint64(CentralHeaderSize) + quint64(nameLength)
        + quint64(extraLength) + quint64(commentLength);
    QByteArray nameAndExtra;
    if (entryLength > directoryEnd - m_position)
        return m_faults.archiveFault(truncated);
    if (!m_reader.readRecord(m_position + CentralHeaderSize, nameLength + extraLength,
                             nameAndExtra))
        return false;
    m_position += entryLength;
    fields.zip64Sizes = entry.uncompressedSize == Marker32 || entry.compressedSize == Marker32;
    ExtraFieldInfo extra;
    if (!m_reader.parseExtraFields(nameAndExtra.mid(nameLength), extra)
        || !applyZip64(entry, fields, extra.zip64Payload))
        return false;
    entry.unixSpecial = extra.unixSpecial;
    return acceptEntry(entry, nameAndExtra.left(nameLength), fields);
}

// Only the fields that hold the all-ones marker are present in the ZIP64 block, in this order.
bool DirectoryWalk::applyZip64(ZipMember &entry, CentralFields &fields, const QByteArray &payload)
{
    int position = 0;
    if ((entry.uncompressedSize == Marker32
         && !takeValue(payload, position, 8, entry.uncompressedSize))
        || (entry.compressedSize == Marker32
            && !takeValue(payload, position, 8, entry.compressedSize))
        || (entry.headerOffset == Marker32 && !takeValue(payload, position, 8, entry.headerOffset)))
        return m_faults.archiveFault(ZipFault::MissingZip64SizeOrOffset);
    if (fields.diskNumber == Marker16 && !takeValue(payload, position, 4, fields.diskNumber))
        return m_faults.archiveFault(ZipFault::MissingZip64DiskNumber);
    return true;
}

// Every entry is proved against its local record before the visitor sees it, also the ones the
// visitor will ignore: their records still take part in the overlap proof.
bool DirectoryWalk::acceptEntry(ZipMember &entry, const QByteArray &rawName,
                                const CentralFields &fields)
{
    if (fields.diskNumber != 0)
        return m_faults.archiveFault(ZipFault::SplitMember);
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
    if (!m_reader.checkLocalRecord(entry, rawName, fields.zip64Sizes, m_bounds.offset, recordEnd,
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
