#include "CompressedZeros.h"
#include "LoopbackProxy.h"
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

namespace {

// Listening on port 0 lets the system pick a free port. The probe closes when it goes out of scope
// on return, so a later connection to that number is refused. Nothing keeps the port reserved
// afterwards.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// toHex() writes lower-case digits, and the mismatch message is compared with this text byte for
// byte.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Each name is cut in two because the rows put a separator inside it: an address misread at the @
// of USER@NAME could show NAME alone, which a search for the whole user name would miss.
const char *const SecretPieces[] = { "USER", "NAME", "PASS", "WORD" };

// The search is case-sensitive, so ordinary words such as "user" in a message do not count as a
// leak.
bool showsASecret(const QByteArray &text)
{
    for (const char *piece : SecretPieces) {
        if (text.contains(piece))
            return true;
    }
    return false;
}

} // namespace

// The release source as a user meets it through the built program: what it shows, what it
// refuses, what it asks the server, and how it retries.
class SourceHardeningTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first, then runs its partner once for each row added
    // there.
    void userInfoIsNeverShown_data();
    void userInfoIsNeverShown();
    void assetDigestIsChecked_data();
    void assetDigestIsChecked();
    void checkAsksForDirectArchiveHeaders_data();
    void checkAsksForDirectArchiveHeaders();
    void verboseDescribesEachRequest();
    void verboseIsOffByDefault();
    void verboseNamesEachRequestsProxy();
    void retriesUntilTheServerRecovers_data();
    void retriesUntilTheServerRecovers();
    void interruptEndsTheBackoffWait();
    void tokenReachesOnlyTheApi();
    void unsendableTokenIsRefused_data();
    void unsendableTokenIsRefused();
    void unspokenProxyIsRefused_data();
    void unspokenProxyIsRefused();
#ifndef Q_OS_WIN // needs prlimit
    void compressedArchiveStaysWithinMemory();
#endif
};

void SourceHardeningTest::userInfoIsNeverShown_data()
{
    QTest::addColumn<QString>("userInfo");
    QTest::addColumn<QString>("port"); // "{port}": the server's
    // These are the reserved characters of a URL, the ones that can shift where a parser sees the
    // user info, host, path or query begin.
    for (const char c : QByteArray(":/?#[]@!$&'()*+,;=")) {
        const QString ch = QString(QLatin1Char(c));
        // Both %1 markers take the same character: for '@' the row holds USER@NAME:PASS@WORD.
        QTest::addRow("%c in both", c)
            << QStringLiteral("USER%1NAME:PASS%1WORD").arg(ch) << QStringLiteral("{port}");
    }
    // %40 is an encoded @ and %2F an encoded slash, so this address is well formed, and decoding
    // it must not bring the pieces into view either.
    QTest::newRow("encoded, valid")
        << QStringLiteral("USER%40NAME:PASS%2FWORD") << QStringLiteral("{port}");
    // 99999 is above 65535, the highest port, so the whole address is invalid and the program has
    // to report a source it cannot parse.
    QTest::newRow("invalid port") << QStringLiteral("USER#NAME:PASS@WORD")
                                  << QStringLiteral("99999");
}

