/*
 * Builds small ZIP archives, some of them broken in one place, writes each to a file and lists its
 * central directory through the platform layer. One table-driven test settles which archives are
 * listed and which are refused. The others compare the descriptions and header offsets of two
 * listings, or set a size limit that the directory exceeds. All go through listArchive(), whose
 * false can also come from its own file handling, so the tests that expect a refusal check located
 * as well.
 */
#include "zip/DirectoryListing.h"

#include "ArchiveBuilders.h"
#include "TestRegistry.h"
#include "platform/FileAccess.h"

#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

// The listing that the ranged download compares a kept archive with a new one by: which central
// directories it lists, and which records it takes for the same member. It refuses less than the
// directory walk, since a listed archive is still walked before anything of it is used; what it
// lets through here, the walk refuses in CentralDirectoryWalkTest and ZipRecordLayerTest.

namespace {

// In a 32-bit header field this value says that the real one stands in the ZIP64 extra block.
const quint32 Marker = 0xFFFFFFFFu;
const quint64 NoLimit = std::numeric_limits<quint64>::max();

// Lists the archive from a file of its own, as the download lists the one it rebuilds.
bool listArchive(const QByteArray &archive, DirectoryListing &listing, quint64 maxSize = NoLimit)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("archive.zip")));
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size())
        return false;
    // QFile buffers its writes, so the bytes must be flushed by closing before the second handle
    // reads the file; otherwise it could see a shorter archive.
    file.close();
    FolderHandle folder;
    FileHandle opened;
    if (FolderHandle::open(dir.path(), folder) != FolderHandle::Open::Opened
        || !folder.openToRead(QStringLiteral("archive.zip"), opened))
        return false;
    return listCentralDirectory(opened, 100, maxSize, listing);
}

// A set, so that listings with the same members in another order compare equal. Equal descriptions
// collapse into one.
QSet<QByteArray> descriptionsOf(const DirectoryListing &listing)
{
    QSet<QByteArray> descriptions;
    for (const ListedEntry &entry : listing.entries)
        descriptions.insert(entry.description);
    return descriptions;
}

// The contents are fixed, so two calls give equal archives and a test can change one of them and
// blame any difference on that. The first member is deflated, the second stored.
ZipWriter twoMembers()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("db/a.sg"), QByteArray("signature a\n"));
    writer.addFile(QStringLiteral("db/b.sg"), QByteArray("signature b\n"), false);
    return writer;
}

} // namespace

class DirectoryListingTest : public QObject
{
    Q_OBJECT

private slots:
    void listsOrRefuses_data();
    void listsOrRefuses();
    void sameMemberElsewhereHasTheSameDescription();
    void changedMemberHasAnotherDescription();
    void tooLargeDirectoryIsLocatedButNotRead();
};

void DirectoryListingTest::listsOrRefuses_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<bool>("listed");
    const auto row = [](const char *name, const std::function<void(ZipEntry &)> &change,
                        bool listed) { QTest::newRow(name) << changedEntry(change) << listed; };
    row(
        "sound", [](ZipEntry &) {}, true);
    row(
        "member comment", [](ZipEntry &e) { e.comment = "a comment"; }, true);
    row(
        "ZIP64 offset", [](ZipEntry &e) { e.zip64 = true; }, true);
    // The signature of a central record is 0x02014B50; this one is higher by one.
    row(
        "wrong central signature", [](ZipEntry &e) { e.centralSignature = 0x02014B51; }, false);
    // The record claims a name of 32767 bytes, far more than this small directory holds.
    row(
        "name beyond the directory", [](ZipEntry &e) { e.centralNameLength = 0x7FFF; }, false);
    row(
        "offset marker without ZIP64 block", [](ZipEntry &e) { e.centralOffsetField = Marker; },
        false);
    // The ZIP64 block holds its values in a fixed order, the compressed size before the offset.
    // Both fields carry the marker, so the block's only 8 bytes go to the compressed size and none
    // are left for the offset.
    row(
        "ZIP64 block ends before the offset",
        [](ZipEntry &e) {
            e.centralCompressedField = Marker;
            e.centralOffsetField = Marker;
            e.centralExtra = extraBlock(0x0001, le64(e.compressedSize));
        },
        false);
    // Two bytes cannot hold even the four-byte ID and length that start an extra block. The offset
    // has to be looked up there, so the listing refuses; with a plain offset the same bytes pass
    // below.
    row(
        "malformed extra field, ZIP64 offset",
        [](ZipEntry &e) {
            e.zip64 = true;
            e.centralExtra = le16(0x5455);
        },
        false);
    // Fields the listing never decodes: they take part in the comparison as bytes only.
    row(
        "size marker without ZIP64 block", [](ZipEntry &e) { e.centralUncompressedField = Marker; },
        true);
    row(
        "malformed extra field, plain offset", [](ZipEntry &e) { e.centralExtra = le16(0x5455); },
        true);
    // The disk number comes after the offset in the ZIP64 block, so the offset can be read
    // although the disk number is absent.
    row(
        "disk marker without its ZIP64 value",
        [](ZipEntry &e) {
            e.zip64 = true;
            e.centralDiskField = 0xFFFF;
        },
        true);
    QTest::newRow("bytes after the last record")
        << changedArchive([](ZipWriter &w) { w.directoryTail = "PK"; }) << false;
}

