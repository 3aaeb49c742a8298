#include "DiskTree.h"
#include "TestRegistry.h"
#include "platform/PathRenames.h"
#include "platform/UpdateLock.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

class PlatformTest : public QObject
{
    Q_OBJECT

private slots:
    void lockIsExclusiveAndRemovedOnRelease();
    void lockTakesOverAbandonedFile();
    void lockHeldThroughAnotherDescriptor();
    void lockFailsWithoutFolder();
    void lockDeniedAccess();
    void renameNeverReplaces_data();
    void renameNeverReplaces();
};

void PlatformTest::lockIsExclusiveAndRemovedOnRelease()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    UpdateLock first;
    QCOMPARE(first.acquire(path), UpdateLock::Outcome::Acquired);
    QVERIFY(QFileInfo::exists(path));
    {
        UpdateLock second;
        QCOMPARE(second.acquire(path), UpdateLock::Outcome::HeldElsewhere);
        QVERIFY(!second.isHeld());
    }
    QVERIFY(QFileInfo::exists(path)); // the loser must not remove the winner's file
    first.release();
    QVERIFY(!QFileInfo::exists(path));
    UpdateLock third;
    QCOMPARE(third.acquire(path), UpdateLock::Outcome::Acquired);
}

void PlatformTest::lockTakesOverAbandonedFile()
{
    // A killed run leaves its file but not its lock.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    QVERIFY(DiskTree::writeFile(path, "left"));
    {
        UpdateLock lock;
        QCOMPARE(lock.acquire(path), UpdateLock::Outcome::Acquired);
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
    QCOMPARE(lock.acquire(path), UpdateLock::Outcome::HeldElsewhere);
    ::close(fd);
    QCOMPARE(lock.acquire(path), UpdateLock::Outcome::Acquired);
}

void PlatformTest::lockFailsWithoutFolder()
{
    QTemporaryDir dir;
    UpdateLock lock;
    QCOMPARE(lock.acquire(dir.filePath(QStringLiteral("missing/.kiv-update.lock"))),
             UpdateLock::Outcome::Failed);
    QVERIFY(DiskTree::writeFile(dir.filePath(QStringLiteral("file"))));
    QCOMPARE(lock.acquire(dir.filePath(QStringLiteral("file/.kiv-update.lock"))),
             UpdateLock::Outcome::Failed);
}

void PlatformTest::lockDeniedAccess()
{
    if (::geteuid() == 0)
        QSKIP("permission bits do not deny anything to root");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".kiv-update.lock"));
    QVERIFY(DiskTree::writeFile(path));
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Outcome::AccessDenied);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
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
    const auto before = DiskTree::snapshot(dir.path());

    QCOMPARE(renameNoReplace(from, to), moved);
    if (moved) {
        QVERIFY(!QFileInfo::exists(from));
        QVERIFY(QFileInfo::exists(to));
    } else {
        QCOMPARE(DiskTree::snapshot(dir.path()), before);
    }
}

KIV_TEST_CLASS(PlatformTest)

#include "PlatformTest.moc"
