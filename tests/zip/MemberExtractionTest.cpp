/*
 * Extracts archives whose member data, sizes and checksums agree or disagree in one chosen way,
 * and checks the reported outcome and the staged files. The table rows each run in a fresh sandbox
 * through verifyOutcomeRow(). A second test compares larger contents with what was staged. The
 * last one does not use the sandbox's extraction: it opens the reader, walks the directory and
 * streams the member itself, in that order, so that it can supply a sink that fails.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"
#include "zip/CentralDirectoryWalk.h"
#include "zip/MemberStream.h"
#include "zip/ZipRecordReader.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

const ZipFault NoFault = ZipFault::None;
// Output that ends short of its size, bytes left over after the stream and a wrong CRC all share
// this fault.
const ZipFault Verification = ZipFault::SizeOrChecksumMismatch;
const ZipFault BadDeflate = ZipFault::InvalidDeflatedData;
const ZipFault Expands = ZipFault::MemberExpandsBeyondSize;

// The seed makes each run produce the same bytes. Random bytes hardly compress, so deflating them
// leaves about as much data as went in.
QByteArray noise(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

// Adds a deflated member to the sound archive and then applies the change. The sizes and CRC
// already match the content by then, so changing one of them, or the data, makes them disagree.
QByteArray withDeflated(const QByteArray &content, const std::function<void(ZipEntry &)> &change)
{
    return changedArchive(
        [&](ZipWriter &w) { change(w.addFile(QStringLiteral("db/PE/b.sg"), content)); });
}

} // namespace

class MemberExtractionTest : public QObject
{
    Q_OBJECT

private slots:
    void verifiesData_data();
    void verifiesData() { verifyOutcomeRow(); }
    void writesExactContent();
    void reportsShortWrite();
};

void MemberExtractionTest::verifiesData_data()
{
    addOutcomeColumns();
    // 20 characters repeated 100 times give 2000 bytes, the size that the rows below shift by one.
    const QByteArray text = QByteArray("some signature text ").repeated(100);
    const auto none = [](ZipEntry &) {};
    addOutcomeRow("stored member of size 0", changedArchive([](ZipWriter &w) {
                      w.addFile(QStringLiteral("db/empty"), QByteArray(), false);
                  }),
                  StatusOk, NoFault);
    // Even empty content deflates to a stream of a few bytes, which has to be read to its end. A
    // deflated member with no bytes at all is refused below.
    addOutcomeRow("deflated member of size 0", withDeflated(QByteArray(), none), StatusOk, NoFault);
    // A folder may be deflated as long as its stream yields nothing. The data is replaced by hand,
    // so the compressed size has to follow it.
    addOutcomeRow("folder as an empty deflate stream", changedArchive([](ZipWriter &w) {
                      ZipEntry &e = w.addDirectory(QStringLiteral("db/PE/"));
                      e.method = 8;
                      e.data = ZipWriter::deflateRaw(QByteArray());
                      e.compressedSize = quint64(e.data.size());
                  }),
                  StatusOk, NoFault);
    addOutcomeRow("folder holding stored data", changedArchive([](ZipWriter &w) {
                      ZipEntry &e = w.addDirectory(QStringLiteral("db/PE/"));
                      e.data = "x";
                      e.compressedSize = 1;
                  }),
                  StatusFailed, ZipFault::InvalidFolderOrStoredSize);
    // The folder keeps the size that addDirectory() gave it, so the single byte from its stream is
    // already too much.
    addOutcomeRow("deflated folder producing data", changedArchive([](ZipWriter &w) {
                      ZipEntry &e = w.addDirectory(QStringLiteral("db/PE/"));
                      e.method = 8;
                      e.data = ZipWriter::deflateRaw("x");
                      e.compressedSize = quint64(e.data.size());
                  }),
                  StatusFailed, Expands);
    // The output and its CRC are right, but the stream ends two bytes before the compressed size
    // does. Raising that size along with the data keeps the two bytes part of the member.
    addOutcomeRow("two bytes after the deflate stream",
                  withDeflated(text,
                               [](ZipEntry &e) {
                                   e.data += "xy";
                                   e.compressedSize += 2;
                               }),
                  StatusFailed, Verification);
    // The last byte holds the end of the stream's final block. Without it the stream never
    // finishes, even if all the text has come out.
    addOutcomeRow("deflate stream one byte short",
                  withDeflated(text,
                               [](ZipEntry &e) {
                                   e.data.chop(1);
                                   e.compressedSize -= 1;
                               }),
                  StatusFailed, BadDeflate);
    addOutcomeRow("deflated member of no bytes",
                  withDeflated(text,
                               [](ZipEntry &e) {
                                   e.data.clear();
                                   e.compressedSize = 0;
                               }),
                  StatusFailed, BadDeflate);
    // The first three bits, all set, announce a final block of the reserved type 3, so inflating
    // fails at once.
    addOutcomeRow("invalid deflate data",
                  withDeflated(text, [](ZipEntry &e) { e.data.fill('\xFF'); }), StatusFailed,
                  BadDeflate);
    addOutcomeRow("inflating one byte beyond its size",
                  withDeflated(text, [](ZipEntry &e) { e.uncompressedSize -= 1; }), StatusFailed,
                  Expands);
    // 8 MiB of zeros deflate to a few KiB, so a small member can yield 8388608 bytes against a
    // declared 1000.
    addOutcomeRow(
        "inflating far beyond its size",
        withDeflated(QByteArray(8 << 20, '\0'), [](ZipEntry &e) { e.uncompressedSize = 1000; }),
        StatusFailed, Expands);
    // The stream ends properly after 2000 bytes where 2001 are declared. That shows only at its
    // end, so it counts as a mismatch and not as bad deflate data.
    addOutcomeRow("inflating one byte short of its size",
                  withDeflated(text, [](ZipEntry &e) { e.uncompressedSize += 1; }), StatusFailed,
                  Verification);
    // Both headers agree on the wrong value, so comparing them finds nothing; only the CRC
    // computed over the output can tell.
    addOutcomeRow("CRC wrong in both headers",
                  withDeflated(text, [](ZipEntry &e) { e.crc ^= 0x80000000u; }), StatusFailed,
                  Verification);
    addOutcomeRow("stored CRC wrong in both headers", changedArchive([&](ZipWriter &w) {
                      w.addFile(QStringLiteral("db/b.sg"), text, false).crc += 1;
                  }),
                  StatusFailed, Verification);
    // The CRC of no bytes is 0, so the check must not be skipped for a member without data.
    addOutcomeRow("stored member with a wrong CRC of size 0", changedArchive([](ZipWriter &w) {
                      w.addFile(QStringLiteral("db/b.sg"), QByteArray(), false).crc = 1;
                  }),
                  StatusFailed, Verification);
}

// Stored data beyond one 64 KiB pass, deflated data whose output runs over many passes from one
// input chunk, and incompressible deflated data all arrive byte for byte.
void MemberExtractionTest::writesExactContent()
{
    // 200000 bytes are three full passes of 65536 and 3392 more; the zeros fill exactly 48 passes.
    const QMap<QString, QByteArray> contents = {
        { QStringLiteral("db/PE/stored"), noise(200000, 1) },
        { QStringLiteral("db/PE/zeros.sg"), QByteArray(3 << 20, '\0') },
        { QStringLiteral("db/ELF/noise.sg"), noise(300001, 2) },
        { QStringLiteral("db/ELF/small.sg"), QByteArray("a") },
    };
    ZipWriter writer;
    // The ending of the name picks the method: "stored" is written as it is, the others are
    // deflated.
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        writer.addFile(it.key(), it.value(), !it.key().endsWith(QLatin1String("stored")));
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.fault, ZipFault::None);
    QCOMPARE(outcome.status, StatusOk);
    QCOMPARE(outcome.count, 4u);
    QMap<QString, QByteArray> expected;
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        expected.insert(it.key(), it.value());
    // The paths are relative to the staging folder and so begin with db/, just like the member
    // names. The comparison also fails on any extra file.
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath()), expected);
}

// A device that refuses every byte (the full device of Linux) makes a short write.
void MemberExtractionTest::reportsShortWrite()
{
    // Unbuffered, because a buffered write would be accepted at first and fail only when flushed,
    // too late for the sink to notice.
    QFile full(QStringLiteral("/dev/full"));
    if (!full.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        QSKIP("no /dev/full on this system");
    // Lends only its folder and archive path here; extract() is not called.
    ExtractionSandbox sandbox;
    const QByteArray archive = soundArchive().toByteArray();
    QFile file(sandbox.archivePath());
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(archive) == archive.size());
    file.close();
    ZipFault error = ZipFault::None;
    const CancelCheck never;
    // The recorder reports through error, which must therefore outlive it.
    ZipFaultRecorder faults(&error, never);
    const FileHandle archiveFile = openFileAt(sandbox.archivePath());
    QVERIFY(archiveFile.isOpen());
    ZipRecordReader reader(archiveFile, faults);
    QVERIFY(reader.open());
    std::vector<ZipMember> members;
    // Keeps a copy of each member, since streaming starts only after the walk has returned.
    const ZipMemberVisitor collect = [&members](const ZipMember &member) {
        members.push_back(member);
        return true;
    };
    QVERIFY(walkCentralDirectory(reader, 1, collect));
    QCOMPARE(members.size(), size_t(1));
    // A short or failed write makes the sink record an output fault and pass on its false, which
    // ends the streaming.
    const ZipByteSink sink = [&](const char *data, qint64 length) {
        return full.write(data, length) == length
            || faults.outputFault(ZipFault::CannotWriteStagedDatabase);
    };
    QVERIFY(!streamMember(reader, members.front(), sink));
    QCOMPARE(error, ZipFault::CannotWriteStagedDatabase);
    // The fault must count against the output, so that a full disk is not taken for a damaged
    // archive.
    QCOMPARE(faults.outcome(), ZipFaultSide::OutputFault);
}

KIV_TEST_CLASS(MemberExtractionTest)

#include "MemberExtractionTest.moc"