void DirectoryListingTest::listsOrRefuses()
{
    QFETCH(QByteArray, archive);
    QFETCH(bool, listed);
    DirectoryListing listing;
    QCOMPARE(listArchive(archive, listing), listed);
    // Holds for refused rows too: their directory is found, and the refusal comes from what its
    // records hold.
    QVERIFY(listing.located);
    if (listed) {
        QCOMPARE(listing.archiveSize, qint64(archive.size()));
        QCOMPARE(int(listing.entries.size()), 1);
        // The only member starts the archive. Where the offset comes from a ZIP64 block, this also
        // shows that the resolved value is listed and not the marker.
        QCOMPARE(listing.entries.front().headerOffset, 0u);
    }
}

// Moved and reordered, the members keep their descriptions; only the offsets tell where they lie.
void DirectoryListingTest::sameMemberElsewhereHasTheSameDescription()
{
    ZipWriter kept = twoMembers();
    ZipWriter fresh;
    fresh.prefix = "moved";
    fresh.addEntry(kept.entry(1));
    fresh.addEntry(kept.entry(0));
    DirectoryListing keptListing;
    DirectoryListing freshListing;
    QVERIFY(listArchive(kept.toByteArray(), keptListing));
    QVERIFY(listArchive(fresh.toByteArray(), freshListing));
    QCOMPARE(descriptionsOf(freshListing), descriptionsOf(keptListing));
    // Without this count, two members sharing one description would pass the set comparison too.
    QCOMPARE(descriptionsOf(keptListing).size(), 2);
    QCOMPARE(freshListing.entries.at(0).headerOffset, fresh.localOffset(0));
    QCOMPARE(freshListing.entries.at(1).headerOffset, fresh.localOffset(1));
    // Both are db/a.sg, second in one archive and first in the other. Its offset must differ, or
    // the equal descriptions would not show that they leave the offset out.
    QVERIFY(freshListing.entries.at(1).headerOffset != keptListing.entries.at(0).headerOffset);
}

void DirectoryListingTest::changedMemberHasAnotherDescription()
{
    ZipWriter kept = twoMembers();
    ZipWriter fresh = twoMembers();
    // Only the checksum differs; name, sizes and data stay the same. The first member is untouched
    // and must keep its description.
    fresh.entry(1).crc ^= 1;
    DirectoryListing keptListing;
    DirectoryListing freshListing;
    QVERIFY(listArchive(kept.toByteArray(), keptListing));
    QVERIFY(listArchive(fresh.toByteArray(), freshListing));
    QCOMPARE(freshListing.entries.at(0).description, keptListing.entries.at(0).description);
    QVERIFY(freshListing.entries.at(1).description != keptListing.entries.at(1).description);
}

void DirectoryListingTest::tooLargeDirectoryIsLocatedButNotRead()
{
    DirectoryListing listing;
    // Two records of at least 46 fixed bytes and a 7-byte name each make 106 bytes or more, well
    // over the limit of 10.
    QVERIFY(!listArchive(twoMembers().toByteArray(), listing, 10));
    QVERIFY(listing.located);
    QVERIFY(listing.bounds.size > 10);
    QVERIFY(listing.entries.empty());
}

KIV_TEST_CLASS(DirectoryListingTest)

#include "DirectoryListingTest.moc"
