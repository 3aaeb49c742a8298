/*
 * Rehearses a staged rollout end to end: archives built and signed in the test are served over
 * local HTTP, republished by running scripts/make-mirror as a child process, and installed by the
 * real update program. An Upstream value holds the archive, checksum and signature; it reaches the
 * script either through the release that a scene serves or as files in a temporary folder. What
 * the script writes can be fetched only after serveFolder has loaded it into the HttpTestServer,
 * so a test that runs the script again has to serve the folder again. The signing keys are made
 * once, in initTestCase, and shared by the tests.
 */
#include "MinisignKeys.h"
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

// The rollout in rings of README.md's "Many machines": canaries follow the upstream release with
// a test command, a promotion republishes the upstream archive byte for byte on an internal
// mirror with scripts/make-mirror, and the rest of the fleet follows the mirror, a second ring
// with --min-age.
class RingRolloutTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void canaryKeepsItsDatabaseWhenTheTestFails();
    void mirrorServesTheUpstreamBytes_data();
    void mirrorServesTheUpstreamBytes();
    void promotionRefusesWhatClientsWouldRefuse_data();
    void promotionRefusesWhatClientsWouldRefuse();
    void secondRingWaitsForTheMinimumAge();

private:
    // Puts the publisher's key in front of the other options. It dereferences keys, so it can be
    // called only after initTestCase has made them.
    QStringList withKey(const QStringList &arguments = {}) const
    {
        return QStringList { QStringLiteral("--public-key"),
                             keys->publicKeyLine(QStringLiteral("publisher")) }
        + arguments;
    }

    // Null until initTestCase fills it, and it stays null when minisign is not installed and the
    // tests are skipped.
    std::unique_ptr<MinisignKeys> keys;
};

namespace {

// Signed into each signature and looked for again on the "Signed:" line of the program's output,
// so a match shows that the text came through the mirror unchanged.
const QString Comment = QStringLiteral("Kivscan database 2024-01-31");
// These three paths serve both as URL paths and as paths below the script's output folder. They
// have to agree with the layout that make-mirror writes, or the lookups below find no files.
const QString ReleasePath = QStringLiteral("/orvel/Kivscan/releases/tag/current-database");
const QString DownloadFolder = QStringLiteral("/orvel/Kivscan/releases/download/current-database");
const QString DocumentPath
    = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/current-database");

// The tag ends up in the content of generic.sg, which is how the canary's grep tells a "good"
// release from a "bad" one.
QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

// Inside single quotes a shell expands nothing, so only the single quote itself needs care: it
// closes the string, adds an escaped quote and opens the string again. For example, it's becomes
// 'it'\''s'.
QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Replaces what the file held and counts a short write as a failure. The file is closed on return,
// so a script started afterwards can read it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The layout of md5sum: the hex digest, two spaces, the file name and a newline. The mirror has to
// keep these bytes exactly, not just the digest.
QByteArray checksumText(const QByteArray &archive)
{
    return ReleaseFixture::md5Of(archive).toLatin1() + "  db.zip\n";
}

// An upstream release: the archive, its checksum and its signature by the key.
struct Upstream
{
    QByteArray archive;
    QByteArray checksum;
    // Empty for an unsigned release.
    QByteArray signature;
};

// The signer is the name of one of the keys, and an empty name leaves the release unsigned. The
// signature covers the archive alone, so a test can change the checksum afterwards without
// spoiling the signature.
Upstream makeUpstream(const MinisignKeys &keys, const QByteArray &tag, const QString &signer)
{
    Upstream upstream;
    upstream.archive = sampleArchive(tag);
    upstream.checksum = checksumText(upstream.archive);
    if (!signer.isEmpty())
        upstream.signature = keys.sign(signer, upstream.archive, Comment);
    return upstream;
}

// Can be called again on the same scene: the canary test publishes its second release over the
// first this way.
void publishUpstream(UpdateScene &scene, const Upstream &upstream)
{
    ReleaseFixture::Release release;
    release.archive = upstream.archive;
    release.checksumText = upstream.checksum;
    release.signature = upstream.signature;
    scene.release.publish(release);
}

// The files an administrator downloaded from the upstream release, in a folder of their own.
QString writeUpstreamFiles(const QString &folder, const Upstream &upstream)
{
    // The script is given only the archive's path, so the checksum and signature must lie beside
    // it under the same name plus .md5 and .minisig. An unsigned release gets no .minisig file at
    // all. If a write fails, the result is an empty string, which callers check before they go on.
    const QString archive = folder + QStringLiteral("/db.zip");
    const bool written = writeFile(archive, upstream.archive)
        && writeFile(archive + QStringLiteral(".md5"), upstream.checksum)
        && (upstream.signature.isEmpty()
            || writeFile(archive + QStringLiteral(".minisig"), upstream.signature));
    return written ? archive : QString();
}

struct ScriptOutcome
{
    // Stays -1 when the script could not start, crashed or ran longer than 60 seconds, so none of
    // these can pass for the exit codes 0 and 1 that the tests expect.
    int exitCode = -1;
    QByteArray standardOutput;
    QByteArray standardError;
};

QString python()
{
    // Empty when there is no python3; initTestCase checks this once for all the tests.
    return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

ScriptOutcome runMakeMirror(const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This variable is the customary way to fix the time that build tools record. One inherited
    // from a surrounding build could decide the publication time, and the minimum-age test needs a
    // promotion made now to count as young.
    environment.remove(QStringLiteral("SOURCE_DATE_EPOCH"));
    QProcess process;
    process.setProcessEnvironment(environment);
    // A script that reads its standard input gets end of file at once instead of waiting for the
    // time limit.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(
        python(),
        QStringList { QString::fromUtf8(KIV_SOURCE_DIR) + QStringLiteral("/scripts/make-mirror") }
            << arguments);
    ScriptOutcome outcome;
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit)
        outcome.exitCode = process.exitCode();
    outcome.standardOutput = process.readAllStandardOutput();
    outcome.standardError = process.readAllStandardError();
    return outcome;
}

