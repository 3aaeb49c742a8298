#include "ExtractionSandbox.h"
#include "RecordingProgressSink.h"
#include "TestRegistry.h"
#include "TmpfsMount.h"
#include "ZipWriter.h"
#include "zip/DatabaseLayout.h"

#include <QDir>
#include <QtTest>
#include <atomic>

// Archives with enough members to be unpacked by several threads (on a machine with one core
// the same cases run on one thread and must end the same way). Whatever thread meets a fault,
// the run must end as a run in directory order would, and leave nothing staged.

namespace {

const int StatusOk = int(ExitCode::Ok);
const int StatusCancelled = int(ExitCode::Cancelled);
const int StatusVerificationFailed = int(ExitCode::VerificationFailed);
const int StatusFileSystemFailed = int(ExitCode::DatabaseError);

const ZipFault BadChecksum = ZipFault::SizeOrChecksumMismatch;
const ZipFault BadDeflate = ZipFault::InvalidDeflatedData;

// The same extraction again and again, so that the threads meet the faults in other orders.
constexpr int Repeats = 5;

QByteArray contentOf(int member)
{
    return QByteArray::number(member).repeated(40 + member % 300);
}

// 800 signature files in 16 type folders (one nested) and _init, half deflated and half
// stored, after the db folder entry; every member's index in the writer is its position in the
// directory.
ZipWriter manyMembers(QMap<QString, QByteArray> *files = nullptr)
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    for (int member = 0; member < 800; ++member) {
        const int folder = member / 50;
        const QString path = folder == 3
            ? QStringLiteral("PE/DOTNET/s%1.sg").arg(member)
            : QStringLiteral("%1/s%2.sg").arg(DatabaseTypeFolders.at(folder)).arg(member);
        writer.addFile(QStringLiteral("db/") + path, contentOf(member), member % 2 == 0);
        if (files)
            files->insert(path, contentOf(member));
    }
    writer.addFile(QStringLiteral("db/_init"), "init");
    if (files)
        files->insert(QStringLiteral("_init"), "init");
    return writer;
}

void breakChecksum(ZipWriter &writer, int index)
{
    writer.entry(index).crc ^= 1;
}

// A deflated member whose data is no deflate stream at all.
void breakDeflate(ZipWriter &writer, int index)
{
    ZipEntry &entry = writer.entry(index);
    QVERIFY(entry.method == 8);
    entry.data.fill('\xff');
}

} // namespace

class MemberUnpackingTest : public QObject
{
    Q_OBJECT

private slots:
    void writesEveryMember();
    void firstFaultInDirectoryOrderDecides_data();
    void firstFaultInDirectoryOrderDecides();
    void cancellationStopsEveryThread_data();
    void cancellationStopsEveryThread();
#ifndef Q_OS_WIN // needs a size-limited tmpfs
    void fullDiskEndsAsTheDisksFailure();
#endif
};

// The tree, the signature count, and one progress report per file, all on the caller's thread.
void MemberUnpackingTest::writesEveryMember()
{
    QMap<QString, QByteArray> expected;
    const QByteArray archive = manyMembers(&expected).toByteArray();
    RecordingProgressSink sink;
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(archive);
    QCOMPARE(outcome.status, StatusOk);
    QCOMPARE(outcome.count, 801u);
    QCOMPARE(ExtractionSandbox::files(sandbox.stagingPath() + QStringLiteral("/db")), expected);
    QCOMPARE(sink.events.size(), 801);
    QCOMPARE(sink.events.count(QStringLiteral("file")), 801);
}

void MemberUnpackingTest::firstFaultInDirectoryOrderDecides_data()
{
    QTest::addColumn<int>("checksumAt");
    QTest::addColumn<int>("deflateAt");
    QTest::addColumn<ZipFault>("fault");
    // Writer indices: 0 is db/, files start at 1; deflated members have odd indices.
    QTest::newRow("checksum early, deflate late") << 101 << 701 << BadChecksum;
    QTest::newRow("deflate early, checksum late") << 701 << 101 << BadDeflate;
    QTest::newRow("neighbours in one share") << 203 << 201 << BadDeflate;
    QTest::newRow("first member and last") << 800 << 1 << BadDeflate;
    QTest::newRow("last file alone") << 800 << -1 << BadChecksum;
}

void MemberUnpackingTest::firstFaultInDirectoryOrderDecides()
{
    QFETCH(int, checksumAt);
    QFETCH(int, deflateAt);
    QFETCH(ZipFault, fault);
    ZipWriter writer = manyMembers();
    breakChecksum(writer, checksumAt);
    if (deflateAt >= 0)
        breakDeflate(writer, deflateAt);
    const QByteArray archive = writer.toByteArray();
    for (int repeat = 0; repeat < Repeats; ++repeat) {
        ExtractionSandbox sandbox;
        const ExtractionOutcome outcome = sandbox.extract(archive);
        QCOMPARE(outcome.status, StatusVerificationFailed);
        QCOMPARE(outcome.fault, fault);
        QCOMPARE(outcome.count, 0u);
        QVERIFY(sandbox.leftNothing());
    }
}

void MemberUnpackingTest::cancellationStopsEveryThread_data()
{
    QTest::addColumn<int>("cancelAt");
    QTest::newRow("at the first poll") << 1;
    QTest::newRow("among the first members") << 20;
    QTest::newRow("half-way") << 300;
}

// Once the caller's check says stop, the run ends with Cancelled and no staged db, also when
// other threads were in the middle of members.
void MemberUnpackingTest::cancellationStopsEveryThread()
{
    QFETCH(int, cancelAt);
    const QByteArray archive = manyMembers().toByteArray();
    std::atomic<int> polls { 0 };
    const CancelCheck check = [&polls, cancelAt] { return ++polls >= cancelAt; };
    ExtractionSandbox sandbox;
    const ExtractionOutcome outcome = sandbox.extract(archive, check);
    QCOMPARE(outcome.status, StatusCancelled);
    QCOMPARE(outcome.fault, ZipFault::Cancelled);
    QCOMPARE(outcome.count, 0u);
    QVERIFY(sandbox.leftNothing());
}

#ifndef Q_OS_WIN
// Which member the disk refuses first depends on the threads; the outcome is the disk's, with
// one of its messages, and nothing stays staged.
void MemberUnpackingTest::fullDiskEndsAsTheDisksFailure()
{
#ifdef Q_OS_LINUX
    ExtractionSandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkdir(sandbox.stagingPath()));
    const TmpfsMount mount(sandbox.stagingPath(), "size=128k,mode=0700");
    if (!mount.isMounted())
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here: ") + mount.failure()));
    const ExtractionOutcome outcome = sandbox.extract(manyMembers().toByteArray());
    QCOMPARE(outcome.status, StatusFileSystemFailed);
    const QList<ZipFault> diskFaults { ZipFault::CannotCreateStagedFolder,
                                       ZipFault::CannotCreateStagedFile,
                                       ZipFault::CannotWriteStagedDatabase,
                                       ZipFault::CannotFinishStagedFile };
    QVERIFY2(diskFaults.contains(outcome.fault),
             QMetaEnum::fromType<ZipFault>().valueToKey(int(outcome.fault)));
    QCOMPARE(outcome.count, 0u);
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), QStringList());
    QVERIFY(sandbox.leftNothing());
#else
    QSKIP("A size-limited tmpfs is only mounted on Linux.");
#endif
}
#endif

KIV_TEST_CLASS(MemberUnpackingTest)

#include "MemberUnpackingTest.moc"
