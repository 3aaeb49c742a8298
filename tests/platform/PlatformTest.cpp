#include "DiskTree.h"
#include "TestRegistry.h"
#include "Unprivileged.h"
#include "platform/FileAccess.h"
#include "platform/PathRenames.h"
#include "platform/UpdateLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(UpdateLock::Acquisition)

class PlatformTest : public QObject
{
    Q_OBJECT

private slots:
    void lockIsExclusiveAndRemovedOnRelease();
    void lockTakesOverAbandonedFile();
    void lockHeldThroughAnotherDescriptor();
    void lockFailsWithoutFolder();
    void lockFailsOnLinkOrFolder();
    void lockAsUnprivilegedUser_data();
    void lockAsUnprivilegedUser();
    void renameNeverReplaces_data();
    void renameNeverReplaces();
    void anchoredPathLeadsOnlyToTheOpenFolder();
    void opensOnlyAFolderItself_data();
    void opensOnlyAFolderItself();
    void listingTellsEachKind_data();
    void listingTellsEachKind();
};

void PlatformTest::lockIsExclusiveAndRemovedOnRelease()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    UpdateLock first;
    QCOMPARE(first.acquire(path), UpdateLock::Acquisition::Acquired);
    QVERIFY(QFileInfo::exists(path));
    {
        UpdateLock second;
        QCOMPARE(second.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
        QVERIFY(!second.isHeld());
    }
    QVERIFY(QFileInfo::exists(path)); // the loser must not remove the winner's file
    first.release();
    QVERIFY(!QFileInfo::exists(path));
    UpdateLock third;
    QCOMPARE(third.acquire(path), UpdateLock::Acquisition::Acquired);
}

void PlatformTest::lockTakesOverAbandonedFile()
{
    // A killed run leaves its file but not its lock.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    QVERIFY(DiskTree::writeFile(path, "left"));
    {
        UpdateLock lock;
        QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Acquired);
    }
    QVERIFY(!QFileInfo::exists(path));
}

void PlatformTest::lockHeldThroughAnotherDescriptor()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
    ::close(fd);
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Acquired);
}

void PlatformTest::lockFailsWithoutFolder()
{
    QTemporaryDir dir;
    UpdateLock lock;
    QCOMPARE(lock.acquire(dir.filePath(QStringLiteral("missing/.kiv-update.lock"))),
             UpdateLock::Acquisition::Failed);
    QVERIFY(DiskTree::writeFile(dir.filePath(QStringLiteral("file"))));
    QCOMPARE(lock.acquire(dir.filePath(QStringLiteral("file/.kiv-update.lock"))),
             UpdateLock::Acquisition::Failed);
}

void PlatformTest::lockFailsOnLinkOrFolder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    const QString target = dir.filePath(QStringLiteral("target"));
    UpdateLock lock;
    // A link, whether it leads to a file or nowhere, is never followed: it could make the run
    // create or remove a file elsewhere.
    QVERIFY(QFile::link(target, path));
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::IsLink);
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(DiskTree::writeFile(target, "someone's"));
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::IsLink);
    QVERIFY(QFileInfo(path).isSymLink());
    QCOMPARE(DiskTree::readFile(target), QByteArray("someone's"));
    QVERIFY(QFile::remove(path));
    QVERIFY(DiskTree::makeFolder(path));
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Failed);
    QVERIFY(QFileInfo(path).isDir());
}

void PlatformTest::lockAsUnprivilegedUser_data()
{
    QTest::addColumn<int>("fileMode"); // -1: no lock file
    QTest::addColumn<bool>("folderWritable");
    QTest::addColumn<UpdateLock::Acquisition>("expected");
    QTest::addColumn<bool>("fileLeft"); // after the release

    QTest::newRow("lock file of another user, readable")
        << 0444 << true << UpdateLock::Acquisition::Acquired << false;
    QTest::newRow("readable lock file in a folder that may not be written")
        << 0444 << false << UpdateLock::Acquisition::Acquired << true;
    QTest::newRow("lock file that may not be opened")
        << 0 << true << UpdateLock::Acquisition::NotOpenable << true;
    QTest::newRow("no lock file, folder may not be written")
        << -1 << false << UpdateLock::Acquisition::CannotCreate << false;
}

