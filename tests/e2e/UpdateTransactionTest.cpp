/*
 * Runs the updater as a separate process against a loopback release and checks what it leaves
 * behind. Each test publishes an archive, mostly over an installed database, starts the program
 * and then compares the exit code, the messages, the folder content and the number of archive
 * downloads. Exact moments, such as a held lock or a folder swapped halfway, are reached by
 * holding back the server's answer, by taking the lock in the test or through
 * UpdateScene::atStep(). The expected exit codes are 0 for success, 3 for a folder that cannot be
 * used, 5 for a rejected archive, 6 for a cancelled run and 7 for a busy one.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Qt Test runs the private slots as tests, in the order of their declaration. A slot whose name
// ends in _data only fills the table for the slot it is named after, which then runs once for each
// row. The class has no data members, so every test makes its own scene. Because the class is
// declared in a source file, the generated .moc file has to be included at the end.
class UpdateTransactionTest : public QObject
{
    Q_OBJECT

private slots:
    void installsIntoMissingFolder();
    void replacesInstalledDatabase();
    void keepsUnchangedFilesOnTheDisk();
    void leavesCurrentDatabaseAlone();
    void forceReinstallsCurrentDatabase();
    void recordsNewIdentityOfInstalledArchive();
    void failedVerificationLeavesDatabase_data();
    void failedVerificationLeavesDatabase();
    void refusesOversizedArchiveBeforeDownload();
    void fallsBackToUserFolder_data();
    void fallsBackToUserFolder();
    void failsWithoutWritableParent();
    void secondRunIsBusy();
    void runThatFindsItInstalledUnderTheLockStops();
    void heldLockEndsRunAtOnce();
    void lockOnAFileThatLostItsNameIsTakenAgain();
    void removesLockFileBeforeLettingGo();
    void cancelsDuringDownload();
    void restoresInterruptedReplacementFirst();
    void takesOverLockOfKilledRun();
    void refusesStagingFolderOfAnotherUser();
    void stagingFolderClearedByAnotherRunIsNoAttack();
};

namespace {

QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

// The record a run writes, with its installation time taken from the file itself.
// extra: the lines that follow Installed= (the archive to roll back to, the one held back).
QByteArray expectedRecord(const UpdateScene &scene, const QByteArray &archive,
                          const QByteArray &written, const QByteArray &extra = QByteArray())
{
    // The time is the one value a test cannot know beforehand, so it is copied from the record
    // under test. The pattern still fixes its form: a time with milliseconds or without the Z is
    // not captured, and the comparison then fails.
    const QRegularExpression installed(QStringLiteral("\nInstalled=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:"
                                                      "\\d\\d:\\d\\dZ)\n"));
    const QRegularExpressionMatch match = installed.match(QString::fromUtf8(written));
    // The whole text is compared, so the order of the keys and the leading comment are part of
    // what is tested.
    return "; Written by kiv-update. Identifies the archive this database came from.\n"
           "[Update]\nSource="
        + scene.release.sourceUrl().toUtf8()
        + "\nArchive=" + scene.server.url(scene.release.archivePath()).toUtf8()
        + "\nRelease=current-database\nMd5=" + ReleaseFixture::md5Of(archive).toLatin1()
        + "\nAsset=" + scene.release.identity().toUtf8()
        + "\nInstalled=" + match.captured(1).toLatin1() + "\n" + extra;
}

// The inode and the number of names of the file at path.
QPair<ino_t, nlink_t> inodeOf(const QString &path)
{
    // lstat() describes the entry itself, so a symbolic link would show its own inode and not that
    // of its target. When the entry is missing the result is a pair of zeros, which no test here
    // takes for a file that was kept.
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return { info.st_ino, info.st_nlink };
}

QString recordPath(const QString &database)
{
    return database + QStringLiteral("/kiv-update.ini");
}

} // namespace

void UpdateTransactionTest::installsIntoMissingFolder()
{
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.endsWith("Installed 4 signatures in "
                                             + QFile::encodeName(scene.database) + ".\n"),
             outcome.standardOutput.constData());
    auto installed = folderContent(scene.database);
    // take() returns the record and removes it from the map, which leaves just the files that came
    // from the archive.
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(record, expectedRecord(scene, archive, record));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("new")));
    // An empty list means that both the staging folder and the lock file are gone.
    QCOMPARE(scene.strayEntries(), QStringList());
    QCOMPARE(scene.release.archiveRequests(), 1);

    // The record just written has to be good enough for a later run: the check reads it back and
    // finds nothing newer.
    const ProcessOutcome check = scene.run({ QStringLiteral("-c") });
    QVERIFY(check.exitedWith(0));
}

void UpdateTransactionTest::replacesInstalledDatabase()
{
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    // The new release has no such file. The comparison with the sample files further down fails if
    // it outlives the replacement, so the folder has to be replaced as a whole and not merely
    // written over.
    QFile extra(scene.database + QStringLiteral("/PE/retired.sg"));
    QVERIFY(extra.open(QIODevice::WriteOnly));
    extra.close();

    const ProcessOutcome outcome = scene.run({ QStringLiteral("-j") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardOutput.constData());
    QVERIFY(outcome.standardOutput.contains("\"installed\": true"));
    QVERIFY(outcome.standardOutput.contains("\"signatures\": 4"));
    auto installed = folderContent(scene.database);
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    // The database it replaced is the one a rollback puts back.
    QCOMPARE(record,
             expectedRecord(scene, archive, record,
                            "PreviousMd5=ffffffffffffffffffffffffffffffff\nPreviousSource=old\n"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("new")));
    QCOMPARE(scene.strayEntries(), QStringList());
}

// A release changes a few files of many: the unchanged ones stay on the disk as they were, named
// by the new database; the changed ones are written anew; and the removal of the replaced
// database leaves every file of the new one whole.
void UpdateTransactionTest::keepsUnchangedFilesOnTheDisk()
{
    UpdateScene scene;
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    QMap<QString, QByteArray> files = ReleaseFixture::sampleDatabase("old");
    // A comparison by size alone would take this file for unchanged and carry the old content into
    // the new database.
    files[QStringLiteral("PE/packer.sg")] = "packer new\n"; // the same size
    files[QStringLiteral("ELF/linux.sg")] = "linux, longer now\n";
    files[QStringLiteral("PE/added.sg")] = "added\n";
    scene.release.publish(ReleaseFixture::databaseArchive(files));
    const QStringList unchanged { QStringLiteral("_init"), QStringLiteral("generic.sg") };
    const QStringList changed { QStringLiteral("PE/packer.sg"), QStringLiteral("ELF/linux.sg") };
    // The inode tells a file that was kept from an identical copy: a hard link to the old file has
    // the same number, while a copy gets its own.
    QMap<QString, ino_t> before;
    for (const QString &name : unchanged + changed)
        before.insert(name, inodeOf(scene.database + QLatin1Char('/') + name).first);

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    auto installed = folderContent(scene.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(files));
    QCOMPARE(scene.strayEntries(), QStringList());
    for (const QString &name : unchanged) {
        const auto now = inodeOf(scene.database + QLatin1Char('/') + name);
        // The same inode shows that the file was linked and not written again. The link count
        // below then shows that the old folder was removed: while both folders exist the file has
        // two names.
        QCOMPARE(now.first, before.value(name));
        QCOMPARE(now.second, nlink_t(1)); // the replaced database's name is gone
    }
    // A changed file needs an inode of its own. Writing through a shared one would change the
    // database being replaced too, and nothing intact would be left to put back if the run failed.
    for (const QString &name : changed)
        QVERIFY(inodeOf(scene.database + QLatin1Char('/') + name).first != before.value(name));
}

void UpdateTransactionTest::leavesCurrentDatabaseAlone()
{
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);
    // The record names the MD5 of the published archive, which is all that makes this database
    // current.
    QVERIFY(scene.installDatabase("new", ReleaseFixture::md5Of(archive)));
    // The snapshot covers the parent folder, so a forgotten lock or staging folder shows up as a
    // difference as well as a changed database file.
    const auto before = folderContent(scene.parent);

    const ProcessOutcome outcome = scene.run();
    QVERIFY(outcome.exitedWith(0));
    QVERIFY(outcome.standardOutput.endsWith("The database is up to date.\n"));
    // The published checksum and the record are enough to decide, so nothing may be downloaded.
    QCOMPARE(scene.release.archiveRequests(), 0);
    QCOMPARE(folderContent(scene.parent), before);
}

void UpdateTransactionTest::forceReinstallsCurrentDatabase()
{
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);
    // This is the setting of leavesCurrentDatabaseAlone(); only the option differs, so the
    // download and the new record are its doing.
    QVERIFY(scene.installDatabase("new", ReleaseFixture::md5Of(archive)));

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--force") });
    QVERIFY(outcome.exitedWith(0));
    QVERIFY(outcome.standardOutput.endsWith("Installed 4 signatures in "
                                            + QFile::encodeName(scene.database) + ".\n"));
    QCOMPARE(scene.release.archiveRequests(), 1);
    const QByteArray record = fileContent(recordPath(scene.database));
    // No Previous lines are expected, although a database was replaced: the old one came from the
    // same archive, so there is no other to roll back to.
    QCOMPARE(record, expectedRecord(scene, archive, record));
    QCOMPARE(scene.strayEntries(), QStringList());
}

void UpdateTransactionTest::recordsNewIdentityOfInstalledArchive()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("same");
    // Without a published checksum the program can compare only the identity of the asset. The
    // record below holds "7:1:1", which differs from the published one, so the database looks
    // outdated until the archive has been fetched.
    published.checksum = false;
    published.assetId = 42;
    scene.release.publish(published);
    QVERIFY(scene.installDatabase("same", ReleaseFixture::md5Of(published.archive),
                                  QStringLiteral("7:1:1")));
    auto before = folderContent(scene.database);
    // The record is the one file that may change, so it is left out of the comparison on both
    // sides.
    before.remove(QStringLiteral("kiv-update.ini"));

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.endsWith("The database is up to date.\n"));
    // One download is needed to learn that the archive has the recorded MD5. The run then ends as
    // up to date and rewrites the record without replacing any files.
    QCOMPARE(scene.release.archiveRequests(), 1);
    auto after = folderContent(scene.database);
    const QByteArray record = after.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(after, before);
    QVERIFY2(record.contains("\nAsset=" + scene.release.identity().toUtf8() + "\n"),
             record.constData());
    // This is the date that installDatabase() writes; its absence shows that the installation time
    // was renewed together with the identity.
    QVERIFY(!record.contains("2020-01-01"));
    QCOMPARE(scene.strayEntries(), QStringList());

    // The new identity now matches the release, so the check succeeds although there is still no
    // checksum to compare.
    const ProcessOutcome check = scene.run({ QStringLiteral("-c") });
    QVERIFY(check.exitedWith(0));
}

void UpdateTransactionTest::failedVerificationLeavesDatabase_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    QTest::newRow("size mismatch") << QStringLiteral("size")
                                   << QStringLiteral("The downloaded size does not match the "
                                                     "release");
    // The test fills %1 with the MD5 of the archive it serves. The checksum is published in
    // capitals and followed by a file name, while the message has it in lower case and alone, so
    // this row covers the reading of that file too.
    QTest::newRow("md5 mismatch") << QStringLiteral("md5")
                                  << QStringLiteral("MD5 mismatch: expected "
                                                    "0123456789abcdef0123456789abcdef, got %1");
    QTest::newRow("no usable database")
        << QStringLiteral("empty")
        << QStringLiteral("The staged database contains no usable signatures.");
    // An empty message means that the wording is left open and only the program's prefix is
    // checked.
    QTest::newRow("not an archive") << QStringLiteral("garbage") << QString();
}

void UpdateTransactionTest::failedVerificationLeavesDatabase()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);

    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // Each fault spoils a single thing: a size one byte too large, a checksum that belongs to no
    // archive here, a proper archive without signatures, and 4096 equal bytes that are no archive
    // at all. The last branch takes every other name, so a new row needs a branch of its own.
    if (fault == QLatin1String("size"))
        published.publishedSize = published.archive.size() + 1;
    else if (fault == QLatin1String("md5"))
        published.checksumText = "0123456789ABCDEF0123456789ABCDEF  db.zip\n";
    else if (fault == QLatin1String("empty"))
        published.archive = ReleaseFixture::databaseArchive(
            { { QStringLiteral("readme.txt"), "no signatures here" } });
    else
        published.archive = QByteArray(4096, 'x');
    scene.release.publish(published);
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.parent);

    const ProcessOutcome outcome = scene.run();
    // All the faults share one exit code; only the message tells them apart.
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    // QString::arg() prints a warning when the text has no place marker, so it is called only for
    // the row that has one.
    if (message.contains(QLatin1String("%1")))
        message = message.arg(ReleaseFixture::md5Of(published.archive));
    if (!message.isEmpty())
        QCOMPARE(QString::fromUtf8(outcome.standardError),
                 QStringLiteral("kiv-update: ") + message + QLatin1Char('\n'));
    else
        QVERIFY(outcome.standardError.startsWith("kiv-update: "));
    // An archive that does not match the release is asked for once more, past the caches.
    const bool mismatch = fault == QLatin1String("size") || fault == QLatin1String("md5");
    // The other two faults arrive exactly as published, so a second request could bring nothing
    // different and only one is expected.
    QCOMPARE(scene.release.archiveRequests(), mismatch ? 2 : 1);
    QCOMPARE(folderContent(scene.parent), before);
}

void UpdateTransactionTest::refusesOversizedArchiveBeforeDownload()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // This is 256 * 1024 * 1024 + 1, one byte more than 256 MiB. The archive behind it is small
    // and valid, so the refusal can come only from the size that the release states.
    published.publishedSize = 268435457;
    scene.release.publish(published);

    const ProcessOutcome outcome = scene.run();
    QVERIFY(outcome.exitedWith(5));
    QCOMPARE(outcome.standardError,
             QByteArray("kiv-update: The archive exceeds the permitted size\n"));
    QCOMPARE(scene.release.archiveRequests(), 0);
    // The scene had no database, and a refused run must not leave even an empty folder in its
    // place.
    QVERIFY(!QFileInfo::exists(scene.database));
    QCOMPARE(scene.strayEntries(), QStringList());
}

void UpdateTransactionTest::fallsBackToUserFolder_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("userFolder");
    QTest::addColumn<bool>("sameArchive"); // the default folder holds the published archive
                                           // under an older identity, and no checksum is
                                           // published

    const QString readOnly = QStringLiteral("KIV_READONLY_INSTALL");
    // The mark is just an environment variable. The test does not take away the right to write,
    // which is why the row with --nouserfolder can still install into the marked folder.
    QTest::newRow("marked read-only") << readOnly << QStringList() << true << false;
    QTest::newRow("AppImage") << QStringLiteral("APPIMAGE") << QStringList() << true << false;
    // An empty name sets no variable, so the folder next to the program is used as usual.
    QTest::newRow("not marked") << QString() << QStringList() << false << false;
    QTest::newRow("--nouserfolder")
        << readOnly << QStringList { QStringLiteral("--nouserfolder") } << false << false;
    // What the read-only folder holds says nothing about the per-user folder, which is empty.
    QTest::newRow("marked read-only, same archive installed there")
        << readOnly << QStringList() << true << true;
}

void UpdateTransactionTest::fallsBackToUserFolder()
{
    QFETCH(QString, variable);
    QFETCH(QStringList, options);
    QFETCH(bool, userFolder);
    QFETCH(bool, sameArchive);

    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    ReleaseFixture::Release release;
    release.archive = archive;
    release.checksum = !sameArchive;
    scene.release.publish(release);
    const QString app = scene.runner.rootPath() + QStringLiteral("/app");
    // The default folder lies next to the program, so the program is copied into the runner's
    // root, where a test may install and replace a database.
    QVERIFY(!scene.runner.useProgramCopyIn(app).isEmpty());
    const QString user = scene.runner.rootPath() + QStringLiteral("/user");
    // This keeps the per-user folder below the runner's root too, away from the home of whoever
    // runs the tests.
    scene.runner.setEnv(QStringLiteral("KIV_USER_DATA_DIR"), user);
    if (!variable.isEmpty())
        scene.runner.setEnv(variable, QStringLiteral("1"));
    // The installed database next to the program is the default folder.
    scene.database = app + QStringLiteral("/db");
    // Here the record claims the published archive while the files are those of "old". A run that
    // judged by this record would stop as up to date and leave the per-user folder empty.
    if (sameArchive)
        QVERIFY(
            scene.installDatabase("old", ReleaseFixture::md5Of(archive), QStringLiteral("1:1:1")));
    else
        QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto installedBefore = folderContent(scene.database);

    // scene.run() would pass -D and so name the folder. The choice of the folder is what is
    // tested, so the command line is built here without it.
    const ProcessOutcome outcome
        = scene.runner.run(QStringList { QStringLiteral("--nosettings"), QStringLiteral("-U"),
                                         scene.release.sourceUrl() }
                           + options);
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    const QString target = userFolder ? user + QStringLiteral("/db") : scene.database;
    const QByteArray note = userFolder ? " (the default database folder is read-only)" : "";
    QVERIFY2(outcome.standardOutput.endsWith("Installed 4 signatures in "
                                             + QFile::encodeName(target) + note + ".\n"),
             outcome.standardOutput.constData());
    auto installed = folderContent(target);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("new")));
    // When the per-user folder is used, the default one must stay as it was, record included.
    if (userFolder)
        QCOMPARE(folderContent(scene.database), installedBefore);
}

void UpdateTransactionTest::failsWithoutWritableParent()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    // A plain file where a folder is needed stops every user. Missing write permission would not
    // do, since root is not held back by it and the tests may run as root.
    QFile blocker(scene.parent + QStringLiteral("/plain-file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    scene.database = blocker.fileName() + QStringLiteral("/db");

    const ProcessOutcome outcome = scene.run();
    QVERIFY(outcome.exitedWith(3));
    // Linux names the folder for what it is, and what the system said.
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot write to " + QFile::encodeName(blocker.fileName())
                 + ", the folder that holds the database: not a directory\n");
    // The folder is tested before the download, so a run that cannot install fetches nothing.
    QCOMPARE(scene.release.archiveRequests(), 0);
}

void UpdateTransactionTest::secondRunIsBusy()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    // With the answer held back, the first run stops in the middle of its download, with its
    // staging folder made and the lock taken.
    scene.server.holdRoute(scene.release.archivePath());
    QVERIFY(scene.runner.start(scene.commandLine({})));
    // The second run may start only after this request has arrived. Earlier, the first might not
    // hold the lock yet, and the two could change places.
    QVERIFY(scene.server.waitForRequest(scene.release.archivePath(), 20000));

    // The second run has an environment of its own but the same command line, so both want the
    // lock in the same parent folder.
    ProcessRunner second;
    const ProcessOutcome busy = second.run(scene.commandLine({}));
    QVERIFY(busy.exitedWith(7));
    QCOMPARE(busy.standardError,
             "kiv-update: Another database update is running in " + QFile::encodeName(scene.parent)
                 + "\n");
    // Only the first run's staging folder and its lock.
    const QStringList during = scene.strayEntries();
    // A third entry would be a staging folder that the refused run had left behind.
    QCOMPARE(during.size(), 2);
    QVERIFY(during.contains(QStringLiteral(".kiv-update.lock")));

    // The first run cannot end while its archive is held back, so the route is released before
    // finish() is called.
    scene.server.releaseRoute(scene.release.archivePath());
    const ProcessOutcome first = scene.runner.finish();
    QVERIFY2(first.exitedWith(0), first.standardError.constData());
    QCOMPARE(scene.strayEntries(), QStringList());
}

// Two runs that both decided to update: the second takes the lock only after the first has
// installed the archive (and cleared the second's fresh staging folder as a leftover). Holding
// the lock, it reads the install record again and finds the published archive installed.
void UpdateTransactionTest::runThatFindsItInstalledUnderTheLockStops()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    // The command is one string for /bin/sh, so each argument is put in single quotes. This holds
    // as long as no path contains a single quote itself.
    QStringList other;
    for (const QString &argument : QStringList { QStringLiteral(KIV_UPDATE_BINARY) }
             + scene.commandLine({ QStringLiteral("-q") }))
        other.append(QLatin1Char('\'') + argument + QLatin1Char('\''));
    // The run under test has already decided to update when it opens the lock file. The hook lets
    // the other run go from start to end at that point, before the first can take the lock.
    scene.atStep("open", QStringLiteral(".kiv-update.lock"), other.join(QLatin1Char(' ')));

    const ProcessOutcome outcome = scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.endsWith("The database is up to date.\n"),
             outcome.standardOutput.constData());
    // The one download belongs to the other run. Two would mean that this run had acted on what it
    // read before it held the lock.
    QCOMPARE(scene.release.archiveRequests(), 1);
    auto installed = folderContent(scene.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("new")));
    QCOMPARE(scene.strayEntries(), QStringList());
}

void UpdateTransactionTest::heldLockEndsRunAtOnce()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    const QByteArray lockPath
        = QFile::encodeName(scene.parent + QStringLiteral("/.kiv-update.lock"));
    // O_CLOEXEC matters here: a flock() lock belongs to the open file, so a program that inherited
    // the descriptor would share the lock and could keep it after the test's close().
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    // With LOCK_NB a lock that is unexpectedly taken fails the test at once instead of blocking
    // it.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The descriptor stays open until the run has ended; closing it earlier would drop the lock
    // and let the update go ahead.
    const ProcessOutcome busy = scene.run();
    ::close(fd);
    QVERIFY(busy.exitedWith(7));
    QCOMPARE(scene.release.archiveRequests(), 0);
    // The file is still there: a run that did not get the lock must not remove it, since that
    // would take the name away from its holder.
    QCOMPARE(scene.strayEntries(), QStringList { QStringLiteral(".kiv-update.lock") });
}

// Between the program's open of the lock file and its lock, another run replaces the file at the
// path with its own, which it holds. The program's lock on the old file, which no path names any
// more, excludes no one: the program must look again and find the lock held.
void UpdateTransactionTest::lockOnAFileThatLostItsNameIsTakenAgain()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);
    const QString lockPath = scene.parent + QStringLiteral("/.kiv-update.lock");
    // The file starts outside the parent folder, so it is no stray entry before the hook moves it.
    // Both places lie below the same root, so mv can rename it: the inode stays the same, and with
    // it the lock that the test holds.
    const QString otherLock = scene.runner.rootPath() + QStringLiteral("/other.lock");
    const int fd
        = ::open(QFile::encodeName(otherLock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // At the flock() call the program already has the old file open, so the move takes away only
    // its name. The lock that follows succeeds on a file that no other run can find.
    scene.atStep("flock", QStringLiteral(".kiv-update.lock"),
                 QStringLiteral("mv -f '%1' '%2'").arg(otherLock, lockPath));

    const ProcessOutcome outcome = scene.run();
    ::close(fd);
    QVERIFY2(outcome.exitedWith(7), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Another database update is running in " + QFile::encodeName(scene.parent)
                 + "\n");
    QCOMPARE(scene.release.archiveRequests(), 0);
    // The run must give up before it touches the database, even though its first lock succeeded.
    QCOMPARE(folderContent(scene.database), before);
    // The other run's file stays for it to remove.
    QCOMPARE(scene.strayEntries(), QStringList { QStringLiteral(".kiv-update.lock") });
}

// Once the lock file is gone from the path, no other run can lock it any more; while it is still
// there, the lock on it must still be held, or another run could lock a file that is about to
// vanish and a third make a new one: two runs at once.
void UpdateTransactionTest::removesLockFileBeforeLettingGo()
{
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    const QString traceFile = scene.runner.rootPath() + QStringLiteral("/trace");
    // The -y option makes strace print the path behind each descriptor, which is how the lock file
    // is recognised in calls that take only a number. The trace goes to a file of its own, so it
    // does not mix with the program's messages.
    const ProcessOutcome outcome = runTraced(scene,
                                             { QStringLiteral("-y"), QStringLiteral("-e"),
                                               QStringLiteral("trace=flock,close,unlink,unlinkat"),
                                               QStringLiteral("-o"), traceFile });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());

    const QList<QByteArray> lines = fileContent(traceFile).split('\n');
    // A matching line ends like this: flock(5</data/.kiv-update.lock>, LOCK_EX|LOCK_NB) = 0. The
    // number 5 is captured. A lock that was refused ends in an error instead of 0 and does not
    // match.
    const QRegularExpression locked(QStringLiteral("flock\\((\\d+)<.*/\\.kiv-update\\.lock>, "
                                                   "LOCK_EX\\|LOCK_NB\\) = 0$"));
    int lockedAt = -1;
    QByteArray descriptor;
    // The search stops at the first lock that succeeded, and the later steps are looked for only
    // after it, because the same descriptor number may have served another file before.
    for (int i = 0; i < lines.size() && lockedAt < 0; ++i) {
        const QRegularExpressionMatch match = locked.match(QString::fromUtf8(lines[i]));
        if (match.hasMatch()) {
            lockedAt = i;
            descriptor = match.captured(1).toLatin1();
        }
    }
    QVERIFY2(lockedAt >= 0, fileContent(traceFile).constData());
    int removedAt = -1;
    int closedAt = -1;
    // The loop ends at the first close of the locked descriptor, because that is when the lock is
    // let go. A removal after it is not seen, so removedAt stays -1 and the test fails.
    for (int i = lockedAt + 1; i < lines.size() && closedAt < 0; ++i) {
        // Only a removal that succeeded counts. The closing quote after the name ties the match to
        // the path argument and rules out longer names.
        if (lines[i].contains("unlink") && lines[i].contains("/.kiv-update.lock\"")
            && lines[i].endsWith("= 0") && removedAt < 0)
            removedAt = i;
        // The "<" ends the number: with descriptor 5, "close(5<" does not match a close of 52.
        if (lines[i].contains("close(" + descriptor + "<"))
            closedAt = i;
    }
    // Both steps must have been found, the removal first. If the descriptor was not closed in the
    // trace, closedAt is still -1 and the test fails as well.
    QVERIFY2(removedAt >= 0 && closedAt > removedAt, lines.mid(lockedAt).join('\n').constData());
}

