/*
 * Runs the updater as a separate process against a scene with a release server and a database
 * folder, and judges it by exit code, both output streams, the requests the server saw and the
 * files left behind. Typically a test publishes a release, prepares the installed state, runs the
 * program and then compares; snapshots and recorded identities have to be taken between those
 * steps. Further tests cover refused targets, source addresses, a local archive, repeated checks
 * that send a validator, and the cache folder. Tests that call the runner directly instead of the
 * scene's run() spell out all the options themselves.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

// Qt Test pairs a slot with the _data slot of the same name, so renaming one means renaming the
// other as well.
class CheckOperationTest : public QObject
{
    Q_OBJECT

private slots:
    void comparesInstalledWithPublished_data();
    void comparesInstalledWithPublished();
    void writesExactTextReport();
    void writesJsonReport();
    void quietCheckPrintsNothing();
    void refusesUnsafeTargetsBeforeAnyRequest_data();
    void refusesUnsafeTargetsBeforeAnyRequest();
    void reportsNetworkFailure();
    void replacesLegacySource_data();
    void replacesLegacySource();
    void checkOfAFileNamesTheCommandForIt_data();
    void checkOfAFileNamesTheCommandForIt();
    void laterCheckAsksWhetherTheReleaseChanged();
    void everyLaterCheckAsksWhetherTheReleaseChanged();
    void verboseNamesTheCacheFolder_data();
    void verboseNamesTheCacheFolder();
};

// The published MD5 decides whenever there is one; the release identity counts only when no
// checksum is published. A folder without a record cannot be matched with anything and counts as
// outdated.
void CheckOperationTest::comparesInstalledWithPublished_data()
{
    QTest::addColumn<QString>("installed"); // none, unrecorded, md5, identity
    QTest::addColumn<bool>("checksum");
    QTest::addColumn<bool>("sameMd5");
    QTest::addColumn<bool>("sameIdentity");
    QTest::addColumn<int>("code");

    const QString none = QStringLiteral("none");
    const QString unrecorded = QStringLiteral("unrecorded");
    const QString recorded = QStringLiteral("recorded");
    QTest::newRow("missing folder") << none << true << false << false << 1;
    QTest::newRow("folder without record") << unrecorded << true << false << false << 1;
    QTest::newRow("same md5") << recorded << true << true << true << 0;
    QTest::newRow("same md5, new identity") << recorded << true << true << false << 0;
    QTest::newRow("other md5, same identity") << recorded << true << false << true << 1;
    QTest::newRow("no checksum, same identity") << recorded << false << true << true << 0;
    // The recorded MD5 does equal that of the archive, but the check has no published sum to hold
    // against it and does not download the archive, so the new identity alone makes an update
    // available.
    QTest::newRow("no checksum, new identity") << recorded << false << true << false << 1;
}

void CheckOperationTest::comparesInstalledWithPublished()
{
    QFETCH(QString, installed);
    QFETCH(bool, checksum);
    QFETCH(bool, sameMd5);
    QFETCH(bool, sameIdentity);
    QFETCH(int, code);

    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.checksum = checksum;
    scene.release.publish(published);
    // An MD5 of 32 f digits and the identity 9:9:9 stand for a record of some other release. The
    // matching identity is asked for only after publish(), when there is a release to describe.
    const QString md5 = sameMd5 ? ReleaseFixture::md5Of(published.archive)
                                : QStringLiteral("ffffffffffffffffffffffffffffffff");
    const QString identity = sameIdentity ? scene.release.identity() : QStringLiteral("9:9:9");
    if (installed == QLatin1String("unrecorded"))
        QVERIFY(scene.installDatabase("old"));
    else if (installed == QLatin1String("recorded"))
        QVERIFY(scene.installDatabase("old", md5, identity));
    // Taken after the installation and before the run; a snapshot taken earlier would count the
    // test's own files as changes.
    const auto before = folderContent(scene.parent);

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--check") });
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    // The decision has to come from the release data and the checksum. Downloading the archive to
    // hash it could give the right exit code as well, and is caught here.
    QCOMPARE(scene.release.archiveRequests(), 0);
    QCOMPARE(folderContent(scene.parent), before); // a check never writes
    // The line shows the recorded MD5 and time, not values worked out from the folder: with
    // sameMd5 false it must print the 32 f digits, which belong to no archive here.
    const QByteArray installedLine = installed == QLatin1String("none")
        ? QByteArray("Installed:  none\n")
        : installed == QLatin1String("unrecorded")
        ? QByteArray("Installed:  no update record\n")
        : "Installed:  " + md5.toLatin1() + " (2020-01-01T00:00:00Z)\n";
    QVERIFY2(outcome.standardOutput.contains(installedLine), outcome.standardOutput.constData());
    QVERIFY(outcome.standardOutput.endsWith(
        code == 1 ? QByteArray("An update is available. Run kiv-update to install it.\n")
                  : QByteArray("The database is up to date.\n")));
}

// Compares the whole output, so a change to a label, its padding or the order of the lines has to
// be made here too. The installed record carries the published MD5, hence exit code 0 and the
// closing line about an up-to-date database.
void CheckOperationTest::writesExactTextReport()
{
    UpdateScene scene;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    const QString md5 = ReleaseFixture::md5Of(archive);
    QVERIFY(scene.installDatabase("new", md5, scene.release.identity()));

    const ProcessOutcome outcome = scene.run({ QStringLiteral("-c") });
    QVERIFY(outcome.exitedWith(0));
    const QByteArray expected
        = "Database:   " + QFile::encodeName(QDir::toNativeSeparators(scene.database))
        + "\nSource:     " + scene.release.sourceUrl().toUtf8()
        + "\nRelease:    Current database (current-database)\nArchive:    db.zip, "
        + QByteArray::number(archive.size()) + " bytes, 2024-01-31T08:05:09Z\nMD5:        "
        + md5.toLatin1() + "\nInstalled:  " + md5.toLatin1()
        + " (2020-01-01T00:00:00Z)\nThe database is up to date.\n";
    QCOMPARE(outcome.standardOutput, expected);
    QCOMPARE(outcome.standardError, QByteArray());
}

void CheckOperationTest::writesJsonReport()
{
    UpdateScene scene;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--check"), QStringLiteral("-j") });
    QVERIFY(outcome.exitedWith(1));
    QJsonParseError error;
    // A failed parse gives an empty object, so the parse error is checked before values are read
    // from it.
    const QJsonObject report = QJsonDocument::fromJson(outcome.standardOutput, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(report.value(QStringLiteral("operation")).toString(), QStringLiteral("check"));
    QCOMPARE(report.value(QStringLiteral("status")).toString(), QStringLiteral("update-available"));
    QCOMPARE(report.value(QStringLiteral("updateAvailable")).toBool(), true);
    QCOMPARE(report.value(QStringLiteral("message")).toString(),
             QStringLiteral("An update is available"));
    QCOMPARE(report.value(QStringLiteral("remoteMd5")).toString(), ReleaseFixture::md5Of(archive));
    QCOMPARE(report.value(QStringLiteral("database")).toString(),
             QDir::toNativeSeparators(scene.database));
    // The key must be present with a JSON null: for an absent key value() returns Undefined, for
    // which isNull() is false.
    QVERIFY(report.value(QStringLiteral("installedMd5")).isNull());
    QCOMPARE(report.value(QStringLiteral("installed")).toBool(), false);
}

// With -q the exit code is the only answer a script gets, so it must remain 1 although both
// streams stay empty.
void CheckOperationTest::quietCheckPrintsNothing()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const ProcessOutcome outcome = scene.run({ QStringLiteral("-c"), QStringLiteral("-q") });
    QVERIFY(outcome.exitedWith(1));
    QCOMPARE(outcome.standardOutput, QByteArray());
    QCOMPARE(outcome.standardError, QByteArray());
}

// Each row names a target that must not be replaced and the exact reason given for it. The
// placeholders stand for folders whose paths are known only once the scene is built, which happens
// in the test body, after the rows are made.
void CheckOperationTest::refusesUnsafeTargetsBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("target"); // <root>, <home>, <program>, <cwd> are replaced
    QTest::addColumn<QString>("message"); // %1 is the target as held

    const QString refusing = QStringLiteral("Refusing to replace %1: ");
    QTest::newRow("root") << QStringLiteral("/")
                          << refusing + QStringLiteral("it is the root of a drive");
    QTest::newRow("home") << QStringLiteral("<home>")
                          << refusing + QStringLiteral("it is the home folder");
    QTest::newRow("program folder")
        << QStringLiteral("<program>") << refusing + QStringLiteral("it holds this program");
    QTest::newRow("current folder")
        << QStringLiteral("<cwd>") << refusing + QStringLiteral("it holds the current folder");
    QTest::newRow("db_extra") << QStringLiteral("<root>/data/db_extra")
                              << refusing
            + QStringLiteral("no longer uses the extra database; -D names the main database "
                             "folder (db)");
    QTest::newRow("a file") << QStringLiteral("<root>/data/file")
                            << QStringLiteral(
                                   "%1 is a file; only a database folder can be updated");
    QTest::newRow("not a database")
        << QStringLiteral("<root>/data/letters")
        << refusing + QStringLiteral("it does not look like a signature database");
}

// Builds the forbidden targets under one root, fills the placeholders in the row's target, and
// runs both a check and an update on it. Both must give the same refusal with exit code 4, send no
// request and leave the tree as it was.
void CheckOperationTest::refusesUnsafeTargetsBeforeAnyRequest()
{
    QFETCH(QString, target);
    QFETCH(QString, message);

    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const QString programFolder = scene.runner.rootPath() + QStringLiteral("/app");
    // The refusal for the program's own folder can be tried only where the running program lies
    // within the scene, hence the copy.
    QVERIFY(!scene.runner.useProgramCopyIn(programFolder).isEmpty());
    const QString cwd = scene.runner.rootPath() + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(cwd));
    scene.runner.setWorkingDirectory(cwd);
    QVERIFY(QDir().mkpath(scene.parent + QStringLiteral("/db_extra/PE")));
    QFile file(scene.parent + QStringLiteral("/file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QFile letter(scene.parent + QStringLiteral("/letters/letter.txt"));
    QVERIFY(QDir().mkpath(scene.parent + QStringLiteral("/letters")));
    QVERIFY(letter.open(QIODevice::WriteOnly));
    letter.close();
#ifdef Q_OS_WIN
    // The root is the current drive's, and the home folder the user's profile, which no
    // variable of the runner's moves.
    if (target == QLatin1String("/"))
        target = QFileInfo(cwd).absoluteFilePath().left(3);
    // This comes before the general replacement below, which then finds no home placeholder left
    // and cannot put the runner's folder in its place.
    target.replace(QLatin1String("<home>"), QDir::homePath());
#endif
    target.replace(QLatin1String("<root>"), scene.runner.rootPath())
        .replace(QLatin1String("<home>"), scene.runner.homePath())
        .replace(QLatin1String("<program>"), programFolder)
        .replace(QLatin1String("<cwd>"), cwd);
    // scene.run() takes the target from here. The expected message is filled with the same text,
    // so the program has to print the path just as it received it.
    scene.database = target;
    // The snapshot covers the whole root and not only the parent of the database, so a change in
    // the program's or the working folder shows too.
    const auto before = folderContent(scene.runner.rootPath());

    for (const QString &mode : { QStringLiteral("--check"), QStringLiteral("--update") }) {
        const ProcessOutcome outcome = scene.run({ mode });
        QVERIFY(outcome.exitedWith(4));
        QCOMPARE(outcome.standardError, "kiv-update: " + message.arg(target).toUtf8() + "\n");
        QVERIFY(outcome.standardOutput.contains("Source:     "));
    }
    QVERIFY(scene.server.requests().isEmpty());
    QCOMPARE(folderContent(scene.runner.rootPath()), before);
}

// Binding a listener and closing it again yields a port on which nothing listens any more, so the
// connection fails without the test depending on a fixed port number. The report must stop short
// of the installed state, since no release was read to compare it with.
void CheckOperationTest::reportsNetworkFailure()
{
    UpdateScene scene;
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    const QString source
        = QStringLiteral("http://127.0.0.1:%1/orvel/Kivscan/releases/tag/current-database")
              .arg(port);
    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-c"),
                             QStringLiteral("-U"), source, QStringLiteral("-D"), scene.database,
                             QStringLiteral("--timeout"), QStringLiteral("5000") });
    QVERIFY(outcome.exitedWith(2));
    QVERIFY(outcome.standardError.startsWith("kiv-update: "));
    QVERIFY(outcome.standardOutput.contains("Source:     " + source.toUtf8() + "\n"));
    QVERIFY(!outcome.standardOutput.contains("Installed:"));
}

// Only the exact legacy address is exchanged for the current one. A trailing slash, another letter
// case or http instead of https makes it a different address, which is used as the user gave it.
void CheckOperationTest::replacesLegacySource_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("used");

    const QString current
        = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/current-database");
    const QString legacy = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/db");
    QTest::newRow("legacy") << legacy << current;
    QTest::newRow("trailing slash kept") << legacy + QLatin1Char('/') << legacy + QLatin1Char('/');
    QTest::newRow("letter case kept")
        << QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/DB")
        << QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/DB");
    QTest::newRow("http kept") << QStringLiteral("http://github.com/orvel/Kivscan/releases/tag/db")
                               << QStringLiteral("http://github.com/orvel/Kivscan/releases/tag/db");
}

// The refused target stops the run before any request, so the public host is never contacted;
// the report still names the source the run would have used.
void CheckOperationTest::replacesLegacySource()
{
    QFETCH(QString, given);
    QFETCH(QString, used);

    UpdateScene scene;
    // The folder must exist and hold something other than a database: the refusal this causes,
    // with exit code 4, is what keeps the run off the network.
    QVERIFY(QDir().mkpath(scene.parent + QStringLiteral("/letters/notes")));
    const ProcessOutcome outcome = scene.runner.run(
        { QStringLiteral("--nosettings"), QStringLiteral("-c"), QStringLiteral("-U"), given,
          QStringLiteral("-D"), scene.parent + QStringLiteral("/letters") });
    QVERIFY(outcome.exitedWith(4));
    QVERIFY2(outcome.standardOutput.contains("Source:     " + used.toUtf8() + "\n"),
             outcome.standardOutput.constData());
}

void CheckOperationTest::checkOfAFileNamesTheCommandForIt_data()
{
    QTest::addColumn<QString>("given"); // relative to the working folder
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain name") << QStringLiteral("db.zip") << QStringLiteral("db.zip");
#ifdef Q_OS_WIN
    // As the command prompt and PowerShell read it back.
    QTest::newRow("blank") << QStringLiteral("usb/kiv db.zip")
                           << QStringLiteral("\"usb/kiv db.zip\"");
    QTest::newRow("apostrophe") << QStringLiteral("it's.zip") << QStringLiteral("\"it's.zip\"");
#else
    QTest::newRow("blank") << QStringLiteral("usb/kiv db.zip")
                           << QStringLiteral("'usb/kiv db.zip'");
    // Inside single quotes a POSIX shell has no escape, so the text closes the quote, adds an
    // escaped apostrophe and opens a new quote. The doubled backslash is C++ spelling; the program
    // prints one.
    QTest::newRow("apostrophe") << QStringLiteral("it's.zip") << QStringLiteral("'it'\\''s.zip'");
#endif
}

// The plain command would download from the default source; the file given is what the user
// means to install, so the advice names it as typed, quoted for the shell where needed, with the
// options that chose the database.
void CheckOperationTest::checkOfAFileNamesTheCommandForIt()
{
    QFETCH(QString, given);
    QFETCH(QString, shown);
    UpdateScene scene;
    // The recorded MD5 differs from that of the file written below, so the file counts as an
    // update and the advice is printed.
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const QString folder = scene.runner.rootPath() + QStringLiteral("/media");
    QVERIFY(QDir().mkpath(QFileInfo(folder + QLatin1Char('/') + given).path()));
    QFile file(folder + QLatin1Char('/') + given);
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(archive) == archive.size());
    file.close();
    // The name is passed as a relative one and must resolve from here, while the advice repeats it
    // unchanged rather than as an absolute path.
    scene.runner.setWorkingDirectory(folder);

    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
                             QStringLiteral("--check"), QStringLiteral("--archive"), given });
    QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
    // The advice drops --check, which would keep the command from installing, and retains
    // --nosettings and -D. The database path is expected without quotes, so the scene's folder
    // must have a path that needs none.
    QVERIFY2(
        outcome.standardOutput.endsWith("\nAn update is available. Run kiv-update --nosettings -D "
                                        + QFile::encodeName(scene.database) + " --archive "
                                        + shown.toUtf8() + " to install it.\n"),
        outcome.standardOutput.constData());
    QVERIFY(scene.server.requests().isEmpty());
}

// A later check asks the release server only whether the release it read changed, and reports
// exactly what a full answer gives.
void CheckOperationTest::laterCheckAsksWhetherTheReleaseChanged()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    // The W/ prefix marks a weak validator. It is part of the value and must come back with it,
    // quotes included.
    published.etag = "W/\"r1\"";
    scene.release.publish(published);
    // Where a service's CacheDirectory= puts it.
    const QString cache = scene.runner.rootPath() + QStringLiteral("/service-cache");
    scene.runner.setEnv(QStringLiteral("CACHE_DIRECTORY"), cache);
    // Each round runs the same check twice, first with nothing kept and then with the kept
    // document; one round uses the text report, the other JSON. Two rounds of two runs give the
    // four requests counted below.
    for (const QStringList &report : { QStringList(), QStringList { QStringLiteral("--json") } }) {
        const ProcessOutcome full = scene.run(QStringList { QStringLiteral("--check") } + report);
        QVERIFY(full.exitedWith(1));
        const ProcessOutcome asked = scene.run(QStringList { QStringLiteral("--check") } + report);
        QVERIFY2(asked.exitedWith(1), asked.standardError.constData());
        QCOMPARE(asked.standardOutput, full.standardOutput);
        QCOMPARE(asked.standardError, full.standardError);
        scene.release.publish(published); // the next full answer
        // remove() fails when the file is absent, so this also proves that the round kept the
        // document in the service's folder. Without the removal the first check of the next round
        // would already send a validator.
        QVERIFY(QFile::remove(cache + QStringLiteral("/release.json")));
    }
    const QList<HttpTestRequest> requests = scene.server.requestsFor(scene.release.apiPath());
    QCOMPARE(requests.size(), 4);
    // Requests 0 and 1 belong to the text round: the first had no validator to send, the second
    // returns the one that came with the first answer.
    QVERIFY(!requests.at(0).hasHeader("If-None-Match"));
    QCOMPARE(requests.at(1).header("If-None-Match"), QByteArray("W/\"r1\""));
}

// An answer that the kept document still holds brings no document to keep: the kept one stays,
// and every later check asks about it again.
void CheckOperationTest::everyLaterCheckAsksWhetherTheReleaseChanged()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.etag = "\"r1\"";
    scene.release.publish(published);
    QByteArray firstReport;
    // Two checks would not be enough: the third shows that an answer without a document leaves the
    // kept one and its validator in place for the next request.
    for (int check = 0; check < 3; ++check) {
        const ProcessOutcome outcome = scene.run({ QStringLiteral("--check") });
        QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
        if (check == 0)
            firstReport = outcome.standardOutput;
        QCOMPARE(outcome.standardOutput, firstReport);
    }
    const QList<HttpTestRequest> requests = scene.server.requestsFor(scene.release.apiPath());
    QCOMPARE(requests.size(), 3);
    QVERIFY(!requests.at(0).hasHeader("If-None-Match"));
    QCOMPARE(requests.at(1).header("If-None-Match"), QByteArray("\"r1\""));
    QCOMPARE(requests.at(2).header("If-None-Match"), QByteArray("\"r1\""));
}

void CheckOperationTest::verboseNamesTheCacheFolder_data()
{
    QTest::addColumn<QString>("service"); // CACHE_DIRECTORY, relative to the root; empty: unset
    QTest::addColumn<QString>("expected"); // relative to the root; empty: the user's cache
    QTest::newRow("the user's cache") << QString() << QString();
    QTest::newRow("a service's cache")
        << QStringLiteral("service/kiv") << QStringLiteral("service/kiv");
    // systemd lists the folders of CacheDirectory=; the first is the service's own.
    QTest::newRow("the first of a service's caches")
        << QStringLiteral("first") + QDir::listSeparator() + QStringLiteral("second")
        << QStringLiteral("first");
}

// The kept release document and archives are found through the one line that names their
// folder, on standard error among the request log's lines, and only there.
void CheckOperationTest::verboseNamesTheCacheFolder()
{
    QFETCH(QString, service);
    QFETCH(QString, expected);
    UpdateScene scene;
    ReleaseFixture::Release published; // with a validator, so that the document is kept
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.etag = "\"r1\"";
    scene.release.publish(published);
    const QString root = scene.runner.rootPath() + QLatin1Char('/');
    // With an empty column the test does not set CACHE_DIRECTORY. Otherwise each listed folder
    // becomes absolute: with root /r/ and a colon as separator, first:second turns into
    // /r/first:/r/second.
    if (!service.isEmpty())
        scene.runner.setEnv(
            QStringLiteral("CACHE_DIRECTORY"),
            root + service.replace(QDir::listSeparator(), QString(QDir::listSeparator()) + root));
    const QString folder = expected.isEmpty() ? scene.runner.programCachePath() : root + expected;
    const QByteArray line
        = "kiv-update: cache folder: " + QFile::encodeName(QDir::toNativeSeparators(folder)) + "\n";

    const ProcessOutcome verbose
        = scene.run({ QStringLiteral("--check"), QStringLiteral("--verbose") });
    QVERIFY2(verbose.exitedWith(1), verbose.standardError.constData());
    // The line has to be the first on standard error, ahead of the log of requests.
    QVERIFY2(verbose.standardError.startsWith(line), verbose.standardError.constData());
    QCOMPARE(verbose.standardError.count("cache folder"), 1);
    QVERIFY(!verbose.standardOutput.contains("cache folder"));
    // Naming the folder is not enough: the kept document must lie in it, which ties the printed
    // path to the one in use.
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/release.json")));

    const ProcessOutcome plain = scene.run({ QStringLiteral("--check") });
    QVERIFY2(plain.exitedWith(1), plain.standardError.constData());
    QVERIFY(!plain.standardError.contains("cache folder"));
}

KIV_TEST_CLASS(CheckOperationTest)

#include "CheckOperationTest.moc"
