/*
 * Runs the program with --archive on local files and checks its exit code, its output, the record
 * it writes and the folders it leaves behind. The install tests put an archive under the scene's
 * root, some with a .md5 or .minisig file beside it, and compare the database afterwards with the
 * expected files or with a snapshot taken before the run. initTestCase runs first and makes the
 * key pairs that the signature rows share; without minisign those rows are skipped and the others
 * still run. A refused archive has to leave the installed database as it was.
 */
#include "MinisignKeys.h"
#include "TestRegistry.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>
#include <memory>

namespace {

const QString Comment = QStringLiteral("offline database");

// The tag ends up in the archive's content, so another tag gives another MD5. Tags of equal length
// are meant to give archives of equal size, which installsOnlyWhatItVerified needs for "offline"
// and "altered", seven letters each.
QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

bool writeFile(const QString &path, const QByteArray &content)
{
    // Callers name folders that do not exist yet, such as /media. The result is not checked here,
    // because opening the file fails if the folder could not be made.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write counts as a failure. The file is closed when the function returns, so its
    // content is complete before a program run reads it.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Enough files that the unpacking and the removal of the replaced database would share the work
// among threads.
QMap<QString, QByteArray> manyFiles(const QByteArray &tag)
{
    QMap<QString, QByteArray> files;
    // Gives PE/s0.sg to PE/s399.sg, 401 files with _init. The names do not depend on the tag but
    // the contents do: s7.sg holds "new7" or "old7", so a file left over from the replaced
    // database shows up in a comparison.
    for (int i = 0; i < 400; ++i)
        files.insert(QStringLiteral("PE/s%1.sg").arg(i), tag + QByteArray::number(i));
    files.insert(QStringLiteral("_init"), tag);
    return files;
}

} // namespace

// --archive: installing a database from a file on a machine without network.
class OfflineInstallTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void installsFromFile_data();
    void installsFromFile();
    void installsOnlyWhatItVerified_data();
    void installsOnlyWhatItVerified();
    void takesRelativePathFromWorkingFolder();
    void ignoresTokenItNeverSends();
    void checkComparesWithInstalled_data();
    void checkComparesWithInstalled();
    void excludesUrl_data();
    void excludesUrl();
    void refusesUnreadableFile_data();
    void refusesUnreadableFile();
    void installsWithNoThreadToSpare();

private:
    std::unique_ptr<MinisignKeys> keys; // null when minisign is not installed
};

void OfflineInstallTest::initTestCase()
{
    // Without minisign the pointer stays null, and the tests check it before they use a key.
    if (MinisignKeys::available()) {
        keys = std::make_unique<MinisignKeys>();
        // Keys that could not be made fail initTestCase, and Qt Test then runs none of the tests,
        // instead of letting the signature rows pass as skipped.
        QVERIFY(keys->isValid());
    }
}

void OfflineInstallTest::installsFromFile_data()
{
    QTest::addColumn<QString>("md5File"); // "right", "wrong", "garbage" or empty: none
    QTest::addColumn<QString>("signer"); // empty: no .minisig beside the file
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<int>("code");
    // %1: the archive's MD5, %2: the archive's path, %3 and %4: the key ids of the signer and
    // of the publisher.
    QTest::addColumn<QString>("message");

    const QString none;
    const QString publisher = QStringLiteral("publisher");
    QTest::newRow("file alone") << none << none << false << 0 << none;
    QTest::newRow("with md5") << QStringLiteral("right") << none << false << 0 << none;
    QTest::newRow("wrong md5")
        << QStringLiteral("wrong") << none << false << 5
        << QStringLiteral("MD5 mismatch: expected 0123456789abcdef0123456789abcdef, got %1");
    // A .md5 file that is there but holds no sum refuses the archive; it is not treated like a
    // missing one.
    QTest::newRow("md5 file without a sum")
        << QStringLiteral("garbage") << none << false << 5
        << QStringLiteral("%2.md5 does not hold an MD5 checksum");
    QTest::newRow("signed, key set") << QStringLiteral("right") << publisher << true << 0 << none;
    // With no key set, a signature beside the file neither helps nor hinders: the install succeeds
    // and prints no "Signed:" line.
    QTest::newRow("signed, no key") << none << publisher << false << 0 << none;
    // Setting a key makes the signature mandatory, so a missing .minisig is an error here although
    // "file alone" installs.
    QTest::newRow("key set, not signed")
        << none << none << true << 5
        << QStringLiteral("The release is not signed: no signature file %2.minisig");
    QTest::newRow("key set, other key")
        << none << QStringLiteral("stranger") << true << 5
        << QStringLiteral("The archive is signed by another key: key id %3, but the public key's "
                          "id is %4");
}

