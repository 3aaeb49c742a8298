/*
 * Tries the update lock, the path moves and the folder handles on real entries in a temporary
 * folder, checking both the result codes and what is left on disk. Helpers build junctions and
 * symbolic links, and the tests that need them are skipped where the system makes none. Those
 * tests declare the guard that removes the link after the temporary folder, so that the link goes
 * first when the test ends, however it ends. Where a later step needs an entry to be free, the
 * test closes its file or empties its handle beforehand.
 */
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
#include <cerrno>
#include <windows.h>
#include <winioctl.h>

// Needed for the "removal" column, whose values are kept in a QVariant.
Q_DECLARE_METATYPE(FolderHandle::Removal)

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
    void removalsAreJudgedByTheHandle_data();
    void removalsAreJudgedByTheHandle();
    void entriesMoveThroughFolderHandles();
    void lockRefusesReparsePoint_data();
    void lockRefusesReparsePoint();
    void reparsePointEntryIsTheLinkItself_data();
    void reparsePointEntryIsTheLinkItself();
    void diskSpaceIsKnown();
};

namespace {

std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool isReparsePoint(const QString &path)
{
    // The attributes are those of the link itself, so a dangling link is seen too. The invalid
    // value has all bits set and must be ruled out first, or a missing path would pass as a
    // reparse point.
    const DWORD attributes = GetFileAttributesW(nativePath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A mount point's reparse data (REPARSE_DATA_BUFFER of the driver kit), names after the header.
struct MountPointData
{
    ULONG tag;
    // Counts the bytes after the first three fields, which take 8 bytes and are not included.
    USHORT dataLength;
    USHORT reserved;
    // Offsets and lengths are in bytes, not characters, and offsets count from the start of names.
    USHORT substituteOffset;
    USHORT substituteLength;
    USHORT printOffset;
    USHORT printLength;
    // Holds the target twice, each with a terminator, and the four characters of the prefix once:
    // 6 extra characters, for which 8 are kept.
    WCHAR names[MAX_PATH * 2 + 8];
};

// A junction at path to the folder target: an empty folder given a mount point's reparse data,
// which any user may do to a folder of their own.
bool makeJunction(const QString &path, const QString &target)
{
    // Fails when something already stands at path, so an existing folder is never turned into a
    // junction.
    if (!CreateDirectoryW(nativePath(path).c_str(), nullptr))
        return false;
    const std::wstring substitute = L"\\??\\" + nativePath(target);
    const std::wstring print = nativePath(target);
    // Zeroing also supplies both terminators, the reserved field and the substitute offset of 0.
    MountPointData data = {};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    // For the target C:\t, the substitute name has 8 characters or 16 bytes, the print name starts
    // at 18 after the terminator and takes 8 bytes, and dataLength is 8 + 18 + 8 + 2 = 36.
    data.substituteLength = USHORT(substitute.size() * sizeof(WCHAR));
    data.printOffset = USHORT(data.substituteLength + sizeof(WCHAR));
    data.printLength = USHORT(print.size() * sizeof(WCHAR));
    std::copy(substitute.begin(), substitute.end(), data.names);
    // The added 1 steps over the first terminator and must agree with printOffset: character 9 is
    // byte 18 in the example above.
    std::copy(print.begin(), print.end(), data.names + substitute.size() + 1);
    data.dataLength
        = USHORT(4 * sizeof(USHORT) + data.printOffset + data.printLength + sizeof(WCHAR));
    // A folder can only be opened with the backup flag, and the reparse flag makes the handle
    // refer to the entry itself.
    const HANDLE folder
        = CreateFileW(nativePath(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    // The size passed is the 8-byte header plus dataLength, 44 bytes in the example, and not the
    // size of the whole struct.
    const bool made = folder != INVALID_HANDLE_VALUE
        && DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.dataLength, nullptr, 0,
                           &returned, nullptr);
    // The handle shares nothing, so it has to be closed before the folder can be removed or looked
    // at again.
    if (folder != INVALID_HANDLE_VALUE)
        CloseHandle(folder);
    // Takes back the plain folder, so that a failed attempt leaves nothing at path.
    if (!made)
        RemoveDirectoryW(nativePath(path).c_str());
    return made && isReparsePoint(path);
}

// Puts a reparse point of the kind named at path, leading to target; false where the system
// makes none: symbolic links need a privilege or developer mode, and Wine makes neither kind
// (its CreateSymbolicLinkW reports success and makes nothing, so the attributes must tell).
bool makeReparsePoint(const QString &kind, const QString &path, const QString &target)
{
    if (kind == QLatin1String("junction"))
        return makeJunction(path, target);
    // The first flag lets developer mode do without the privilege. The folder flag has to come
    // from the kind, because a dangling link has no target to tell it from.
    const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
        | (kind == QLatin1String("folder link") ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return CreateSymbolicLinkW(nativePath(path).c_str(), nativePath(target).c_str(), flags)
        && isReparsePoint(path);
}

// Removes a reparse point that a test made, as the link it is: QTemporaryDir's own clean-up
// leaves a link to a folder where it is, and with it the temporary folder.
class ReparsePointRemoval
{
public:
    // Junctions and folder links both count as folders here; only "file link" is deleted as a
    // file.
    ReparsePointRemoval(const QString &path, const QString &kind)
        : m_path(nativePath(path))
        , m_toFolder(kind != QLatin1String("file link"))
    { }
    // Also runs when the link was never made or the test has already removed it; the call then
    // fails and its result is ignored. RemoveDirectoryW takes away the link and leaves the target,
    // while DeleteFileW would refuse a link to a folder.
    ~ReparsePointRemoval()
    {
        if (m_toFolder)
            RemoveDirectoryW(m_path.c_str());
        else
            DeleteFileW(m_path.c_str());
    }
    // A copy would try to remove the same path a second time, when something else may stand there.
    ReparsePointRemoval(const ReparsePointRemoval &) = delete;
    ReparsePointRemoval &operator=(const ReparsePointRemoval &) = delete;

private:
    const std::wstring m_path;
    const bool m_toFolder;
};

QString cannotMakeReparsePoint(const QString &kind)
{
    return QStringLiteral("This system makes no %1 here (Wine makes no reparse point)").arg(kind);
}

} // namespace

void WindowsPlatformTest::lockExcludesEveryOtherHandleAndGoes()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".kiv-update.lock"));
    UpdateLock first;
    QCOMPARE(first.acquire(path), UpdateLock::Acquisition::Acquired);
    const DWORD attributes
        = GetFileAttributesW(QDir::toNativeSeparators(path).toStdWString().c_str());
    QVERIFY(attributes != INVALID_FILE_ATTRIBUTES);
    QVERIFY(attributes & FILE_ATTRIBUTE_HIDDEN);
    UpdateLock second;
    // Asked within the same process, so the refusal does not depend on a second program.
    QCOMPARE(second.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
    QVERIFY(!second.isHeld());
    first.release();
    QVERIFY(!QFileInfo::exists(path));
    // The file went with the release, so this acquisition has to make it anew.
    QCOMPARE(second.acquire(path), UpdateLock::Acquisition::Acquired);
}

void WindowsPlatformTest::lockFileHeldByAnotherProgramIsBusy()
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".kiv-update.lock"));
    QFile reader(path);
    // A plain open handle with no lock on it is enough to make the path count as held.
    QVERIFY(reader.open(QIODevice::WriteOnly));
    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
    reader.close();
    // The file that the reader made is still there: a leftover lock file alone does not stand in
    // the way.
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Acquired);
}

