#include "TestRegistry.h"
#include "TmpfsMount.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// What a user keeps when a run dies at any point of the swap, and what the live database looks
// like afterwards: the faults are injected into the real program with strace.
class CrashSafetyTest : public QObject
{
    Q_OBJECT

private slots:
    void killAtEveryStepOfTheSwap_data();
    void killAtEveryStepOfTheSwap();
    void restoresBeforeReachingTheServer_data();
    void restoresBeforeReachingTheServer();
    void flushesBeforeTheSwapAndTheParentAfter();
    void failedFlushMovesNothing();
    void upToDateRunClearsWhatAKilledRunLeft();
    void refusesFolderOfDocuments();
    void keepsDatabaseReadableUnderPrivateUmask();
    void keepsOwnerOfDatabase();
    void installRecordFollowsDatabase_data();
    void installRecordFollowsDatabase();
    void lockFileOfAnotherUser_data();
    void lockFileOfAnotherUser();
    void refusesLinkAtLockPath();
    void refusesWhatTheDiskCannotHold_data();
    void refusesWhatTheDiskCannotHold();
    void fullDiskWhileUnpackingIsADiskError();
};

namespace {

const QString OldMd5 = QStringLiteral("ffffffffffffffffffffffffffffffff");
const QByteArray OldTag = "old";
const QByteArray NewTag = "new";

// A run whose server cannot be reached: it gets no further than its first request.
ProcessOutcome runWithServerDown(UpdateScene &scene)
{
    QUrl source(scene.release.sourceUrl());
    source.setPort(1);
    return scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-U"),
                              source.toString(), QStringLiteral("-D"), scene.database });
}

// "old", "new", or what else stands at the database path.
QString databaseState(const UpdateScene &scene)
{
    if (!QFileInfo::exists(scene.database))
        return QStringLiteral("missing");
    auto content = folderContent(scene.database);
    content.remove(QStringLiteral("kiv-update.ini"));
    if (content == expectedContent(ReleaseFixture::sampleDatabase(OldTag)))
        return QStringLiteral("old");
    if (content == expectedContent(ReleaseFixture::sampleDatabase(NewTag)))
        return QStringLiteral("new");
    return QStringLiteral("other");
}

// A run killed between the two moves of a swap leaves the old copy next to its journal.
bool oldCopyIsJournaled(const UpdateScene &scene)
{
    const QStringList leftovers = QDir(scene.parent)
                                      .entryList({ QStringLiteral(".kiv-update-*") },
                                                 QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers) {
        const QString folder = scene.parent + QLatin1Char('/') + name;
        if (QFileInfo(folder + QStringLiteral("/old-db/_init")).isFile()
            && fileContent(folder + QStringLiteral("/targets.ini"))
                == "old-db=" + QFile::encodeName(scene.database) + "\n")
            return true;
    }
    return false;
}

bool resetToOldDatabase(UpdateScene &scene)
{
    const QDir parent(scene.parent);
    if (!QDir(scene.parent).removeRecursively() || !parent.mkpath(scene.parent))
        return false;
    return scene.installDatabase(OldTag, OldMd5);
}

// The index (from 1) of the renameat2 call that exchanges the folders, among the calls of the
// thread that makes it, from a trace of a whole run.
int exchangeCallIndex(UpdateScene &scene, const QString &traceFile)
{
    if (!runTraced(scene,
                   { QStringLiteral("-e"), QStringLiteral("trace=renameat2"), QStringLiteral("-o"),
                     traceFile })
             .exitedWith(0))
        return -1;
    const QList<QByteArray> lines = fileContent(traceFile).split('\n');
    QMap<QByteArray, int> callsPerThread;
    for (const QByteArray &line : lines) {
        const QByteArray thread = line.left(line.indexOf(' '));
        if (!line.contains("renameat2("))
            continue;
        const int index = ++callsPerThread[thread];
        if (line.contains("RENAME_EXCHANGE"))
            return index;
    }
    return -1;
}

