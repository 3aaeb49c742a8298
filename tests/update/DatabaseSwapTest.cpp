/*
 * Runs the real folder swap on small databases in temporary folders and checks what is left on
 * disk, the exit code and the outcome note. Before each test init() stages a new database and
 * fills a result; the test then arranges the live folder or an obstacle, and swap() reads its
 * input from that result and writes the ending back into it. Snapshots have to be taken before the
 * swap, since it moves the folders themselves. Failures are provoked with real obstacles, such as
 * a folder in the way or a second file system, and not with mocks.
 */
#include "DiskTree.h"
#include "TestRegistry.h"
#include "platform/SystemError.h"
#include "update/InstallRecord.h"
#include "update/StagingFolder.h"
#include "update/SwapJournal.h"
#include "update/UpdateNote.h"
#include "update/UpdateResult.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Lets QTest::addColumn and QFETCH carry the enum in a data table; it must stand at global scope,
// before the first use.
Q_DECLARE_METATYPE(SwapMethod)

class DatabaseSwapTest : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this slot by its name before every test function and every data row, so each
    // starts from fresh folders.
    void init();
    void installsIntoMissingFolder();
    void replacesExistingDatabase_data();
    void replacesExistingDatabase();
    void newDatabaseTakesLiveModes_data();
    void newDatabaseTakesLiveModes();
    void refusesWhenJournalCannotBeWritten();
    void refusesFolderNameJournalCannotHold_data();
    void refusesFolderNameJournalCannotHold();
    void givesLiveDatabaseReadableMode();
    void leavesReusedFilesAsTheyAre();
    void keepsDatabaseWhenItCannotBeMovedAway();
    void rollsBackWhenNewDatabaseCannotMoveIn();
    void keepsStagingWhenRollBackFails();
    void reportsUnwrittenRecord();

private:
    // Returns false when no second file system is at hand; the caller then skips its test.
    bool stageOnOtherFileSystem();
    ExitCode swap(SwapMethod method = SwapMethod::Exchange);

    // Declared before the staging folder, which lies inside it, so that the staging folder is
    // destroyed first.
    std::unique_ptr<QTemporaryDir> parent;
    std::unique_ptr<QTemporaryDir> otherFileSystem;
    std::unique_ptr<StagingFolder> staging;
    QString database;
    // Where the swap takes the new database from: x/db in the staging folder, or a folder
    // elsewhere after stageOnOtherFileSystem().
    QString newDatabase;
    // Both input and output of swap(): the target folder, release and counts go in, the outcome
    // and installed state come out.
    UpdateResult result;
};

namespace {

// An arbitrary value handed to the swap; the tests only check that it comes back in the result and
// the record.
const QString Md5 = QStringLiteral("0123456789abcdef0123456789abcdef");

// A failed check returns from this helper only: the test is marked as failed, but its remaining
// lines still run.
void verifyOutcome(const UpdateResult &result, UpdateNote expected, const QStringList &details = {})
{
    QCOMPARE(result.ending.outcome.domain, OutcomeDomain::Update);
    QCOMPARE(UpdateNote(result.ending.outcome.code), expected);
    QCOMPARE(result.ending.outcome.details, details);
}

// The whole expected journal, one line: for the folder /tmp/t/db it is "old-db=/tmp/t/db" and a
// line feed.
QString journalOf(const QString &database)
{
    return QStringLiteral("old-db=") + database + QLatin1Char('\n');
}

} // namespace

// Leaves the live database missing; tests that need one make it themselves. If a check fails here,
// QtTest does not run the test function.
void DatabaseSwapTest::init()
{
    parent = std::make_unique<QTemporaryDir>();
    staging = std::make_unique<StagingFolder>();
    QCOMPARE(staging->create(parent->path()), StagingFolder::Creation::Created);
    database = parent->filePath(QStringLiteral("db"));
    newDatabase = staging->filePath(QStringLiteral("x/db"));
    QVERIFY(DiskTree::makeDatabase(newDatabase, "new"));
    // The test object is shared by all tests, so whatever the previous one left in the result is
    // cleared first.
    result = UpdateResult();
    result.installed.folder = database;
    result.release.source = QStringLiteral("http://127.0.0.1:1/a/b/releases/tag/t");
    result.release.archive = QStringLiteral("http://127.0.0.1:1/db.zip");
    result.release.remoteIdentity = QStringLiteral("5:10:20");
    // Comes back as the detail "2" in the notes of a successful installation.
    result.ending.signatures = 2;
}

