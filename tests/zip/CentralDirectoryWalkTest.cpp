/*
 * Checks how the extraction judges the entries of a ZIP central directory: damaged records, links
 * and devices, flags and methods, size limits, entries outside db, name decoding and records used
 * twice. A row usually takes the sound archive, bends a field or adds a member, and states the
 * expected status and fault. Most tables hold finished archive bytes, which verifyOutcomeRow()
 * extracts in a sandbox of its own. The name table holds raw names and flags instead, and
 * nameDecoding() builds the archive from them, because it also compares the extracted tree.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {

const ZipFault NoFault = ZipFault::None;
const ZipFault TruncatedMember = ZipFault::TruncatedCentralMember;
const ZipFault LinkOrDevice = ZipFault::LinkOrDevice;
const ZipFault Unsupported = ZipFault::EncryptedOrUnsupportedMember;
const ZipFault SizeLimits = ZipFault::ExceedsExtractionLimits;
const ZipFault BadFolderOrStored = ZipFault::InvalidFolderOrStoredSize;
const ZipFault Verification = ZipFault::SizeOrChecksumMismatch;
const ZipFault NoDb = ZipFault::NoDatabaseFolder;
const quint64 MiB = 1024 * 1024;

// The sound archive plus one more member, changed as the row needs.
QByteArray withMember(const QString &name, const std::function<void(ZipEntry &)> &change,
                      const QByteArray &content = "content")
{
    // The change runs on the entry that addFile() has already filled in, so it can build on those
    // values (as `e.crc + 1` does below) and what it sets is what gets written.
    return changedArchive([&](ZipWriter &w) { change(w.addFile(name, content)); });
}

// A member that claims `size` bytes: the walk admits or refuses it on the claim alone, and an
// admitted one then fails its data verification, which shows that the walk let it through.
QByteArray claimingSize(const QString &name, quint64 size)
{
    return withMember(name, [&](ZipEntry &e) { e.uncompressedSize = size; });
}

QByteArray withMode(const QString &name, quint32 mode, quint32 dosAttributes = 0)
{
    // The Unix mode goes into the upper 16 bits and the DOS attributes into the lower ones: mode
    // 0100644 (0x81A4) with attribute 0x10 gives 0x81A40010.
    return withMember(name,
                      [&](ZipEntry &e) { e.externalAttributes = (mode << 16) | dosAttributes; });
}

QByteArray withFolder(const QString &name, const std::function<void(ZipEntry &)> &change)
{
    return changedArchive([&](ZipWriter &w) { change(w.addDirectory(name)); });
}

} // namespace

// Qt Test pairs each slot with the _data slot of the same name, so the two must be renamed
// together. The slots that call verifyOutcomeRow() need the columns of addOutcomeColumns() in
// their table. As the Q_OBJECT class is declared in a source file, its .moc file has to be
// included at the end.
class CentralDirectoryWalkTest : public QObject
{
    Q_OBJECT

private slots:
    void entryRecords_data();
    void entryRecords() { verifyOutcomeRow(); }
    void memberTypes_data();
    void memberTypes() { verifyOutcomeRow(); }
    void flagsAndMethods_data();
    void flagsAndMethods() { verifyOutcomeRow(); }
    void sizeLimits_data();
    void sizeLimits() { verifyOutcomeRow(); }
    void ignoredEntries_data();
    void ignoredEntries() { verifyOutcomeRow(); }
    void nameDecoding_data();
    void nameDecoding();
    void overlap_data();
    void overlap() { verifyOutcomeRow(); }
};

void CentralDirectoryWalkTest::entryRecords_data()
{
    addOutcomeColumns();
    // The sound archive has one entry. Both counts are raised to 2 so that they agree with each
    // other, and the walk runs out of directory when it looks for the second entry.
    addOutcomeRow("count beyond the entries", changedArchive([](ZipWriter &w) {
                      w.endTotalEntries = 2;
                      w.endEntriesOnDisk = 2;
                  }),
                  StatusFailed, TruncatedMember);
    // The name "db/a.sg" is 7 bytes long, so a declared length of 200 reaches far beyond the end
    // of this one-entry directory.
    addOutcomeRow("name running past the directory",
                  changedEntry([](ZipEntry &e) { e.centralNameLength = 200; }), StatusFailed,
                  TruncatedMember);
    // This is the signature of a local file header, a valid ZIP signature in the wrong place.
    addOutcomeRow("central signature",
                  changedEntry([](ZipEntry &e) { e.centralSignature = 0x04034B50; }), StatusFailed,
                  ZipFault::InvalidCentralMember);
    // All bits set means that the real size stands in the ZIP64 extra block (ID 1), and this entry
    // has no such block.
    addOutcomeRow("central ZIP64 size marker without value",
                  changedEntry([](ZipEntry &e) { e.centralCompressedField = 0xFFFFFFFF; }),
                  StatusFailed, ZipFault::MissingZip64SizeOrOffset);
    addOutcomeRow("central ZIP64 offset marker without value", changedEntry([](ZipEntry &e) {
                      e.centralOffsetField = 0xFFFFFFFF;
                      // The block is there, but holds 7 bytes where a ZIP64 offset takes 8, so the
                      // value must count as missing and not be read past the end of the block.
                      e.centralExtra = extraBlock(1, le64(0).left(7));
                  }),
                  StatusFailed, ZipFault::MissingZip64SizeOrOffset);
    addOutcomeRow("ZIP64 disk number without value",
                  changedEntry([](ZipEntry &e) { e.centralDiskField = 0xFFFF; }), StatusFailed,
                  ZipFault::MissingZip64DiskNumber);
    // 0xFFFF moves the disk number into the ZIP64 block, where it takes four bytes. The value
    // found there decides: 0 is accepted here, and 1 in the next row makes a split member.
    addOutcomeRow("ZIP64 disk number zero", changedEntry([](ZipEntry &e) {
                      e.centralDiskField = 0xFFFF;
                      e.centralExtra = extraBlock(1, le32(0));
                  }),
                  StatusOk, NoFault);
    addOutcomeRow("ZIP64 disk number one", changedEntry([](ZipEntry &e) {
                      e.centralDiskField = 0xFFFF;
                      e.centralExtra = extraBlock(1, le32(1));
                  }),
                  StatusFailed, ZipFault::SplitMember);
    addOutcomeRow("disk number", changedEntry([](ZipEntry &e) { e.diskNumber = 1; }), StatusFailed,
                  ZipFault::SplitMember);
    addOutcomeRow("empty name", withMember(QString(), [](ZipEntry &) {}), StatusFailed,
                  ZipFault::InvalidMemberName);
    // Index 4 is the dot, so the name becomes "db/b", a zero byte and "sg". Read as a C string it
    // would end early and look like the harmless name "db/b".
    addOutcomeRow("zero byte in name",
                  withMember(QStringLiteral("db/b.sg"), [](ZipEntry &e) { e.name[4] = '\0'; }),
                  StatusFailed, ZipFault::InvalidMemberName);
    addOutcomeRow("directory shorter than its entries declare",
                  changedArchive([](ZipWriter &w) { w.directoryTail = "x"; }), StatusFailed,
                  ZipFault::CentralDirectorySizeMismatch);
}

void CentralDirectoryWalkTest::memberTypes_data()
{
    addOutcomeColumns();
    const QString file = QStringLiteral("db/b.sg");
    // The upper digits of the octal mode give the file type and the last three the permissions.
    // This row and the four after it use the types other than regular file and folder, and each
    // has to be refused.
    addOutcomeRow("symbolic link by mode", withMode(file, 0120777), StatusFailed, LinkOrDevice);
    addOutcomeRow("character device by mode", withMode(file, 0020644), StatusFailed, LinkOrDevice);
    addOutcomeRow("block device by mode", withMode(file, 0060644), StatusFailed, LinkOrDevice);
    addOutcomeRow("fifo by mode", withMode(file, 0010644), StatusFailed, LinkOrDevice);
    addOutcomeRow("socket by mode", withMode(file, 0140644), StatusFailed, LinkOrDevice);
    // The mode says regular file and the DOS attribute 0x10 says folder. Each alone would be
    // acceptable; it is the contradiction that gets the member refused.
    addOutcomeRow("regular file mode with folder attribute", withMode(file, 0100644, 0x10),
                  StatusFailed, LinkOrDevice);
    addOutcomeRow("DOS device attribute", withMode(file, 0, 0x40), StatusFailed, LinkOrDevice);
    addOutcomeRow("reparse point attribute", withMode(file, 0, 0x400), StatusFailed, LinkOrDevice);
    // Mode 0 names no file type, as in archives written without Unix modes, so it must not be
    // mistaken for a special file.
    addOutcomeRow("no mode at all", withMode(file, 0), StatusOk, NoFault);
    // The opposite contradiction: the name ends in '/', but the mode claims a regular file. The
    // next row drops the mode and keeps the folder attribute, and is accepted.
    addOutcomeRow("folder entry with regular file mode",
                  withFolder(QStringLiteral("db/PE/"),
                             [](ZipEntry &e) { e.externalAttributes = 0100644u << 16; }),
                  StatusFailed, LinkOrDevice);
    addOutcomeRow(
        "folder entry with only the DOS attribute",
        withFolder(QStringLiteral("db/PE/"), [](ZipEntry &e) { e.externalAttributes = 0x10; }),
        StatusOk, NoFault);
    // The fixed part of this block takes 12 bytes (two times, user and group), and what follows is
    // the link target. The next row has the same 12 bytes with nothing behind them and passes, so
    // the trailing data makes the difference and not the block itself.
    addOutcomeRow("PKWARE Unix block with link target",
                  withMember(file,
                             [](ZipEntry &e) {
                                 e.centralExtra
                                     = extraBlock(0x000D, QByteArray(12, '\0') + "target");
                             }),
                  StatusFailed, LinkOrDevice);
    addOutcomeRow(
        "plain PKWARE Unix block",
        withMember(file,
                   [](ZipEntry &e) { e.centralExtra = extraBlock(0x000D, QByteArray(12, '\0')); }),
        StatusOk, NoFault);
    // The fixed part is 14 bytes: four for the checksum, two for the mode and eight more. The mode
    // is that of a regular file, so the one byte "t" behind it, the link name, is all that marks a
    // link. It stands in the local extra field, which shows that the local header is examined as
    // well as the central one.
    addOutcomeRow("local ASi Unix block with link name",
                  withMember(file,
                             [](ZipEntry &e) {
                                 e.localExtra = extraBlock(
                                     0x756E, le32(0) + le16(0100644) + QByteArray(8, '\0') + "t");
                             }),
                  StatusFailed, LinkOrDevice);
    // Here the link name is missing and the mode inside the block alone tells of a link;
    // externalAttributes stays as the writer set it.
    addOutcomeRow("ASi Unix block with link mode",
                  withMember(file,
                             [](ZipEntry &e) {
                                 e.centralExtra = extraBlock(
                                     0x756E, le32(0) + le16(0120777) + QByteArray(8, '\0'));
                             }),
                  StatusFailed, LinkOrDevice);
    // Same local block as in the link name row without its last byte, so a block of this kind is
    // no reason for refusal in itself.
    addOutcomeRow("ASi Unix block of a regular file",
                  withMember(file,
                             [](ZipEntry &e) {
                                 e.localExtra = extraBlock(
                                     0x756E, le32(0) + le16(0100644) + QByteArray(8, '\0'));
                             }),
                  StatusOk, NoFault);
}

void CentralDirectoryWalkTest::flagsAndMethods_data()
{
    addOutcomeColumns();
    const QString file = QStringLiteral("db/b.sg");
    const auto flagged
        = [&](quint16 flags) { return withMember(file, [&](ZipEntry &e) { e.flags = flags; }); };
    addOutcomeRow("encrypted", flagged(0x0001), StatusFailed, Unsupported);
    addOutcomeRow("strong encryption", flagged(0x0040), StatusFailed, Unsupported);
    addOutcomeRow("masked local header", flagged(0x2000), StatusFailed, Unsupported);
    // Bits 1 and 2 only describe how hard the compressor tried, so they are fine on a deflated
    // member. The next row sets bit 1 on a stored member, where it has no meaning, and must be
    // refused.
    addOutcomeRow("deflate options", flagged(0x0006), StatusOk, NoFault);
    addOutcomeRow("stored with deflate options", changedArchive([](ZipWriter &w) {
                      w.addFile(QStringLiteral("db/b.sg"), "stored", false).flags = 0x0002;
                  }),
                  StatusFailed, Unsupported);
    addOutcomeRow("bzip2 method", withMember(file, [](ZipEntry &e) { e.method = 12; }),
                  StatusFailed, Unsupported);
    addOutcomeRow("deflate64 method", withMember(file, [](ZipEntry &e) { e.method = 9; }),
                  StatusFailed, Unsupported);
    // Stored data is not compressed, so both sizes must be equal. The content "stored" has 6 bytes
    // and the entry now claims 7 uncompressed ones against 6 compressed ones.
    addOutcomeRow("stored sizes differ", changedArchive([](ZipWriter &w) {
                      ZipEntry &e = w.addFile(QStringLiteral("db/b.sg"), "stored", false);
                      e.uncompressedSize += 1;
                  }),
                  StatusFailed, BadFolderOrStored);
    addOutcomeRow("folder with a size",
                  withFolder(QStringLiteral("db/PE"), [](ZipEntry &e) { e.uncompressedSize = 1; }),
                  StatusFailed, BadFolderOrStored);
    addOutcomeRow("folder with a CRC",
                  withFolder(QStringLiteral("db/PE"), [](ZipEntry &e) { e.crc = 1; }), StatusFailed,
                  BadFolderOrStored);
}

void CentralDirectoryWalkTest::sizeLimits_data()
{
    addOutcomeColumns();
    // The fault tells how far the member came: at exactly 64 MiB it is admitted and fails only
    // when its 7 bytes of data are checked, while one byte more is refused for its size.
    addOutcomeRow("member of 64 MiB", claimingSize(QStringLiteral("db/b.sg"), 64 * MiB),
                  StatusFailed, Verification);
    addOutcomeRow("member of 64 MiB and one byte",
                  claimingSize(QStringLiteral("db/b.sg"), 64 * MiB + 1), StatusFailed, SizeLimits);
    // Fifteen members claim 64 MiB each, 960 MiB together, and `last` sets the rest. No member may
    // claim more than 64 MiB here, or the limit for a single member would answer in place of the
    // limit for the total.
    const auto claims = [](quint64 last) {
        return changedArchive([&](ZipWriter &w) {
            for (int i = 0; i < 15; ++i)
                w.addFile(QStringLiteral("db/m%1").arg(i), "x").uncompressedSize = 64 * MiB;
            w.addFile(QStringLiteral("db/last"), "x").uncompressedSize = last;
        });
    };
    // The sound member holds 12 bytes, so the last member completes exactly 1 GiB.
    addOutcomeRow("members totalling 1 GiB", claims(64 * MiB - 12), StatusFailed, Verification);
    // 960 MiB + (64 MiB - 11) + 12 bytes is 1 GiB and one byte. The last member itself stays below
    // 64 MiB, so only the total can be what is refused.
    addOutcomeRow("members totalling 1 GiB and one byte", claims(64 * MiB - 11), StatusFailed,
                  SizeLimits);
    // The claim of 1 TiB is far above both limits and wrong for one byte of data, yet the archive
    // extracts: neither the limits nor the data check apply outside db.
    addOutcomeRow("large member outside db", changedArchive([](ZipWriter &w) {
                      w.addFile(QStringLiteral("docs/huge"), "x").uncompressedSize = 1ull << 40;
                  }),
                  StatusOk, NoFault);
}

void CentralDirectoryWalkTest::ignoredEntries_data()
{
    addOutcomeColumns();
    // The same flag gets a member of db refused in flagsAndMethods_data(). Members outside db are
    // not extracted, so what would make them unusable does not matter.
    addOutcomeRow("encrypted outside db",
                  withMember(QStringLiteral("docs/readme.txt"), [](ZipEntry &e) { e.flags = 1; }),
                  StatusOk, NoFault);
    addOutcomeRow("method 12 outside db",
                  withMember(QStringLiteral("docs/readme.txt"), [](ZipEntry &e) { e.method = 12; }),
                  StatusOk, NoFault);
    addOutcomeRow("link outside db", withMode(QStringLiteral("docs/link"), 0120777), StatusOk,
                  NoFault);
    // A link would be refused inside db, so success in this row and the next proves that the name
    // was not taken for one in db. The first segment must be exactly "db": neither "DB" nor the
    // longer "dbx" counts.
    addOutcomeRow("upper-case DB", withMode(QStringLiteral("DB/x"), 0120777), StatusOk, NoFault);
    addOutcomeRow("dbx prefix", withMode(QStringLiteral("dbx/y"), 0120777), StatusOk, NoFault);
    // The entry "db/" has nothing behind the slash, but the rules for members apply to it too: a
    // folder with a CRC is refused.
    addOutcomeRow("db folder entry is a member",
                  withFolder(QStringLiteral("db/"), [](ZipEntry &e) { e.crc = 1; }), StatusFailed,
                  BadFolderOrStored);
    // Being skipped does not spare an entry the comparison of its local header with the central
    // one; here the two CRCs differ by one.
    addOutcomeRow(
        "outside entries are still cross-checked",
        withMember(QStringLiteral("docs/readme.txt"), [](ZipEntry &e) { e.localCrc = e.crc + 1; }),
        StatusFailed, ZipFault::LocalSizesMismatch);
    // This starts from an empty writer because soundArchive() would bring a member in db.
    // "DB/a.sg" does not count as one, so the archive has no database to extract.
    ZipWriter onlyOutside;
    onlyOutside.addFile(QStringLiteral("docs/readme.txt"), "text");
    onlyOutside.addFile(QStringLiteral("DB/a.sg"), "text");
    addOutcomeRow("only members outside db", onlyOutside.toByteArray(), StatusFailed, NoDb);
}

void CentralDirectoryWalkTest::nameDecoding_data()
{
    // The names are kept as raw bytes, since the flags decide how they are read: 0x0800 marks
    // UTF-8, and without it the bytes are code page 437. An empty `extracted` goes with the rows
    // that must fail.
    QTest::addColumn<QByteArray>("rawName");
    QTest::addColumn<quint16>("flags");
    QTest::addColumn<int>("status");
    QTest::addColumn<ZipFault>("fault");
    QTest::addColumn<QString>("extracted");
    const ZipFault badUtf8 = ZipFault::InvalidUtf8MemberName;
    QTest::newRow("code page 437 byte") << QByteArray("db/\x81.sg") << quint16(0) << StatusOk
                                        << ZipFault::None << QStringLiteral("db/\u00FC.sg");
    QTest::newRow("code page 437 box drawing")
        << QByteArray("db/\xC9\xCD.sg") << quint16(0) << StatusOk << ZipFault::None
        << QStringLiteral("db/\u2554\u2550.sg");
    QTest::newRow("UTF-8 name") << QByteArray("db/\xC3\xBC.sg") << quint16(0x0800) << StatusOk
                                << ZipFault::None << QStringLiteral("db/\u00FC.sg");
    // The same bytes as in the first row, now marked as UTF-8. There 0x81 can only continue a
    // character, and with nothing before it to continue, the name is invalid.
    QTest::newRow("invalid UTF-8 in db")
        << QByteArray("db/\x81.sg") << quint16(0x0800) << StatusFailed << badUtf8 << QString();
    // 0xC3 announces a second byte that never comes. The refusal shows that the encoding is
    // checked for names outside db too, although such members are otherwise skipped.
    QTest::newRow("invalid UTF-8 outside db")
        << QByteArray("docs/\xC3") << quint16(0x0800) << StatusFailed << badUtf8 << QString();
    // C0 AF is '/' (0x2F) stretched to two bytes, which UTF-8 forbids; a lenient decoder would
    // find a path separator here that a check of the raw bytes misses. The literal is split
    // because "\xAF" followed directly by "b" would be read as one longer hex escape.
    QTest::newRow("overlong UTF-8 slash")
        << QByteArray("db/a\xC0\xAF"
                      "b")
        << quint16(0x0800) << StatusFailed << badUtf8 << QString();
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which is no character and not
    // allowed in UTF-8.
    QTest::newRow("encoded surrogate")
        << QByteArray("db/\xED\xA0\x80") << quint16(0x0800) << StatusFailed << badUtf8 << QString();
    // Backslashes count as separators, so this name has the folder "db/PE/" in it, which the test
    // method adds to the expected tree.
    QTest::newRow("backslashes") << QByteArray("db\\PE\\b.sg") << quint16(0) << StatusOk
                                 << ZipFault::None << QStringLiteral("db/PE/b.sg");
}

void CentralDirectoryWalkTest::nameDecoding()
{
    QFETCH(QByteArray, rawName);
    QFETCH(quint16, flags);
    QFETCH(int, status);
    QFETCH(ZipFault, fault);
    QFETCH(QString, extracted);
    ZipWriter writer = soundArchive();
    ZipEntry &entry = writer.addFile(QStringLiteral("placeholder"), "named");
    // The raw bytes replace the name after addFile(), whose QString parameter could not carry
    // invalid UTF-8 unchanged.
    entry.name = rawName;
    entry.flags = flags;
    QStringList tree;
    if (!extracted.isEmpty()) {
        tree = QStringList { QStringLiteral("db/"), QStringLiteral("db/a.sg"), extracted };
        // Two slashes mean a folder between db and the file, which the tree lists as an entry of
        // its own: "db/PE/b.sg" adds "db/PE/". One such level is all that this handles; a deeper
        // name would need each of its parents.
        if (extracted.count(QLatin1Char('/')) == 2)
            tree << extracted.section(QLatin1Char('/'), 0, 1) + QLatin1Char('/');
        // verifyOutcome() compares with a sorted list, so the expected one must be sorted as well.
        tree.sort();
    }
    verifyOutcome(writer.toByteArray(), status, fault, tree);
}

void CentralDirectoryWalkTest::overlap_data()
{
    addOutcomeColumns();
    const ZipFault overlap = ZipFault::OverlappingRecords;
    // Entry 0 is the sound member, so index 1 is docs/x, and the alias is a second central entry
    // for its local record. Sharing is refused even though neither entry would be extracted.
    addOutcomeRow("two entries outside db sharing a record", changedArchive([](ZipWriter &w) {
                      w.addFile(QStringLiteral("docs/x"), "shared");
                      w.addCentralAlias(1);
                  }),
                  StatusFailed, overlap);
    // Inside db the shared record also means the same path twice, and the conflict of paths is the
    // fault reported, not the overlap.
    addOutcomeRow("two entries in db sharing a record",
                  changedArchive([](ZipWriter &w) { w.addCentralAlias(0); }), StatusFailed,
                  ZipFault::ConflictingMemberPaths);
}

KIV_TEST_CLASS(CentralDirectoryWalkTest)

#include "CentralDirectoryWalkTest.moc"