// A size-limited tmpfs mounted on a folder for the lifetime of the object.
mode_t modeOf(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

// Runs the program with the scene's command line under a umask.
ProcessOutcome runWithUmask(UpdateScene &scene, const QString &mask)
{
    scene.runner.setProgram(QStringLiteral("/bin/sh"));
    const ProcessOutcome outcome
        = scene.runner.run(QStringList { QStringLiteral("-c"),
                                         QStringLiteral("umask %1; exec \"$0\" \"$@\"").arg(mask),
                                         QStringLiteral(KIV_UPDATE_BINARY) }
                           + scene.commandLine({}));
    scene.runner.setProgram(QStringLiteral(KIV_UPDATE_BINARY));
    return outcome;
}

// Gives every entry of the database the folder's mode, files without execute bits.
bool setDatabaseModes(const QString &database, mode_t folderMode)
{
    QDirIterator it(database, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const mode_t mode = it.fileInfo().isDir() ? folderMode : folderMode & 0666;
        if (::chmod(QFile::encodeName(path).constData(), mode) != 0)
            return false;
    }
    return ::chmod(QFile::encodeName(database).constData(), folderMode) == 0;
}

// Mode, owner and group of a path, as one comparable text.
QString accessOf(const QString &path)
{
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return QStringLiteral("missing");
    return QStringLiteral("%1 %2:%3")
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'))
        .arg(info.st_uid)
        .arg(info.st_gid);
}

} // namespace

void CrashSafetyTest::killAtEveryStepOfTheSwap_data()
{
    QTest::addColumn<QString>("calls");
    QTest::addColumn<bool>("exchange"); // false: the file system refuses the exchange

    const QStringList families { QStringLiteral("rename,renameat,renameat2"),
                                 QStringLiteral("unlink,unlinkat,rmdir"),
                                 QStringLiteral("fsync,fdatasync,syncfs,sync_file_range") };
    for (const QString &calls : families) {
        QTest::newRow(qPrintable(calls + QStringLiteral(", exchange"))) << calls << true;
        if (!calls.contains(QLatin1String("renameat2"))) // one injection per call, see below
            QTest::newRow(qPrintable(calls + QStringLiteral(", step by step"))) << calls << false;
    }
}

// Kills the run at its first, second, ... call of each kind until a run completes. After every
// kill the database path names the old or the new database (or, step by step, the old copy lies
// next to its journal), and a run that cannot reach the server puts things right.
void CrashSafetyTest::killAtEveryStepOfTheSwap()
{
    QFETCH(QString, calls);
    QFETCH(bool, exchange);
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");

    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QStringList refuseExchange;
    if (!exchange) {
        QVERIFY(resetToOldDatabase(scene));
        const int index = exchangeCallIndex(scene, scene.runner.rootPath() + QStringLiteral("/t"));
        QVERIFY(index > 0);
        // strace takes one injection per call, so the refused exchange and a kill in the
        // renames that follow cannot be combined.
        refuseExchange
            = QStringList { QStringLiteral("-e"),
                            QStringLiteral("inject=renameat2:error=EINVAL:when=%1").arg(index) };
    }
    bool completed = false;
    for (int n = 1; n <= 80 && !completed; ++n) {
        QVERIFY(resetToOldDatabase(scene));
        const ProcessOutcome killed = runTraced(
            scene,
            refuseExchange
                + QStringList {
                    QStringLiteral("-e"), QStringLiteral("trace=") + calls, QStringLiteral("-o"),
                    QStringLiteral("/dev/null"), QStringLiteral("-e"),
                    QStringLiteral("inject=%1:signal=SIGKILL:when=%2").arg(calls).arg(n) });
        completed = !killed.crashed;
        const QString state = databaseState(scene);
        const QByteArray where = "call " + QByteArray::number(n) + ", state " + state.toUtf8();
        if (completed) {
            QVERIFY2(killed.exitedWith(0), killed.standardError.constData());
            QCOMPARE(state, QStringLiteral("new"));
        } else if (exchange) {
            QVERIFY2(state == QLatin1String("old") || state == QLatin1String("new"),
                     where.constData());
        } else {
            QVERIFY2(state == QLatin1String("old") || state == QLatin1String("new")
                         || (state == QLatin1String("missing") && oldCopyIsJournaled(scene)),
                     where.constData());
        }
        const ProcessOutcome offline = runWithServerDown(scene);
        QVERIFY2(offline.exitedWith(2), offline.standardError.constData());
        const QString after = databaseState(scene);
        QVERIFY2(after == QLatin1String("old") || after == QLatin1String("new"),
                 QByteArray(where + ", then " + after.toUtf8()).constData());
        QVERIFY2(scene.strayEntries().isEmpty(), qPrintable(scene.strayEntries().join(u' ')));
    }
    QVERIFY(completed);
}