// Whatever the user name and password hold, no piece of them reaches the report, the error
// line, the JSON document or the install record.
void SourceHardeningTest::userInfoIsNeverShown()
{
    QFETCH(QString, userInfo);
    QFETCH(QString, port);
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    scene.server.setReply(QStringLiteral("/direct/db.zip"), 200,
                          ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    port.replace(QLatin1String("{port}"), QString::number(scene.server.port()));
    // The two-argument arg() fills both markers in one pass. Chained calls would go wrong on the
    // encoded row: once PASS%2FWORD is in the string, its %2 would be taken for the port's marker
    // as well.
    const QString address
        = QStringLiteral("http://%1@127.0.0.1:%2/direct/db.zip").arg(userInfo, port);
    // Shared by both runs, so the second differs only by --check and -j.
    const QStringList common {
        QStringLiteral("--nosettings"), QStringLiteral("-U"), address,
        QStringLiteral("-D"),           scene.database,       QStringLiteral("--timeout"),
        QStringLiteral("3000")
    };

    const ProcessOutcome update = scene.runner.run(common);
    // Only the end of the run is required, not an exit code, because the rows hold invalid
    // addresses as well as valid ones.
    QVERIFY(update.finished);
    QVERIFY2(!showsASecret(update.standardOutput), update.standardOutput.constData());
    QVERIFY2(!showsASecret(update.standardError), update.standardError.constData());
    // Shows that the source line was printed at all; without this, empty output would pass the
    // searches above.
    QVERIFY2(update.standardOutput.contains("Source:     http"), update.standardOutput.constData());
    QFile record(scene.database + QStringLiteral("/kiv-update.ini"));
    // A run that installed nothing may leave no record, so a missing file is no failure here.
    if (record.open(QIODevice::ReadOnly)) {
        const QByteArray text = record.readAll();
        QVERIFY2(!showsASecret(text), text.constData());
    }

    const ProcessOutcome check = scene.runner.run(
        common + QStringList { QStringLiteral("--check"), QStringLiteral("-j") });
    QVERIFY(check.finished);
    QVERIFY2(!showsASecret(check.standardOutput), check.standardOutput.constData());
    // With -j the outcome belongs in the JSON document, so standard error stays empty even for the
    // row with the invalid port.
    QVERIFY(check.standardError.isEmpty());
    const QJsonObject report = QJsonDocument::fromJson(check.standardOutput).object();
    QVERIFY(report.value(QStringLiteral("source")).toString().startsWith(QLatin1String("http://")));
}

void SourceHardeningTest::assetDigestIsChecked_data()
{
    QTest::addColumn<QString>("digest"); // "{good}": the archive's SHA-256
    QTest::addColumn<int>("code");
    // 64 hex digits are the length of a SHA-256 digest, so the mismatch row is well formed and
    // fails on its value alone.
    const QString other = QString(64, QLatin1Char('0'));
    QTest::newRow("matching") << QStringLiteral("sha256:{good}") << 0;
    QTest::newRow("mismatch") << QStringLiteral("sha256:") + other << 5;
    // 128 digits are the length of a SHA-512 digest. This row and the next expect 0: a digest
    // under another algorithm name or in another form does not stop the update.
    QTest::newRow("other algorithm") << QStringLiteral("sha512:") + other + other << 0;
    QTest::newRow("other form") << QStringLiteral("sha256-") + other << 0;
    QTest::newRow("absent") << QString() << 0;
}

void SourceHardeningTest::assetDigestIsChecked()
{
    QFETCH(QString, digest);
    QFETCH(int, code);
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    const QString good = sha256Of(published.archive);
    // Only the "matching" row holds {good}; the other digests pass through unchanged.
    published.digest = QString(digest).replace(QLatin1String("{good}"), good);
    scene.release.publish(published);
    QVERIFY(scene.installDatabase("old"));
    // Taken after the old database is in place and before the run, to show later that a refused
    // archive changed nothing.
    const auto before = folderContent(scene.database);

    const ProcessOutcome text = scene.run();
    QVERIFY2(text.exitedWith(code), text.standardError.constData());
    // Holds for every row: the digest is not mentioned in the report, whether it was compared,
    // passed over or wrong.
    QVERIFY(!text.standardOutput.contains("SHA"));
    if (code == 0) {
        QCOMPARE(folderContent(scene.database).value(QStringLiteral("generic.sg")),
                 ReleaseFixture::sampleDatabase("new").value(QStringLiteral("generic.sg")));
        return;
    }
    // Only the mismatch row gets this far, which is why the expected digest can be spelled out as
    // 64 zeros.
    QCOMPARE(text.standardError,
             "kiv-update: SHA-256 mismatch: expected " + QString(64, QLatin1Char('0')).toLatin1()
                 + ", got " + good.toLatin1() + "\n");
    QCOMPARE(folderContent(scene.database), before);
    // A refused archive must leave no temporary files or folders behind either.
    QVERIFY(scene.strayEntries().isEmpty());

    // The failed run left the old database as it was, so the same failure can be repeated to see
    // its JSON form.
    const ProcessOutcome json = scene.run({ QStringLiteral("-j") });
    QVERIFY(json.exitedWith(5));
    const QJsonObject report = QJsonDocument::fromJson(json.standardOutput).object();
    // Pins the number of keys: a field added to or dropped from the report on this path fails
    // here.
    QCOMPARE(report.size(), 16);
    QCOMPARE(report.value(QStringLiteral("status")).toString(),
             QStringLiteral("verification-failed"));
}

void SourceHardeningTest::checkAsksForDirectArchiveHeaders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("error"); // and the line that names the request, where it failed
    const QByteArray notFound
        = "kiv-update: The update server returned HTTP 404\n"
          "kiv-update: {server}: HTTP 404 (HEAD http://{server}/nothing/here.zip)\n";
    QTest::newRow("404") << QStringLiteral("/nothing/here.zip") << 2 << notFound;
    QTest::newRow("200") << QStringLiteral("/files/db.zip") << 1 << QByteArray();
    QTest::newRow("redirect to 200") << QStringLiteral("/moved/db.zip") << 1 << QByteArray();
    // The request named is the one that failed, at the end of the redirects.
    QTest::newRow("redirect to 404") << QStringLiteral("/gone/db.zip") << 2 << notFound;
}