// Serves every file below the folder on the server, at its path relative to the folder, as a
// static web server would.
void serveFolder(HttpTestServer &server, const QString &folder)
{
    // Each file is read during this call, so later changes in the folder are not served until the
    // next call. With the folder /tmp/w/mirror, the file /tmp/w/mirror/a/db.zip is served at
    // /a/db.zip.
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        server.setReply(QLatin1Char('/') + QDir(folder).relativeFilePath(path), 200,
                        fileContent(path));
    }
}

// The quoted T and Z are literal characters, so the conversion to UTC has to come first to make
// the Z true. Whole seconds let the result be compared as text with the time in the release
// document.
QString isoTime(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// JSON that does not parse, or that lacks the field, gives an empty string, so a comparison with a
// real time fails.
QString publishedAt(const QString &mirror)
{
    return QJsonDocument::fromJson(fileContent(mirror + DocumentPath))
        .object()
        .value(QStringLiteral("published_at"))
        .toString();
}

// A machine of the fleet: the program in its own environment with its own database folder,
// following the mirror.
struct FleetMachine
{
    ProcessRunner runner;
    // Uses runner, which must therefore stay declared above it: members are initialized in the
    // order of their declaration.
    QString database = runner.rootPath() + QStringLiteral("/data/db");

    // Runs of the same machine share its database folder, so a later run meets what an earlier one
    // left there.
    ProcessOutcome run(const HttpTestServer &mirror, const QStringList &arguments)
    {
        return runner.run(QStringList { QStringLiteral("--nosettings"), QStringLiteral("-U"),
                                        mirror.url(ReleasePath), QStringLiteral("-D"), database }
                          + arguments);
    }
};

} // namespace

// Qt Test calls this once before the first test, and a skip or failure here keeps the tests from
// running. They can therefore use keys and python3 without checking again.
void RingRolloutTest::initTestCase()
{
    if (!MinisignKeys::available())
        QSKIP("minisign is not installed");
    HttpTestServer::clearProxyEnvironment(); // make-mirror, too, would go through a proxy
    QVERIFY2(!python().isEmpty(), "python3 is needed to publish the mirror");
    keys = std::make_unique<MinisignKeys>();
    QVERIFY(keys->isValid());
}

// A canary installs only what passes its test, and reports only what it installed: a release
// that fails the test leaves the old database in place and nothing for the promotion to count.
void RingRolloutTest::canaryKeepsItsDatabaseWhenTheTestFails()
{
    UpdateScene canary;
    QVERIFY(canary.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(canary.database);
    const QString report = canary.runner.rootPath() + QStringLiteral("/installed.log");
    // The program's variables are left for the shell to expand; only the report's path is filled
    // in here. When nothing matches, grep -q prints nothing and exits with 1, which is the "exit
    // status 1" expected below. The report is appended to, so every run of the --on-update command
    // would leave a line of its own.
    const QStringList commands {
        QStringLiteral("--test-command"),
        QStringLiteral("grep -q good \"$KIV_STAGED_DATABASE/generic.sg\""),
        QStringLiteral("--on-update"),
        QStringLiteral("echo \"$KIV_ARCHIVE_MD5\" >> %1").arg(shellQuoted(report)),
    };

    publishUpstream(canary, makeUpstream(*keys, "bad", QStringLiteral("publisher")));
    ProcessOutcome outcome = canary.run(withKey(commands));
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.startsWith(
                 "kiv-update: The new database failed its test: exit status 1"),
             outcome.standardError.constData());
    QCOMPARE(folderContent(canary.database), before);
    // No report means that the --on-update command did not run for the refused release.
    QVERIFY(!QFileInfo::exists(report));
    QCOMPARE(canary.strayEntries(), QStringList());

    // The next release passes: installed, and reported by its MD5.
    const Upstream good = makeUpstream(*keys, "good", QStringLiteral("publisher"));
    publishUpstream(canary, good);
    outcome = canary.run(withKey(commands));
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + '\n'));
    QVERIFY(folderContent(canary.database).value(QStringLiteral("generic.sg")).contains("good"));
    // Comparing the whole file shows that the command ran exactly once over both runs, and for the
    // good release.
    QCOMPARE(fileContent(report), ReleaseFixture::md5Of(good.archive).toLatin1() + '\n');
}