void WindowsPlatformTest::movesNeverReplace()
{
    QTemporaryDir folder;
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("a/inside"))));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("b"))));
    // The target b is an empty folder, the very case in which a POSIX rename would replace it
    // without an error.
    QVERIFY(!renameNoReplace(folder.filePath(QStringLiteral("a")),
                             folder.filePath(QStringLiteral("b"))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("a/inside"))));
    QVERIFY(renameNoReplace(folder.filePath(QStringLiteral("a")),
                            folder.filePath(QStringLiteral("c"))));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("c/inside"))));
    // Both folders exist here, so the answer is about the exchange itself and not about a missing
    // path.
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
    // The name goes beyond ASCII, so a loss between Qt's strings, the system's wide names and the
    // entry name bytes would show in the listing and in the read below.
    QCOMPARE(staging.createFile(QStringLiteral("caf\u00e9.sg"), file),
             FolderHandle::Creation::Created);
    QVERIFY(file.writeAll("data", 4));
    QVERIFY(file.close());
    FileHandle again;
    // The first file has been closed by now, so the refusal comes from the name being taken and
    // not from an open handle.
    QCOMPARE(staging.createFile(QStringLiteral("caf\u00e9.sg"), again),
             FolderHandle::Creation::Exists);
    QVector<FolderEntry> entries;
    QVERIFY(staging.listEntries(&entries));
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entryNameText(entries.first().name), QStringLiteral("caf\u00e9.sg"));
    QVERIFY(entries.first().isRegularFile);
    QVERIFY(!entries.first().isFolder);
    QByteArray content;
    QVERIFY(staging.readFile(QStringLiteral("caf\u00e9.sg"), 100, &content));
    QCOMPARE(content, QByteArray("data"));
    // Compared in lower case, because the path obtained from the handle may differ in case from
    // the one Qt gives.
    QCOMPARE(staging.anchoredPath().toLower(), root.filePath(QStringLiteral("s")).toLower());
    // While it is open no one can move it away, so the path keeps leading to it.
    QVERIFY(!QDir(root.path()).rename(QStringLiteral("s"), QStringLiteral("moved")));
    QVERIFY(!staging.isRemoved());
    QVERIFY(isGone(staging.removeEntry(entries.first().name)));
    // A second removal is told apart from the first: the entry is reported as missing, not as
    // removed or failed.
    QCOMPARE(staging.removeEntry(entries.first().name), FolderHandle::Removal::Missing);
    // Empties the handle, which would otherwise keep the folder in place as the failed rename
    // above shows.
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
    // Leaving only the read permission sets the read-only attribute, with which Windows refuses an
    // ordinary delete.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner));
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(root.path(), folder), FolderHandle::Open::Opened);
    QCOMPARE(folder.removeEntry(nativeEntryName(QStringLiteral("kept.sg"))),
             FolderHandle::Removal::Removed);
    QVERIFY(!file.exists());
}

