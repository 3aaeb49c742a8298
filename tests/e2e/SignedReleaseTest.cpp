/*
 * Runs the updater against a test server with archives signed by minisign, and judges each run by
 * its exit code, output, request counts or the files it leaves. Two key names play the parts:
 * "publisher" is usually the key the client is given, and "stranger" is a valid key that does not
 * match it. initTestCase() makes the shared key object first, since the tests and withKey() use
 * it. A typical test signs an archive, publishes it through the scene, changes server routes if it
 * needs a fault, then runs the program. In these tests, exit code 5 stands for a refusal over the
 * signature, 4 for an unusable key and 2 for a failed signature transfer.
 */
#include "MinisignKeys.h"
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

// The trusted comment that is signed along with the archive and expected back after "Signed:". It
// has to begin with "Kivscan", because the "comment" fault replaces exactly that word in the
// signature file.
const QString Comment = QStringLiteral("Kivscan database 2024-01-31");

// The tag goes into the sample database, so "new" and "old" stand for databases with different
// content.
QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

// XOR with 1 turns over the lowest bit, so the byte is sure to differ while the length stays the
// same: 0x41 becomes 0x40. The offset must lie inside the array.
void flipByte(QByteArray &bytes, int offset)
{
    bytes[offset] = char(bytes.at(offset) ^ 0x01);
}

// The refusal of an archive that the stranger's key signed, with the publisher's key configured.
QByteArray otherKeyLine(const MinisignKeys &keys)
{
    // The key that signed comes first and the configured key second. Tests compare this with the
    // whole of standard error, so any extra line would fail them.
    return QStringLiteral("kiv-update: The archive is signed by another key: key id %1, but the "
                          "public key's id is %2\n")
        .arg(minisignKeyId(keys.publicKeyFile(QStringLiteral("stranger"))),
             minisignKeyId(keys.publicKeyFile(QStringLiteral("publisher"))))
        .toUtf8();
}

// Callers match this with endsWith(), so it has to be the last line the run prints. The 4 depends
// on the number of signatures in the sample database and must change with it.
QByteArray installedLine(const UpdateScene &scene)
{
    return "Installed 4 signatures in " + QFile::encodeName(scene.database) + ".\n";
}

} // namespace

// Releases signed with the real minisign tool, installed only when the signature is by the
// configured key.
class SignedReleaseTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this slot before the others, and a skip or failure in it keeps the rest of the
    // class from running.
    void initTestCase();

    void installsSignedRelease_data();
    void installsSignedRelease();
    void refusesWithoutValidSignature_data();
    void refusesWithoutValidSignature();
    void followsRedirectedSignatureAsset();
    void checksSignatureBesideDirectAddress_data();
    void checksSignatureBesideDirectAddress();
    void readsKeyFromSettings();
    void checkFetchesNoSignature();
    void ignoresSignaturesWithoutKey();
    void refusesMalformedKeyBeforeAnyRequest_data();
    void refusesMalformedKeyBeforeAnyRequest();
    void installsFromSignedMirror();

private:
    // The publisher's key goes in front of the given arguments. It needs the key object, so it
    // cannot be called before initTestCase() has made it.
    QStringList withKey(const QStringList &arguments = {}) const
    {
        return QStringList { QStringLiteral("--public-key"),
                             keys->publicKeyLine(QStringLiteral("publisher")) }
        + arguments;
    }

    // Null until initTestCase() has run, then shared by all tests of the class.
    std::unique_ptr<MinisignKeys> keys;
};

void SignedReleaseTest::initTestCase()
{
    // Without the tool nothing can be signed, so the whole class is skipped rather than failed.
    if (!MinisignKeys::available())
        QSKIP("minisign is not installed");
    keys = std::make_unique<MinisignKeys>();
    QVERIFY(keys->isValid());
}