void RingRolloutTest::mirrorServesTheUpstreamBytes_data()
{
    // True hands the script the release's URL with --upstream, false a local file with --archive.
    // Both ways must lead to the same mirror.
    QTest::addColumn<bool>("download");
    QTest::newRow("downloaded from the upstream release") << true;
    QTest::newRow("from files beside each other") << false;
}

// The promotion passes the upstream's own archive, checksum and signature on: a client with the
// upstream's public key accepts the mirror's copy, signed by the upstream, not by the mirror.
void RingRolloutTest::mirrorServesTheUpstreamBytes()
{
    QFETCH(bool, download);

    UpdateScene upstreamScene;
    const Upstream upstream = makeUpstream(*keys, "good", QStringLiteral("publisher"));
    publishUpstream(upstreamScene, upstream);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The mirror has to listen before the script runs, because its address goes into --base-url.
    // It gets its content only afterwards, from serveFolder.
    HttpTestServer mirror;
    QVERIFY(mirror.isListening());
    const QString output = work.filePath(QStringLiteral("mirror"));

    QStringList given { QStringLiteral("--upstream"), upstreamScene.release.sourceUrl() };
    if (!download) {
        const QString archive = writeUpstreamFiles(work.path(), upstream);
        QVERIFY(!archive.isEmpty());
        given = QStringList { QStringLiteral("--archive"), archive };
    }
    // The key is given as a file here, while withKey and the refusal test give it as a line, so
    // both forms of --public-key are covered.
    const ScriptOutcome script = runMakeMirror(
        given
        + QStringList { QStringLiteral("--public-key"),
                        keys->publicKeyFile(QStringLiteral("publisher")),
                        QStringLiteral("--base-url"), mirror.url(QString()), output });
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    QVERIFY2(script.standardOutput.contains("Republished as they are: "),
             script.standardOutput.constData());

    const QString files = output + DownloadFolder;
    QCOMPARE(fileContent(files + QStringLiteral("/db.zip")), upstream.archive);
    QCOMPARE(fileContent(files + QStringLiteral("/db.zip.md5")), upstream.checksum);
    QCOMPARE(fileContent(files + QStringLiteral("/db.zip.minisig")), upstream.signature);
    const QJsonArray assets = QJsonDocument::fromJson(fileContent(output + DocumentPath))
                                  .object()
                                  .value(QStringLiteral("assets"))
                                  .toArray();
    QStringList names;
    for (const QJsonValue &asset : assets)
        names.append(asset.toObject().value(QStringLiteral("name")).toString());
    // The comparison includes the order of the assets and fails on an extra one.
    QCOMPARE(names,
             (QStringList { QStringLiteral("db.zip"), QStringLiteral("db.zip.md5"),
                            QStringLiteral("db.zip.minisig") }));

    serveFolder(mirror, output);
    FleetMachine machine;
    const ProcessOutcome outcome = machine.run(mirror, withKey());
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + '\n'),
             outcome.standardOutput.constData());
    QMap<QString, QByteArray> installed = folderContent(machine.database);
    // The program's own record is not part of the sample database, so it is taken out before the
    // exact comparison and checked separately.
    const QByteArray record = installed.take(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("good")));
    QVERIFY2(record.contains("\nMd5=" + ReleaseFixture::md5Of(upstream.archive).toLatin1() + '\n'),
             record.constData());
    // Shows that the client fetched the signature from the mirror itself, and did so once.
    QCOMPARE(mirror.requestCount(DownloadFolder + QStringLiteral("/db.zip.minisig")), 1);
}