void OfflineInstallTest::installsFromFile()
{
    QFETCH(QString, md5File);
    QFETCH(QString, signer);
    QFETCH(bool, withKey);
    QFETCH(int, code);
    QFETCH(QString, message);
    // Both the key option and the signature file need minisign, so a row that uses either one is
    // skipped without it.
    if ((withKey || !signer.isEmpty()) && !keys)
        QSKIP("minisign is not installed");

    UpdateScene scene;
    const QByteArray archive = sampleArchive("offline");
    const QString md5 = ReleaseFixture::md5Of(archive);
    // The space in the name checks that the path reaches the output, the messages and the record
    // unchanged.
    const QString file = scene.runner.rootPath() + QStringLiteral("/media/kiv db.zip");
    QVERIFY(writeFile(file, archive));
    // Also covers the form of the sum: upper-case digits are accepted, and the name behind them,
    // db.zip, need not be that of the archive, kiv db.zip.
    if (md5File == QLatin1String("right"))
        QVERIFY(writeFile(file + QStringLiteral(".md5"), md5.toUpper().toLatin1() + "  db.zip\n"));
    else if (md5File == QLatin1String("wrong"))
        QVERIFY(writeFile(file + QStringLiteral(".md5"), "0123456789abcdef0123456789abcdef\n"));
    else if (md5File == QLatin1String("garbage"))
        QVERIFY(writeFile(file + QStringLiteral(".md5"), "checksum to follow\n"));
    if (!signer.isEmpty())
        QVERIFY(writeFile(file + QStringLiteral(".minisig"), keys->sign(signer, archive, Comment)));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    // Taken of the parent folder, not just the database, so that anything a refused install left
    // beside the database would be noticed as well.
    const auto before = folderContent(scene.parent);
    QStringList arguments { QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
                            QStringLiteral("--archive"), file };
    if (withKey)
        arguments << QStringLiteral("--public-key")
                  << keys->publicKeyFile(QStringLiteral("publisher"));

    // Gives an empty text for rows without a signer or without keys; their messages hold neither
    // %3 nor %4, so nothing is lost.
    const auto keyIdOf = [this](const QString &name) {
        return keys && !name.isEmpty() ? minisignKeyId(keys->publicKeyFile(name)) : QString();
    };

    const ProcessOutcome outcome = scene.runner.run(arguments);
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    // These lines are expected in every row, because the program names database, source and
    // archive before it refuses anything.
    QVERIFY(outcome.standardOutput.startsWith("Database:   " + QFile::encodeName(scene.database)
                                              + "\nSource:     " + QFile::encodeName(file)
                                              + "\nArchive:    kiv db.zip, "));
    if (code != 0) {
        // The markers are replaced by name because each message uses only some of them.
        // QString::arg() fills the lowest marker present, so in "%2.md5 does not hold an MD5
        // checksum" a first arg(md5) would put the sum where the path belongs.
        QCOMPARE(QString::fromUtf8(outcome.standardError),
                 QStringLiteral("kiv-update: ")
                     + QString(message)
                           .replace(QLatin1String("%1"), md5)
                           .replace(QLatin1String("%2"), file)
                           .replace(QLatin1String("%3"), keyIdOf(signer))
                           .replace(QLatin1String("%4"), keyIdOf(QStringLiteral("publisher")))
                     + QLatin1Char('\n'));
        QCOMPARE(folderContent(scene.parent), before);
        return;
    }
    // The comment comes from the signature file and may be shown only once a key has verified it,
    // so the row "signed, no key" must not print it.
    QCOMPARE(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + "\n"), withKey);
    QVERIFY(outcome.standardOutput.endsWith("Installed 4 signatures in "
                                            + QFile::encodeName(scene.database) + ".\n"));
    auto installed = folderContent(scene.database);
    // Taking the record out of the map leaves just the database files for the exact comparison
    // below. The record holds the time of the install, which the test cannot know, so only the
    // text up to "Installed=" is checked.
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QVERIFY2(record.contains("\nSource=" + file.toUtf8() + "\nArchive=" + file.toUtf8()
                             + "\nMd5=" + md5.toLatin1() + "\nInstalled="),
             record.constData());
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("offline")));
    QCOMPARE(scene.strayEntries(), QStringList());
    // The scene's server runs during the test, so a request sent to it by an offline install would
    // be seen here.
    QVERIFY(scene.server.requests().isEmpty());
}