// A new database on another file system cannot be renamed into place, which makes the second
// rename of the swap fail for real.
bool DatabaseSwapTest::stageOnOtherFileSystem()
{
    // Usually a tmpfs on Linux, thus a device other than the one of the temporary folder. The
    // comparison of st_dev below makes sure, as a rename fails only across file systems.
    otherFileSystem = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kiv-swap-XXXXXX"));
    struct stat here;
    struct stat there;
    if (!otherFileSystem->isValid()
        || ::stat(QFile::encodeName(parent->path()).constData(), &here) != 0
        || ::stat(QFile::encodeName(otherFileSystem->path()).constData(), &there) != 0
        || here.st_dev == there.st_dev)
        return false;
    newDatabase = otherFileSystem->filePath(QStringLiteral("db"));
    return DiskTree::makeDatabase(newDatabase, "new");
}

// Swaps as the installation of the test's result does, and takes what came of it into the result.
ExitCode DatabaseSwapTest::swap(SwapMethod method)
{
    // The fourth value tells the swap whether staged files may be shared with the live database; a
    // test turns it on by setting reusedFiles.
    const Installation installation {
        result.installed.folder, result.release, Md5, result.ending.reusedFiles > 0, {}
    };
    const SwapEnd swapped = swapInDatabase(installation, *staging, newDatabase, method);
    result.ending.outcome = swapped.end.outcome;
    // Returns before anything is marked as installed, so a failing test can check that
    // result.ending.installed is still false.
    if (swapped.end.failed())
        return swapped.end.code;
    result.ending.installed = true;
    result.installed = installedTarget(result.installed, result.release, Md5, swapped.recorded,
                                       swapped.installedAt);
    // Replaces the outcome copied above: the final note depends on the installed target and on
    // whether the record could be written.
    result.ending.outcome
        = installedNote(result.installed, result.ending.signatures, swapped.recorded);
    return swapped.end.code;
}

void DatabaseSwapTest::installsIntoMissingFolder()
{
    // Taken now because the swap moves this folder away.
    const auto expected = DiskTree::snapshot(newDatabase);
    QCOMPARE(int(swap()), 0);
    verifyOutcome(result, UpdateNote::Installed, { QStringLiteral("2"), database });
    auto installed = DiskTree::snapshot(database);
    // The record is the one file the swap adds. Removing it proves that it was there and leaves
    // the rest comparable with the staged files.
    QVERIFY(installed.remove(InstallRecordFileName) == 1);
    QCOMPARE(installed, expected);
    QCOMPARE(QString::fromUtf8(DiskTree::readFile(staging->filePath(JournalFileName))),
             journalOf(database));
    // With no database to replace, nothing may have been set aside.
    QVERIFY(!QFileInfo::exists(staging->filePath(OldDatabaseName)));
    QVERIFY(result.ending.installed && result.installed.exists && !result.ending.updateAvailable);
    QCOMPARE(result.installed.md5, Md5);
    QCOMPARE(result.installed.identity, result.release.remoteIdentity);
    QCOMPARE(result.installed.source, result.release.source);
    QCOMPARE(DiskTree::readFile(database + QLatin1Char('/') + InstallRecordFileName),
             composeInstallRecord(result.release, Md5, result.installed.at));
    // Nothing in the staging folder is needed any more, so it may still delete itself.
    QVERIFY(staging->autoRemove());
}

void DatabaseSwapTest::replacesExistingDatabase_data()
{
    QTest::addColumn<SwapMethod>("method");
    QTest::addColumn<QString>("oldCopy"); // where the old database is left in the staging folder

    // An exchange trades the two folders, so the old database ends up where the new one was
    // staged; step by step it is first moved aside under a name of its own.
    QTest::newRow("exchange") << SwapMethod::Exchange << QStringLiteral("x/db");
    QTest::newRow("step by step") << SwapMethod::Steps << OldDatabaseName;
}

void DatabaseSwapTest::replacesExistingDatabase()
{
    QFETCH(SwapMethod, method);
    QFETCH(QString, oldCopy);

    QVERIFY(DiskTree::makeDatabase(database, "old"));
    const auto old = DiskTree::snapshot(database);
    // Selects the note for a user folder in place of the plain Installed.
    result.installed.userFolder = true;
    QCOMPARE(int(swap(method)), 0);
    verifyOutcome(result, UpdateNote::InstalledToUserFolder, { QStringLiteral("2"), database });
    QCOMPARE(DiskTree::readFile(database + QStringLiteral("/_init")), QByteArray("init new"));
    // The replaced database must survive complete in the staging folder, and the journal must
    // still name the place it came from.
    QCOMPARE(DiskTree::snapshot(staging->filePath(oldCopy)), old);
    QCOMPARE(QString::fromUtf8(DiskTree::readFile(staging->filePath(JournalFileName))),
             journalOf(database));
    QVERIFY(staging->autoRemove());
}