// Without a checksum, nothing but the archive itself can show that an update is there.
void SourceHardeningTest::checkAsksForDirectArchiveHeaders()
{
    QFETCH(QString, path);
    QFETCH(int, code);
    QFETCH(QByteArray, error);
    UpdateScene scene;
    scene.server.setReply(QStringLiteral("/files/db.zip"), 200, QByteArray(1000, 'z'));
    scene.server.setRedirect(QStringLiteral("/moved/db.zip"), QStringLiteral("/files/db.zip"));
    scene.server.setRedirect(QStringLiteral("/gone/db.zip"), QStringLiteral("/nothing/here.zip"));
    const ProcessOutcome outcome = scene.runner.run(
        { QStringLiteral("--nosettings"), QStringLiteral("-U"), scene.server.url(path),
          QStringLiteral("-D"), scene.database, QStringLiteral("--check") });
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             error.replace("{server}", "127.0.0.1:" + QByteArray::number(scene.server.port())));
    int heads = 0;
    for (const HttpTestRequest &request : scene.server.requests()) {
        QVERIFY2(request.method == "HEAD" || request.path.endsWith(".md5"),
                 request.target.constData());
        heads += request.method == "HEAD" ? 1 : 0;
    }
    QCOMPARE(heads,
             path.startsWith(QLatin1String("/files")) || path.startsWith(QLatin1String("/nothing"))
                 ? 1
                 : 2);
}

