#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The Windows program's own ways: the lock held by another handle, a database file held open
// while the folder is to be moved, a swap cut off between its two moves.
class WindowsRunTest : public QObject
{
    Q_OBJECT

private slots:
    void installsAndFindsItUpToDate();
    void refusesCorruptedArchive();
    void lockHeldElsewhereIsBusy();
    void heldDatabaseFileKeepsTheOldDatabase();
    void nextRunRecoversCutOffSwap();
};

namespace {

QMap<QString, QByteArray> sampleInstalled(const QByteArray &tag)
{
    return expectedContent(ReleaseFixture::sampleDatabase(tag));
}

QMap<QString, QByteArray> withoutRecord(QMap<QString, QByteArray> content)
{
    content.remove(QStringLiteral("kiv-update.ini"));
    return content;
}

} // namespace

void WindowsRunTest::installsAndFindsItUpToDate()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const ProcessOutcome check = scene.run({ QStringLiteral("--check") });
    QVERIFY2(check.exitedWith(1), check.standardError.constData());
    const ProcessOutcome installed = scene.run();
    QVERIFY2(installed.exitedWith(0), installed.standardError.constData());
    QCOMPARE(withoutRecord(folderContent(scene.database)), sampleInstalled("new"));
    QVERIFY(scene.run({ QStringLiteral("--check") }).exitedWith(0));
    QVERIFY(scene.strayEntries().isEmpty());
}

void WindowsRunTest::refusesCorruptedArchive()
{
    UpdateScene scene;
    QVERIFY(scene.installDatabase("old"));
    const auto before = folderContent(scene.database);
    ReleaseFixture::Release release;
    release.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    release.checksumText = ReleaseFixture::md5Of(release.archive).toLatin1() + "  db.zip\n";
    release.archive[release.archive.size() / 2]
        = char(release.archive[release.archive.size() / 2] ^ 0x55);
    scene.release.publish(release);
    const ProcessOutcome outcome = scene.run();
    QVERIFY(outcome.exitedWith(5));
    QVERIFY(outcome.standardError.startsWith("kiv-update: MD5 mismatch"));
    QCOMPARE(folderContent(scene.database), before);
    QVERIFY(scene.strayEntries().isEmpty());
}

// Another run's handle on the lock file, which the program opens with share mode 0.
void WindowsRunTest::lockHeldElsewhereIsBusy()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(scene.installDatabase("old"));
    const auto before = folderContent(scene.database);
    QFile lock(scene.parent + QStringLiteral("/.kiv-update.lock"));
    QVERIFY(lock.open(QIODevice::ReadWrite));
    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(7), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.database), before);
    lock.close();
    QVERIFY(lock.remove());
    QVERIFY(scene.run().exitedWith(0));
    QCOMPARE(withoutRecord(folderContent(scene.database)), sampleInstalled("new"));
}

// A scanner reading a signature file opens it without FILE_SHARE_DELETE, and Windows then moves
// no folder above it: the run gives up after its retries and the old database stays whole.
void WindowsRunTest::heldDatabaseFileKeepsTheOldDatabase()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(scene.installDatabase("old"));
    const auto before = folderContent(scene.database);
    QFile reader(scene.database + QStringLiteral("/PE/packer.sg"));
    QVERIFY2(reader.open(QIODevice::ReadOnly), qPrintable(reader.fileName()));
    const ProcessOutcome outcome = scene.run();
    reader.close();
    if (outcome.exitedWith(0))
        QSKIP("This file system moves a folder with a file held open inside (as Wine's does)");
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.database), before);
    QVERIFY(scene.run().exitedWith(0));
    QCOMPARE(withoutRecord(folderContent(scene.database)), sampleInstalled("new"));
}

// A run killed after moving the old database aside and before moving the new one in leaves the
// journal and the old copy; the next run puts the old database back before it asks the server.
void WindowsRunTest::nextRunRecoversCutOffSwap()
{
    UpdateScene scene;
    QVERIFY(scene.installDatabase("old"));
    const auto before = folderContent(scene.database);
    const QString staging = scene.parent + QStringLiteral("/.kiv-update-cutoff");
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/x")));
    QFile journal(staging + QStringLiteral("/targets.ini"));
    QVERIFY(journal.open(QIODevice::WriteOnly));
    journal.write("old-db=" + QDir::cleanPath(scene.database).toUtf8() + "\n");
    journal.close();
    QVERIFY(QDir().rename(scene.database, staging + QStringLiteral("/old-db")));
    HttpTestResponse unavailable;
    unavailable.status = 503;
    scene.server.setResponse(scene.release.apiPath(), unavailable);
    const ProcessOutcome outcome = scene.run();
    QVERIFY(outcome.exitedWith(2));
    QCOMPARE(folderContent(scene.database), before);
    QVERIFY(scene.strayEntries().isEmpty());
}

KIV_TEST_CLASS(WindowsRunTest)
#include "WindowsRunTest.moc"
