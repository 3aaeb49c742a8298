/*
 * Builds a ZIP archive in memory from a list of entries, where nearly every header field can be
 * overridden to produce malformed archives. The add methods fill in consistent values, and the
 * caller may then change the entry they return. Nothing is encoded until toByteArray(), which
 * writes the local records, the central directory, the optional zip64 end record and the end
 * record, in that order, because each later part needs offsets or sizes of the earlier ones. An
 * override changes only the field it names: the bytes around it, and the offsets counted from
 * them, stay true.
 */
#include "ZipWriter.h"

#include <QFile>
#include <QtEndian>
#include <zlib.h>

namespace {

// In a 32-bit size or offset field this value tells readers to look in the zip64 data instead.
const quint32 AllOnes32 = 0xFFFFFFFFu;

// Takes a wide value and keeps its low 16 bits, so a count that is too large wraps: 0x12345 is
// written as the bytes 45 23. put32 cuts off in the same way.
void put16(QByteArray &out, quint64 value)
{
    char bytes[2];
    qToLittleEndian<quint16>(quint16(value), bytes);
    out.append(bytes, 2);
}

void put32(QByteArray &out, quint64 value)
{
    char bytes[4];
    qToLittleEndian<quint32>(quint32(value), bytes);
    out.append(bytes, 4);
}

void put64(QByteArray &out, quint64 value)
{
    char bytes[8];
    qToLittleEndian<quint64>(value, bytes);
    out.append(bytes, 8);
}

bool isAscii(const QByteArray &bytes)
{
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// An extra field with id 1, then the length of the values, then the values. Two values give the
// length 16 and 20 bytes in all. Their order is fixed by the format: uncompressed size, compressed
// size, local header offset.
QByteArray zip64Block(const QList<quint64> &values)
{
    QByteArray block;
    put16(block, 0x0001);
    put16(block, quint64(values.size()) * 8);
    for (quint64 value : values)
        put64(block, value);
    return block;
}

// Used for writing the record and for measuring it in localRecordSize(), so the two cannot drift
// apart.
QByteArray localExtraOf(const ZipEntry &entry)
{
    QByteArray extra;
    if (entry.zip64)
        extra = zip64Block({ entry.uncompressedSize, entry.compressedSize });
    return extra + entry.localExtra;
}

bool descriptorIs64(const ZipEntry &entry)
{
    return entry.descriptor64.value_or(entry.zip64);
}

// Must agree with what appendLocal() writes: the CRC takes 4 bytes, the two sizes 8 or 16
// together, and the signature 4 more. A signed descriptor is thus 16 bytes, or 24 with 64-bit
// sizes.
int descriptorSize(const ZipEntry &entry)
{
    if (entry.descriptor == ZipEntry::Descriptor::None)
        return 0;
    if (entry.descriptorBytes)
        return entry.descriptorBytes->size();
    const int sizes = descriptorIs64(entry) ? 16 : 8;
    return 4 + sizes + (entry.descriptor == ZipEntry::Descriptor::Signed ? 4 : 0);
}

// Bit 3 announces a data descriptor, so it follows from the descriptor setting and need not be set
// by hand.
quint16 effectiveFlags(const ZipEntry &entry)
{
    return quint16(entry.flags | (entry.descriptor != ZipEntry::Descriptor::None ? 0x0008 : 0));
}

} // namespace

ZipEntry &ZipEntry::withDescriptor(bool signature)
{
    descriptor = signature ? Descriptor::Signed : Descriptor::Unsigned;
    return *this;
}

ZipEntry &ZipWriter::addFile(const QString &name, const QByteArray &content, bool deflate)
{
    ZipEntry entry;
    entry.name = name.toUtf8();
    // Bit 11 marks the name as UTF-8. Plain ASCII names read the same either way and go without
    // it.
    entry.flags = isAscii(entry.name) ? 0 : 0x0800;
    entry.method = deflate ? 8 : 0;
    entry.data = deflate ? deflateRaw(content) : content;
    // The CRC covers the content before compression, also for a deflated entry.
    entry.crc = crc32Of(content);
    entry.compressedSize = quint64(entry.data.size());
    entry.uncompressedSize = quint64(content.size());
    // The upper 16 bits hold the Unix mode, here a regular file with 0644.
    entry.externalAttributes = 0100644u << 16;
    return addEntry(entry);
}

ZipEntry &ZipWriter::addDirectory(const QString &name)
{
    ZipEntry entry;
    entry.name = name.toUtf8();
    if (!entry.name.endsWith('/'))
        entry.name.append('/');
    entry.flags = isAscii(entry.name) ? 0 : 0x0800;
    entry.method = 0;
    // A Unix folder mode of 0755 in the upper half, and the DOS directory bit 0x10 in the lower.
    entry.externalAttributes = (040755u << 16) | 0x10;
    return addEntry(entry);
}

ZipEntry &ZipWriter::addEntry(const ZipEntry &entry)
{
    // m_entries and m_aliasOf run in parallel, so each addition must extend both; -1 means the
    // entry is no alias.
    m_entries.push_back(entry);
    m_aliasOf.push_back(-1);
    return m_entries.back();
}

// Adds a second directory entry for a local record that is written once. The copy is taken now, so
// later changes to the original do not reach it, and index must name an existing entry.
ZipEntry &ZipWriter::addCentralAlias(int index)
{
    ZipEntry alias = m_entries.at(size_t(index));
    alias.writeLocal = false;
    m_entries.push_back(alias);
    m_aliasOf.push_back(index);
    return m_entries.back();
}

quint64 ZipWriter::localRecordSize(int index) const
{
    const ZipEntry &entry = m_entries.at(size_t(index));
    if (!entry.writeLocal)
        return 0;
    const QByteArray name = entry.localName.value_or(entry.name);
    // 30 is the fixed part of a local header. A stored 5 byte file named db/_init, without extra
    // data or descriptor, takes 30 + 8 + 5 = 43 bytes.
    return 30 + quint64(name.size()) + quint64(localExtraOf(entry).size())
        + quint64(entry.data.size()) + quint64(descriptorSize(entry));
}

// Tells where a local header will lie without building the archive. An explicit offset wins, then
// the aliased entry's place; otherwise it is the prefix plus all records before this one.
quint64 ZipWriter::localOffset(int index) const
{
    const ZipEntry &entry = m_entries.at(size_t(index));
    const int alias = m_aliasOf.at(size_t(index));
    if (entry.localHeaderOffset)
        return *entry.localHeaderOffset;
    if (alias >= 0)
        return localOffset(alias);
    quint64 offset = quint64(prefix.size());
    for (int i = 0; i < index; ++i)
        offset += localRecordSize(i);
    return offset;
}

void ZipWriter::appendLocal(QByteArray &out, const ZipEntry &entry) const
{
    const bool descriptor = entry.descriptor != ZipEntry::Descriptor::None;
    const QByteArray name = entry.localName.value_or(entry.name);
    const QByteArray extra = localExtraOf(entry);
    // OR-ing with the marker either keeps the value or turns it into all ones: a size of 100 stays
    // 100 without zip64 and becomes 0xFFFFFFFF with it. With a descriptor and no zip64 the field
    // is 0, since the sizes follow the data.
    const quint32 sizeMarker = entry.zip64 ? AllOnes32 : 0;
    const quint32 compressed
        = descriptor && !entry.zip64 ? 0 : sizeMarker | quint32(entry.compressedSize);
    const quint32 uncompressed
        = descriptor && !entry.zip64 ? 0 : sizeMarker | quint32(entry.uncompressedSize);
    put32(out, entry.localSignature.value_or(0x04034B50));
    put16(out, entry.versionNeeded);
    put16(out, entry.localFlags.value_or(effectiveFlags(entry)));
    put16(out, entry.localMethod.value_or(entry.method));
    put32(out, 0x00210000); // 1980-01-01 00:00
    put32(out, entry.localCrc.value_or(descriptor ? 0 : entry.crc));
    put32(out, entry.localCompressedField.value_or(compressed));
    put32(out, entry.localUncompressedField.value_or(uncompressed));
    put16(out, entry.localNameLength.value_or(quint16(name.size())));
    put16(out, entry.localExtraLength.value_or(quint16(extra.size())));
    out += name;
    out += extra;
    out += entry.data;
    if (!descriptor)
        return;
    // Given bytes replace the whole descriptor, signature included, so the descriptor overrides
    // below have no effect then.
    if (entry.descriptorBytes) {
        out += *entry.descriptorBytes;
        return;
    }
    if (entry.descriptor == ZipEntry::Descriptor::Signed)
        put32(out, 0x08074B50);
    put32(out, entry.descriptorCrc.value_or(entry.crc));
    const quint64 dc = entry.descriptorCompressedSize.value_or(entry.compressedSize);
    const quint64 du = entry.descriptorUncompressedSize.value_or(entry.uncompressedSize);
    if (descriptorIs64(entry)) {
        put64(out, dc);
        put64(out, du);
    } else {
        put32(out, dc);
        put32(out, du);
    }
}

// The directory entry carries the real CRC and sizes even when the local header leaves them to a
// descriptor. Overrides of the local header are not used here, so the two headers of an entry can
// disagree.
void ZipWriter::appendCentral(QByteArray &out, const ZipEntry &entry, quint64 offset) const
{
    QByteArray extra;
    if (entry.zip64)
        extra = zip64Block({ entry.uncompressedSize, entry.compressedSize, offset });
    extra += entry.centralExtra;
    const quint32 marker = entry.zip64 ? AllOnes32 : 0;
    put32(out, entry.centralSignature.value_or(0x02014B50));
    put16(out, entry.versionMadeBy);
    put16(out, entry.versionNeeded);
    put16(out, effectiveFlags(entry));
    put16(out, entry.method);
    put32(out, 0x00210000);
    put32(out, entry.crc);
    put32(out, entry.centralCompressedField.value_or(marker | quint32(entry.compressedSize)));
    put32(out, entry.centralUncompressedField.value_or(marker | quint32(entry.uncompressedSize)));
    put16(out, entry.centralNameLength.value_or(quint16(entry.name.size())));
    put16(out, quint64(extra.size()));
    put16(out, quint64(entry.comment.size()));
    put16(out, entry.centralDiskField.value_or(entry.diskNumber));
    put16(out, 0);
    put32(out, entry.externalAttributes);
    put32(out, entry.centralOffsetField.value_or(marker | quint32(offset)));
    out += entry.name;
    out += extra;
    out += entry.comment;
}

// The end record counts entries in 16 bits, so 65536 entries need the zip64 record even when it
// was not asked for.
bool ZipWriter::usesZip64End() const
{
    return zip64End || m_entries.size() > 0xFFFF;
}

void ZipWriter::appendZip64End(QByteArray &out, quint64 directoryOffset,
                               quint64 directorySize) const
{
    // Taken before anything is appended, because the locator has to point at the start of this
    // record.
    const quint64 recordOffset = quint64(out.size());
    const quint64 total = quint64(m_entries.size());
    put32(out, zip64Signature.value_or(0x06064B50));
    // The size leaves out the signature and this field itself: the fixed fields after it add up to
    // 2 + 2 + 4 + 4 + 4 * 8 = 44 bytes, plus the tail.
    put64(out, zip64RecordSize.value_or(44 + quint64(zip64Tail.size())));
    put16(out, 0x031E);
    put16(out, 45);
    put32(out, zip64Disk.value_or(0));
    put32(out, zip64DirectoryDisk.value_or(0));
    put64(out, zip64EntriesOnDisk.value_or(total));
    put64(out, zip64TotalEntries.value_or(total));
    put64(out, zip64DirectorySize.value_or(directorySize));
    put64(out, zip64DirectoryOffset.value_or(directoryOffset));
    out += zip64Tail;
    if (!writeLocator)
        return;
    put32(out, 0x07064B50);
    put32(out, locatorDisk.value_or(0));
    put64(out, locatorOffset.value_or(recordOffset));
    put32(out, locatorTotalDisks.value_or(1));
}

void ZipWriter::appendEnd(QByteArray &out, quint64 directoryOffset, quint64 directorySize) const
{
    // The markers normally go with the zip64 record, but endMarkers can force them on or off
    // alone. When on, the count fields hold 0xFFFF and the size and offset fields all ones.
    const bool markers = endMarkers.value_or(usesZip64End());
    const quint64 total = markers ? 0xFFFF : quint64(m_entries.size());
    put32(out, 0x06054B50);
    put16(out, endDisk.value_or(0));
    put16(out, endDirectoryDisk.value_or(0));
    put16(out, endEntriesOnDisk.value_or(quint16(total)));
    put16(out, endTotalEntries.value_or(quint16(total)));
    put32(out, endDirectorySize.value_or(markers ? AllOnes32 : quint32(directorySize)));
    put32(out, endDirectoryOffset.value_or(markers ? AllOnes32 : quint32(directoryOffset)));
    put16(out, endCommentLength.value_or(quint16(comment.size())));
    out += comment;
}

QByteArray ZipWriter::toByteArray() const
{
    QByteArray out = prefix;
    std::vector<quint64> offsets;
    offsets.reserve(m_entries.size());
    for (const ZipEntry &entry : m_entries) {
        // Noted before the record is appended. The prefix is already in out, so offsets count from
        // the start of the file.
        offsets.push_back(quint64(out.size()));
        if (entry.writeLocal)
            appendLocal(out, entry);
    }
    const quint64 directoryOffset = quint64(out.size());
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const ZipEntry &entry = m_entries[i];
        quint64 offset = offsets[i];
        // An alias wrote no record of its own and takes the offset of the entry it refers to.
        if (m_aliasOf[i] >= 0)
            offset = offsets[size_t(m_aliasOf[i])];
        appendCentral(out, entry, entry.localHeaderOffset.value_or(offset));
    }
    // The tail comes before the size is taken and therefore counts as part of the directory,
    // unlike the trailing bytes after the end record.
    out += directoryTail;
    const quint64 directorySize = quint64(out.size()) - directoryOffset;
    if (usesZip64End())
        appendZip64End(out, directoryOffset, directorySize);
    appendEnd(out, directoryOffset, directorySize);
    out += trailing;
    return out;
}

bool ZipWriter::write(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = toByteArray();
    // write() may only fill a buffer, so a full disk can show up as late as flush().
    return file.write(bytes) == bytes.size() && file.flush();
}

QByteArray ZipWriter::deflateRaw(const QByteArray &data, int level)
{
    z_stream stream {};
    // Negative window bits give a raw deflate stream without the zlib header and checksum, which
    // is the form ZIP method 8 stores.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound() is an upper limit for the output, so a single call with Z_FINISH can complete
    // the stream. Empty input still gives a short, non-empty stream; an empty result means
    // failure.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

// The standard zlib CRC-32 with start value 0: empty data gives 0, and "123456789" gives
// 0xCBF43926.
quint32 ZipWriter::crc32Of(const QByteArray &data)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size())));
}