void WindowsPlatformTest::removalsAreJudgedByTheHandle_data()
{
    // entry: "file", "folder", "full folder" (one file inside) or "missing"; asFolder: removed
    // with removeEmptyFolder instead of removeEntry; held: a folder handle is open on the entry.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("asFolder");
    QTest::addColumn<bool>("held");
    QTest::addColumn<FolderHandle::Removal>("removal");
    using R = FolderHandle::Removal;
    QTest::newRow("file") << QStringLiteral("file") << false << false << R::Removed;
    QTest::newRow("folder") << QStringLiteral("folder") << false << false << R::IsFolder;
    // An open handle on the folder must not turn the answer from IsFolder into a plain failure.
    QTest::newRow("folder held open") << QStringLiteral("folder") << false << true << R::IsFolder;
    QTest::newRow("missing") << QStringLiteral("missing") << false << false << R::Missing;
    QTest::newRow("empty folder") << QStringLiteral("folder") << true << false << R::Removed;
    QTest::newRow("full folder") << QStringLiteral("full folder") << true << false << R::Failed;
    // The mismatch is not reported the same both ways: a folder given to removeEntry yields
    // IsFolder, a file given to removeEmptyFolder only Failed.
    QTest::newRow("file as a folder") << QStringLiteral("file") << true << false << R::Failed;
    QTest::newRow("missing folder") << QStringLiteral("missing") << true << false << R::Missing;
}

void WindowsPlatformTest::removalsAreJudgedByTheHandle()
{
    QFETCH(QString, entry);
    QFETCH(bool, asFolder);
    QFETCH(bool, held);
    QFETCH(FolderHandle::Removal, removal);
    QTemporaryDir root;
    const QString path = root.filePath(QStringLiteral("entry"));
    if (entry == QLatin1String("file")) {
        // Lives only in this block, so the file is closed before its removal is tried.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (entry != QLatin1String("missing")) {
        QVERIFY(QDir().mkdir(path));
        if (entry == QLatin1String("full folder")) {
            QFile inside(path + QStringLiteral("/inside"));
            QVERIFY(inside.open(QIODevice::WriteOnly));
        }
    }
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(root.path(), folder), FolderHandle::Open::Opened);
    FolderHandle holder;
    if (held)
        QCOMPARE(folder.openFolder(QStringLiteral("entry"), holder), FolderHandle::Open::Opened);
    const QByteArray name = nativeEntryName(QStringLiteral("entry"));
    QCOMPARE(asFolder ? folder.removeEmptyFolder(name) : folder.removeEntry(name), removal);
    // Checks the disk against the code returned: an entry that was made must still exist unless
    // isGone accepts the removal. A folder refused with IsFolder is still there, while an empty
    // one reported as Removed is not.
    QCOMPARE(QFileInfo::exists(path), entry != QLatin1String("missing") && !isGone(removal));
}