void OfflineInstallTest::installsOnlyWhatItVerified_data()
{
    QTest::addColumn<bool>("md5File");
    QTest::addColumn<bool>("signedFile");
    QTest::newRow("md5 beside the file") << true << false;
    QTest::newRow("nothing beside the file") << false << false;
    QTest::newRow("signature beside the file") << false << true;
}

// The file is read twice: once for the MD5 that the checks use, once into the private copy that
// is unpacked. Another archive of the same size put in its place between the two reads must not
// be installed on the strength of the first read.
void OfflineInstallTest::installsOnlyWhatItVerified()
{
    QFETCH(bool, md5File);
    QFETCH(bool, signedFile);
    if (signedFile && !keys)
        QSKIP("minisign is not installed");
    UpdateScene scene;
    const QByteArray archive = sampleArchive("offline");
    const QByteArray changed = sampleArchive("altered");
    // With equal sizes a comparison of lengths could not notice the swap; only the sum of the
    // copied bytes can.
    QCOMPARE(changed.size(), archive.size());
    const QString file = scene.runner.rootPath() + QStringLiteral("/media/kiv db.zip");
    const QString changedFile = scene.runner.rootPath() + QStringLiteral("/altered.zip");
    QVERIFY(writeFile(file, archive));
    QVERIFY(writeFile(changedFile, changed));
    QStringList arguments { QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
                            QStringLiteral("--archive"), file };
    if (md5File)
        QVERIFY(
            writeFile(file + QStringLiteral(".md5"), ReleaseFixture::md5Of(archive).toLatin1()));
    if (signedFile) {
        QVERIFY(writeFile(file + QStringLiteral(".minisig"),
                          keys->sign(QStringLiteral("publisher"), archive, Comment)));
        arguments << QStringLiteral("--public-key")
                  << keys->publicKeyFile(QStringLiteral("publisher"));
    }
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);
    // The lock is taken after the first read and before the copy.
    scene.atStep("open", QStringLiteral(".kiv-update.lock"),
                 QStringLiteral("cp '%1' '%2'").arg(changedFile, file));

    const ProcessOutcome outcome = scene.runner.run(arguments);
    // All three rows must end this way, even the one with nothing beside the file: the sum from
    // the first read is then what the private copy is held against. If the archive were installed
    // after all, the output shown would tell.
    QVERIFY2(outcome.exitedWith(5), outcome.standardOutput.constData());
    QCOMPARE(QString::fromUtf8(outcome.standardError),
             QStringLiteral("kiv-update: MD5 mismatch: expected %1, got %2\n")
                 .arg(ReleaseFixture::md5Of(archive), ReleaseFixture::md5Of(changed)));
    // Shows that the swap really took place during the run, and that the program left the user's
    // file alone.
    QCOMPARE(fileContent(file), changed);
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
}

void OfflineInstallTest::takesRelativePathFromWorkingFolder()
{
    UpdateScene scene;
    const QString folder = scene.runner.rootPath() + QStringLiteral("/media");
    QVERIFY(writeFile(folder + QStringLiteral("/db.zip"), sampleArchive("offline")));
    scene.runner.setWorkingDirectory(folder);

    // No folder "sub" exists, so the system could not resolve this path as it stands; the program
    // has to clean it up first. The record must hold the absolute path, since a relative one would
    // mean nothing from another working folder.
    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
                             QStringLiteral("--archive"), QStringLiteral("./sub/../db.zip") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(fileContent(scene.database + QStringLiteral("/kiv-update.ini"))
                .contains("\nSource=" + folder.toUtf8() + "/db.zip\n"));
}

