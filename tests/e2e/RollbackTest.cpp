/*
 * Runs the update tool end to end against a release server of its own and checks what a rollback
 * does to the database, its record, the cache and later runs. Each test builds a fresh scene, so
 * no state passes between them. Where a predecessor is needed, archive "one" and then "two" are
 * installed first, because the second installation is what leaves something to go back to. Results
 * are judged from outside: the exit code, the two streams, the files on disk and the requests the
 * server counted.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// A database that turns out bad is rolled back offline to the one installed before it, and the
// archive taken out stays out until another one is published or --force asks for it.
class RollbackTest : public QObject
{
    Q_OBJECT

private slots:
    void putsThePreviousDatabaseBack();
    void holdsTheRolledBackArchiveBack();
    void forceInstallsAHeldBackArchive();
    void aNewPublicationEndsTheHold();
    void withNothingToGoBackTo_data();
    void withNothingToGoBackTo();
    void refusesOtherModes_data();
    void refusesOtherModes();
};

namespace {

QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

QString recordPath(const UpdateScene &scene)
{
    return scene.database + QStringLiteral("/kiv-update.ini");
}

// Installs "one", then "two" over it, from the scene's release.
bool installTwoReleases(UpdateScene &scene)
{
    // Expects a scene with nothing installed. The order fixes the roles for the callers: "two"
    // ends up current, and "one" becomes its predecessor in the record and in the cache.
    scene.release.publish(sampleArchive("one"));
    if (!scene.run().exitedWith(0))
        return false;
    scene.release.publish(sampleArchive("two"));
    return scene.run().exitedWith(0);
}

} // namespace

void RollbackTest::putsThePreviousDatabaseBack()
{
    UpdateScene scene;
    QVERIFY(installTwoReleases(scene));
    const QString cache = scene.runner.programCachePath();
    // Checks the starting point: if the second installation kept no archive, the failure shows
    // here and not as a failed rollback.
    QVERIFY(QFileInfo::exists(cache + QStringLiteral("/previous.zip")));
    // Counted after both installations, so that an equal count after the rollback means it sent no
    // request.
    const int requests = scene.server.requests().size();

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--rollback") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(scene.server.requests().size(), requests); // offline
    QVERIFY2(outcome.standardOutput.endsWith(
                 "Rolled back to the previous database: 4 signatures in "
                 + QFile::encodeName(scene.database) + "; the archive "
                 + ReleaseFixture::md5Of(sampleArchive("two")).toLatin1() + " is held back.\n"),
             outcome.standardOutput.constData());
    // The record lies inside the database folder but is no part of the archive. Taking it out of
    // the map leaves the files that must match sample "one" exactly.
    auto installed = folderContent(scene.database);
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("one")));
    // The leading line feed ties the key to the start of a line. Without it, "Md5=" would also be
    // found inside "HeldBackMd5=".
    QVERIFY(
        record.contains("\nMd5=" + ReleaseFixture::md5Of(sampleArchive("one")).toLatin1() + "\n"));
    QVERIFY(record.contains(
        "\nHeldBackMd5=" + ReleaseFixture::md5Of(sampleArchive("two")).toLatin1() + "\n"));
    QVERIFY(!record.contains("Previous"));
    QCOMPARE(scene.strayEntries(), QStringList());
    // The cache keeps the archive now installed, for the next ranged download, and nothing older.
    QCOMPARE(fileContent(cache + QStringLiteral("/archive.zip")), sampleArchive("one"));
    QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/previous.zip")));

    // A rollback goes one step only: a second one does not swap "two" back in, but ends with exit
    // code 3.
    const ProcessOutcome again = scene.run({ QStringLiteral("--rollback") });
    QVERIFY(again.exitedWith(3));
    QCOMPARE(again.standardError,
             "kiv-update: There is no previous database to roll back to in "
                 + QFile::encodeName(scene.database) + "\n");
}

void RollbackTest::holdsTheRolledBackArchiveBack()
{
    UpdateScene scene;
    QVERIFY(installTwoReleases(scene));
    QVERIFY(scene.run({ QStringLiteral("--rollback") }).exitedWith(0));
    // The command named is the one that installs it into this database, from this source.
    const QByteArray held
        = "The published archive is held back: it was rolled back, and only kiv-update --force "
          "--nosettings -D "
        + QFile::encodeName(scene.database) + " -U " + scene.release.sourceUrl().toUtf8()
        + " installs it again.\n";
    // Already includes the downloads of both installations; the plain update below must not add to
    // it.
    const int downloads = scene.release.archiveRequests();

    // The published "two" differs from the installed "one", yet the exit code is 0 and not the 1
    // of an available update, because a held archive does not count as one.
    const ProcessOutcome check = scene.run({ QStringLiteral("--check") });
    QVERIFY2(check.exitedWith(0), check.standardError.constData());
    QVERIFY2(check.standardOutput.endsWith(held), check.standardOutput.constData());
    const ProcessOutcome json = scene.run({ QStringLiteral("--check"), QStringLiteral("--json") });
    const QJsonObject report = QJsonDocument::fromJson(json.standardOutput).object();
    // The default of true makes a missing or non-boolean value fail the comparison instead of
    // passing as false.
    QCOMPARE(report.value(QStringLiteral("updateAvailable")).toBool(true), false);
    // The JSON message carries the same sentence without its full stop and line feed, so both are
    // added before comparing.
    QCOMPARE(report.value(QStringLiteral("message")).toString() + QStringLiteral(".\n"),
             QString::fromLatin1(held));

    const ProcessOutcome update = scene.run();
    QVERIFY(update.exitedWith(0));
    QVERIFY(update.standardOutput.endsWith(held));
    QCOMPARE(scene.release.archiveRequests(), downloads);
    QVERIFY(folderContent(scene.database).value(QStringLiteral("generic.sg")).contains("one"));
}

void RollbackTest::forceInstallsAHeldBackArchive()
{
    UpdateScene scene;
    QVERIFY(installTwoReleases(scene));
    QVERIFY(scene.run({ QStringLiteral("--rollback") }).exitedWith(0));
    const ProcessOutcome forced = scene.run({ QStringLiteral("--force") });
    QVERIFY2(forced.exitedWith(0), forced.standardError.constData());
    QVERIFY(forced.standardOutput.contains("Installed 4 signatures"));
    // Forcing "two" in again ends the hold and makes "one" the recorded predecessor once more, as
    // after the first update.
    const QByteArray record = fileContent(recordPath(scene));
    QVERIFY(!record.contains("HeldBack"));
    QVERIFY(record.contains(
        "\nPreviousMd5=" + ReleaseFixture::md5Of(sampleArchive("one")).toLatin1() + "\n"));
}

void RollbackTest::aNewPublicationEndsTheHold()
{
    UpdateScene scene;
    QVERIFY(installTwoReleases(scene));
    QVERIFY(scene.run({ QStringLiteral("--rollback") }).exitedWith(0));
    ReleaseFixture::Release three;
    three.archive = sampleArchive("three");
    three.assetId = 3;
    scene.release.publish(three);
    // Exit code 1 reports an available update: the hold covers the archive "two", not whatever is
    // published after it.
    QVERIFY(scene.run({ QStringLiteral("--check") }).exitedWith(1));
    const ProcessOutcome update = scene.run();
    QVERIFY2(update.exitedWith(0), update.standardError.constData());
    QVERIFY(update.standardOutput.contains("Installed 4 signatures"));
    QVERIFY(!fileContent(recordPath(scene)).contains("HeldBack"));
    QVERIFY(folderContent(scene.database).value(QStringLiteral("generic.sg")).contains("three"));
}

void RollbackTest::withNothingToGoBackTo_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("standardError");
    // Rows hold fragments, matched with contains(). This one stops before the database path, and
    // its closing "in" keeps it from matching the message about an archive gone from the cache.
    const QByteArray none = "There is no previous database to roll back to in ";
    QTest::newRow("no database") << QStringLiteral("none") << none;
    QTest::newRow("one installation only") << QStringLiteral("once") << none;
    QTest::newRow("previous archive gone from the cache")
        << QStringLiteral("cache emptied")
        << QByteArray("There is no previous database to roll back to: its archive is no longer "
                      "in the cache");
    QTest::newRow("previous archive changed in the cache")
        << QStringLiteral("cache changed") << QByteArray("MD5");
}

void RollbackTest::withNothingToGoBackTo()
{
    QFETCH(QString, state);
    QFETCH(QByteArray, standardError);

    UpdateScene scene;
    const QString previous = scene.runner.programCachePath() + QStringLiteral("/previous.zip");
    if (state == QLatin1String("once")) {
        scene.release.publish(sampleArchive("one"));
        QVERIFY(scene.run().exitedWith(0));
    } else if (state != QLatin1String("none")) {
        QVERIFY(installTwoReleases(scene));
        // Either the archive is deleted, or it is set to 100 bytes, so that it is still there but
        // no longer has the recorded MD5.
        QVERIFY(state == QLatin1String("cache emptied") ? QFile::remove(previous)
                                                        : QFile::resize(previous, 100));
    }
    // Taken after the cache was tampered with and just before the rollback. It looks at the parent
    // folder, so an entry left beside the database would count as a change too.
    const auto before = folderContent(scene.parent);
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--rollback") });
    // An archive that fails its MD5 check gives 5; having nothing to go back to gives 3, whether
    // the database, the predecessor or its archive is absent.
    QVERIFY2(outcome.exitedWith(state == QLatin1String("cache changed") ? 5 : 3),
             outcome.standardError.constData());
    QVERIFY2(outcome.standardError.contains(standardError), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.parent), before);
}

void RollbackTest::refusesOtherModes_data()
{
    QTest::addColumn<QString>("other");
    QTest::newRow("--check") << QStringLiteral("--check");
    QTest::newRow("--update") << QStringLiteral("--update");
    QTest::newRow("--force") << QStringLiteral("--force");
}

void RollbackTest::refusesOtherModes()
{
    QFETCH(QString, other);
    UpdateScene scene;
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--rollback"), other });
    // Nothing is installed here, so a rollback that got as far as looking for a predecessor would
    // end with 3. Code 4 shows that the options are refused before that.
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(outcome.standardError,
             "kiv-update: --rollback and " + other.toLatin1() + " are mutually exclusive\n");
}

KIV_TEST_CLASS(RollbackTest)

#include "RollbackTest.moc"