void SignedReleaseTest::installsSignedRelease_data()
{
    // Whether minisign signs the archive itself, its older format, instead of a hash of it.
    QTest::addColumn<bool>("legacy");
    // Whether --public-key gets the path of a key file or the text of the key; the option takes
    // both.
    QTest::addColumn<bool>("keyFile");
    QTest::newRow("prehashed, key line") << false << false;
    QTest::newRow("prehashed, key file") << false << true;
    QTest::newRow("legacy, key line") << true << false;
}

void SignedReleaseTest::installsSignedRelease()
{
    QFETCH(bool, legacy);
    QFETCH(bool, keyFile);
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    published.signature
        = keys->sign(QStringLiteral("publisher"), published.archive, Comment, legacy);
    // Stops here if signing gave nothing, so that a problem with the tool does not show up later
    // as a refusal by the run.
    QVERIFY(!published.signature.isEmpty());
    scene.release.publish(published);
    const QString publisher = QStringLiteral("publisher");
    const QString key = keyFile ? keys->publicKeyFile(publisher) : keys->publicKeyLine(publisher);

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--public-key"), key });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    // The newline on either side pins a complete line: the comment must be shown in full, with
    // nothing before or after it.
    QVERIFY2(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + "\n"),
             outcome.standardOutput.constData());
    QVERIFY(outcome.standardOutput.endsWith(installedLine(scene)));
    // Exactly one request: the signature is fetched, and not fetched twice.
    QCOMPARE(scene.server.requestCount(scene.release.signaturePath()), 1);
    QCOMPARE(scene.strayEntries(), QStringList());
}

// The many ways a signature file can be malformed or fail are told apart in the source suite;
// here each outcome is shown once through the whole run.
void SignedReleaseTest::refusesWithoutValidSignature_data()
{
    // A keyword that the test body compares to decide what to spoil; a new row with a new keyword
    // needs a branch there.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message"); // %1: the signature's address; empty: otherKeyLine()
    // Of a failed transfer, the line after the error line: %1 as above, %2 the server's
    // host:port.
    QTest::addColumn<QString>("detail");
    const QString notValid = QStringLiteral("The archive signature is not valid");
    QTest::newRow("no signature asset")
        << QStringLiteral("unlisted") << 5
        << QStringLiteral("The release is not signed: it has no asset db.zip.minisig") << QString();
    // A 404 means that there is no signature, so it counts as an unsigned release and gives code
    // 5. The server error in the last row says nothing about whether one exists, so it is reported
    // as a failed transfer with code 2.
    QTest::newRow("signature asset answers 404")
        << QStringLiteral("404") << 5
        << QStringLiteral("The release is not signed: no signature at %1") << QString();
    QTest::newRow("other key") << QStringLiteral("stranger") << 5 << QString() << QString();
    QTest::newRow("flipped byte in the archive")
        << QStringLiteral("archive") << 5 << notValid << QString();
    QTest::newRow("altered trusted comment")
        << QStringLiteral("comment") << 5 << notValid << QString();
    // An oversized file gets the same message as a signature that fails to verify.
    QTest::newRow("over 64 KiB") << QStringLiteral("oversize") << 5 << notValid << QString();
    QTest::newRow("server error")
        << QStringLiteral("500") << 2
        << QStringLiteral("Cannot read the signature: The update server returned HTTP 500")
        << QStringLiteral("%2: HTTP 500 (GET %1)");
}