// Permission bits deny nothing to root, so when the suite runs as root (as it does in CI) each
// row runs again in a copy of this program dropped to an unprivileged user.
void PlatformTest::lockAsUnprivilegedUser()
{
    QFETCH(int, fileMode);
    QFETCH(bool, folderWritable);
    QFETCH(UpdateLock::Acquisition, expected);
    QFETCH(bool, fileLeft);

    if (::geteuid() == 0) {
        const QStringList prefix = Unprivileged::commandPrefix();
        if (prefix.isEmpty())
            QSKIP(qPrintable(Unprivileged::reason()));
        QTemporaryDir dir;
        const QString copy = dir.filePath(QStringLiteral("tst_platform"));
        const QString tmp = dir.filePath(QStringLiteral("tmp"));
        QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
        QVERIFY(DiskTree::makeFolder(tmp));
        QVERIFY(Unprivileged::openUp(dir.path(), dir.path(), false));
        QVERIFY(Unprivileged::openUp(dir.path(), tmp, true));
        QVERIFY(QFile::setPermissions(
            copy, QFile::permissions(copy) | QFile::ExeOther | QFile::ReadOther));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_TEST_ONLY"), QStringLiteral("PlatformTest"));
        env.insert(QStringLiteral("TMPDIR"), tmp);
        // The leak checker of a sanitized build would read a suppressions file that the
        // unprivileged user may not reach.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan + QLatin1String(asan.isEmpty() ? "" : ":")
                       + QStringLiteral("detect_leaks=0"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QString test = QStringLiteral("lockAsUnprivilegedUser:")
            + QString::fromUtf8(QTest::currentDataTag());
        child.start(prefix.first(), prefix.mid(1) + QStringList { copy, test });
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        QVERIFY2(output.contains("PASS   : PlatformTest::lockAsUnprivilegedUser("),
                 output.constData());
        return;
    }

    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("parent"));
    const QString path = folder + QStringLiteral("/.kiv-update.lock");
    QVERIFY(DiskTree::makeFolder(folder));
    if (fileMode >= 0) {
        QVERIFY(DiskTree::writeFile(path, "left by a run of another user"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)), 0);
    }
    if (!folderWritable)
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    {
        UpdateLock lock;
        QCOMPARE(lock.acquire(path), expected);
        QCOMPARE(lock.isHeld(), expected == UpdateLock::Acquisition::Acquired);
        if (lock.isHeld()) {
            UpdateLock second;
            QCOMPARE(second.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
        }
    }
    QCOMPARE(QFileInfo::exists(path), fileLeft);
    QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void PlatformTest::renameNeverReplaces_data()
{
    QTest::addColumn<QString>("source"); // file or folder
    QTest::addColumn<QString>("target"); // none, file, emptyFolder, folder
    QTest::addColumn<bool>("moved");

    const QString file = QStringLiteral("file");
    const QString folder = QStringLiteral("folder");
    QTest::newRow("file to free name") << file << QStringLiteral("none") << true;
    QTest::newRow("folder to free name") << folder << QStringLiteral("none") << true;
    QTest::newRow("file onto file") << file << file << false;
    // A plain POSIX rename replaces an empty folder, and a file in the row above, without an
    // error, so these rows fail if renameNoReplace falls back to one.
    QTest::newRow("folder onto empty folder") << folder << QStringLiteral("emptyFolder") << false;
    QTest::newRow("folder onto folder") << folder << folder << false;
}

void PlatformTest::renameNeverReplaces()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(bool, moved);

    QTemporaryDir dir;
    const QString from = dir.filePath(QStringLiteral("from"));
    const QString to = dir.filePath(QStringLiteral("to"));
    if (source == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(from, "source"));
    else
        QVERIFY(DiskTree::writeFile(from + QStringLiteral("/inside"), "source"));
    if (target == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(to, "target"));
    else if (target == QLatin1String("emptyFolder"))
        QVERIFY(DiskTree::makeFolder(to));
    else if (target == QLatin1String("folder"))
        QVERIFY(DiskTree::writeFile(to + QStringLiteral("/kept"), "target"));
    // Taken after the setup and before the attempt, so that a refused rename is held to leaving
    // both source and target as they were, content included.
    const auto before = DiskTree::snapshot(dir.path());

    QCOMPARE(renameNoReplace(from, to), moved);
    if (moved) {
        QVERIFY(!QFileInfo::exists(from));
        QVERIFY(QFileInfo::exists(to));
    } else {
        QCOMPARE(DiskTree::snapshot(dir.path()), before);
    }
}

