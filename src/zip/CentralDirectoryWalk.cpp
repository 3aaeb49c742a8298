#include "ArchiveExtractor.h"
#include "ByteCursor.h"
#include "NameDecoding.h"
#include "ZipFormat.h"

#include <algorithm>

using namespace ZipFormat;

namespace {

bool takeValue(const QByteArray &payload, int &position, int width, quint64 &value)
{
    if (payload.size() - position < width)
        return false;
    ByteCursor cursor(payload, position);
    value = width == 8 ? cursor.read64() : cursor.read32();
    position += width;
    return true;
}

QString firstSection(const QString &path)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.left(slash);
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

} // namespace

bool DatabaseArchiveExtractor::readCentralDirectory()
{
    quint64 count = 0;
    quint64 size = 0;
    quint64 offset = 0;
    if (!locateCentralDirectory(count, size, offset))
        return false;
    std::vector<RecordSpan> spans;
    spans.reserve(size_t(count));
    quint64 position = offset;
    quint64 total = 0;
    const quint64 directoryEnd = offset + size;
    for (quint64 i = 0; i < count; ++i) {
        if (cancelRequested() || !readCentralEntry(position, directoryEnd, offset, spans, total))
            return false;
    }
    if (position != directoryEnd)
        return recordFailure(
            QStringLiteral("ZIP central directory size does not match its members."));
    if (spansOverlap(spans))
        return recordFailure(QStringLiteral("ZIP member records overlap."));
    return true;
}

bool DatabaseArchiveExtractor::readCentralEntry(quint64 &position, quint64 directoryEnd,
                                                quint64 directoryOffset,
                                                std::vector<RecordSpan> &spans, quint64 &total)
{
    const QString truncated = QStringLiteral("Truncated ZIP central directory member.");
    QByteArray header;
    if (directoryEnd - position < quint64(CentralHeaderSize)
        || !readRecord(position, CentralHeaderSize, header))
        return recordFailure(truncated);
    ByteCursor cursor(header);
    if (cursor.read32() != CentralHeaderSignature)
        return recordFailure(QStringLiteral("Invalid ZIP central directory member."));
    cursor.skip(4);
    ZipMember member;
    member.flags = cursor.read16();
    member.method = cursor.read16();
    cursor.skip(4);
    member.crc = cursor.read32();
    member.compressedSize = cursor.read32();
    member.uncompressedSize = cursor.read32();
    const int nameLength = cursor.read16();
    const int extraLength = cursor.read16();
    const int commentLength = cursor.read16();
    CentralEntryFields fields;
    fields.diskNumber = cursor.read16();
    cursor.skip(2);
    fields.externalAttributes = cursor.read32();
    fields.localOffset = cursor.read32();
    const quint64 entryLength = quint64(CentralHeaderSize) + quint64(nameLength)
        + quint64(extraLength) + quint64(commentLength);
    QByteArray nameAndExtra;
    if (entryLength > directoryEnd - position)
        return recordFailure(truncated);
    if (!readRecord(position + CentralHeaderSize, nameLength + extraLength, nameAndExtra))
        return false;
    position += entryLength;
    fields.zip64Sizes = member.uncompressedSize == Marker32 || member.compressedSize == Marker32;
    ExtraFieldInfo extra;
    if (!parseExtraFields(nameAndExtra.mid(nameLength), extra)
        || !applyCentralZip64(member, fields, extra.zip64Payload))
        return false;
    fields.unixSpecial = extra.unixSpecial;
    return acceptCentralEntry(member, nameAndExtra.left(nameLength), fields, directoryOffset, spans,
                              total);
}

// Only the fields that hold the all-ones marker are present in the ZIP64 block, in this order.
bool DatabaseArchiveExtractor::applyCentralZip64(ZipMember &member, CentralEntryFields &fields,
                                                 const QByteArray &payload)
{
    int position = 0;
    if ((member.uncompressedSize == Marker32
         && !takeValue(payload, position, 8, member.uncompressedSize))
        || (member.compressedSize == Marker32
            && !takeValue(payload, position, 8, member.compressedSize))
        || (fields.localOffset == Marker32 && !takeValue(payload, position, 8, fields.localOffset)))
        return recordFailure(QStringLiteral("Missing ZIP64 size or offset."));
    if (fields.diskNumber == Marker16 && !takeValue(payload, position, 4, fields.diskNumber))
        return recordFailure(QStringLiteral("Missing ZIP64 disk number."));
    return true;
}

// Every entry is proved against its local record, also the ones outside db that are then
// ignored: their records still take part in the overlap proof.
bool DatabaseArchiveExtractor::acceptCentralEntry(ZipMember &member, const QByteArray &rawName,
                                                  const CentralEntryFields &fields,
                                                  quint64 directoryOffset,
                                                  std::vector<RecordSpan> &spans, quint64 &total)
{
    if (fields.diskNumber != 0)
        return recordFailure(QStringLiteral("Split ZIP members are not supported."));
    if (rawName.isEmpty() || rawName.contains('\0'))
        return recordFailure(QStringLiteral("Invalid ZIP member name."));
    member.path = decodeMemberName(rawName, member.flags & FlagUtf8Name);
    if (member.path.isEmpty())
        return recordFailure(QStringLiteral("Invalid UTF-8 ZIP member name."));
    member.path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    member.dataOffset = fields.localOffset;
    quint64 recordEnd = 0;
    bool localUnixSpecial = false;
    if (!checkLocalRecord(member, rawName, fields.zip64Sizes, directoryOffset, recordEnd,
                          localUnixSpecial))
        return false;
    spans.push_back({ fields.localOffset, recordEnd });
    if (firstSection(member.path) != QLatin1String("db"))
        return true;
    CentralEntryFields dbFields = fields;
    dbFields.unixSpecial = fields.unixSpecial || localUnixSpecial;
    return acceptDbMember(member, dbFields, total);
}

bool DatabaseArchiveExtractor::acceptDbMember(ZipMember &member, const CentralEntryFields &fields,
                                              quint64 &total)
{
    const quint32 attributes = fields.externalAttributes;
    const quint32 unixType = (attributes >> 16) & UnixTypeMask;
    const bool folderByName = member.path.endsWith(QLatin1Char('/'));
    const bool folderByDos = attributes & DosDirectory;
    member.isDirectory = folderByName || unixType == UnixTypeDirectory || folderByDos;
    if ((unixType != 0 && unixType != UnixTypeDirectory && unixType != UnixTypeRegular)
        || (unixType == UnixTypeRegular && (folderByName || folderByDos))
        || (attributes & (DosDevice | DosReparsePoint)) || fields.unixSpecial)
        return recordFailure(
            QStringLiteral("Database archive contains a link, device, or conflicting file type."));
    const bool deflated = member.method == MethodDeflated;
    const bool plainStored = member.method == MethodStored && !(member.flags & FlagsDeflateOptions);
    if ((member.flags & FlagsForbidden) || !(deflated || plainStored))
        return recordFailure(QStringLiteral("Encrypted or unsupported ZIP database member."));
    if (member.uncompressedSize > MaxMemberSize || member.uncompressedSize > MaxTotalSize - total)
        return recordFailure(
            QStringLiteral("Database archive exceeds the extraction size limits."));
    total += member.uncompressedSize;
    if ((member.isDirectory && (member.uncompressedSize != 0 || member.crc != 0))
        || (member.method == MethodStored && member.compressedSize != member.uncompressedSize))
        return recordFailure(QStringLiteral("Invalid ZIP directory or stored member size."));
    if (!checkMemberPath(member))
        return false;
    members.push_back(member);
    return true;
}