void CrashSafetyTest::restoresBeforeReachingTheServer_data()
{
    QTest::addColumn<bool>("emptyFolderInPlace");

    QTest::newRow("database path missing") << false;
    QTest::newRow("an empty folder made at the database path since") << true;
}

// A run killed between the two moves of a swap left the database path without a database; the
// next update run puts the old one back although it cannot reach the server.
void CrashSafetyTest::restoresBeforeReachingTheServer()
{
    QFETCH(bool, emptyFolderInPlace);

    UpdateScene scene;
    const QString staging = scene.parent + QStringLiteral("/.kiv-update-Ab12Cd");
    const QString live = scene.database;
    scene.database = staging + QStringLiteral("/old-db");
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    scene.database = live;
    QFile journal(staging + QStringLiteral("/targets.ini"));
    QVERIFY(journal.open(QIODevice::WriteOnly));
    journal.write("old-db=" + QFile::encodeName(live) + "\n");
    journal.close();
    if (emptyFolderInPlace)
        QVERIFY(QDir().mkdir(live));

    const ProcessOutcome offline = runWithServerDown(scene);
    QVERIFY2(offline.exitedWith(2), offline.standardError.constData());
    QCOMPARE(databaseState(scene), QStringLiteral("old"));
    QCOMPARE(scene.strayEntries(), QStringList());
    QVERIFY(fileContent(live + QStringLiteral("/kiv-update.ini")).contains(OldMd5.toLatin1()));
}

// The staged files reach the disk before the new database is put in place, and the parent
// folder's entry after it, or a power loss could leave a half-written database live.
void CrashSafetyTest::flushesBeforeTheSwapAndTheParentAfter()
{
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    const QString traceFile = scene.runner.rootPath() + QStringLiteral("/trace");
    const ProcessOutcome outcome = runTraced(
        scene,
        { QStringLiteral("-y"), QStringLiteral("-e"),
          QStringLiteral("trace=fsync,fdatasync,syncfs,sync_file_range,renameat2,rename"),
          QStringLiteral("-o"), traceFile });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());

    const QList<QByteArray> lines = fileContent(traceFile).split('\n');
    const QByteArray parent = QFile::encodeName(scene.parent);
    int swap = -1;
    for (int i = 0; i < lines.size() && swap < 0; ++i) {
        // The move of the new database, by whatever path leads to the staging folder.
        if (lines[i].contains("renameat2(") && lines[i].contains("/x/db\"")
            && lines[i].endsWith("= 0"))
            swap = i;
    }
    QVERIFY2(swap >= 0, fileContent(traceFile).constData());
    // syncfs of the staging folder's file system, or a flush of every staged file.
    bool stagedFlushed = false;
    for (int i = 0; i < swap; ++i) {
        const QByteArray &line = lines[i];
        if (line.contains("syncfs(") && line.contains(parent + "/.kiv-update-")
            && line.endsWith("= 0"))
            stagedFlushed = true;
        if (line.contains("fsync(") && line.contains("/x/db/PE/packer.sg>") && line.endsWith("= 0"))
            stagedFlushed = true;
    }
    QVERIFY2(stagedFlushed, fileContent(traceFile).constData());
    bool parentFlushed = false;
    for (int i = swap + 1; i < lines.size(); ++i) {
        if (lines[i].contains("fsync(") && lines[i].contains("<" + parent + ">"))
            parentFlushed = true;
    }
    QVERIFY2(parentFlushed, fileContent(traceFile).constData());
}

void CrashSafetyTest::failedFlushMovesNothing()
{
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    const auto before = folderContent(scene.database);
    const ProcessOutcome outcome
        = runTraced(scene,
                    { QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                      QStringLiteral("trace=syncfs,fsync"), QStringLiteral("-e"),
                      QStringLiteral("inject=syncfs:error=EIO") });
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             QByteArray("kiv-update: Cannot write the new database to the disk\n"));
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
}