// /proc/self/fd/N is taken for the open folder only once it is seen to lead there: a /proc that
// another mount put in place may lead anywhere. The test runs itself again in a private mount
// namespace with a file system of its own over /proc, in which every N leads to a decoy.
void PlatformTest::anchoredPathLeadsOnlyToTheOpenFolder()
{
    QTemporaryDir dir;
    const QString real = dir.filePath(QStringLiteral("real"));
    QVERIFY(DiskTree::makeFolder(real));
    FolderHandle folder;
    // The variable marks the child. Without it this is the outer run, which first checks that the
    // ordinary /proc yields a path and then starts the child.
    if (!qEnvironmentVariableIsSet("KIV_FAKE_PROC")) {
        QCOMPARE(FolderHandle::open(real, folder), FolderHandle::Open::Opened);
        QVERIFY(!folder.anchoredPath().isEmpty());
        if (::geteuid() != 0)
            QSKIP("needs root to mount over /proc");
        const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
        if (unshare.isEmpty())
            QSKIP("unshare is not installed");
        if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
            QSKIP("a sanitizer reads its options, and checks for leaks, through /proc");
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_TEST_ONLY"), QStringLiteral("PlatformTest"));
        env.insert(QStringLiteral("KIV_FAKE_PROC"), QStringLiteral("1"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        // With sh -c, the first argument after the script becomes $0 and the rest $@, so exec
        // replaces the shell with this program and passes it the test name. Private propagation
        // keeps the tmpfs from showing up over /proc outside the new namespace.
        child.start(unshare,
                    { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                      QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount -t tmpfs none /proc && exec \"$0\" \"$@\""),
                      QCoreApplication::applicationFilePath(),
                      QStringLiteral("anchoredPathLeadsOnlyToTheOpenFolder") });
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        // Creating the namespace can be denied even to root, for instance in a container; that
        // says nothing about anchoredPath, so the test is skipped instead of failed.
        if (output.contains("unshare failed"))
            QSKIP("mount namespaces are not available here");
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        QVERIFY2(output.contains("PASS   : PlatformTest::anchoredPathLeadsOnlyToTheOpenFolder()"),
                 output.constData());
        return;
    }
    const QString decoy = dir.filePath(QStringLiteral("decoy"));
    const QString descriptors = QStringLiteral("/proc/self/fd");
    QVERIFY(DiskTree::makeFolder(decoy));
    // The tmpfs starts out empty, so /proc/self/fd is made here as an ordinary folder.
    QVERIFY(QDir().mkpath(descriptors));
    // The links are made for all numbers below 1024 because the descriptor that the folder will
    // get is not known beforehand. If it gets 7, say, /proc/self/fd/7 exists but leads to the
    // decoy.
    for (int descriptor = 0; descriptor < 1024; ++descriptor)
        QVERIFY(QFile::link(decoy, descriptors + QLatin1Char('/') + QString::number(descriptor)));
    QCOMPARE(FolderHandle::open(real, folder), FolderHandle::Open::Opened);
    // A path that exists is not enough: it must be compared with the open folder, and an empty
    // string is the answer when the two differ.
    QCOMPARE(folder.anchoredPath(), QString());
}

void PlatformTest::opensOnlyAFolderItself_data()
{
    QTest::addColumn<QString>("setup");
    QTest::newRow("link to an empty folder") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
    QTest::newRow("regular file") << QStringLiteral("file");
}

// What the program works in (its staging folder, the folder the archive is unpacked into, the
// staged tree) is opened as the folder it is: a link or a file in its place is refused, whether
// the folder is named by a path or as an entry of an open folder, and nothing is made through it.
void PlatformTest::opensOnlyAFolderItself()
{
    QFETCH(QString, setup);
    QTemporaryDir dir;
    const QString name = QStringLiteral("x");
    const QString path = dir.filePath(name);
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    // Only this row creates elsewhere; the dangling row makes the same link with nothing behind
    // it.
    if (setup == QLatin1String("link"))
        QVERIFY(DiskTree::makeFolder(elsewhere) && QFile::link(elsewhere, path));
    else if (setup == QLatin1String("dangling"))
        QVERIFY(QFile::link(elsewhere, path));
    else
        QVERIFY(DiskTree::writeFile(path, "x"));
    FolderHandle byPath;
    QCOMPARE(FolderHandle::open(path, byPath), FolderHandle::Open::NotAFolder);
    QVERIFY(!byPath.isOpen());
    FolderHandle parent;
    FolderHandle entry;
    QCOMPARE(FolderHandle::open(dir.path(), parent), FolderHandle::Open::Opened);
    QCOMPARE(parent.openFolder(name, entry), FolderHandle::Open::NotAFolder);
    QVERIFY(!entry.isOpen());
    // Whatever stands at the name counts as existing, even a link that leads nowhere, so the
    // caller never takes it for a folder it has just made.
    QCOMPARE(parent.makePrivateFolder(name), FolderHandle::Creation::Exists);
    // In the dangling row elsewhere was never created, so finding it now would mean that a folder
    // had been made through the link.
    QCOMPARE(QFileInfo::exists(elsewhere), setup == QLatin1String("link"));
}

void PlatformTest::listingTellsEachKind_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("isRegularFile");
    QTest::newRow("regular file") << QStringLiteral("file") << false << true;
    QTest::newRow("folder") << QStringLiteral("folder") << true << false;
    QTest::newRow("link to a file") << QStringLiteral("file link") << false << false;
    QTest::newRow("link to a folder") << QStringLiteral("folder link") << false << false;
    QTest::newRow("dangling link") << QStringLiteral("dangling") << false << false;
    QTest::newRow("fifo") << QStringLiteral("fifo") << false << false;
}

