#include "DiskTree.h"
#include "ImmutableAttribute.h"
#include "TestRegistry.h"
#include "platform/UpdateLock.h"

#include <QTemporaryDir>
#include <QtTest>

// Root passes every permission check, so the denials here come from the immutable attribute,
// which stops root as well: an immutable file cannot be opened for writing, and nothing can be
// created in an immutable folder.
class DeniedLockTest : public QObject
{
    Q_OBJECT

private slots:
    void deniedOpenIsAccessDenied_data();
    void deniedOpenIsAccessDenied();
};

void DeniedLockTest::deniedOpenIsAccessDenied_data()
{
    QTest::addColumn<bool>("fileExists"); // false: the folder is made immutable instead

    QTest::newRow("existing lock file may not be opened for writing") << true;
    QTest::newRow("missing lock file may not be created") << false;
}

void DeniedLockTest::deniedOpenIsAccessDenied()
{
    QFETCH(bool, fileExists);

    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("parent"));
    const QString path = folder + QStringLiteral("/.kiv-update.lock");
    QVERIFY(DiskTree::makeFolder(folder));
    if (fileExists)
        QVERIFY(DiskTree::writeFile(path, "left by another run"));
    const auto before = DiskTree::snapshot(dir.path());
    {
        const ImmutableAttribute guard(fileExists ? path : folder);
        if (!guard.isSet())
            QSKIP(qPrintable(guard.failure()));
        UpdateLock lock;
        if (fileExists) {
            // A file that may only be read is still locked, through a read-only descriptor, and
            // excludes every other run.
            QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Acquired);
            UpdateLock second;
            QCOMPARE(second.acquire(path), UpdateLock::Acquisition::HeldElsewhere);
        } else {
            QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::CannotCreate);
            QVERIFY(!lock.isHeld());
        }
    }
    // Neither attempt removed a file it could not remove nor left one behind.
    QCOMPARE(DiskTree::snapshot(dir.path()), before);

    // Once the attribute is gone the same lock is taken, so the attribute alone denied it.
    UpdateLock lock;
    QCOMPARE(lock.acquire(path), UpdateLock::Acquisition::Acquired);
    lock.release();
    QVERIFY(!QFileInfo::exists(path));
}

KIV_TEST_CLASS(DeniedLockTest)

#include "DeniedLockTest.moc"