void DatabaseSwapTest::newDatabaseTakesLiveModes_data()
{
    QTest::addColumn<int>("liveMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode");

    // The expected file mode is the folder's without execute and special bits: 0755 & 0666 = 0644,
    // 02775 & 0666 = 0664. Subfolders take the folder mode whole, set-group-id bit included.
    QTest::newRow("readable by all") << 0755 << 0755 << 0644;
    QTest::newRow("readable by the group") << 0750 << 0750 << 0640;
    QTest::newRow("set-group-id folder") << 02775 << 02775 << 0664;
    QTest::newRow("private") << 0700 << 0700 << 0600;
}

// The staged files are made under the umask of whoever runs the update (077, say); the live
// database must stay readable by the scanner all the same. The owner is the one the run acts as,
// never given away: a run as root has become the database's owner before it made them.
void DatabaseSwapTest::newDatabaseTakesLiveModes()
{
    QFETCH(int, liveMode);
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);

    QVERIFY(DiskTree::makeDatabase(database, "old"));
    QCOMPARE(::chmod(QFile::encodeName(database).constData(), mode_t(liveMode)), 0);
    // Puts a file one folder deeper, so that modes set only near the top would not pass.
    QVERIFY(DiskTree::writeFile(newDatabase + QStringLiteral("/PE/DOTNET/net.sg"), "net"));
    QDirIterator it(newDatabase, QDir::AllEntries | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Files start with execute bits (0711), which the swap has to take away as well as add the
        // read bits.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), it.fileInfo().isDir() ? 0700 : 0711),
                 0);
    }
    // The iterator yields only what is below the folder, so the folder itself is done here.
    QCOMPARE(::chmod(QFile::encodeName(newDatabase).constData(), 0700), 0);

    QCOMPARE(int(swap()), 0);
    // The empty entry stands for the database folder itself, which the iterator below does not
    // return.
    QStringList entries { QString() };
    QDirIterator live(database, QDir::AllEntries | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (live.hasNext())
        entries.append(QDir(database).relativeFilePath(live.next()));
    // Makes sure that the walk reached the deepest file, so the loop cannot pass by having nothing
    // to check.
    QVERIFY(entries.contains(QStringLiteral("PE/DOTNET/net.sg")));
    for (const QString &entry : qAsConst(entries)) {
        if (entry == InstallRecordFileName)
            continue; // written afterwards, like any file the program saves
        const QString path = entry.isEmpty() ? database : database + QLatin1Char('/') + entry;
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &info), 0);
        // The mask 07777 keeps the set-id and sticky bits, without which the 02775 row could not
        // be told from 0775.
        QCOMPARE(int(info.st_mode & 07777), S_ISDIR(info.st_mode) ? folderMode : fileMode);
        QCOMPARE(info.st_uid, ::geteuid());
    }
}

void DatabaseSwapTest::refusesWhenJournalCannotBeWritten()
{
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    const auto old = DiskTree::snapshot(database);
    // A folder that is not empty takes the journal's name, so no file can be written or renamed
    // there. Unlike a denied permission, this stops root too.
    QVERIFY(
        DiskTree::makeFolder(staging->filePath(JournalFileName + QStringLiteral("/in-the-way"))));
    QCOMPARE(int(swap()), 3);
    verifyOutcome(result, UpdateNote::CannotRecordReplacement);
    // The journal comes before any move: when it cannot be written, the live database must not
    // have been touched.
    QCOMPARE(DiskTree::snapshot(database), old);
    QVERIFY(!result.ending.installed);
}

void DatabaseSwapTest::refusesFolderNameJournalCannotHold_data()
{
    QTest::addColumn<QString>("name");
    // The journal holds the path as one line of text. A line feed would cut ".../d\nb" down to
    // ".../d", and blanks at the end are refused likewise.
    QTest::newRow("trailing blank") << QStringLiteral("db ");
    QTest::newRow("trailing tab") << QStringLiteral("db\t");
    QTest::newRow("line feed") << QStringLiteral("d\nb");
}