// An offline run sends nothing, so an API token it could not send is no reason to stop.
void OfflineInstallTest::ignoresTokenItNeverSends()
{
    UpdateScene scene;
    const QString archive = scene.runner.rootPath() + QStringLiteral("/db.zip");
    QVERIFY(writeFile(archive, sampleArchive("offline")));
    // The line break makes this token unusable, since it would end the header line and start a
    // second header.
    scene.runner.setEnv(QStringLiteral("GITHUB_TOKEN"), QStringLiteral("gh-abc\nX-Extra: 1"));

    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
                             QStringLiteral("--archive"), archive });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
}

void OfflineInstallTest::checkComparesWithInstalled_data()
{
    QTest::addColumn<QByteArray>("installedTag");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("lastLine");
    QTest::newRow("same archive") << QByteArray("offline") << 0
                                  << QByteArray("The database is up to date.\n");
    // In the expected command %1 is the archive, %2 the database and %3 the key option, which is
    // empty without minisign.
    QTest::newRow("other archive")
        << QByteArray("old") << 1
        << QByteArray("An update is available. Run kiv-update --nosettings -D %2 --archive %1%3 to "
                      "install it.\n");
}

void OfflineInstallTest::checkComparesWithInstalled()
{
    QFETCH(QByteArray, installedTag);
    QFETCH(int, code);
    QFETCH(QByteArray, lastLine);
    UpdateScene scene;
    const QByteArray archive = sampleArchive("offline");
    const QString file = scene.runner.rootPath() + QStringLiteral("/media/db.zip");
    QVERIFY(writeFile(file, archive));
    // The archive is built a second time for its MD5, so the row "same archive" works only while
    // equal tags give identical bytes.
    QVERIFY(
        scene.installDatabase(installedTag, ReleaseFixture::md5Of(sampleArchive(installedTag))));
    const auto before = folderContent(scene.parent);

    // Without a .minisig beside the file: a check reads no signature, key or not.
    QStringList arguments { QStringLiteral("--nosettings"),
                            QStringLiteral("-D"),
                            scene.database,
                            QStringLiteral("--archive"),
                            file,
                            QStringLiteral("--check") };
    // The key is passed as its text line here, not as a file, and the command that the program
    // suggests must repeat it in that form.
    if (keys)
        arguments << QStringLiteral("--public-key")
                  << keys->publicKeyLine(QStringLiteral("publisher"));
    const ProcessOutcome outcome = scene.runner.run(arguments);
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains(
        "\nMD5:        " + ReleaseFixture::md5Of(archive).toLatin1() + "\n"));
    lastLine.replace("%1", QFile::encodeName(file));
    lastLine.replace("%2", QFile::encodeName(scene.database));
    // Relies on the key line being the last argument: an option appended after it would end up in
    // the expected command instead.
    lastLine.replace("%3", keys ? " --public-key " + arguments.last().toUtf8() : QByteArray());
    QVERIFY2(outcome.standardOutput.endsWith(lastLine), outcome.standardOutput.constData());
    // A check must change nothing, neither in the database nor beside it.
    QCOMPARE(folderContent(scene.parent), before);
}

void OfflineInstallTest::excludesUrl_data()
{
    QTest::addColumn<QStringList>("arguments");
    // The archive named here is never made; the conflict between the options must be reported
    // before any file is looked for.
    QTest::newRow("--archive first") << argumentList({ "--archive", "db.zip", "-U", "http://x/" });
    QTest::newRow("--url first") << argumentList({ "--url", "http://x/", "--archive", "db.zip" });
}

void OfflineInstallTest::excludesUrl()
{
    QFETCH(QStringList, arguments);
    ProcessRunner runner;
    const ProcessOutcome outcome
        = runner.run(QStringList { QStringLiteral("--nosettings") } + arguments);
    QVERIFY(outcome.exitedWith(4));
    // The text is the same whichever option comes first, so both rows share one expectation.
    QCOMPARE(outcome.standardError,
             QByteArray("kiv-update: --archive and --url are mutually exclusive\n"));
    QVERIFY(outcome.standardOutput.isEmpty());
}