void SignedReleaseTest::refusesWithoutValidSignature()
{
    QFETCH(QString, fault);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(QString, detail);
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // Signed before any fault is applied, so the "archive" row ends up with a good signature over
    // bytes that have since changed.
    QByteArray signature = keys->sign(QStringLiteral("publisher"), published.archive, Comment);
    // In the "oversize" branch the padding alone is 65536 bytes, which is 64 KiB, so the rest of
    // the file takes it over the limit.
    if (fault == QLatin1String("stranger"))
        signature = keys->sign(QStringLiteral("stranger"), published.archive, Comment);
    else if (fault == QLatin1String("archive"))
        flipByte(published.archive, published.archive.size() / 2); // the MD5 file matches it
    else if (fault == QLatin1String("comment"))
        signature.replace("trusted comment: Kivscan", "trusted comment: Kivskan");
    else if (fault == QLatin1String("oversize"))
        signature.replace("untrusted comment: ", "untrusted comment: " + QByteArray(65536, 'x'));
    // For "unlisted" the signature stays empty, and the release is then published without a
    // signature asset.
    if (fault != QLatin1String("unlisted"))
        published.signature = signature;
    // Publishing comes after the byte is flipped, so that the checksum fits the altered archive
    // and only the signature can give it away. It comes before the route changes below, which act
    // on the signature's published path.
    scene.release.publish(published);
    // The release still lists the asset here; only its address stops answering. That sets this row
    // apart from "unlisted", where the run has no address to ask.
    if (fault == QLatin1String("404"))
        scene.server.removeRoute(scene.release.signaturePath());
    else if (fault == QLatin1String("500"))
        scene.server.setReply(scene.release.signaturePath(), 500, "broken");
    // An installed database with another checksum gives the run something to replace, and so
    // something that a wrong refusal could damage.
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    // Taken after the old database is in place. The whole parent folder is recorded, so a leftover
    // beside the database would be noticed as well as a change in it.
    const auto before = folderContent(scene.parent);

    const ProcessOutcome outcome = scene.run(withKey());
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    const QString address = scene.server.url(scene.release.signaturePath());
    // Only the server error row has a detail, so the other rows expect a single line. There %2
    // becomes host and port and %1 the address, which gives "host:port: HTTP 500 (GET address)".
    const QString detailLine = detail.isEmpty() ? QString()
                                                : QStringLiteral("kiv-update: ")
            + detail.arg(address, QStringLiteral("127.0.0.1:%1").arg(scene.server.port()))
            + QLatin1Char('\n');
    // An empty message marks the "stranger" row, whose text holds key ids that are known only at
    // run time.
    QCOMPARE(outcome.standardError,
             message.isEmpty() ? otherKeyLine(*keys)
                               : QString(QStringLiteral("kiv-update: ") + message.arg(address)
                                         + QLatin1Char('\n') + detailLine)
                                     .toUtf8());
    QVERIFY(!outcome.standardOutput.contains("Signed:"));
    // The archive is downloaded once in every row, even where no signature is listed, and a
    // refusal does not cause a second download.
    QCOMPARE(scene.release.archiveRequests(), 1);
    // An unlisted signature is never asked for. The other rows ask once, so an HTTP 500 is not
    // retried.
    QCOMPARE(scene.server.requestCount(scene.release.signaturePath()),
             fault == QLatin1String("unlisted") ? 0 : 1);
    QCOMPARE(folderContent(scene.parent), before);
}

void SignedReleaseTest::followsRedirectedSignatureAsset()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    published.signature = keys->sign(QStringLiteral("publisher"), published.archive, Comment);
    scene.release.publish(published);
    scene.server.setReply(QStringLiteral("/storage/signature"), 200, published.signature);
    // Has to follow publish(), because it replaces the reply at the signature's published path
    // with a redirect.
    scene.server.setRedirect(scene.release.signaturePath(), QStringLiteral("/storage/signature"));

    const ProcessOutcome outcome = scene.run(withKey());
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(scene.server.requestCount(QStringLiteral("/storage/signature")), 1);
    QVERIFY(outcome.standardOutput.endsWith(installedLine(scene)));
}