void UpdateTransactionTest::cancelsDuringDownload()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    HttpTestResponse slow;
    // 64 MiB in pieces of 16 KiB are 4096 pieces, and at 20 ms each they take about 82 seconds.
    // The interrupt therefore arrives well within the download.
    slow.generatedSize = 64 * 1024 * 1024;
    slow.chunkSize = 16384;
    slow.chunkDelayMs = 20;
    scene.release.setArchiveResponse(slow);
    // The snapshot of the parent folder is compared after the interrupt, so a cancelled run has to
    // remove its partial archive, its staging folder and its lock.
    const auto before = folderContent(scene.parent);

    QVERIFY(scene.runner.start(scene.commandLine({})));
    QVERIFY(scene.server.waitForRequest(scene.release.archivePath(), 20000));
    QVERIFY(scene.runner.interrupt());
    const ProcessOutcome outcome = scene.runner.finish();
    QVERIFY(outcome.exitedWith(6));
    QCOMPARE(outcome.standardError, QByteArray("kiv-update: Cancelled\n"));
    QCOMPARE(folderContent(scene.parent), before);
}

void UpdateTransactionTest::restoresInterruptedReplacementFirst()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // The failure is wanted: a successful update would replace the restored database, and the test
    // could no longer see that it had been put back.
    published.checksumText = "0123456789abcdef0123456789abcdef\n"; // the download will fail
    scene.release.publish(published);
    // An earlier run stopped after moving the database out; another was killed while
    // downloading; a third finds something that is not a database in its old place.
    const QString interrupted = scene.parent + QStringLiteral("/.kiv-update-aaaaaa");
    const QString saved = scene.database;
    // installDatabase() writes to scene.database, so the member points into the staging folder for
    // a moment. It has to be set back before the run, which takes its -D argument from it.
    scene.database = interrupted + QStringLiteral("/old-db");
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto oldDatabase = folderContent(scene.database);
    scene.database = saved;
    QFile journal(interrupted + QStringLiteral("/targets.ini"));
    QVERIFY(journal.open(QIODevice::WriteOnly));
    // The journal names the entry that was moved out and the place it came from. The database's
    // own place is empty here, so the entry can go back.
    journal.write("old-db=" + QFile::encodeName(scene.database) + "\n");
    journal.close();
    // This folder has no journal and so nothing to restore; it is a plain leftover that the next
    // run clears.
    const QString killed = scene.parent + QStringLiteral("/.kiv-update-bbbbbb");
    QVERIFY(QDir().mkpath(killed + QStringLiteral("/x/db")));
    QFile partial(killed + QStringLiteral("/archive.zip"));
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.close();
    // The old place of this entry is the notes folder, which exists and holds a file of someone's
    // own. Putting the entry back would destroy that file, and clearing the folder would lose the
    // entry, so both must stay.
    const QString kept = scene.parent + QStringLiteral("/.kiv-update-cccccc");
    QVERIFY(QDir().mkpath(kept + QStringLiteral("/old-db/PE")));
    QVERIFY(QDir().mkpath(scene.parent + QStringLiteral("/notes")));
    QFile keptJournal(kept + QStringLiteral("/targets.ini"));
    QVERIFY(keptJournal.open(QIODevice::WriteOnly));
    keptJournal.write("old-db=" + QFile::encodeName(scene.parent) + "/notes\n");
    keptJournal.close();
    QFile note(scene.parent + QStringLiteral("/notes/todo.txt"));
    QVERIFY(note.open(QIODevice::WriteOnly));
    note.close();

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    // The database is back although the run itself failed, which shows that the repair comes
    // before the update and does not depend on it.
    QCOMPARE(folderContent(scene.database), oldDatabase);
    // The first two staging folders, the run's own and the lock file are gone; only the entry that
    // could not be put back remains, beside the notes.
    QCOMPARE(scene.strayEntries(),
             (QStringList { QStringLiteral(".kiv-update-cccccc"), QStringLiteral("notes") }));
}