// Killed after its swap, a run leaves its staging folder (a full copy of the old database) and
// its lock file; the next run finds the database current and clears them all the same.
void CrashSafetyTest::upToDateRunClearsWhatAKilledRunLeft()
{
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    // The first removal is that of the unpacked archive, before the flush; the second, after the
    // swap, that of a file of the old database in the staging folder.
    const ProcessOutcome killed
        = runTraced(scene,
                    { QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                      QStringLiteral("trace=unlink,unlinkat"), QStringLiteral("-e"),
                      QStringLiteral("inject=unlink,unlinkat:signal=SIGKILL:when=2") });
    QVERIFY(killed.crashed);
    QCOMPARE(databaseState(scene), QStringLiteral("new"));
    QVERIFY(!scene.strayEntries().isEmpty());

    const ProcessOutcome current = scene.run();
    QVERIFY2(current.exitedWith(0), current.standardError.constData());
    QVERIFY(current.standardOutput.contains("The database is up to date"));
    QCOMPARE(scene.strayEntries(), QStringList());
    QCOMPARE(databaseState(scene), QStringLiteral("new"));
}

// A mistyped -D that names a folder of documents with a subfolder called Archive.
void CrashSafetyTest::refusesFolderOfDocuments()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    scene.database = scene.parent + QStringLiteral("/Documents");
    QVERIFY(QDir().mkpath(scene.database + QStringLiteral("/Archive")));
    QVERIFY(QDir().mkpath(scene.database + QStringLiteral("/taxes")));
    for (const QString &name : { QStringLiteral("taxes/2025.txt"), QStringLiteral("thesis.odt") }) {
        QFile file(scene.database + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("mine") == 4);
    }
    const auto before = folderContent(scene.parent);
    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(4), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Refusing to replace "
                 + QFile::encodeName(QDir::toNativeSeparators(scene.database))
                 + ": it does not look like a signature database\n");
    QCOMPARE(folderContent(scene.parent), before);
    QCOMPARE(scene.release.archiveRequests(), 0);
}

// Whoever runs the update under umask 077, the scanner (another user) must still read the new
// database: it takes the modes of the one it replaces.
void CrashSafetyTest::keepsDatabaseReadableUnderPrivateUmask()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    QDirIterator it(scene.database, QDir::AllEntries | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), it.fileInfo().isDir() ? 0755 : 0644),
                 0);
    }
    QCOMPARE(::chmod(QFile::encodeName(scene.database).constData(), 0755), 0);
    const ProcessOutcome outcome = runWithUmask(scene, QStringLiteral("077"));
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(databaseState(scene), QStringLiteral("new"));
    QCOMPARE(modeOf(scene.database) & 07777, mode_t(0755));
    QCOMPARE(modeOf(scene.database + QStringLiteral("/PE")) & 07777, mode_t(0755));
    QCOMPARE(modeOf(scene.database + QStringLiteral("/PE/packer.sg")) & 07777, mode_t(0644));
    QCOMPARE(modeOf(scene.database + QStringLiteral("/_init")) & 07777, mode_t(0644));
}

void CrashSafetyTest::keepsOwnerOfDatabase()
{
    if (::geteuid() != 0)
        QSKIP("only root may give files to another user");
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    // The service's layout: the database and the folder that holds it are the service user's.
    QVERIFY(Unprivileged::handOver(scene.parent));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, false));
    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(databaseState(scene), QStringLiteral("new"));
    for (const QString &entry :
         { QString(), QStringLiteral("/PE"), QStringLiteral("/PE/packer.sg") }) {
        struct stat info;
        QCOMPARE(::lstat(QFile::encodeName(scene.database + entry).constData(), &info), 0);
        QCOMPARE(unsigned(info.st_uid), Unprivileged::UserId);
        QCOMPARE(unsigned(info.st_gid), Unprivileged::GroupId);
    }
}

