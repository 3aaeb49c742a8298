/*
 * Checks availableDiskSpace against a small tmpfs whose size is known exactly, and against a path
 * that does not exist.
 */
#include "platform/DiskSpace.h"

#include "DiskTree.h"
#include "TestRegistry.h"
#include "TmpfsMount.h"

#include <QTemporaryDir>
#include <QtTest>

// The free space that an update plans with, measured on a file system of known size.
class DiskSpaceTest : public QObject
{
    Q_OBJECT

private slots:
    void followsWhatIsWritten();
    void unknownForMissingPath();
};

void DiskSpaceTest::followsWhatIsWritten()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const TmpfsMount mount(dir.path(), "size=1m,mode=0755");
    if (!mount.isMounted())
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here: ") + mount.failure()));
    QCOMPARE(availableDiskSpace(dir.path()), qint64(1024 * 1024));
    QVERIFY(
        DiskTree::writeFile(dir.filePath(QStringLiteral("quarter")), QByteArray(256 * 1024, 'x')));
    // 1024 KiB less the 256 KiB just written leaves 768 KiB. The path asked about is now the file
    // itself, so a file must be answered for by the file system that holds it.
    QCOMPARE(availableDiskSpace(dir.filePath(QStringLiteral("quarter"))), qint64(768 * 1024));
}

void DiskSpaceTest::unknownForMissingPath()
{
    QTemporaryDir dir;
    QCOMPARE(availableDiskSpace(dir.filePath(QStringLiteral("missing/folder"))), qint64(-1));
}

KIV_TEST_CLASS(DiskSpaceTest)

#include "DiskSpaceTest.moc"