// One line per request on standard error; standard output is the report it always was.
void SourceHardeningTest::verboseDescribesEachRequest()
{
    UpdateScene scene;
    const quint16 refused = closedPort();
    // The checksum lives at an address that refuses connections; the archive route is missing.
    const QByteArray release = QByteArray(R"({"tag_name":"v1","assets":[)")
        + R"({"name":"db.zip","browser_download_url":")"
        + scene.server.url(QStringLiteral("/missing/db.zip")).toUtf8() + R"(","size":3,"id":1},)"
        + R"({"name":"db.zip.md5","browser_download_url":"http://127.0.0.1:)"
        + QByteArray::number(refused) + R"(/db.zip.md5"}]})";
    scene.server.setReply(scene.release.apiPath(), 200, release);
    const ProcessOutcome quiet = scene.run();
    const ProcessOutcome verbose = scene.run({ QStringLiteral("--verbose") });
    QVERIFY(verbose.exitedWith(2));
    QCOMPARE(verbose.standardOutput, quiet.standardOutput);
    const QList<QByteArray> lines = verbose.standardError.split('\n');
    // the cache folder, two requests, the error line, where and why, and the end
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.at(0),
             "kiv-update: cache folder: "
                 + QFile::encodeName(QDir::toNativeSeparators(scene.runner.programCachePath())));
    const QRegularExpression api(QStringLiteral(
        "^kiv-update: GET http://127\\.0\\.0\\.1:\\d+/api/v3/repos/orvel/Kivscan/"
        "releases/tags/current-database \\(direct\\): HTTP 200, \\d+ bytes, \\d+ ms$"));
    QVERIFY2(api.match(QString::fromUtf8(lines.at(1))).hasMatch(), lines.at(1).constData());
    const QRegularExpression checksum(
        QStringLiteral("^kiv-update: GET http://127\\.0\\.0\\.1:%1/db\\.zip\\.md5 \\(direct\\): "
                       "Connection refused, 0 bytes, \\d+ ms$")
            .arg(refused));
    QVERIFY2(checksum.match(QString::fromUtf8(lines.at(2))).hasMatch(), lines.at(2).constData());
    QCOMPARE(lines.at(3),
             QByteArray("kiv-update: Cannot read the checksum: Cannot reach the update server"));
    QCOMPARE(lines.at(4),
             "kiv-update: 127.0.0.1:" + QByteArray::number(refused)
                 + ": connection refused (GET http://127.0.0.1:" + QByteArray::number(refused)
                 + "/db.zip.md5)");

    // A 404 is named with its status and the error page's size.
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    scene.server.removeRoute(scene.release.archivePath());
    const ProcessOutcome notFound = scene.run({ QStringLiteral("--verbose") });
    QVERIFY(notFound.exitedWith(2));
    QVERIFY2(
        QRegularExpression(QStringLiteral("\nkiv-update: GET http://127\\.0\\.0\\.1:\\d+/assets/"
                                          "db\\.zip \\(direct\\): HTTP 404, 10 bytes, \\d+ ms\n"))
            .match(QString::fromUtf8(notFound.standardError))
            .hasMatch(),
        notFound.standardError.constData());
}

// A check that succeeds makes requests too, yet none of them shows on standard error without
// --verbose.
void SourceHardeningTest::verboseIsOffByDefault()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--check") });
    QVERIFY(outcome.exitedWith(1));
    QVERIFY(outcome.standardError.isEmpty());
}

// The archive address is reached through the proxy; the 127.0.0.1 it redirects to is named by
// no_proxy and reached directly. Each line names the way its own request took.
void SourceHardeningTest::verboseNamesEachRequestsProxy()
{
    UpdateScene scene;
    scene.server.setRedirect(QStringLiteral("/direct/db.zip"),
                             scene.server.url(QStringLiteral("/files/db.zip")));
    scene.server.setReply(QStringLiteral("/files/db.zip"), 200,
                          ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    // Names under .invalid never resolve, so the first address can be reached only by way of this
    // proxy.
    LoopbackProxy proxy(scene.server.port());
    QVERIFY(proxy.isListening());
    scene.runner.setEnv(QStringLiteral("http_proxy"), proxy.url());
    scene.runner.setEnv(QStringLiteral("no_proxy"), QStringLiteral("127.0.0.1"));
    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("-U"),
                             QStringLiteral("http://kiv-test.invalid/direct/db.zip"),
                             QStringLiteral("-D"), scene.database, QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    // One pattern spans both lines, so it also checks that they follow each other directly: the
    // 302 through the proxy, then the 200 fetched without it.
    const QRegularExpression lines(
        QStringLiteral("\\nkiv-update: GET http://kiv-test\\.invalid/direct/db\\.zip \\(proxy "
                       "http://127\\.0\\.0\\.1:%1\\): HTTP 302, \\d+ bytes, \\d+ ms\\n"
                       "kiv-update: GET http://127\\.0\\.0\\.1:%2/files/db\\.zip \\(direct\\): "
                       "HTTP 200, \\d+ bytes, \\d+ ms\\n")
            .arg(proxy.port())
            .arg(scene.server.port()));
    QVERIFY2(lines.match(QString::fromUtf8(outcome.standardError)).hasMatch(),
             outcome.standardError.constData());
    // The redirected request is not among them, which confirms from the proxy's side that it went
    // directly.
    QCOMPARE(proxy.requestLines().size(), 2); // the checksum and the archive address
}

void SourceHardeningTest::retriesUntilTheServerRecovers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings"); // RetryFor in a settings file; empty: none
    QTest::addColumn<int>("code");
    // How often the archive is asked for, first try included.
    QTest::addColumn<int>("requests");
    QTest::newRow("no retries by default") << QStringList() << QByteArray() << 2 << 1;
    QTest::newRow("--retry-for") << QStringList { QStringLiteral("--retry-for"),
                                                  QStringLiteral("20") }
                                 << QByteArray() << 0 << 3;
    QTest::newRow("settings key") << QStringList() << QByteArray("20") << 0 << 3;
    // A 0 on the command line switches retrying off although the settings file asks for 20.
    QTest::newRow("command line wins")
        << QStringList { QStringLiteral("--retry-for"), QStringLiteral("0") } << QByteArray("20")
        << 2 << 1;
}

