/*
 * Builds ZIP archives in memory with chosen record fields bent out of shape, and checks the status
 * and fault that reading them yields. The _data methods fill a table with a row name, the archive
 * bytes, the expected status and the expected fault, and the slot of the same name hands the
 * current row to verifyOutcomeRow. Rows start from one sound archive and change as little as
 * possible, so the expected fault shows which check stopped the reading. The entry count test
 * differs: its table holds only numbers, and the test body builds the large archive itself.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {

const ZipFault NoFault = ZipFault::None;
const ZipFault CentralMissing = ZipFault::MissingCentralDirectory;
const ZipFault SplitArchive = ZipFault::SplitArchive;
const ZipFault SplitZip64 = ZipFault::SplitZip64Archive;
const ZipFault InvalidZip64 = ZipFault::InvalidZip64Directory;
const ZipFault InconsistentZip64 = ZipFault::InconsistentZip64Directory;
// Not to be confused with MissingZip64 below: this one is about the archive-wide ZIP64 directory,
// while MissingZip64 is about a single member whose size or offset marker has no 64-bit value
// behind it.
const ZipFault Zip64Missing = ZipFault::MissingZip64Directory;
const ZipFault InvalidBounds = ZipFault::CentralDirectoryOutOfBounds;
const ZipFault BadRecord = ZipFault::TruncatedOrInvalidRecord;
const ZipFault TruncatedExtra = ZipFault::TruncatedExtraField;
const ZipFault DuplicateZip64 = ZipFault::DuplicateZip64Extra;
const ZipFault MissingZip64 = ZipFault::MissingZip64SizeOrOffset;
const ZipFault HeadersDisagree = ZipFault::LocalHeaderMismatch;
const ZipFault SizesDisagree = ZipFault::LocalSizesMismatch;
const ZipFault TruncatedDescriptor = ZipFault::TruncatedDataDescriptor;
const ZipFault DescriptorDisagrees = ZipFault::DataDescriptorMismatch;

// Offset of the ZIP64 locator in the sound archive with a ZIP64 end record.
quint64 locatorStartOfZip64Archive()
{
    ZipWriter writer = soundArchive();
    writer.zip64End = true;
    // The end record without a comment takes 22 bytes and the locator in front of it 20, so the
    // locator starts 42 bytes before the end of the file. This holds only while the archive has no
    // comment and no trailing bytes.
    return quint64(writer.toByteArray().size()) - 22 - 20;
}

} // namespace

// Qt Test pairs a slot with its table by name, so renaming a test means renaming its _data slot as
// well. The table slot runs first, then the test slot runs once for each row.
class ZipRecordLayerTest : public QObject
{
    Q_OBJECT

private slots:
    void endRecord_data();
    void endRecord() { verifyOutcomeRow(); }
    void zip64EndRecord_data();
    void zip64EndRecord() { verifyOutcomeRow(); }
    void localRecord_data();
    void localRecord() { verifyOutcomeRow(); }
    void dataDescriptor_data();
    void dataDescriptor() { verifyOutcomeRow(); }
    void extraFields_data();
    void extraFields() { verifyOutcomeRow(); }
    void entryCountLimit_data();
    void entryCountLimit();
};

void ZipRecordLayerTest::endRecord_data()
{
    addOutcomeColumns();
    addOutcomeRow("sound", soundArchive().toByteArray(), StatusOk, NoFault);
    // With a comment length of zero the end record must finish exactly at the end of the file;
    // here it finishes one byte early and so does not count as an end record.
    addOutcomeRow("one stray byte after the end record",
                  changedArchive([](ZipWriter &w) { w.trailing = "x"; }), StatusFailed,
                  CentralMissing);
    // 65535 is the largest value of the 16-bit comment length, so the end record starts 65557
    // bytes before the end of the file, the farthest back a search has to look.
    addOutcomeRow("longest comment reaching the end",
                  changedArchive([](ZipWriter &w) { w.comment = QByteArray(65535, 'c'); }),
                  StatusOk, NoFault);
    // A record-like sequence inside the comment whose own comment length does not reach the end
    // of the file must be passed over in favour of the true record in front of it.
    addOutcomeRow("end signature inside the comment", changedArchive([](ZipWriter &w) {
                      // The comment is 4 + 16 + 2 + 4 = 26 bytes. Its first 22 look like an end
                      // record that announces 3 comment bytes while 4 follow, so the false record
                      // ends one byte short of the file end.
                      w.comment = le32(0x06054B50) + QByteArray(16, '\0') + le16(3) + "tail";
                  }),
                  StatusOk, NoFault);
    addOutcomeRow("comment length past the end", changedArchive([](ZipWriter &w) {
                      w.comment = "abc";
                      w.endCommentLength = 4;
                  }),
                  StatusFailed, CentralMissing);
    // The 40 bytes kept are more than the 22 of an end record, so size alone does not rule one
    // out, but they come from the start of the archive and hold no end signature.
    addOutcomeRow("file too short for an end record search hit",
                  soundArchive().toByteArray().left(40), StatusFailed, CentralMissing);
    // A lone end record passes the structural checks; the fault comes from the later demand for a
    // database folder.
    addOutcomeRow("empty archive of 22 bytes", ZipWriter().toByteArray(), StatusFailed,
                  ZipFault::NoDatabaseFolder);
    addOutcomeRow("disk number", changedArchive([](ZipWriter &w) { w.endDisk = 1; }), StatusFailed,
                  SplitArchive);
    addOutcomeRow("directory disk", changedArchive([](ZipWriter &w) { w.endDirectoryDisk = 1; }),
                  StatusFailed, SplitArchive);
    // The total still says one entry. A count for this disk that differs from the total is
    // reported as a split archive, not as a wrong count.
    addOutcomeRow("entries on this disk",
                  changedArchive([](ZipWriter &w) { w.endEntriesOnDisk = 0; }), StatusFailed,
                  SplitArchive);
    // One central header is 46 bytes plus the 7 of the name db/a.sg, 53 in all. A size of 52 makes
    // the directory stop one byte before the end record, and a gap is refused just like an
    // overrun.
    addOutcomeRow("directory size short of the end record",
                  changedArchive([](ZipWriter &w) { w.endDirectorySize = 46 + 7 - 1; }),
                  StatusFailed, InvalidBounds);
    // The offset stays below 0xFFFFFFFF, which would be the ZIP64 marker and lead to a different
    // check.
    addOutcomeRow("directory offset past the end record",
                  changedArchive([](ZipWriter &w) { w.endDirectoryOffset = 0x7FFFFFFF; }),
                  StatusFailed, InvalidBounds);
}

void ZipRecordLayerTest::zip64EndRecord_data()
{
    addOutcomeColumns();
    // Switches the ZIP64 end record on before applying the row's change, so a row can still
    // override what that switch implies.
    const auto zip64 = [](const std::function<void(ZipWriter &)> &change) {
        return changedArchive([&](ZipWriter &w) {
            w.zip64End = true;
            change(w);
        });
    };
    const quint64 locatorStart = locatorStartOfZip64Archive();
    addOutcomeRow("sound with markers", zip64([](ZipWriter &) {}), StatusOk, NoFault);
    addOutcomeRow("sound with extensible data", zip64([](ZipWriter &w) { w.zip64Tail = "data"; }),
                  StatusOk, NoFault);
    // Without markers the plain end record would be sufficient by itself. The damaged signature is
    // noticed all the same, which proves that a locator is followed whenever it is present.
    addOutcomeRow("locator followed without markers", zip64([](ZipWriter &w) {
                      w.endMarkers = false;
                      w.zip64Signature = 0x12345678;
                  }),
                  StatusFailed, InvalidZip64);
    addOutcomeRow("locator disk", zip64([](ZipWriter &w) { w.locatorDisk = 1; }), StatusFailed,
                  SplitZip64);
    addOutcomeRow("locator total disks", zip64([](ZipWriter &w) { w.locatorTotalDisks = 2; }),
                  StatusFailed, SplitZip64);
    addOutcomeRow("record offset past the file",
                  zip64([](ZipWriter &w) { w.locatorOffset = 1ull << 40; }), StatusFailed,
                  BadRecord);
    // The fixed part of the ZIP64 record is 56 bytes. Read from 10 bytes into the locator it would
    // end 66 bytes after the locator start, but only 42 bytes remain in the file.
    addOutcomeRow("record read running past the file",
                  zip64([&](ZipWriter &w) { w.locatorOffset = locatorStart + 10; }), StatusFailed,
                  BadRecord);
    // The record starts 56 bytes before the locator, so 57 points one byte ahead of it. The read
    // fits inside the file, hence the fault is the wrong signature and not a truncated record.
    addOutcomeRow("record offset off by one",
                  zip64([&](ZipWriter &w) { w.locatorOffset = locatorStart - 57; }), StatusFailed,
                  InvalidZip64);
    addOutcomeRow("record signature", zip64([](ZipWriter &w) { w.zip64Signature = 0x06054B50; }),
                  StatusFailed, InvalidZip64);
    // The size field leaves out the 4-byte signature and its own 8 bytes, so a record of 56 bytes
    // states 44, and anything lower cannot hold the fixed fields.
    addOutcomeRow("record size below 44", zip64([](ZipWriter &w) { w.zip64RecordSize = 40; }),
                  StatusFailed, InvalidZip64);
    // Four extra bytes are written but the size still says 44, which leaves a gap of 4 bytes
    // between the stated end of the record and the locator.
    addOutcomeRow("record not ending at the locator", zip64([](ZipWriter &w) {
                      w.zip64Tail = "data";
                      w.zip64RecordSize = 44;
                  }),
                  StatusFailed, InvalidZip64);
    // Disk numbers in the ZIP64 record itself count as an invalid record, whereas those in the
    // locator above are reported as a split ZIP64 archive.
    addOutcomeRow("record disk", zip64([](ZipWriter &w) { w.zip64Disk = 1; }), StatusFailed,
                  InvalidZip64);
    addOutcomeRow("record directory disk", zip64([](ZipWriter &w) { w.zip64DirectoryDisk = 1; }),
                  StatusFailed, InvalidZip64);
    addOutcomeRow("record entries on this disk",
                  zip64([](ZipWriter &w) { w.zip64EntriesOnDisk = 2; }), StatusFailed,
                  InvalidZip64);
    // With the markers off, the end record carries numbers that can be compared with the ZIP64
    // record. Both counts are raised together because an unequal pair would already be a split
    // archive fault.
    addOutcomeRow("count disagrees", zip64([](ZipWriter &w) {
                      w.endMarkers = false;
                      w.endTotalEntries = 2;
                      w.endEntriesOnDisk = 2;
                  }),
                  StatusFailed, InconsistentZip64);
    addOutcomeRow("size disagrees", zip64([](ZipWriter &w) {
                      w.endMarkers = false;
                      w.endDirectorySize = 1;
                  }),
                  StatusFailed, InconsistentZip64);
    addOutcomeRow("offset disagrees", zip64([](ZipWriter &w) {
                      w.endMarkers = false;
                      w.endDirectoryOffset = 1;
                  }),
                  StatusFailed, InconsistentZip64);
    // Markers announce that the true values are in a ZIP64 record, so without a locator to find it
    // the archive cannot be read.
    addOutcomeRow("markers without locator",
                  changedArchive([](ZipWriter &w) { w.endMarkers = true; }), StatusFailed,
                  Zip64Missing);
    addOutcomeRow("record without locator", zip64([](ZipWriter &w) { w.writeLocator = false; }),
                  StatusFailed, Zip64Missing);
    addOutcomeRow("zip64 directory not reaching its record",
                  zip64([](ZipWriter &w) { w.zip64DirectorySize = 46 + 7 + 28 - 1; }), StatusFailed,
                  InvalidBounds);
}

void ZipRecordLayerTest::localRecord_data()
{
    addOutcomeColumns();
    const ZipFault invalidOffset = ZipFault::InvalidLocalHeaderOffset;
    // The only member starts at offset 0, so the size of its local record is also the offset of
    // the directory.
    const quint64 directoryOffset = soundArchive().localRecordSize(0);
    addOutcomeRow("local header in the directory",
                  changedEntry([&](ZipEntry &e) { e.localHeaderOffset = directoryOffset; }),
                  StatusFailed, invalidOffset);
    // A local header has 30 fixed bytes; starting 29 before the directory, its last byte would
    // fall inside it.
    addOutcomeRow("local header running into the directory",
                  changedEntry([&](ZipEntry &e) { e.localHeaderOffset = directoryOffset - 29; }),
                  StatusFailed, invalidOffset);
    addOutcomeRow("local header past the file",
                  changedEntry([](ZipEntry &e) { e.localHeaderOffset = 0x7FFFFFF0; }), StatusFailed,
                  invalidOffset);
    addOutcomeRow("local signature", changedEntry([](ZipEntry &e) { e.localSignature = 0; }),
                  StatusFailed, HeadersDisagree);
    addOutcomeRow("local flags", changedEntry([](ZipEntry &e) { e.localFlags = 0x0002; }),
                  StatusFailed, HeadersDisagree);
    addOutcomeRow("local method", changedEntry([](ZipEntry &e) { e.localMethod = 0; }),
                  StatusFailed, HeadersDisagree);
    // This name has 8 bytes against 7 in the directory, so the length field alone gives it away.
    // The next row keeps the length at 7 and changes one letter, which only a comparison of the
    // bytes can detect, and gets a fault of its own.
    addOutcomeRow("local name length", changedEntry([](ZipEntry &e) { e.localName = "db/ab.sg"; }),
                  StatusFailed, HeadersDisagree);
    addOutcomeRow("local name bytes", changedEntry([](ZipEntry &e) { e.localName = "db/b.sg"; }),
                  StatusFailed, ZipFault::LocalNameMismatch);
    // Only the length field is raised; the 1000 bytes it promises are not there before the
    // directory begins.
    addOutcomeRow("local extra running into the directory",
                  changedEntry([](ZipEntry &e) { e.localExtraLength = 1000; }), StatusFailed,
                  ZipFault::TruncatedLocalHeader);
    // Flipping the lowest bit guarantees a value different from the true CRC, whatever that is.
    addOutcomeRow("local CRC", changedEntry([](ZipEntry &e) { e.localCrc = e.crc ^ 1; }),
                  StatusFailed, SizesDisagree);
    addOutcomeRow("local compressed size",
                  changedEntry([](ZipEntry &e) { e.localCompressedField = 1; }), StatusFailed,
                  SizesDisagree);
    addOutcomeRow("local uncompressed size",
                  changedEntry([](ZipEntry &e) { e.localUncompressedField = 1; }), StatusFailed,
                  SizesDisagree);
    addOutcomeRow("local ZIP64 marker without value",
                  changedEntry([](ZipEntry &e) { e.localUncompressedField = 0xFFFFFFFF; }),
                  StatusFailed, MissingZip64);
    // The marker calls for an 8-byte value, but the ZIP64 block holds only 4 bytes. The block
    // being present is not enough.
    addOutcomeRow("local ZIP64 value too short", changedEntry([](ZipEntry &e) {
                      e.localCompressedField = 0xFFFFFFFF;
                      e.localExtra = extraBlock(0x0001, le32(1));
                  }),
                  StatusFailed, MissingZip64);
    addOutcomeRow("ZIP64 member", changedEntry([](ZipEntry &e) { e.zip64 = true; }), StatusOk,
                  NoFault);
    // The fault is about the data range and not about disagreeing sizes, so this relies on the
    // builder writing the raised size to both headers.
    addOutcomeRow("data running into the directory",
                  changedEntry([](ZipEntry &e) { e.compressedSize += 100; }), StatusFailed,
                  ZipFault::TruncatedMemberData);
}

void ZipRecordLayerTest::dataDescriptor_data()
{
    addOutcomeColumns();
    // The descriptor is switched on before the row's change, so the change can override its parts.
    // The second member puts another local record right behind the descriptor, so misjudging the
    // descriptor's length means reading into that record instead of the directory.
    const auto withDescriptor = [](bool signature, const std::function<void(ZipEntry &)> &change) {
        return changedArchive([&](ZipWriter &w) {
            change(w.entry(0).withDescriptor(signature));
            w.addFile(QStringLiteral("db/b.sg"), QByteArray("second member right behind"));
        });
    };
    const auto none = [](ZipEntry &) {};
    addOutcomeRow("signed, local fields zero", withDescriptor(true, none), StatusOk, NoFault);
    addOutcomeRow("unsigned, local fields zero", withDescriptor(false, none), StatusOk, NoFault);
    // A member with a descriptor may leave its local CRC and sizes at zero or state the true
    // values; both forms are accepted, and the next row shows that a third value is not.
    addOutcomeRow("local fields equal to central",
                  withDescriptor(true,
                                 [](ZipEntry &e) {
                                     e.localCrc = e.crc;
                                     e.localCompressedField = quint32(e.compressedSize);
                                     e.localUncompressedField = quint32(e.uncompressedSize);
                                 }),
                  StatusOk, NoFault);
    addOutcomeRow("local CRC neither zero nor central",
                  withDescriptor(true, [](ZipEntry &e) { e.localCrc = e.crc ^ 1; }), StatusFailed,
                  SizesDisagree);
    addOutcomeRow("signed with 8-byte sizes",
                  withDescriptor(true, [](ZipEntry &e) { e.zip64 = true; }), StatusOk, NoFault);
    addOutcomeRow("unsigned with 8-byte sizes",
                  withDescriptor(false, [](ZipEntry &e) { e.zip64 = true; }), StatusOk, NoFault);
    // Written with signature and 4-byte sizes the descriptor is 16 bytes, but 24 are expected. The
    // following member supplies the missing 8, so the result is a mismatch and not a truncation:
    // the first 8-byte size swallows both 4-byte ones.
    addOutcomeRow("4-byte sizes where ZIP64 needs 8",
                  withDescriptor(true,
                                 [](ZipEntry &e) {
                                     e.zip64 = true;
                                     e.descriptor64 = false;
                                 }),
                  StatusFailed, DescriptorDisagrees);
    addOutcomeRow("descriptor CRC",
                  withDescriptor(true, [](ZipEntry &e) { e.descriptorCrc = e.crc ^ 1; }),
                  StatusFailed, DescriptorDisagrees);
    addOutcomeRow(
        "descriptor compressed size",
        withDescriptor(false,
                       [](ZipEntry &e) { e.descriptorCompressedSize = e.compressedSize + 1; }),
        StatusFailed, DescriptorDisagrees);
    addOutcomeRow(
        "descriptor uncompressed size",
        withDescriptor(true,
                       [](ZipEntry &e) { e.descriptorUncompressedSize = e.uncompressedSize + 1; }),
        StatusFailed, DescriptorDisagrees);
    // There is no second member here, so the directory follows at once. An unsigned descriptor
    // needs 12 bytes and only 8 are written, the CRC and one size.
    addOutcomeRow("descriptor running into the directory", changedEntry([](ZipEntry &e) {
                      e.withDescriptor(false).descriptorBytes = le32(e.crc) + le32(1);
                  }),
                  StatusFailed, TruncatedDescriptor);
    // These are 14 bytes of the 16 a signed descriptor needs. They would be enough for an unsigned
    // one, so the expected truncation shows that the signature settles the form before the length
    // is checked.
    addOutcomeRow("signed descriptor cut short", changedEntry([](ZipEntry &e) {
                      e.withDescriptor(true).descriptorBytes
                          = le32(0x08074B50) + le32(e.crc) + le32(quint32(e.compressedSize)) + "xy";
                  }),
                  StatusFailed, TruncatedDescriptor);
}

void ZipRecordLayerTest::extraFields_data()
{
    addOutcomeColumns();
    const auto central = [](const QByteArray &extra) {
        return changedEntry([&](ZipEntry &e) { e.centralExtra = extra; });
    };
    const auto local = [](const QByteArray &extra) {
        return changedEntry([&](ZipEntry &e) { e.localExtra = extra; });
    };
    // A block is a 2-byte id, a 2-byte length and the payload, here 9 bytes with 5 of payload.
    const QByteArray block = extraBlock(0x5455, QByteArray(5, 't'));
    addOutcomeRow("unknown blocks are skipped", central(block + extraBlock(0xCAFE, {})), StatusOk,
                  NoFault);
    // Three bytes cannot even hold the 4-byte block header.
    addOutcomeRow("three stray bytes", central("abc"), StatusFailed, TruncatedExtra);
    // Cutting the last byte leaves 4 bytes of payload where the block's length says 5.
    addOutcomeRow("block longer than its area", central(block.chopped(1)), StatusFailed,
                  TruncatedExtra);
    addOutcomeRow("stray bytes after a block", central(block + "xy"), StatusFailed, TruncatedExtra);
    addOutcomeRow("local stray bytes after a block", local(block + "x"), StatusFailed,
                  TruncatedExtra);
    // The empty payloads and the unrelated block in between make no difference: a second block
    // with id 1 is refused for being there at all, in the central as in the local area.
    addOutcomeRow("two ZIP64 blocks", central(extraBlock(1, {}) + block + extraBlock(1, {})),
                  StatusFailed, DuplicateZip64);
    addOutcomeRow("two local ZIP64 blocks", local(extraBlock(1, {}) + extraBlock(1, le64(0))),
                  StatusFailed, DuplicateZip64);
}

// The 200000 entries lie outside db and share one small local record layout each, so the archive
// stays a few megabytes and the walk still proves every one of them.
void ZipRecordLayerTest::entryCountLimit_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("status");
    QTest::addColumn<ZipFault>("fault");
    // Such a count exceeds the 65535 that the 16-bit field of the plain end record can hold. The
    // limit itself is still accepted; one entry more is refused with the same fault as a directory
    // that does not fit.
    QTest::newRow("200000") << 200000 << StatusOk << NoFault;
    QTest::newRow("200001") << 200001 << StatusFailed << InvalidBounds;
}

void ZipRecordLayerTest::entryCountLimit()
{
    QFETCH(int, entries);
    QFETCH(int, status);
    QFETCH(ZipFault, fault);
    ZipWriter writer = soundArchive();
    ZipEntry outside;
    outside.method = 0;
    // The sound archive already brings one entry, so counting from 1 adds entries - 1 more and
    // reaches the exact total. The running number keeps the names distinct.
    for (int i = 1; i < entries; ++i) {
        outside.name = "x/" + QByteArray::number(i);
        writer.addEntry(outside);
    }
    // A mismatch ends the test here, so an archive with the wrong number of entries is never used
    // to judge the limit.
    QCOMPARE(writer.count(), entries);
    // The listed paths contain nothing from x/, since entries outside db are checked but not
    // expected in the result.
    verifyOutcome(writer.toByteArray(), status, fault,
                  { QStringLiteral("db/"), QStringLiteral("db/a.sg") });
}

KIV_TEST_CLASS(ZipRecordLayerTest)

#include "ZipRecordLayerTest.moc"