void SignedReleaseTest::checksSignatureBesideDirectAddress_data()
{
    QTest::addColumn<QString>("source"); // empty: the release page, whose API fails
    // The server path at which the archive lies; the signature is looked for there with ".minisig"
    // added.
    QTest::addColumn<QString>("archivePath");
    QTest::addColumn<bool>("published");
    const QString direct = QStringLiteral("/files/db.zip");
    // Where the run is expected to look for the archive once the release API has failed.
    const QString fallback
        = QStringLiteral("/orvel/Kivscan/releases/download/current-database/db.zip");
    QTest::newRow("direct, signed") << direct << direct << true;
    // The suffix belongs to the path and not to the end of the address: the signature of
    // "/files/db.zip?token=1" is sought at "/files/db.zip.minisig", not after "token=1".
    QTest::newRow("direct, query") << QStringLiteral("/files/db.zip?token=1") << direct << true;
    QTest::newRow("direct, not signed") << direct << direct << false;
    QTest::newRow("fallback, signed") << QString() << fallback << true;
    QTest::newRow("fallback, not signed") << QString() << fallback << false;
}

void SignedReleaseTest::checksSignatureBesideDirectAddress()
{
    QFETCH(QString, source);
    QFETCH(QString, archivePath);
    QFETCH(bool, published);
    UpdateScene scene;
    const QByteArray archive = sampleArchive("new");
    scene.server.setReply(archivePath, 200, archive);
    // Without this route the signature request finds nothing, which is how the unsigned rows come
    // about.
    if (published)
        scene.server.setReply(archivePath + QStringLiteral(".minisig"), 200,
                              keys->sign(QStringLiteral("publisher"), archive, Comment));
    // The 503 makes the run give up on the API and turn to the download address derived from the
    // release page.
    if (source.isEmpty())
        scene.server.setReply(scene.release.apiPath(), 503, "busy");
    const QString address = source.isEmpty() ? scene.release.sourceUrl() : scene.server.url(source);

    // Calls the runner directly because the source address differs from row to row.
    const ProcessOutcome outcome
        = scene.runner.run(withKey({ QStringLiteral("--nosettings"), QStringLiteral("-U"), address,
                                     QStringLiteral("-D"), scene.database }));
    QVERIFY2(outcome.exitedWith(published ? 0 : 5), outcome.standardError.constData());
    // The signature is asked for once in the unsigned rows too: the run learns from the server,
    // not from a listing, that it is missing.
    QCOMPARE(scene.server.requestCount(archivePath + QStringLiteral(".minisig")), 1);
    if (published)
        QVERIFY(outcome.standardOutput.contains("\nSigned:     " + Comment.toUtf8() + "\n"));
    else
        QCOMPARE(outcome.standardError,
                 "kiv-update: The release is not signed: no signature at "
                     + scene.server.url(archivePath + QStringLiteral(".minisig")).toUtf8() + "\n");
}

void SignedReleaseTest::readsKeyFromSettings()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // Signed by the stranger while the settings name the publisher, so the refusal below can only
    // come from a key that was really read from the settings.
    published.signature = keys->sign(QStringLiteral("stranger"), published.archive, Comment);
    scene.release.publish(published);
    const QString settings = scene.runner.rootPath() + QStringLiteral("/kiv.ini");
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The settings key Scan/Kiv/Update/PublicKey in INI form: the first part is the section, and
    // the remaining slashes are written as backslashes, doubled here for the C++ literal.
    file.write("[Scan]\nKiv\\Update\\PublicKey="
               + keys->publicKeyLine(QStringLiteral("publisher")).toLatin1() + "\n");
    // QFile buffers its writes, so the file must be closed before another process reads it.
    file.close();
    const QStringList base { QStringLiteral("-s"), settings,
                             QStringLiteral("-U"), scene.release.sourceUrl(),
                             QStringLiteral("-D"), scene.database };

    // No --public-key here, which leaves the settings as the source of the key.
    const ProcessOutcome refused = scene.runner.run(base);
    QVERIFY2(refused.exitedWith(5), refused.standardOutput.constData());
    QCOMPARE(refused.standardError, otherKeyLine(*keys));

    // The command line wins over the settings.
    const ProcessOutcome installed
        = scene.runner.run(base
                           + QStringList { QStringLiteral("--public-key"),
                                           keys->publicKeyFile(QStringLiteral("stranger")) });
    QVERIFY2(installed.exitedWith(0), installed.standardError.constData());
    QVERIFY(installed.standardOutput.contains("\nSigned:     "));
}

