/*
 * Tries FolderHandle and FileHandle on real temporary folders: an entry is opened by its name
 * within an open folder, read at an offset, and linked under a name in a second open folder. Both
 * tests take their rows from the _data method of the same name, where the expected result stands
 * beside the setup. What was opened is judged by the status of the handle, since the path may lead
 * to another file by then.
 */
#include "DiskTree.h"
#include "TestRegistry.h"
#include "platform/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// A new name for a file that was opened and read must lead to that very file, whatever another
// user put at the old name in between; where it cannot, nothing is left at the new name.

class FileLinkTest : public QObject
{
    Q_OBJECT

private slots:
    void opensOnlyTheEntryItself_data();
    void opensOnlyTheEntryItself();
    void linksOnlyTheOpenedFile_data();
    void linksOnlyTheOpenedFile();
};

namespace {

// When the status cannot be read, a default FileStatus stands in. The rows in which nothing opens
// rely on its isRegularFile being false.
FileStatus statusOf(const FileHandle &file)
{
    FileStatus status;
    return file.status(&status) ? status : FileStatus();
}

} // namespace

void FileLinkTest::opensOnlyTheEntryItself_data()
{
    QTest::addColumn<QString>("entry"); // "file", "folder", "missing" or "link"
    QTest::addColumn<bool>("opened");
    QTest::addColumn<bool>("regular");
    QTest::newRow("file") << QStringLiteral("file") << true << true;
    QTest::newRow("missing") << QStringLiteral("missing") << false << false;
#ifndef Q_OS_WIN
    // A folder can be opened for reading here, so a successful open does not yet prove a regular
    // file; only the status tells them apart.
    QTest::newRow("folder") << QStringLiteral("folder") << true << false;
    QTest::newRow("link to a file") << QStringLiteral("link") << false << false;
#else
    QTest::newRow("folder") << QStringLiteral("folder") << false << false;
#endif
}

void FileLinkTest::opensOnlyTheEntryItself()
{
    QFETCH(QString, entry);
    QFETCH(bool, opened);
    QFETCH(bool, regular);
    QTemporaryDir root;
    const QString target = root.filePath(QStringLiteral("target"));
    QVERIFY(DiskTree::writeFile(target, "12345"));
    const QString path = root.filePath(QStringLiteral("entry"));
    if (entry == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(path, "12345"));
    else if (entry == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));
    else if (entry == QLatin1String("link"))
        QVERIFY(QFile::link(target, path));
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(root.path(), folder), FolderHandle::Open::Opened);
    FileStatus seen;
    // In the link row this must come out false although the target is a regular file, so the
    // status has to be that of the link itself. For a missing entry the && keeps seen from being
    // consulted.
    QCOMPARE(folder.entryStatus(QStringLiteral("entry"), &seen) && seen.isRegularFile, regular);
    FileHandle file;
    QCOMPARE(folder.openToRead(QStringLiteral("entry"), file), opened);
    QCOMPARE(statusOf(file).isRegularFile, regular);
    if (!regular)
        return;
    QCOMPARE(statusOf(file).size, qint64(5));
    char bytes[3] = {};
    QVERIFY(file.readAt(2, bytes, 3));
    QCOMPARE(QByteArray(bytes, 3), QByteArray("345"));
    // Only two of the five bytes remain from offset 3, so a read of three must fail as a whole
    // instead of returning a short result.
    QVERIFY(!file.readAt(3, bytes, 3)); // beyond the end
}

void FileLinkTest::linksOnlyTheOpenedFile_data()
{
    // "same": the entry is still the file opened; "swapped": another file has been moved to
    // its name since; "taken": something stands at the new name already.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("linked");
    QTest::newRow("entry unchanged") << QStringLiteral("same") << true;
#ifndef Q_OS_WIN // Windows keeps the name of a removed file until its last handle closes
    QTest::newRow("entry swapped after the open") << QStringLiteral("swapped") << false;
#endif
    QTest::newRow("new name taken") << QStringLiteral("taken") << false;
}

void FileLinkTest::linksOnlyTheOpenedFile()
{
    QFETCH(QString, change);
    QFETCH(bool, linked);
    QTemporaryDir root;
    QVERIFY(DiskTree::writeFile(root.filePath(QStringLiteral("installed/a.sg")), "opened"));
    QVERIFY(DiskTree::writeFile(root.filePath(QStringLiteral("other.sg")), "other"));
    QVERIFY(QDir().mkdir(root.filePath(QStringLiteral("staged"))));
    FolderHandle installed;
    FolderHandle staged;
    QCOMPARE(FolderHandle::open(root.filePath(QStringLiteral("installed")), installed),
             FolderHandle::Open::Opened);
    QCOMPARE(FolderHandle::open(root.filePath(QStringLiteral("staged")), staged),
             FolderHandle::Open::Opened);
    FileHandle file;
    QVERIFY(installed.openToRead(QStringLiteral("a.sg"), file));
    if (change == QLatin1String("swapped")) {
        // The open handle still refers to the removed file, while the name a.sg leads to the one
        // that holds "other" from here on.
        QVERIFY(QFile::remove(root.filePath(QStringLiteral("installed/a.sg"))));
        QVERIFY(QFile::rename(root.filePath(QStringLiteral("other.sg")),
                              root.filePath(QStringLiteral("installed/a.sg"))));
    } else if (change == QLatin1String("taken")) {
        QVERIFY(DiskTree::writeFile(root.filePath(QStringLiteral("staged/a.sg")), "mine"));
    }

    QCOMPARE(staged.linkFile(installed, QStringLiteral("a.sg"), file, QStringLiteral("a.sg")),
             linked);
    const QString made = root.filePath(QStringLiteral("staged/a.sg"));
    if (change == QLatin1String("taken")) {
        QCOMPARE(DiskTree::readFile(made), QByteArray("mine"));
        return;
    }
    // In the swapped row this also shows that no link to the wrong file was left behind.
    QCOMPARE(QFileInfo::exists(made), linked);
    if (!linked)
        return;
    FileHandle reached;
    QVERIFY(staged.openToRead(QStringLiteral("a.sg"), reached));
    // Index and device together identify a file, so equal values prove a second name for the
    // opened file; a copy with the same content would differ here.
    QCOMPARE(statusOf(reached).index, statusOf(file).index);
    QCOMPARE(statusOf(reached).device, statusOf(file).device);
    QCOMPARE(DiskTree::readFile(made), QByteArray("opened"));
}

KIV_TEST_CLASS(FileLinkTest)

#include "FileLinkTest.moc"