void SourceHardeningTest::retriesUntilTheServerRecovers()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(int, code);
    UpdateScene scene;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    HttpTestResponse busy;
    busy.status = 503;
    busy.headers.append(qMakePair(QByteArrayLiteral("Retry-After"), QByteArrayLiteral("0")));
    HttpTestResponse fine;
    fine.body = archive;
    scene.server.setResponseSequence(scene.release.archivePath(), { busy, busy, fine });
    QStringList commandLine = scene.commandLine(arguments);
    if (!settings.isEmpty()) {
        const QString ini = scene.runner.rootPath() + QStringLiteral("/kiv.ini");
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Scan]\nKiv\\Update\\RetryFor=" + settings + "\n");
        file.close();
        commandLine.replace(commandLine.indexOf(QStringLiteral("--nosettings")),
                            QStringLiteral("-s"));
        commandLine.insert(1, ini);
    }
    const ProcessOutcome outcome = scene.runner.run(commandLine);
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QTEST(scene.release.archiveRequests(), "requests");
    const QByteArray server = "127.0.0.1:" + QByteArray::number(scene.server.port());
    if (code == 2)
        QCOMPARE(outcome.standardError,
                 "kiv-update: The update server returned HTTP 503\nkiv-update: " + server
                     + ": HTTP 503 (GET http://" + server + "/assets/db.zip)\n");
}

void SourceHardeningTest::interruptEndsTheBackoffWait()
{
#ifdef Q_OS_WIN
    QSKIP("Ctrl+C reaches only the processes that share the sender's console");
#endif
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    // The server asks for a wait of 120 seconds, which fits within the 600 allowed below, so the
    // program settles down to wait instead of giving up at once.
    HttpTestResponse busy;
    busy.status = 503;
    busy.headers.append(qMakePair(QByteArrayLiteral("Retry-After"), QByteArrayLiteral("120")));
    scene.server.setResponse(scene.release.archivePath(), busy);
    QVERIFY(scene.runner.start(
        scene.commandLine({ QStringLiteral("--retry-for"), QStringLiteral("600") })));
    // The interrupt must not come before the archive has been asked for, or it would test an
    // earlier stage of the run.
    QVERIFY(scene.server.waitForRequest(scene.release.archivePath(), 10000));
    QTest::qWait(100); // into the wait
    QElapsedTimer clock;
    clock.start();
    QVERIFY(scene.runner.interrupt());
    const ProcessOutcome outcome = scene.runner.finish();
    QVERIFY2(outcome.exitedWith(6), outcome.standardError.constData());
    QCOMPARE(outcome.standardError, QByteArray("kiv-update: Cancelled\n"));
    // Far below the 120 seconds of the wait, with room for a slow machine.
    QVERIFY2(clock.elapsed() < 5000, "the wait was not interrupted");
    // An interrupted wait is not followed by another try.
    QCOMPARE(scene.release.archiveRequests(), 1);
    QVERIFY(scene.strayEntries().isEmpty());
}

