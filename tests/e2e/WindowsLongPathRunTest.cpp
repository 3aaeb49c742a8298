/*
 * Runs the updater as a separate process against a published test release, telling its states
 * apart by exit code. One scene is carried through the whole sequence, so each run starts from the
 * folder the previous one left: nothing installed, then the old sample, then the new one.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QtTest>

// A database folder deeper than the 260 characters of MAX_PATH, with its lock, staging folder,
// journal and install record beside and inside it: checked, installed, updated and current.
class WindowsLongPathRunTest : public QObject
{
    Q_OBJECT

private slots:
    void databaseBeyondMaxPathIsInstalledAndUpdated();
};

void WindowsLongPathRunTest::databaseBeyondMaxPathIsInstalledAndUpdated()
{
    UpdateScene scene;
    // Each level adds a slash and 50 equal letters, 'p' to 'u', so six levels add 306 characters
    // while each single name stays well under the usual 255 limit.
    for (int level = 0; level < 6; ++level)
        scene.parent += QLatin1Char('/') + QString(50, QLatin1Char(char('p' + level)));
    scene.database = scene.parent + QStringLiteral("/db");
    // Only the parent is created; the database folder itself is left for the first install to
    // make.
    QVERIFY(QDir().mkpath(scene.parent));
    QVERIFY(QDir::toNativeSeparators(scene.database).size() > 300);

    const auto oldFiles = ReleaseFixture::sampleDatabase("old");
    scene.release.publish(ReleaseFixture::databaseArchive(oldFiles));
    const ProcessOutcome first = scene.run({ QStringLiteral("--check") });
    // With --check, exit code 1 means a release is waiting and 0 means the database is current.
    QVERIFY2(first.exitedWith(1), first.standardError.constData());
    const ProcessOutcome installed = scene.run();
    QVERIFY2(installed.exitedWith(0), installed.standardError.constData());
    auto content = folderContent(scene.database);
    // The install record is not among the sample files, so it must be present and taken out before
    // the contents can compare equal.
    QVERIFY(content.remove(QStringLiteral("kiv-update.ini")) == 1);
    QCOMPARE(content, expectedContent(oldFiles));

    const auto newFiles = ReleaseFixture::sampleDatabase("new");
    scene.release.publish(ReleaseFixture::databaseArchive(newFiles));
    const ProcessOutcome available = scene.run({ QStringLiteral("--check") });
    QVERIFY2(available.exitedWith(1), available.standardError.constData());
    const ProcessOutcome updated = scene.run();
    QVERIFY2(updated.exitedWith(0), updated.standardError.constData());
    content = folderContent(scene.database);
    QVERIFY(content.remove(QStringLiteral("kiv-update.ini")) == 1);
    QCOMPARE(content, expectedContent(newFiles));
    const ProcessOutcome current = scene.run({ QStringLiteral("--check") });
    QVERIFY2(current.exitedWith(0), current.standardError.constData());
    QVERIFY(scene.strayEntries().isEmpty());
}

KIV_TEST_CLASS(WindowsLongPathRunTest)
#include "WindowsLongPathRunTest.moc"