void CrashSafetyTest::installRecordFollowsDatabase_data()
{
    // "none": a first installation; "old": another database is replaced; "same": the published
    // archive is installed under an older identity, so only the record is written again.
    QTest::addColumn<QString>("installed");
    QTest::addColumn<bool>("givenAway"); // the installed database belongs to nobody
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<QString>("umask");
    QTest::addColumn<int>("recordMode");

    QTest::newRow("first installation")
        << QStringLiteral("none") << false << 0 << QStringLiteral("027") << 0640;
    QTest::newRow("replaced, private umask")
        << QStringLiteral("old") << false << 0755 << QStringLiteral("077") << 0644;
    QTest::newRow("replaced, readable by the group")
        << QStringLiteral("old") << false << 0750 << QStringLiteral("022") << 0640;
    QTest::newRow("replaced, owned by nobody")
        << QStringLiteral("old") << true << 0755 << QStringLiteral("077") << 0644;
    QTest::newRow("identity written again, owned by nobody")
        << QStringLiteral("same") << true << 0755 << QStringLiteral("077") << 0644;
}

// A service that runs as the database's owner must read the record that says what is installed,
// whoever ran the update and with whatever umask: the record is one of the database's files.
void CrashSafetyTest::installRecordFollowsDatabase()
{
    QFETCH(QString, installed);
    QFETCH(bool, givenAway);
    QFETCH(int, folderMode);
    QFETCH(QString, umask);
    QFETCH(int, recordMode);
    if (givenAway && ::geteuid() != 0)
        QSKIP("only root may give files to another user");

    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag));
    published.checksum = installed != QLatin1String("same");
    scene.release.publish(published);
    const QString record = scene.database + QStringLiteral("/kiv-update.ini");
    if (installed == QLatin1String("old"))
        QVERIFY(scene.installDatabase(OldTag, OldMd5));
    else if (installed == QLatin1String("same"))
        QVERIFY(scene.installDatabase(NewTag, ReleaseFixture::md5Of(published.archive),
                                      QStringLiteral("7:1:1")));
    if (installed != QLatin1String("none"))
        QVERIFY(setDatabaseModes(scene.database, mode_t(folderMode)));
    if (givenAway) {
        QVERIFY(Unprivileged::handOver(scene.parent));
        QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, false));
    }
    if (installed == QLatin1String("same")) { // as root's run under umask 077 used to leave it
        QCOMPARE(::lchown(QFile::encodeName(record).constData(), 0, 0), 0);
        QCOMPARE(::chmod(QFile::encodeName(record).constData(), 0600), 0);
    }

    const ProcessOutcome outcome = runWithUmask(scene, umask);
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(databaseState(scene), QStringLiteral("new"));
    QVERIFY2(fileContent(record).contains("\nAsset=" + scene.release.identity().toUtf8() + "\n"),
             fileContent(record).constData());
    const unsigned owner = givenAway ? Unprivileged::UserId : unsigned(::geteuid());
    const unsigned group = givenAway ? Unprivileged::GroupId : unsigned(::getegid());
    QCOMPARE(
        accessOf(record),
        QStringLiteral("%1 %2:%3").arg(recordMode, 4, 8, QLatin1Char('0')).arg(owner).arg(group));
    QCOMPARE(accessOf(record), accessOf(scene.database + QStringLiteral("/PE/packer.sg")));
}

void CrashSafetyTest::lockFileOfAnotherUser_data()
{
    QTest::addColumn<int>("lockMode");
    QTest::addColumn<int>("exitCode");

    // Left by a killed run of root: readable, so it is locked through a read-only descriptor.
    QTest::newRow("readable") << 0644 << 0;
    // Not even readable: only an installation of another user makes such a file.
    QTest::newRow("unreadable") << 0600 << 7;
}

void CrashSafetyTest::lockFileOfAnotherUser()
{
    QFETCH(int, lockMode);
    QFETCH(int, exitCode);
    const QStringList prefix = Unprivileged::commandPrefix();
    if (prefix.isEmpty())
        QSKIP(qPrintable(Unprivileged::reason()));

    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, true));
    QVERIFY(Unprivileged::handOver(scene.database));
    const QString lockPath = scene.parent + QStringLiteral("/.kiv-update.lock");
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.close();
    QCOMPARE(::chmod(QFile::encodeName(lockPath).constData(), mode_t(lockMode)), 0);

    const QString program = scene.runAsNobody(prefix);
    QVERIFY(!program.isEmpty());
    const ProcessOutcome outcome
        = scene.runner.run(prefix.mid(1) + QStringList { program } + scene.commandLine({}));
    QVERIFY2(outcome.exitedWith(exitCode), outcome.standardError.constData());
    if (exitCode == 0) {
        QCOMPARE(databaseState(scene), QStringLiteral("new"));
        QCOMPARE(scene.strayEntries(), QStringList());
    } else {
        QCOMPARE(outcome.standardError,
                 "kiv-update: Another database update is running in "
                     + QFile::encodeName(QDir::toNativeSeparators(scene.parent)) + "\n");
        QCOMPARE(databaseState(scene), QStringLiteral("old"));
    }
}