// A walk that must follow no link judges every entry by its listed kind: a link is neither the
// folder nor the file it leads to, and a pipe is no file.
void PlatformTest::listingTellsEachKind()
{
    QFETCH(QString, setup);
    QFETCH(bool, isFolder);
    QFETCH(bool, isRegularFile);
    QTemporaryDir dir;
    QVERIFY(DiskTree::makeFolder(dir.filePath(QStringLiteral("listed"))));
    const QString path = dir.filePath(QStringLiteral("listed/x"));
    const QString file = dir.filePath(QStringLiteral("file"));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QVERIFY(DiskTree::writeFile(file, "x") && DiskTree::makeFolder(folder));
    if (setup == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(path, "x"));
    else if (setup == QLatin1String("folder"))
        QVERIFY(DiskTree::makeFolder(path));
    else if (setup == QLatin1String("file link"))
        QVERIFY(QFile::link(file, path));
    else if (setup == QLatin1String("folder link"))
        QVERIFY(QFile::link(folder, path));
    else if (setup == QLatin1String("dangling"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("none")), path));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    FolderHandle listed;
    QCOMPARE(FolderHandle::open(dir.filePath(QStringLiteral("listed")), listed),
             FolderHandle::Open::Opened);
    QVector<FolderEntry> entries;
    QVERIFY(listed.listEntries(&entries));
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries.first().name, QByteArray("x"));
    QCOMPARE(entries.first().isFolder, isFolder);
    QCOMPARE(entries.first().isRegularFile, isRegularFile);
}

KIV_TEST_CLASS(PlatformTest)

#include "PlatformTest.moc"