// The token reaches the REST request; neither the download nor a redirect to another port.
void SourceHardeningTest::tokenReachesOnlyTheApi()
{
    UpdateScene scene;
    HttpTestServer elsewhere;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    // The archive route sends the client on to another port, which serves the file.
    scene.server.setRedirect(scene.release.archivePath(), elsewhere.url(QStringLiteral("/db.zip")));
    elsewhere.setReply(QStringLiteral("/db.zip"), 200, archive);
    scene.runner.setEnv(QStringLiteral("GH_TOKEN"), QStringLiteral("gh-s3cr3t"));
    // --verbose adds a line for each request, so the searches below cover those lines too.
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(!outcome.standardOutput.contains("s3cr3t"));
    QVERIFY(!outcome.standardError.contains("s3cr3t"));
    for (const HttpTestRequest &request : scene.server.requests()) {
        const bool api = request.path == scene.release.apiPath().toUtf8();
        // For a request without the header the comparison expects an empty value, so a token sent
        // along with the checksum or the archive request fails here.
        QCOMPARE(request.header("Authorization"),
                 api ? QByteArray("Bearer gh-s3cr3t") : QByteArray());
    }
    QCOMPARE(elsewhere.requests().size(), 1);
    QVERIFY(!elsewhere.requests().first().hasHeader("Authorization"));
    QFile record(scene.database + QStringLiteral("/kiv-update.ini"));
    // After a successful update the record must exist; otherwise the search below would have
    // nothing to look at.
    QVERIFY(record.open(QIODevice::ReadOnly));
    QVERIFY(!record.readAll().contains("s3cr3t"));

    // GITHUB_TOKEN comes first; a refused one is named.
    scene.runner.setEnv(QStringLiteral("GITHUB_TOKEN"), QStringLiteral("gh-first"));
    scene.server.setReply(scene.release.apiPath(), 401, "Bad credentials");
    const ProcessOutcome refused = scene.run({ QStringLiteral("--check") });
    QVERIFY(refused.exitedWith(2));
    QCOMPARE(refused.standardError,
             QByteArray("kiv-update: The update server refused the API token (HTTP 401)\n"));
    // The first run asked for the same path with the other token, so only the last request belongs
    // to this one.
    QCOMPARE(scene.server.requestsFor(scene.release.apiPath()).last().header("Authorization"),
             QByteArray("Bearer gh-first"));
}

void SourceHardeningTest::unsendableTokenIsRefused_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("operation");
    const QString github = QStringLiteral("GITHUB_TOKEN");
    const QString gh = QStringLiteral("GH_TOKEN");
    const QString update = QStringLiteral("-f");
    const QString check = QStringLiteral("--check");
    // Sent as it stands, the text after the line feed would become a header line of its own. The
    // rows alternate between the two variables and between updating and checking, so each refusal
    // is seen both ways.
    QTest::newRow("line feed") << github << QStringLiteral("gh-abc\nX-Extra: 1") << update;
    QTest::newRow("carriage return") << gh << QStringLiteral("gh-abc\rdef") << check;
    QTest::newRow("tab") << github << QStringLiteral("gh-abc\tdef") << check;
    QTest::newRow("escape") << gh << QStringLiteral("gh-abc\x1b[0m") << update;
    QTest::newRow("delete") << github << QStringLiteral("gh-abc\x7f") << check;
    QTest::newRow("beyond ASCII") << gh << QString::fromUtf8("gh-ab\xc3\xa9") << update;
}

