#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"
#include "TmpfsMount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

// The file system refuses in the middle of an extraction. Running as root, permission bits do
// not deny anything, so the refusals come from the kernel itself: the immutable attribute on the
// staging folder, or a tiny tmpfs mounted as the staging folder that runs out of inodes or space.
// Where the machine cannot provide either, the case is skipped rather than imitated. Each ends with
// the file system's failure, never the archive's: the download was sound.

namespace {

const ZipFault NoStagedDb = ZipFault::CannotCreateStagedDatabase;
const ZipFault NoStagedFolder = ZipFault::CannotCreateStagedFolder;
const ZipFault NoStagedFile = ZipFault::CannotCreateStagedFile;
const ZipFault NoWrite = ZipFault::CannotWriteStagedDatabase;
const ZipFault NoFlush = ZipFault::CannotFinishStagedFile;

#ifdef Q_OS_LINUX

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Sets or clears the immutable attribute of a folder; 0 on success, else the errno.
int changeImmutable(const QString &folder, bool immutable)
{
    const int descriptor
        = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    int flags = 0;
    int result = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags);
    if (result == 0) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        result = ::ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    }
    const int error = result == 0 ? 0 : errno;
    ::close(descriptor);
    return error;
}

// Makes a folder immutable for the guard's lifetime, so that nothing can be created in it. The
// attribute also blocks removal, so the guard must end before the temporary folder is cleaned.
class ImmutableFolder
{
public:
    explicit ImmutableFolder(const QString &folder)
        : m_folder(folder)
        , m_error(changeImmutable(folder, true))
    { }
    ImmutableFolder(const ImmutableFolder &) = delete;
    ImmutableFolder &operator=(const ImmutableFolder &) = delete;
    ~ImmutableFolder()
    {
        if (m_error == 0 && changeImmutable(m_folder, false) != 0)
            qWarning("Cannot clear the immutable attribute of %s", qPrintable(m_folder));
    }

    bool isActive() const { return m_error == 0; }
    QString failure() const { return errorText(m_error); }

private:
    QString m_folder;
    int m_error;
};

// Two members of which the second needs a folder that the first does not.
QByteArray fileThenNewFolder()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("db/a.sg"), "first");
    writer.addFile(QStringLiteral("db/PE/b.sg"), "second");
    return writer.toByteArray();
}

// Two members in one folder.
QByteArray twoFilesInOneFolder()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("db/PE/a.sg"), "first");
    writer.addFile(QStringLiteral("db/PE/b.sg"), "second");
    return writer.toByteArray();
}

// One member far larger than the 64 KiB file system; deflated, it inflates in full 64 KiB passes.
QByteArray oversizedMember()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("db/a.sg"), QByteArray(256 * 1024, 'x'));
    return writer.toByteArray();
}

// A 56 KiB member leaves two of the 64 KiB file system's sixteen pages; the second member needs
// four, but at under 16 KiB it stays in the file's write buffer until the flush.
QByteArray smallMemberAfterLargeOne()
{
    ZipWriter writer;
    writer.addFile(QStringLiteral("db/a.sg"), QByteArray(56 * 1024, 'a'), false);
    writer.addFile(QStringLiteral("db/b.sg"), QByteArray(16000, 'b'), false);
    return writer.toByteArray();
}

void verifyNothingStaged(const ExtractionSandbox &sandbox, const ExtractionOutcome &outcome,
                         ZipFault fault)
{
    QCOMPARE(outcome.fault, fault);
    QCOMPARE(outcome.status, StatusFileSystemFailed);
    QCOMPARE(outcome.count, 0u);
    QVERIFY(QFileInfo(sandbox.stagingPath()).isDir());
    QCOMPARE(ExtractionSandbox::tree(sandbox.stagingPath()), QStringList());
    QVERIFY(sandbox.leftNothing());
}

#endif

} // namespace

class StagingFileSystemFailureTest : public QObject
{
    Q_OBJECT

private slots:
    void immutableStagingFolder();
    void exhaustedStagingFileSystem_data();
    void exhaustedStagingFileSystem();
};

void StagingFileSystemFailureTest::immutableStagingFolder()
{
#ifdef Q_OS_LINUX
    ExtractionSandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkdir(sandbox.stagingPath()));
    const ImmutableFolder immutable(sandbox.stagingPath());
    if (!immutable.isActive())
        QSKIP(qPrintable(QStringLiteral("Cannot make a folder immutable here: ")
                         + immutable.failure()));
    const ExtractionOutcome outcome = sandbox.extract(soundArchive().toByteArray());
    verifyNothingStaged(sandbox, outcome, NoStagedDb);
#else
    QSKIP("The immutable attribute is only set on Linux.");
#endif
}

void StagingFileSystemFailureTest::exhaustedStagingFileSystem_data()
{
    QTest::addColumn<QByteArray>("options");
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<ZipFault>("fault");
#ifdef Q_OS_LINUX
    // The root folder of a tmpfs takes one of its inodes.
    QTest::newRow("no inode for db")
        << QByteArray("size=64k,nr_inodes=1") << soundArchive().toByteArray() << NoStagedDb;
    QTest::newRow("no inode for a folder after a written file")
        << QByteArray("size=64k,nr_inodes=3") << fileThenNewFolder() << NoStagedFolder;
    QTest::newRow("no inode for a file after a written file")
        << QByteArray("size=64k,nr_inodes=4") << twoFilesInOneFolder() << NoStagedFile;
    QTest::newRow("no space for a large member")
        << QByteArray("size=64k") << oversizedMember() << NoWrite;
    QTest::newRow("no space to flush a small member")
        << QByteArray("size=64k") << smallMemberAfterLargeOne() << NoFlush;
#endif
}

void StagingFileSystemFailureTest::exhaustedStagingFileSystem()
{
#ifdef Q_OS_LINUX
    QFETCH(QByteArray, options);
    QFETCH(QByteArray, archive);
    QFETCH(ZipFault, fault);
    ExtractionSandbox sandbox;
    QVERIFY(sandbox.isValid());
    QVERIFY(QDir().mkdir(sandbox.stagingPath()));
    const TmpfsMount mount(sandbox.stagingPath(), options + ",mode=0700");
    if (!mount.isMounted())
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here: ") + mount.failure()));
    const ExtractionOutcome outcome = sandbox.extract(archive);
    verifyNothingStaged(sandbox, outcome, fault);
#else
    QSKIP("A size-limited tmpfs is only mounted on Linux.");
#endif
}

KIV_TEST_CLASS(StagingFileSystemFailureTest)

#include "StagingFileSystemFailureTest.moc"