void SignedReleaseTest::checkFetchesNoSignature()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    // Were a check to fetch and verify this, it would be refused with code 5. Code 1 and the
    // request counts of 0 show that it only looks at the release.
    published.signature = "not even a signature";
    scene.release.publish(published);

    const ProcessOutcome outcome
        = scene.run(withKey({ QStringLiteral("-c"), QStringLiteral("-j") }));
    QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
    QCOMPARE(scene.server.requestCount(scene.release.signaturePath()), 0);
    QCOMPARE(scene.release.archiveRequests(), 0);
}

void SignedReleaseTest::ignoresSignaturesWithoutKey()
{
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = sampleArchive("new");
    published.signature = keys->sign(QStringLiteral("stranger"), published.archive, Comment);
    scene.release.publish(published);

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(!outcome.standardOutput.contains("Signed:"));
    // Counted before the second run, which has a key and does fetch the signature.
    QCOMPARE(scene.server.requestCount(scene.release.signaturePath()), 0);

    // The first run has already installed this release, so -f makes the second go through with it
    // again and reach the signature check.
    const ProcessOutcome json = scene.run(withKey({ QStringLiteral("-j"), QStringLiteral("-f") }));
    QVERIFY(json.exitedWith(5));
    // Counts the lines indented by exactly four spaces that open with a quote, which are the
    // top-level members of the JSON report. More deeply nested ones do not match. A refused run
    // still prints the full report, and a member added to or taken from it changes the 16.
    QCOMPARE(json.standardOutput.count("\n    \""), 16);
}

void SignedReleaseTest::refusesMalformedKeyBeforeAnyRequest_data()
{
    QTest::addColumn<QString>("name"); // below the environment's root
    QTest::addColumn<bool>("inSettings"); // false: given with --public-key
    QTest::addColumn<QString>("message"); // %1: the value

    const QString option = QStringLiteral(" (from --public-key)");
    const QString setting = QStringLiteral(" (from the settings key Scan/Kiv/Update/PublicKey)");
    // Used where the value leads to no readable file, so it could have been meant as a key or as a
    // path. The last row has a file that exists, and its message speaks of a key file only.
    const QString neither = QStringLiteral("Not a minisign public key or key file: %1");
    QTest::newRow("missing file") << QStringLiteral("missing.pub") << false
                                  << neither + option + QStringLiteral(": no such file");
    QTest::newRow("missing file, from the settings")
        << QStringLiteral("missing.pub") << true
        << neither + setting + QStringLiteral(": no such file");
    QTest::newRow("folder") << QStringLiteral("keys") << false
                            << neither + option + QStringLiteral(": not a file");
    // The settings file itself serves as the file without a key: its PublicKey entry holds its own
    // path.
    QTest::newRow("file without a key, from the settings")
        << QStringLiteral("kiv.ini") << true
        << QStringLiteral("Not a minisign public key file: %1") + setting;
}

void SignedReleaseTest::refusesMalformedKeyBeforeAnyRequest()
{
    QFETCH(QString, name);
    QFETCH(bool, inSettings);
    QFETCH(QString, message);
    UpdateScene scene;
    scene.release.publish(sampleArchive("new"));
    const QString value = scene.runner.rootPath() + QLatin1Char('/') + name;
    // Made in every row, though only the "folder" row points at it.
    QVERIFY(QDir().mkpath(scene.runner.rootPath() + QStringLiteral("/keys")));
    const QString settings = scene.runner.rootPath() + QStringLiteral("/kiv.ini");
    QFile file(settings);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The value is written here only for the rows that test the settings; the others pass it on
    // the command line below.
    file.write("[Scan]\nKiv\\Update\\PublicKey=" + QFile::encodeName(inSettings ? value : QString())
               + "\n");
    file.close();

    QStringList arguments { QStringLiteral("-s"), settings,
                            QStringLiteral("-U"), scene.release.sourceUrl(),
                            QStringLiteral("-D"), scene.database };
    if (!inSettings)
        arguments << QStringLiteral("--public-key") << value;
    const ProcessOutcome outcome = scene.runner.run(arguments);
    QVERIFY(outcome.exitedWith(4));
    QCOMPARE(QString::fromUtf8(outcome.standardError),
             QStringLiteral("kiv-update: ") + message.arg(value) + QLatin1Char('\n'));
    QVERIFY(outcome.standardOutput.isEmpty());
    // The key is judged before the network is touched, so a bad one costs no download and gives
    // code 4 rather than 5.
    QVERIFY(scene.server.requests().isEmpty());
}