// Read back, such a journal would name another folder: the old copy could be restored to the
// wrong place, or discarded because that other folder holds a database.
void DatabaseSwapTest::refusesFolderNameJournalCannotHold()
{
    QFETCH(QString, name);
    database = parent->filePath(name);
    // The swap takes its target from the result, so the new name has to be set here too, not only
    // in the test's own path.
    result.installed.folder = database;
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    const auto old = DiskTree::snapshot(database);
    QCOMPARE(int(swap()), 3);
    verifyOutcome(result, UpdateNote::CannotRecordReplacement);
    QCOMPARE(DiskTree::snapshot(database), old);
    // The refusal comes before the journal is created, so not even a misleading one is left
    // behind.
    QVERIFY(!QFileInfo::exists(staging->filePath(JournalFileName)));
}

void DatabaseSwapTest::givesLiveDatabaseReadableMode()
{
    const QFile::Permissions privateMode = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QVERIFY(QFile::setPermissions(newDatabase, privateMode));
    QCOMPARE(int(swap()), 0);
    // umask() can only be read by setting it, so it is set to 0 for a moment and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(database).constData(), &info), 0);
    // With no folder to copy from, the mode is that of a newly made one: a umask of 022 gives
    // 0755, and 077 gives 0700.
    QCOMPARE(info.st_mode & 07777, 0777 & ~mask);

    // A replacement keeps the mode of the folder it replaces.
    init();
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    // 0751 differs from the staged 0700 and from the 0755 of a usual umask, so finding it
    // afterwards points to the replaced folder.
    QVERIFY(::chmod(QFile::encodeName(database).constData(), 0751) == 0);
    QVERIFY(QFile::setPermissions(newDatabase, privateMode));
    QCOMPARE(int(swap()), 0);
    QCOMPARE(::stat(QFile::encodeName(database).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0751));
}

