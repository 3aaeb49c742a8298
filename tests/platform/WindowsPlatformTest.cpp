#include "TestRegistry.h"
#include "platform/DiskSpace.h"
#include "platform/FileAccess.h"
#include "platform/PathRenames.h"
#include "platform/UpdateLock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <windows.h>

// The Windows side of the system calls: the lock file, the moves, the folder handles.
class WindowsPlatformTest : public QObject
{
    Q_OBJECT

private slots:
    void lockExcludesEveryOtherHandleAndGoes();
    void lockFileHeldByAnotherProgramIsBusy();
    void movesNeverReplace();
    void folderHandleMakesRemovesAndPinsItsFolder();
    void readOnlyFileIsRemoved();
    void diskSpaceIsKnown();
};

void WindowsPlatformTest::lockExcludesEveryOtherHandleAndGoes()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".kiv-update.lock"));
    UpdateLock first;
    QCOMPARE(first.acquire(path), UpdateLock::Outcome::Acquired);
    const DWORD attributes
        = GetFileAttributesW(QDir::toNativeSeparators(path).toStdWString().c_str());
    QVERIFY(attributes != INVALID_FILE_ATTRIBUTES);
    QVERIFY(attributes & FILE_ATTRIBUTE_HIDDEN);
    UpdateLock second;
    QCOMPARE(second.acquire(path), UpdateLock::Outcome::HeldElsewhere);
    QVERIFY(!second.isHeld());
    first.release();
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(second.acquire(path), UpdateLock::Outcome::Acquired);
}

void WindowsPlatformTest::lockFileHeldByAnotherProgramIsBusy()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".kiv-update.lock"));
    QFile reader(path);
    QVERIFY(reader.open(QIODevice::WriteOnly));
    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Outcome::HeldElsewhere);
    reader.close();
    QCOMPARE(lock.acquire(path), UpdateLock::Outcome::Acquired);
}

void WindowsPlatformTest::movesNeverReplace()
{
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("a/inside"))));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("b"))));
    QVERIFY(!renameNoReplace(folder.filePath(QStringLiteral("a")),
                             folder.filePath(QStringLiteral("b"))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("a/inside"))));
    QVERIFY(renameNoReplace(folder.filePath(QStringLiteral("a")),
                            folder.filePath(QStringLiteral("c"))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("c/inside"))));
    QCOMPARE(
        exchangePaths(folder.filePath(QStringLiteral("b")), folder.filePath(QStringLiteral("c"))),
        PathExchange::Unsupported);
}

void WindowsPlatformTest::folderHandleMakesRemovesAndPinsItsFolder()
{
    QTemporaryDir root;
    FolderHandle parent;
    QCOMPARE(FolderHandle::open(root.path(), parent), FolderHandle::Open::Opened);
    QCOMPARE(parent.makePrivateFolder(QStringLiteral("s")), FolderHandle::Creation::Created);
    QCOMPARE(parent.makePrivateFolder(QStringLiteral("s")), FolderHandle::Creation::Exists);
    FolderHandle staging;
    QCOMPARE(parent.openFolder(QStringLiteral("s"), staging), FolderHandle::Open::Opened);
    QVERIFY(staging.isOwnedByThisUser());
    FileHandle file;
    QCOMPARE(staging.createFile(QStringLiteral("caf\u00e9.sg"), file),
             FolderHandle::Creation::Created);
    QVERIFY(file.writeAll("data", 4));
    QVERIFY(file.close());
    FileHandle again;
    QCOMPARE(staging.createFile(QStringLiteral("caf\u00e9.sg"), again),
             FolderHandle::Creation::Exists);
    QVector<FolderEntry> entries;
    QVERIFY(staging.listEntries(&entries));
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entryNameText(entries.first().name), QStringLiteral("caf\u00e9.sg"));
    QByteArray content;
    QVERIFY(staging.readFile(QStringLiteral("caf\u00e9.sg"), 100, &content));
    QCOMPARE(content, QByteArray("data"));
    QCOMPARE(staging.anchoredPath().toLower(), root.filePath(QStringLiteral("s")).toLower());
    // While it is open no one can move it away, so the path keeps leading to it.
    QVERIFY(!QDir(root.path()).rename(QStringLiteral("s"), QStringLiteral("moved")));
    QVERIFY(!staging.isRemoved());
    QVERIFY(isGone(staging.removeEntry(entries.first().name)));
    QCOMPARE(staging.removeEntry(entries.first().name), FolderHandle::Removal::Missing);
    staging = FolderHandle();
    QCOMPARE(parent.removeEmptyFolder(QStringLiteral("s")), FolderHandle::Removal::Removed);
    QCOMPARE(parent.openFolder(QStringLiteral("s"), staging), FolderHandle::Open::Missing);
}

void WindowsPlatformTest::readOnlyFileIsRemoved()
{
    QTemporaryDir root;
    QFile file(root.filePath(QStringLiteral("kept.sg")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(root.path(), folder), FolderHandle::Open::Opened);
    QCOMPARE(folder.removeEntry(nativeEntryName(QStringLiteral("kept.sg"))),
             FolderHandle::Removal::Removed);
    QVERIFY(!file.exists());
}

void WindowsPlatformTest::diskSpaceIsKnown()
{
    QTemporaryDir root;
    QVERIFY(availableDiskSpace(root.path()) > 0);
}

KIV_TEST_CLASS(WindowsPlatformTest)
#include "WindowsPlatformTest.moc"