void WindowsPlatformTest::entriesMoveThroughFolderHandles()
{
    QTemporaryDir root;
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("from/folder/inside"))));
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("to"))));
    QFile taken(root.filePath(QStringLiteral("to/taken")));
    QVERIFY(taken.open(QIODevice::WriteOnly));
    QVERIFY(taken.write("taken") == 5);
    // Closed here so that the test's own handle is not in the way when this file is replaced
    // further down.
    taken.close();
    FolderHandle from;
    FolderHandle to;
    QCOMPARE(FolderHandle::open(root.filePath(QStringLiteral("from")), from),
             FolderHandle::Open::Opened);
    QCOMPARE(FolderHandle::open(root.filePath(QStringLiteral("to")), to),
             FolderHandle::Open::Opened);
    const QByteArray folder = nativeEntryName(QStringLiteral("folder"));
    QVERIFY(!from.moveEntry(folder, to, QStringLiteral("taken")));
    // The reason for a failed move is passed in errno, on Windows too, so it is read directly
    // after the call, before another one can change it.
    QCOMPARE(errno, EEXIST);
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("from/folder/inside"))).isDir());
    QVERIFY(from.moveEntry(folder, to, QStringLiteral("moved")));
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("to/moved/inside"))).isDir());
    QVERIFY(!from.moveEntry(folder, to, QStringLiteral("again")));
    // The folder has already moved under this name, so the source is what is missing; the target
    // name "again" is free.
    QCOMPARE(errno, ENOENT);
    QFile replacement(root.filePath(QStringLiteral("to/new")));
    QVERIFY(replacement.open(QIODevice::WriteOnly));
    QVERIFY(replacement.write("new") == 3);
    replacement.close();
    // Source and target are the same handle, a replacement within one folder. Unlike moveEntry,
    // this call must take the place of an existing file.
    QVERIFY(to.replaceEntry(QStringLiteral("new"), to, QStringLiteral("taken")));
    QVERIFY(taken.open(QIODevice::ReadOnly));
    QCOMPARE(taken.readAll(), QByteArray("new"));
    // The source name must be gone, as it would not be after a copy.
    QVERIFY(!replacement.exists());
}

void WindowsPlatformTest::lockRefusesReparsePoint_data()
{
    // kind: "junction", "folder link" or "file link"; target: what it leads to, made or not.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("junction") << QStringLiteral("junction") << true;
    QTest::newRow("symbolic link to a folder") << QStringLiteral("folder link") << true;
    QTest::newRow("symbolic link to a file") << QStringLiteral("file link") << true;
    // Opening through this link could create its target, so the test later checks that the target
    // still does not exist.
    QTest::newRow("dangling symbolic link") << QStringLiteral("file link") << false;
}

void WindowsPlatformTest::lockRefusesReparsePoint()
{
    QFETCH(QString, kind);
    QFETCH(bool, targetExists);
    QTemporaryDir root;
    const QString target = root.filePath(QStringLiteral("target"));
    // A junction needs a folder as its target, so two of the three kinds get one.
    const bool folderTarget = kind != QLatin1String("file link");
    if (folderTarget)
        QVERIFY(QDir().mkdir(target));
    else if (targetExists)
        QVERIFY(QFile(target).open(QIODevice::WriteOnly));
    const QString path = root.filePath(QStringLiteral(".kiv-update.lock"));
    // Stands before the attempt to make the link, so the clean-up is in place on each way out, the
    // skip included.
    const ReparsePointRemoval removal(path, kind);
    if (!makeReparsePoint(kind, path, target))
        QSKIP(qPrintable(cannotMakeReparsePoint(kind)));

    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::IsLink);
    QVERIFY(!lock.isHeld());
    // Neither the link nor what it leads to is locked, made or removed.
    QVERIFY(isReparsePoint(path));
    QCOMPARE(QFileInfo::exists(target), targetExists);
    // A folder cannot be opened as a QFile, so only the link to an existing file can show that its
    // target is still open to writing while the lock object lives.
    if (targetExists && !folderTarget) {
        QFile other(target);
        QVERIFY(other.open(QIODevice::ReadWrite));
    }
}