// A staged file that the extraction reused is a second name of the live database's file, which
// the run may still roll back to: the swap leaves it as it is (here with a mode the written files
// do not get), and the written files still take the live modes.
void DatabaseSwapTest::leavesReusedFilesAsTheyAre()
{
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    QCOMPARE(::chmod(QFile::encodeName(database).constData(), 0755), 0);
    const QByteArray liveFile = QFile::encodeName(database + QStringLiteral("/ELF/linux.sg"));
    // Written files get 0644 from the 0755 folder, so 0640 shows whether this one was left alone.
    QCOMPARE(::chmod(liveFile.constData(), 0640), 0);
    const QByteArray reused = QFile::encodeName(newDatabase + QStringLiteral("/ELF/linux.sg"));
    // link() fails when the new name exists, so the staged copy goes first. Both names lie under
    // the same parent folder, as a hard link needs one file system.
    QCOMPARE(::unlink(reused.constData()), 0);
    QCOMPARE(::link(liveFile.constData(), reused.constData()), 0);
    for (const QString &written : { QStringLiteral("/_init"), QStringLiteral("/PE/packer.sg") })
        QCOMPARE(::chmod(QFile::encodeName(newDatabase + written).constData(), 0600), 0);
    struct stat before;
    // Read after link(), which itself changes the file's ctime.
    QCOMPARE(::lstat(liveFile.constData(), &before), 0);
    // Makes swap() report reused files to the installation.
    result.ending.reusedFiles = 1;

    QCOMPARE(int(swap()), 0);
    struct stat info;
    QCOMPARE(
        ::lstat(QFile::encodeName(database + QStringLiteral("/ELF/linux.sg")).constData(), &info),
        0);
    // The same inode shows that the live path now leads to the linked file and not to a copy.
    QCOMPARE(info.st_ino, before.st_ino);
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
    // Even a chmod to the mode a file already has renews its ctime, so an equal time shows that
    // the file was not touched at all.
    QCOMPARE(info.st_ctim.tv_sec, before.st_ctim.tv_sec);
    QCOMPARE(info.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    for (const QString &written : { QStringLiteral("/_init"), QStringLiteral("/PE/packer.sg") }) {
        QCOMPARE(::lstat(QFile::encodeName(database + written).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
    }
}

void DatabaseSwapTest::keepsDatabaseWhenItCannotBeMovedAway()
{
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    const auto old = DiskTree::snapshot(database);
    // An empty folder in the way must not be replaced either.
    QVERIFY(DiskTree::makeFolder(staging->filePath(OldDatabaseName)));
    // Step by step, because this is the way that moves the old database to the occupied name. A
    // plain POSIX rename would replace an empty folder without any error.
    QCOMPARE(int(swap(SwapMethod::Steps)), 3);
#ifdef Q_OS_WIN
    verifyOutcome(result, UpdateNote::CannotReplace, { database });
#else
    // Linux says why: here the name the old database was to move to is taken.
    verifyOutcome(result, UpdateNote::CannotReplaceFolder, { database });
    QVERIFY(result.ending.outcome.cause);
    QCOMPARE(result.ending.outcome.cause->domain, OutcomeDomain::System);
    QCOMPARE(SystemError(result.ending.outcome.cause->code), SystemError::Other);
    QCOMPARE(result.ending.outcome.cause->details, QStringList { QStringLiteral("file exists") });
#endif
    QCOMPARE(DiskTree::snapshot(database), old);
    // Nothing was moved into the folder that stood in the way.
    QVERIFY(DiskTree::snapshot(staging->filePath(OldDatabaseName)).isEmpty());
    // The old database never left its place, so the staging folder holds nothing worth keeping.
    QVERIFY(staging->autoRemove());
}

void DatabaseSwapTest::rollsBackWhenNewDatabaseCannotMoveIn()
{
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    // Part of the snapshot, so the check after the failure also shows that the old record was not
    // overwritten.
    QVERIFY(DiskTree::writeFile(database + QLatin1Char('/') + InstallRecordFileName, "Md5=x\n"));
    const auto old = DiskTree::snapshot(database);
    if (!stageOnOtherFileSystem())
        QSKIP("needs a second file system at /dev/shm");
    QCOMPARE(int(swap()), 3);
    verifyOutcome(result, UpdateNote::CannotMoveIn, { database });
    QCOMPARE(DiskTree::snapshot(database), old);
    // The old database is back in its place, with no second copy left in the staging folder; that
    // is why the folder may delete itself.
    QVERIFY(!QFileInfo::exists(staging->filePath(OldDatabaseName)));
    QVERIFY(staging->autoRemove());
    QVERIFY(!result.ending.installed);
}

void DatabaseSwapTest::keepsStagingWhenRollBackFails()
{
    QVERIFY(DiskTree::makeDatabase(database, "old"));
    const auto old = DiskTree::snapshot(database);
    if (!stageOnOtherFileSystem())
        QSKIP("needs a second file system at /dev/shm");
    // As soon as the old database has been moved out, something takes its place, so neither
    // the new one nor the old one can be moved there.
    std::atomic<bool> stop { false };
    // Watches for the moment in which the live path is missing and puts an empty folder there. The
    // stop flag ends the loop if that moment never comes.
    std::thread occupier([&] {
        while (!stop.load()) {
            if (!QFileInfo::exists(database)) {
                QDir().mkdir(database);
                return;
            }
            std::this_thread::yield();
        }
    });
    // The code is kept and compared only after join(): a failing QCOMPARE returns from the test,
    // and destroying a thread that is not joined ends the process.
    const int code = int(swap(SwapMethod::Steps));
    stop = true;
    occupier.join();
    QCOMPARE(code, 3);
    verifyOutcome(result, UpdateNote::CannotMoveIn, { database });
    // The staging folder now holds the only copy of the old database, so it must outlive the run,
    // together with the journal that says where the copy belongs.
    QVERIFY(!staging->autoRemove());
    QCOMPARE(DiskTree::snapshot(staging->filePath(OldDatabaseName)), old);
    QCOMPARE(QString::fromUtf8(DiskTree::readFile(staging->filePath(JournalFileName))),
             journalOf(database));
    // The checks are done, so the test's own leftovers may be deleted.
    staging->setAutoRemove(true);
}

void DatabaseSwapTest::reportsUnwrittenRecord()
{
    // A folder under the record's name makes writing the record fail while the swap itself
    // succeeds.
    QVERIFY(DiskTree::makeFolder(newDatabase + QLatin1Char('/') + InstallRecordFileName));
    // A missing record does not fail the installation: the code stays 0 and only the note differs.
    QCOMPARE(int(swap()), 0);
    verifyOutcome(result, UpdateNote::InstalledWithoutRecord, { QStringLiteral("2"), database });
    // Without a record the MD5 is not claimed, although swap() passed one in.
    QVERIFY(result.installed.md5.isEmpty());
    QVERIFY(result.ending.installed);
}

// Registers the class before main() runs. The .moc include is needed because the Q_OBJECT class is
// declared in a source file.
KIV_TEST_CLASS(DatabaseSwapTest)

#include "DatabaseSwapTest.moc"