void OfflineInstallTest::refusesUnreadableFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing") << QStringLiteral("absent.zip");
    QTest::newRow("folder") << QStringLiteral("folder.zip");
}

void OfflineInstallTest::refusesUnreadableFile()
{
    QFETCH(QString, name);
    UpdateScene scene;
    // Made for both rows, though only "folder" names it. That row shows that it is not enough for
    // the path to exist.
    QVERIFY(QDir().mkpath(scene.runner.rootPath() + QStringLiteral("/folder.zip")));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.parent);
    const QString file = scene.runner.rootPath() + QLatin1Char('/') + name;

    // Both modes must give the same message and end with 4, unlike the 5 for an archive that was
    // read but failed its checks. The snapshot is compared after the second run and so covers
    // both.
    for (const char *mode : { "--update", "--check" }) {
        const ProcessOutcome outcome = scene.runner.run(
            { QStringLiteral("--nosettings"), QStringLiteral("-D"), scene.database,
              QStringLiteral("--archive"), file, QLatin1String(mode) });
        QVERIFY(outcome.exitedWith(4));
        QCOMPARE(QString::fromUtf8(outcome.standardError),
                 QStringLiteral("kiv-update: Cannot read the archive ") + file + QLatin1Char('\n'));
    }
    QCOMPARE(folderContent(scene.parent), before);
}

// A limit on tasks (a service manager's, here RLIMIT_NPROC of the user nobody, who runs nothing
// else) can leave no thread to spare beyond the program's own: the unpacking and the removal of
// the old database then do all their work on it. An offline install needs no network thread.
void OfflineInstallTest::installsWithNoThreadToSpare()
{
    const QStringList prefix = Unprivileged::commandPrefix();
    if (prefix.isEmpty())
        QSKIP(qPrintable(Unprivileged::reason()));
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("prlimit is not installed");

    UpdateScene scene;
    const QMap<QString, QByteArray> newFiles = manyFiles("new");
    const QString file = scene.runner.rootPath() + QStringLiteral("/media/db.zip");
    QVERIFY(writeFile(file, ReleaseFixture::databaseArchive(newFiles)));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), QFileInfo(file).path(), false));
    // The program runs as another user here, who can read the archive only if others are given
    // that right.
    QVERIFY(QFile::setPermissions(file, QFile::permissions(file) | QFileDevice::ReadOther));
    const QMap<QString, QByteArray> oldFiles = manyFiles("old");
    for (auto it = oldFiles.cbegin(); it != oldFiles.cend(); ++it)
        QVERIFY(writeFile(scene.database + QLatin1Char('/') + it.key(), it.value()));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, true));
    // Handed over only once the test has filled it, because the run as the other user has to
    // replace this folder.
    QVERIFY(Unprivileged::handOver(scene.database));

    const QString program = scene.runAsNobody(prefix);
    QVERIFY(!program.isEmpty());
    // prlimit comes after the user switch in the command, so the limit of one task is set for, and
    // counted against, that user. The "--" ends prlimit's own options; without it -q and what
    // follows the program could be taken for prlimit's.
    const ProcessOutcome outcome = scene.runner.run(
        prefix.mid(1)
        + QStringList { prlimit, QStringLiteral("--nproc=1"), QStringLiteral("--"), program,
                        QStringLiteral("-q"), QStringLiteral("--nosettings"), QStringLiteral("-D"),
                        scene.database, QStringLiteral("--archive"), file });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    auto installed = folderContent(scene.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    // The old and the new database have the same file names, so it is the contents that prove the
    // replacement. The record was removed first because manyFiles does not list it.
    QCOMPARE(installed, expectedContent(newFiles));
    // The removal of the old database must be complete too, even though it had no second thread to
    // help.
    QCOMPARE(scene.strayEntries(), QStringList());
}

KIV_TEST_CLASS(OfflineInstallTest)
#include "OfflineInstallTest.moc"