// A token that a header cannot carry could end its header early and add lines of its own to the
// request; the run ends before asking anything.
void SourceHardeningTest::unsendableTokenIsRefused()
{
    QFETCH(QString, variable);
    QFETCH(QString, token);
    QFETCH(QString, operation);
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    scene.runner.setEnv(variable, token);
    const ProcessOutcome outcome = scene.run({ operation });
    QVERIFY2(outcome.exitedWith(4), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: " + variable.toLatin1() + " holds characters a header cannot carry\n");
    // The token is examined before any network access, so not even the release is asked for.
    QCOMPARE(scene.server.requests().size(), 0);
}

void SourceHardeningTest::unspokenProxyIsRefused_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("error");
    // The test server is reached over http, yet a bad https_proxy stops the run too: a variable is
    // checked even if no request so far would use it.
    QTest::newRow("https_proxy of socks4, update")
        << QStringLiteral("https_proxy") << QStringLiteral("socks4://127.0.0.1:1080")
        << QStringList { QStringLiteral("-f") } << 4
        << QByteArray("kiv-update: The proxy in https_proxy has a scheme kiv-update does not "
                      "speak: socks4 (it speaks http and socks5)\n");
    QTest::newRow("http_proxy of https, check")
        << QStringLiteral("http_proxy") << QStringLiteral("https://127.0.0.1:3128")
        << QStringList { QStringLiteral("--check") } << 4
        << QByteArray("kiv-update: The proxy in http_proxy has a scheme kiv-update does not "
                      "speak: https (it speaks http and socks5)\n");
    // With --noproxy the variable is not consulted, so the same kind of value does no harm and the
    // update goes through.
    QTest::newRow("--noproxy") << QStringLiteral("http_proxy")
                               << QStringLiteral("socks4://127.0.0.1:1080")
                               << QStringList { QStringLiteral("--noproxy") } << 0 << QByteArray();
}

// The proxy is passed over otherwise, and the requests go straight to the server, where the
// user expects them to leave only through the proxy; the run ends before asking anything.
void SourceHardeningTest::unspokenProxyIsRefused()
{
    QFETCH(QString, variable);
    QFETCH(QString, proxy);
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QByteArray, error);
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    scene.runner.setEnv(variable, proxy);
    const ProcessOutcome outcome = scene.run(arguments);
    QVERIFY2(outcome.exitedWith(code), outcome.standardError.constData());
    QCOMPARE(outcome.standardError, error);
    QCOMPARE(scene.server.requests().isEmpty(), code != 0);
}

#ifndef Q_OS_WIN
// 256 MiB of zeros served gzip-compressed as the archive: the run fails cleanly on the reply's
// headers, under an address-space limit that a run inflating it could never stay within.
void SourceHardeningTest::compressedArchiveStaysWithinMemory()
{
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    if (prlimit.isEmpty())
        QSKIP("prlimit is not installed");
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        QSKIP("a sanitizer reserves more address space than the limit allows");
    UpdateScene scene;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    const QString program = scene.runner.program();
    scene.runner.setProgram(prlimit);
    // A normal update fits in 160 MiB of address space (thread stacks and two allocator arenas
    // included); a run that inflates the reply runs out of memory under this limit.
    const QStringList limited { QStringLiteral("--as=%1").arg(qint64(192) << 20),
                                QStringLiteral("--"), program };
    scene.runner.setEnv(QStringLiteral("MALLOC_ARENA_MAX"), QStringLiteral("2"));

    const ProcessOutcome normal
        = scene.runner.run(limited + scene.commandLine({ QStringLiteral("-f") }));
    QVERIFY2(normal.exitedWith(0), normal.standardError.constData());

    HttpTestResponse bomb;
    bomb.body = compressedZeros(qint64(256) << 20, 31);
    bomb.headers.append(
        qMakePair(QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip")));
    scene.server.setResponse(scene.release.archivePath(), bomb);
    const ProcessOutcome outcome
        = scene.runner.run(limited + scene.commandLine({ QStringLiteral("-f") }));
    QVERIFY2(outcome.exitedWith(2), outcome.standardError.constData());
    const QByteArray server = "127.0.0.1:" + QByteArray::number(scene.server.port());
    QCOMPARE(outcome.standardError,
             "kiv-update: The update server sent an encoded reply (Content-Encoding: gzip)\n"
             "kiv-update: "
                 + server + " (GET http://" + server + "/assets/db.zip)\n");
}
#endif

KIV_TEST_CLASS(SourceHardeningTest)

#include "SourceHardeningTest.moc"