void WindowsPlatformTest::reparsePointEntryIsTheLinkItself_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("junction") << QStringLiteral("junction");
    QTest::newRow("symbolic link to a folder") << QStringLiteral("folder link");
    QTest::newRow("symbolic link to a file") << QStringLiteral("file link");
}

void WindowsPlatformTest::reparsePointEntryIsTheLinkItself()
{
    QFETCH(QString, kind);
    QTemporaryDir root;
    // Another user's link in a shared folder, to something that is not the program's.
    const bool folderTarget = kind != QLatin1String("file link");
    const QString target
        = root.filePath(folderTarget ? QStringLiteral("theirs") : QStringLiteral("theirs.sg"));
    // The file whose content must survive: inside the target folder for the folder kinds, the
    // target itself for a file link.
    const QString kept = folderTarget ? target + QStringLiteral("/kept.sg") : target;
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("shared"))));
    if (folderTarget)
        QVERIFY(QDir().mkdir(target));
    QFile keptFile(kept);
    QVERIFY(keptFile.open(QIODevice::WriteOnly));
    QVERIFY(keptFile.write("kept") == 4);
    keptFile.close();
    const QString link = root.filePath(QStringLiteral("shared/entry"));
    const ReparsePointRemoval removal(link, kind);
    // The link changes its name during the test, so each of its two places has a guard; the one
    // that finds nothing does nothing.
    const ReparsePointRemoval movedRemoval(root.filePath(QStringLiteral("shared/moved")), kind);
    if (!makeReparsePoint(kind, link, target))
        QSKIP(qPrintable(cannotMakeReparsePoint(kind)));

    FolderHandle shared;
    QCOMPARE(FolderHandle::open(root.filePath(QStringLiteral("shared")), shared),
             FolderHandle::Open::Opened);
    const QString name = QStringLiteral("entry");
    FileStatus seen;
    QVERIFY(shared.entryStatus(name, &seen));
    // Holds for the link to a file as well, which would look like a regular file if the status
    // were taken from its target.
    QVERIFY(!seen.isRegularFile);
    QVector<FolderEntry> listed;
    QVERIFY(shared.listEntries(&listed));
    QCOMPARE(listed.size(), 1);
    // A link is neither of the two, so code that sorts entries by these flags must expect a third
    // case.
    QVERIFY(!listed.first().isFolder && !listed.first().isRegularFile);
    FileHandle file;
    QVERIFY(!shared.openToRead(name, file));
    QByteArray content;
    QVERIFY(!shared.readFile(name, 100, &content));
    FolderHandle entered;
    // Refused even where the link leads to a folder, so a walk through folder handles does not
    // leave the shared folder by it.
    QCOMPARE(shared.openFolder(name, entered), FolderHandle::Open::NotAFolder);
    // removeEmptyFolder turns the link down whatever its kind; removing it is left to removeEntry
    // below.
    QCOMPARE(shared.removeEmptyFolder(name), FolderHandle::Removal::Failed);
    QVERIFY(isReparsePoint(link));
    // Moved and removed as the link it is; what it leads to stays as it was.
    QVERIFY(shared.moveEntry(nativeEntryName(name), shared, QStringLiteral("moved")));
    QVERIFY(isReparsePoint(root.filePath(QStringLiteral("shared/moved"))));
    // A junction or folder link carries the folder attribute too, yet the answer is Removed, not
    // the IsFolder that a real folder gets.
    QCOMPARE(shared.removeEntry(nativeEntryName(QStringLiteral("moved"))),
             FolderHandle::Removal::Removed);
    QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("shared/moved"))));
    // The old content shows that neither the move nor the removal went through the link to what it
    // leads to.
    QVERIFY(keptFile.open(QIODevice::ReadOnly));
    QCOMPARE(keptFile.readAll(), QByteArray("kept"));
}

void WindowsPlatformTest::diskSpaceIsKnown()
{
    QTemporaryDir root;
    // The amount depends on the machine and changes all the time, so more than zero is as much as
    // can be asked.
    QVERIFY(availableDiskSpace(root.path()) > 0);
}

KIV_TEST_CLASS(WindowsPlatformTest)
#include "WindowsPlatformTest.moc"
