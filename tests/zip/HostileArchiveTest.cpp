/*
 * Extracts archives built to write outside the staging folder or to make several entries share the
 * same data. The traversal rows hold only a raw member name, which traversal() puts into the sound
 * archive before it looks for the file in the sandbox and around it. The other rows hold finished
 * archives and go through verifyOutcomeRow(). Both kinds of test also check that a refused archive
 * leaves nothing behind.
 */
#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtTest>

namespace {

const ZipFault Unsafe = ZipFault::UnsafeMemberPath;
const ZipFault LinkOrDevice = ZipFault::LinkOrDevice;
const ZipFault Overlap = ZipFault::OverlappingRecords;

// A name no other program picks, so that its absence outside the sandbox means something.
QByteArray escapeName()
{
    // Process 4242 gets "kiv-escape-4242.sg". The name stays the same for the whole run, so
    // traversal() can work out again the name that traversal_data() put into the rows.
    return "kiv-escape-" + QByteArray::number(QCoreApplication::applicationPid()) + ".sg";
}

// A stored member whose data is exactly the local record of the member behind it: both records
// share those bytes, the building block of a non-recursive zip bomb.
QByteArray recordInsideData()
{
    // Works in two passes. The first writes `outer` with no data, so the kernel's record (entry 2)
    // starts right where the data of `outer` (entry 1) would be, and its bytes can be cut out.
    // Then `outer` gets the size and CRC of those bytes while its content stays empty, so in the
    // second pass it claims the record behind it. `outer` is used after another addFile(), so the
    // writer must keep its entries in place as it grows.
    ZipWriter writer = soundArchive();
    ZipEntry &outer = writer.addFile(QStringLiteral("db/outer.sg"), QByteArray(), false);
    writer.addFile(QStringLiteral("db/kernel.sg"), QByteArray("kernel ").repeated(50));
    const quint64 kernelStart = writer.localOffset(2);
    const quint64 kernelSize = writer.localRecordSize(2);
    const QByteArray kernel = writer.toByteArray().mid(int(kernelStart), int(kernelSize));
    outer.compressedSize = outer.uncompressedSize = kernelSize;
    // The CRC has to fit the claimed bytes, so that the row tests the overlap and not a wrong
    // checksum.
    outer.crc = ZipWriter::crc32Of(kernel);
    return writer.toByteArray();
}

// Many central entries outside db that all decode one shared deflated kernel.
QByteArray sharedKernel()
{
    ZipWriter writer = soundArchive();
    // The kernel is 1 MiB of one letter, which deflates to very little. With its 50 aliases, 51
    // entries claim it, 51 MiB in all. It lies outside db, where the size limits do not apply, so
    // the overlap check has to catch it.
    writer.addFile(QStringLiteral("bomb/kernel"), QByteArray(1 << 20, 'k'));
    for (int i = 0; i < 50; ++i)
        writer.addCentralAlias(1);
    return writer.toByteArray();
}

} // namespace

class HostileArchiveTest : public QObject
{
    Q_OBJECT

private slots:
    void traversal_data();
    void traversal();
    void linksAndBombs_data();
    void linksAndBombs() { verifyOutcomeRow(); }
};

void HostileArchiveTest::traversal_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("status");
    QTest::addColumn<ZipFault>("fault");
    const QByteArray escape = escapeName();
    // These all have "db" as their first segment once backslashes count as separators, so they are
    // judged as members and refused: for parent, dot-only or empty segments, or for a colon as in
    // a drive or stream name.
    const QList<QByteArray> refused = {
        "db/../" + escape,          "db/PE/../../" + escape, "db\\..\\" + escape,
        "db/..\\" + escape,         "db/C:/" + escape,       "db/C:" + escape,
        "db/\\\\?\\C:\\" + escape,  "db//tmp/" + escape,     "db/./" + escape,
        "db/" + escape + ":stream", "db/.../" + escape,
    };
    // The first segment here is something other than "db", for example "..", "C:" or the empty one
    // before a leading '/'. Paths are not tidied up first, so even "/db/" and "./db/" do not lead
    // into db, and the entry is skipped without an error.
    const QList<QByteArray> ignored = {
        "../" + escape,   "../../" + escape, "/tmp/" + escape, "/db/" + escape,
        "C:/" + escape,   "C:\\" + escape,   "c:db/" + escape, "\\\\server\\share\\" + escape,
        "./db/" + escape,
    };
    for (const QByteArray &name : refused)
        QTest::newRow(name.constData()) << name << StatusFailed << Unsafe;
    for (const QByteArray &name : ignored)
        QTest::newRow(name.constData()) << name << StatusOk << ZipFault::None;
}

// Refused names end the extraction; names outside db are skipped; neither ever produces a file
// outside the staging folder, which is checked at the exact places the name points to.
void HostileArchiveTest::traversal()
{
    QFETCH(QByteArray, name);
    QFETCH(int, status);
    QFETCH(ZipFault, fault);
    ZipWriter writer = soundArchive();
    // The raw name is set afterwards so that it reaches the archive byte for byte.
    writer.addFile(QStringLiteral("placeholder"), "escaped").name = name;
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(writer.toByteArray());
    QCOMPARE(outcome.fault, fault);
    QCOMPARE(outcome.status, status);
    const QString file = QString::fromLatin1(escapeName());
    const QDir staging(sandbox.stagingPath());
    // Covers the staging folder, the sandbox root, the folder above it, /tmp and the file system
    // root. cleanPath() below resolves the "../" before the check.
    const QStringList places
        = { staging.absoluteFilePath(file), QDir(sandbox.root()).absoluteFilePath(file),
            QDir(sandbox.root()).absoluteFilePath(QStringLiteral("../") + file),
            QStringLiteral("/tmp/") + file, QStringLiteral("/") + file };
    for (const QString &place : places)
        QVERIFY2(!QFileInfo::exists(QDir::cleanPath(place)), qPrintable(place));
    // An ignored name must not disturb the rest: the sound member is extracted and nothing else.
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    if (status == StatusOk)
        QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()),
                 (QStringList { QStringLiteral("db/"), QStringLiteral("db/a.sg") }));
    else
        QVERIFY(sandbox.leftNothing());
}

void HostileArchiveTest::linksAndBombs_data()
{
    addOutcomeColumns();
    // The content of a link member is its target, so db/PE would point three folders up and
    // db/PE/evil.sg would be written there. The link itself must be refused, before the second
    // member can make use of it.
    addOutcomeRow("link, then a member through it", changedArchive([](ZipWriter &w) {
                      // The suffix makes the shift unsigned: 0120777 is 0xA1FF, and 0xA1FF0000
                      // does not fit a signed 32-bit int.
                      w.addFile(QStringLiteral("db/PE"), "../../..", false).externalAttributes
                          = 0120777u << 16;
                      w.addFile(QStringLiteral("db/PE/evil.sg"), "evil");
                  }),
                  StatusFailed, LinkOrDevice);
    addOutcomeRow("record inside another member's data", recordInsideData(), StatusFailed, Overlap);
    addOutcomeRow("fifty entries sharing one kernel", sharedKernel(), StatusFailed, Overlap);
}

KIV_TEST_CLASS(HostileArchiveTest)

#include "HostileArchiveTest.moc"