void RingRolloutTest::promotionRefusesWhatClientsWouldRefuse_data()
{
    QTest::addColumn<QString>("signer"); // empty: unsigned
    QTest::addColumn<QByteArray>("checksum"); // empty: the archive's own
    // Only the start of the error output is compared, so a message may stop before the part that
    // varies.
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("signed by another key")
        << QStringLiteral("stranger") << QByteArray()
        << QByteArray("make-mirror: the archive's signature does not verify with --public-key");
    QTest::newRow("unsigned") << QString() << QByteArray()
                              << QByteArray("make-mirror: the archive is not signed, so "
                                            "--public-key refuses it\n");
    // The signature is valid here, so the wrong checksum is the only reason left to refuse the
    // archive.
    QTest::newRow("checksum of another archive")
        << QStringLiteral("publisher") << QByteArray("0123456789abcdef0123456789abcdef  db.zip\n")
        << QByteArray("make-mirror: the checksum file of ");
}

// Nothing is written when the mirror's clients would refuse what it would publish.
void RingRolloutTest::promotionRefusesWhatClientsWouldRefuse()
{
    QFETCH(QString, signer);
    QFETCH(QByteArray, checksum);
    QFETCH(QByteArray, message);

    UpdateScene upstreamScene;
    Upstream upstream = makeUpstream(*keys, "good", signer);
    if (!checksum.isEmpty())
        upstream.checksum = checksum;
    publishUpstream(upstreamScene, upstream);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const QString output = work.filePath(QStringLiteral("mirror"));
    const ScriptOutcome script = runMakeMirror(
        { QStringLiteral("--upstream"), upstreamScene.release.sourceUrl(),
          QStringLiteral("--public-key"), keys->publicKeyLine(QStringLiteral("publisher")),
          QStringLiteral("--base-url"), QStringLiteral("http://127.0.0.1:1"), output });
    // Exactly 1 is the script's own refusal; a crash or a timeout would show as -1.
    QCOMPARE(script.exitCode, 1);
    QVERIFY2(script.standardError.startsWith(message), script.standardError.constData());
    QVERIFY(!QFileInfo::exists(output));
}

// The second ring follows the mirror with --min-age: it waits while the promotion is young, and
// the promotion's next run, which finds the same archive, leaves its time alone, so the wait is
// not started again.
void RingRolloutTest::secondRingWaitsForTheMinimumAge()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const Upstream upstream = makeUpstream(*keys, "good", QStringLiteral("publisher"));
    const QString archive = writeUpstreamFiles(work.path(), upstream);
    QVERIFY(!archive.isEmpty());
    HttpTestServer mirror;
    QVERIFY(mirror.isListening());
    const QString output = work.filePath(QStringLiteral("mirror"));
    const QStringList promote { QStringLiteral("--archive"), archive, QStringLiteral("--base-url"),
                                mirror.url(QString()), output };
    // Two days lies between the two ages tested, a moment and three days, with a day or more to
    // spare on either side.
    const QStringList minAge { QStringLiteral("--min-age"), QStringLiteral("2d") };

    // Promoted a moment ago.
    ScriptOutcome script = runMakeMirror(promote);
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    serveFolder(mirror, output);
    FleetMachine secondRing;
    ProcessOutcome outcome = secondRing.run(mirror, withKey(minAge));
    // Waiting is not an error: the program exits with 0 although it installs nothing, so the
    // checks below have to tell the two apart.
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(
        outcome.standardOutput.contains("An update is available but not yet due: published at "),
        outcome.standardOutput.constData());
    QVERIFY(outcome.standardOutput.contains("(minimum age 2d)"));
    QVERIFY(!QFileInfo::exists(secondRing.database));
    // The decision to wait was made without downloading the archive.
    QCOMPARE(mirror.requestCount(DownloadFolder + QStringLiteral("/db.zip")), 0);

    // Promoted three days ago, and promoted again since by the timer: still three days old.
    const QString threeDaysAgo = isoTime(QDateTime::currentDateTimeUtc().addDays(-3));
    script = runMakeMirror(promote + QStringList { QStringLiteral("--date"), threeDaysAgo });
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    // Run without --date on purpose: had the script recorded the current time again, the
    // comparison of published_at below would fail.
    script = runMakeMirror(promote);
    QVERIFY2(script.exitCode == 0, script.standardError.constData());
    QCOMPARE(publishedAt(output), threeDaysAgo);
    QCOMPARE(fileContent(output + DownloadFolder + QStringLiteral("/db.zip")), upstream.archive);
    // The server still holds the release document of the first promotion, and with it the young
    // date, until the folder is served again.
    serveFolder(mirror, output);

    // The check has to come before the installing run: it exits with 1 because an update is due,
    // and leaves that update for the next run to install.
    outcome = secondRing.run(mirror, withKey(minAge + QStringList { QStringLiteral("--check") }));
    QVERIFY2(outcome.exitedWith(1), outcome.standardOutput.constData());
    outcome = secondRing.run(mirror, withKey(minAge));
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + '\n'),
             outcome.standardOutput.constData());
    QMap<QString, QByteArray> installed = folderContent(secondRing.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("good")));
}

KIV_TEST_CLASS(RingRolloutTest)

#include "RingRolloutTest.moc"
