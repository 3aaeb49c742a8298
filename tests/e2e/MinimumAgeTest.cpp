/*
 * Runs the updater as a process against a test server whose archives carry a chosen publication
 * time, and checks how the minimum age holds back both a check and an update. Ages are taken back
 * from the current clock when a test publishes, and lie far from the limit, so a slow run does not
 * change a result. The release tests give the time as the asset's, the plain-server test as a
 * Last-Modified header; the limit comes from the command line or a settings file. Qt Test calls
 * each _data method first to fill the rows that the method of the same name then fetches.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// A fleet that follows a release with --min-age installs an archive only once it has been public
// that long; before that a check and an update both end with 0 and say when it will be due.
class MinimumAgeTest : public QObject
{
    Q_OBJECT

private slots:
    void waitsUntilTheArchiveIsOldEnough_data();
    void waitsUntilTheArchiveIsOldEnough();
    void jsonSaysWhenItIsDue();
    void forceInstallsAYoungArchive();
    void plainServerIsJudgedByLastModified_data();
    void plainServerIsJudgedByLastModified();
    void settingsGiveTheMinimumAge_data();
    void settingsGiveTheMinimumAge();
};

namespace {

// The quoted T and Z are copied as they stand, so the time has to be UTC already; 0 gives
// 1970-01-01T00:00:00Z.
QString isoTime(qint64 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Publishes the sample database "new" with the asset time that many seconds ago.
void publishAged(UpdateScene &scene, qint64 ageSeconds, QByteArray *archive = nullptr)
{
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    // A larger age gives an earlier time: 3600 dates the asset one hour before now.
    published.updatedAt = isoTime(QDateTime::currentSecsSinceEpoch() - ageSeconds);
    scene.release.publish(published);
    if (archive)
        *archive = published.archive;
}

} // namespace

void MinimumAgeTest::waitsUntilTheArchiveIsOldEnough_data()
{
    QTest::addColumn<bool>("check");
    QTest::addColumn<qint64>("age");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("installs");
    // The limit in the run is 1d, 86400 seconds: 3600 stays below it and 2 * 86400 = 172800 is
    // past it. A check ends with 1 only for an update that is due, so a young one looks like
    // "nothing to do" to a calling script.
    QTest::newRow("check, young") << true << qint64(3600) << 0 << false;
    QTest::newRow("check, old enough") << true << qint64(2 * 86400) << 1 << false;
    QTest::newRow("update, young") << false << qint64(3600) << 0 << false;
    // An update ends with 0 whether it waits or installs, so the installs column is what tells
    // these two rows apart.
    QTest::newRow("update, old enough") << false << qint64(2 * 86400) << 0 << true;
}

void MinimumAgeTest::waitsUntilTheArchiveIsOldEnough()
{
    QFETCH(bool, check);
    QFETCH(qint64, age);
    QFETCH(int, code);
    QFETCH(bool, installs);

    UpdateScene scene;
    publishAged(scene, age);
    // The recorded MD5 differs from the published archive's, so there is an update to decide
    // about.
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);
    QStringList arguments { QStringLiteral("--min-age"), QStringLiteral("1d") };
    if (check)
        arguments.append(QStringLiteral("--check"));
    const ProcessOutcome outcome = scene.run(arguments);
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    // Waiting must be decided before the download: a check of either age and a young update
    // request no archive at all.
    QCOMPARE(scene.release.archiveRequests(), installs ? 1 : 0);
    if (installs) {
        QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
        return;
    }
    QCOMPARE(folderContent(scene.database), before);
    // The check that ends with 1 reports an update that is due, so the waiting text is expected
    // only with 0.
    if (code == 0)
        QVERIFY2(outcome.standardOutput.contains(
                     "An update is available but not yet due: published at "),
                 outcome.standardOutput.constData());
}

void MinimumAgeTest::jsonSaysWhenItIsDue()
{
    UpdateScene scene;
    // Read from the clock once, because the expected message needs this exact second again, both
    // as the publication time and as the base of the due time.
    const qint64 publishedAt = QDateTime::currentSecsSinceEpoch() - 3600;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.updatedAt = isoTime(publishedAt);
    scene.release.publish(published);

    const ProcessOutcome outcome
        = scene.run({ QStringLiteral("--check"), QStringLiteral("--json"),
                      QStringLiteral("--min-age"), QStringLiteral("1d12h") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    const QJsonObject report = QJsonDocument::fromJson(outcome.standardOutput).object();
    QCOMPARE(report.value(QStringLiteral("updateAvailable")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    // A field added to or dropped from the report fails here, even when the three values checked
    // by name stay right.
    QCOMPARE(report.size(), 16);
    // 1d12h is 86400 + 43200 = 129600 seconds, which is added to the publication time; the message
    // repeats the duration as it was typed.
    QCOMPARE(report.value(QStringLiteral("message")).toString(),
             QStringLiteral("An update is available but not yet due: published at %1, it is "
                            "installed from %2 on (minimum age 1d12h)")
                 .arg(isoTime(publishedAt), isoTime(publishedAt + 129600)));
}

void MinimumAgeTest::forceInstallsAYoungArchive()
{
    UpdateScene scene;
    // One minute is far below the 1d asked for, so without --force this run would wait.
    publishAged(scene, 60);
    const ProcessOutcome outcome = scene.run(
        { QStringLiteral("--force"), QStringLiteral("--min-age"), QStringLiteral("1d") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
}

void MinimumAgeTest::plainServerIsJudgedByLastModified_data()
{
    QTest::addColumn<qint64>("age"); // -1: no Last-Modified
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("message");
    // Against the limit of 2d, 172800 seconds, an age of 3 * 86400 = 259200 is due and 600 is not.
    QTest::newRow("old enough") << qint64(3 * 86400) << 1 << QByteArray("An update is available");
    QTest::newRow("young") << qint64(600) << 0
                           << QByteArray("An update is available but not yet due: published at ");
    // An unknown age counts as too young, not as old enough, and the message gives no due time
    // because none can be worked out.
    QTest::newRow("no Last-Modified")
        << qint64(-1) << 0
        << QByteArray("An update is available but not yet due: the server does not say when it "
                      "was published, so its age cannot reach the minimum of 2d");
}

void MinimumAgeTest::plainServerIsJudgedByLastModified()
{
    QFETCH(qint64, age);
    QFETCH(int, code);
    QFETCH(QByteArray, message);

    UpdateScene scene;
    HttpTestResponse archive;
    archive.body = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    if (age >= 0) {
        // The header needs English day and month names, hence the C locale instead of the
        // system's. GMT is only quoted text here, so the time itself must be in UTC.
        const QDateTime modified = QDateTime::currentDateTimeUtc().addSecs(-age);
        archive.headers.append({ "Last-Modified",
                                 QLocale::c()
                                     .toString(modified,
                                               QStringLiteral("ddd, dd MMM yyyy "
                                                              "HH:mm:ss 'GMT'"))
                                     .toLatin1() });
    }
    scene.server.setResponse(QStringLiteral("/plain/db.zip"), archive);
    const ProcessOutcome outcome = scene.runner.run(
        { QStringLiteral("--nosettings"), QStringLiteral("-U"),
          scene.server.url(QStringLiteral("/plain/db.zip")), QStringLiteral("-D"), scene.database,
          QStringLiteral("--check"), QStringLiteral("--min-age"), QStringLiteral("2d") });
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.contains(message), outcome.standardOutput.constData());
}

void MinimumAgeTest::settingsGiveTheMinimumAge_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("standardError");
    QTest::newRow("a duration") << QByteArray("1d") << 0 << QByteArray();
    // A value that cannot be read stops the run with 4 and names the setting; it is not taken as
    // "no minimum".
    QTest::newRow("not a duration")
        << QByteArray("one day") << 4
        << QByteArray("Scan/Kiv/Update/MinAge requires a duration such as 3600, 90m, 12h or 2d");
}

void MinimumAgeTest::settingsGiveTheMinimumAge()
{
    QFETCH(QByteArray, value);
    QFETCH(int, code);
    QFETCH(QByteArray, standardError);

    UpdateScene scene;
    publishAged(scene, 3600);
    const QString settings = scene.runner.rootPath() + QStringLiteral("/kiv.ini");
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // In an INI file the backslash separates nested groups, so this key under [Scan] is
    // Scan/Kiv/Update/MinAge, the name the error message uses.
    file.write("[Scan]\nKiv\\Update\\MinAge=" + value + "\n");
    // The text may still be in the file's buffer; closing writes it out before the program reads
    // the settings.
    file.close();
    // No --min-age is passed, so the one-hour-old archive is held back by the 1d from the file.
    const ProcessOutcome outcome = scene.runner.run(
        { QStringLiteral("-s"), settings, QStringLiteral("-U"), scene.release.sourceUrl(),
          QStringLiteral("-D"), scene.database, QStringLiteral("--check") });
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.contains(standardError), outcome.standardError.constData());
    if (code == 0)
        QVERIFY(outcome.standardOutput.contains("not yet due"));
}

KIV_TEST_CLASS(MinimumAgeTest)

#include "MinimumAgeTest.moc"