void CrashSafetyTest::refusesLinkAtLockPath()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(NewTag)));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    const QString target = scene.runner.rootPath() + QStringLiteral("/elsewhere");
    QVERIFY(QFile::link(target, scene.parent + QStringLiteral("/.kiv-update.lock")));
    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot lock " + QFile::encodeName(QDir::toNativeSeparators(scene.parent))
                 + "\n");
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(databaseState(scene), QStringLiteral("old"));
}

void CrashSafetyTest::refusesWhatTheDiskCannotHold_data()
{
    QTest::addColumn<QByteArray>("content"); // of one more signature file
    QTest::addColumn<int>("archiveRequests");

    // Bytes that do not compress make an archive larger than the disk.
    QByteArray noise(2 * 1024 * 1024, '\0');
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    QTest::newRow("archive larger than the free space") << noise << 0;
    // A small archive whose database is larger than the disk.
    QTest::newRow("database larger than the free space") << QByteArray(4 * 1024 * 1024, 'x') << 1;
}

// The disk is checked before the download for the archive, and before the unpacking for the
// database it unpacks to, rather than failing after a download that was for nothing.
void CrashSafetyTest::refusesWhatTheDiskCannotHold()
{
    QFETCH(QByteArray, content);
    QFETCH(int, archiveRequests);
    UpdateScene scene;
    QMap<QString, QByteArray> files = ReleaseFixture::sampleDatabase(NewTag);
    files.insert(QStringLiteral("PE/large.sg"), content);
    const QByteArray archive = ReleaseFixture::databaseArchive(files);
    scene.release.publish(archive);
    const TmpfsMount mount(scene.parent, "size=1m,mode=0755");
    if (!mount.isMounted())
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here: ") + mount.failure()));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    const auto before = folderContent(scene.database);
    qint64 unpacked = 0;
    for (const QByteArray &file : files)
        unpacked += file.size();
    const qint64 needed = archiveRequests == 0 ? archive.size() : unpacked;
    const qint64 megabyte = 1024 * 1024;

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Not enough free space in " + QFile::encodeName(scene.parent) + ": "
                 + QByteArray::number((needed + megabyte - 1) / megabyte)
                 + " MB needed, 0 MB free\n");
    QCOMPARE(scene.release.archiveRequests(), archiveRequests);
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
}

// The archive is fine; the disk is full. A script must be told to look at the disk (3), not to
// distrust the download (5). The files' bytes fit the free space, which the check before the
// unpacking sees; the blocks each file takes at least do not.
void CrashSafetyTest::fullDiskWhileUnpackingIsADiskError()
{
    UpdateScene scene;
    QMap<QString, QByteArray> files = ReleaseFixture::sampleDatabase(NewTag);
    for (int i = 0; i < 400; ++i)
        files.insert(QStringLiteral("PE/s%1.sg").arg(i), QByteArray(64, 'x'));
    scene.release.publish(ReleaseFixture::databaseArchive(files));
    const TmpfsMount mount(scene.parent, "size=1m,mode=0755");
    if (!mount.isMounted())
        QSKIP(qPrintable(QStringLiteral("Cannot mount a tmpfs here: ") + mount.failure()));
    QVERIFY(scene.installDatabase(OldTag, OldMd5));
    const auto before = folderContent(scene.database);

    const ProcessOutcome outcome = scene.run();
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
    QVERIFY(outcome.started && outcome.finished && !outcome.crashed);
    QCOMPARE(outcome.exitCode, 3);
    QVERIFY2(!outcome.standardError.contains("Not enough free space"),
             outcome.standardError.constData());
}

KIV_TEST_CLASS(CrashSafetyTest)

#include "CrashSafetyTest.moc"