// A killed run leaves its lock file but not its lock; the next run takes the file over and
// removes it when it is done.
void UpdateTransactionTest::takesOverLockOfKilledRun()
{
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    scene.server.holdRoute(scene.release.archivePath());
    QVERIFY(scene.runner.start(scene.commandLine({})));
    // Waiting for the request makes sure that the run holds the lock when it is killed.
    QVERIFY(scene.server.waitForRequest(scene.release.archivePath(), 20000));
    // On Unix kill() sends SIGKILL, which a program cannot catch, so none of its own clearing up
    // takes place.
    scene.runner.process()->kill();
    // The next run may start only when the process has really ended, because the system drops the
    // lock at that point.
    scene.runner.finish();
    QVERIFY(scene.strayEntries().contains(QStringLiteral(".kiv-update.lock")));

    // The route is still held for the next run too, which would otherwise wait for its archive in
    // vain.
    scene.server.releaseRoute(scene.release.archivePath());
    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    // The staging folder of the killed run has to be gone as well, not just the lock file.
    QCOMPARE(scene.strayEntries(), QStringList());
}

// Between the making of the staging folder and its first open, a folder of another user comes
// to stand at its name (the hook, as root, does that user's part): the run works in no folder
// it did not make.
void UpdateTransactionTest::refusesStagingFolderOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give the folder to another user");
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);
    // The pattern has a hyphen where the lock file's name has a dot, so only a staging folder sets
    // off the hook. The command moves the new folder to "aside" and puts one with the same name in
    // its place, owned by user 65534 and holding a marker file.
    scene.atStep("open", QStringLiteral(".kiv-update-*"),
                 QStringLiteral("cd '%1' && for d in .kiv-update-*; do mv \"$d\" aside && "
                                "mkdir \"$d\" && echo planted > \"$d/marker\" && "
                                "chown -R 65534:65534 \"$d\"; done")
                     .arg(scene.parent));

    const ProcessOutcome outcome = scene.run();

    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Refusing to work as root in " + QFile::encodeName(scene.parent)
                 + ", which another user can change\n");
    QCOMPARE(folderContent(scene.database), before);
    // The refusal comes before the download, so nothing has been fetched that could be written to
    // the wrong folder.
    QCOMPARE(scene.release.archiveRequests(), 0);
    // The other user's folder holds only what they put there; the run's own is left empty.
    const QStringList stray = scene.strayEntries().filter(QStringLiteral(".kiv-update-"));
    // The filter leaves out the folder "aside" and matches staging folders only, so exactly the
    // planted one is expected.
    QCOMPARE(stray.size(), 1);
    const QMap<QString, QByteArray> planted { { QStringLiteral("marker"), "planted\n" } };
    QCOMPARE(folderContent(scene.parent + QLatin1Char('/') + stray.first()), planted);
    // An empty map means that the run wrote nothing into its own folder before it noticed the
    // exchange.
    QCOMPARE(folderContent(scene.parent + QStringLiteral("/aside")), (QMap<QString, QByteArray>()));
}

// Runs of the same user started together: one that holds the lock clears the staging folder that
// another has just made, before the other opens it, taking it for a leftover. That is no other
// user at work: the run makes a new one and installs, never refusing with a reason that is not
// true.
void UpdateTransactionTest::stagingFolderClearedByAnotherRunIsNoAttack()
{
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.release.publish(archive);
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    // rmdir removes only empty folders, so the command works just because the run has put nothing
    // into its staging folder before the first open. The hook acts on that first open alone, so
    // the folder made next is left in place.
    scene.atStep("open", QStringLiteral(".kiv-update-*"),
                 QStringLiteral("cd '%1' && rmdir .kiv-update-*").arg(scene.parent));

    const ProcessOutcome outcome = scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    // One file that differs between the tags is enough to show that the new database was
    // installed.
    QCOMPARE(folderContent(scene.database).value(QStringLiteral("_init")),
             ReleaseFixture::sampleDatabase("new").value(QStringLiteral("_init")));
    // Neither the lock nor the second staging folder may be left once the run has installed.
    QCOMPARE(scene.strayEntries(), QStringList());
}

KIV_TEST_CLASS(UpdateTransactionTest)

#include "UpdateTransactionTest.moc"