// make-mirror --sign publishes a release that a client with the public key installs; the
// mirror's files are served as they lie on disk.
void SignedReleaseTest::installsFromSignedMirror()
{
    // Unlike a missing minisign, a missing python3 fails the test instead of skipping it.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    QVERIFY2(!python.isEmpty(), "python3 is needed to publish the mirror");
    UpdateScene scene;
    QTemporaryDir output;
    QVERIFY(output.isValid());
    const QString sourceDir = QString::fromUtf8(KIV_SOURCE_DIR);
    QProcess script;
    // Anything that prompts for input gets end of file at once instead of waiting until the
    // timeout.
    script.setStandardInputFile(QProcess::nullDevice());
    // The fixed date makes the trusted comment predictable, as it is compared word for word below.
    // The base URL is the test server's, so that addresses the script writes lead back to it.
    script.start(python,
                 { sourceDir + QStringLiteral("/scripts/make-mirror"), QStringLiteral("--sign"),
                   keys->secretKeyFile(QStringLiteral("publisher")), QStringLiteral("--date"),
                   QStringLiteral("2026-01-01T00:00:00Z"), QStringLiteral("--base-url"),
                   scene.server.url(QString()), sourceDir + QStringLiteral("/examples/db"),
                   output.path() });
    // False after 60 seconds or if the process never started; the exit code below means something
    // only once the script has finished.
    QVERIFY(script.waitForFinished(60000));
    QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
    // This stands in for publish(): each file's path below the output folder becomes its path on
    // the server, so the layout the script creates is itself under test.
    QDirIterator it(output.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        scene.server.setReply(QLatin1Char('/') + QDir(output.path()).relativeFilePath(path), 200,
                              fileContent(path));
    }

    const ProcessOutcome outcome = scene.run(withKey());
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.contains("\nSigned:     Kivscan signature database "
                                             "current-database, 2026-01-01T00:00:00Z\n"),
             outcome.standardOutput.constData());
    QCOMPARE(scene.server.requestCount(QStringLiteral(
                 "/orvel/Kivscan/releases/download/current-database/db.zip.minisig")),
             1);

    // The first run installed this same release, hence --force.
    const ProcessOutcome stranger
        = scene.run({ QStringLiteral("--force"), QStringLiteral("--public-key"),
                      keys->publicKeyFile(QStringLiteral("stranger")) });
    QVERIFY(stranger.exitedWith(5));
    // Written out because the parts are reversed here: the publisher signed and the stranger's key
    // is configured, while otherKeyLine() names them the other way round.
    QCOMPARE(stranger.standardError,
             QStringLiteral("kiv-update: The archive is signed by another key: key id %1, but the "
                            "public key's id is %2\n")
                 .arg(minisignKeyId(keys->publicKeyFile(QStringLiteral("publisher"))),
                      minisignKeyId(keys->publicKeyFile(QStringLiteral("stranger"))))
                 .toUtf8());
}

// The class has Q_OBJECT in a source file, so the moc output has to be included after it, as the
// last line does.
KIV_TEST_CLASS(SignedReleaseTest)
#include "SignedReleaseTest.moc"
