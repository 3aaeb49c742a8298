#include "CompressedZeros.h"
#include "HttpTestServer.h"
#include "LoopbackProxy.h"
#include "SinkFile.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "source/HttpFetcher.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

HttpTestResponse encodedResponse(const QByteArray &encoding, int windowBits)
{
    HttpTestResponse response;
    // Twice the release data cap: inflated, it would fail on the cap instead of the encoding.
    response.body = compressedZeros(qint64(32) << 20, windowBits);
    response.headers.append(qMakePair(QByteArrayLiteral("Content-Encoding"), encoding));
    return response;
}

} // namespace

Q_DECLARE_METATYPE(HttpTestResponse)

// What a hostile or careless server cannot do to the fetcher: make it inflate, downgrade, or
// hand the API token to someone else.
class HardenedFetchTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }
    void cleanup() { HttpTestServer::clearProxyEnvironment(); }

    void everyRequestAsksForIdentity()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/old"), QStringLiteral("/doc"));
        server.setReply(QStringLiteral("/doc"), 200, "plain");
        FetchSettings settings;
        QCOMPARE(fetchUrl(settings, server.url(QStringLiteral("/old")), 100, {}).code,
                 ExitCode::Ok);
        QCOMPARE(fetchApiDocument(settings, server.url(QStringLiteral("/doc")), 100, {}).code,
                 ExitCode::Ok);
        QCOMPARE(fetchHeaders(settings, server.url(QStringLiteral("/doc")), {}).code, ExitCode::Ok);
        const QList<HttpTestRequest> requests = server.requests();
        QCOMPARE(requests.size(), 4);
        for (const HttpTestRequest &request : requests)
            QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    }

    void encodedRepliesAreRefused_data()
    {
        QTest::addColumn<HttpTestResponse>("response");
        QTest::addColumn<qint64>("cap");
        QTest::addColumn<bool>("intoFile");
        QTest::addColumn<QString>("encoding");
        const qint64 metadataCap = 16 << 20;
        const qint64 checksumCap = 1 << 20;
        const qint64 archiveCap = qint64(256) << 20;
        const HttpTestResponse gzip = encodedResponse("gzip", 31);
        const HttpTestResponse deflate = encodedResponse("deflate", 15);
        QTest::newRow("gzip release data") << gzip << metadataCap << false << "gzip";
        QTest::newRow("deflate release data") << deflate << metadataCap << false << "deflate";
        QTest::newRow("gzip checksum") << gzip << checksumCap << false << "gzip";
        QTest::newRow("deflate checksum") << deflate << checksumCap << false << "deflate";
        QTest::newRow("gzip archive") << gzip << archiveCap << true << "gzip";
        QTest::newRow("deflate archive") << deflate << archiveCap << true << "deflate";
    }

    // The reply is refused on its headers: nothing of it is inflated, kept or written.
    void encodedRepliesAreRefused()
    {
        QFETCH(HttpTestResponse, response);
        QFETCH(qint64, cap);
        QFETCH(bool, intoFile);
        QFETCH(QString, encoding);
        QVERIFY(!response.body.isEmpty());
        QTemporaryDir folder;
        SinkFile file(folder.path());
        QVERIFY(file.handle.isOpen());
        HashingFileSink sink(file.handle, false);
        HttpTestServer server;
        server.setResponse(QStringLiteral("/doc"), response);
        const FetchResult result = fetchUrl(FetchSettings(), server.url(QStringLiteral("/doc")),
                                            cap, {}, intoFile ? &sink : nullptr);
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.fault, SourceFault::EncodedReply);
        QCOMPARE(result.details, QStringList { encoding });
        QVERIFY(result.body.isEmpty());
        QCOMPARE(sink.bytesWritten(), 0);
    }

    // An error page may come compressed; only its status matters (a checksum that answers 404
    // is still "not published").
    void encodedErrorPagesKeepTheirStatus()
    {
        HttpTestServer server;
        HttpTestResponse notFound = encodedResponse("gzip", 31);
        notFound.status = 404;
        server.setResponse(QStringLiteral("/db.zip.md5"), notFound);
        const FetchResult result
            = fetchUrl(FetchSettings(), server.url(QStringLiteral("/db.zip.md5")), 1 << 20, {});
        QCOMPARE(result.httpStatus, 404);
        QCOMPARE(result.fault, SourceFault::HttpStatus);
        QCOMPARE(result.details, QStringList { QStringLiteral("404") });
    }

    void endlessErrorPagesAreCut_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("intoFile");
        QTest::newRow("404 into a file") << 404 << true;
        QTest::newRow("404 into memory") << 404 << false;
        QTest::newRow("503 into a file") << 503 << true;
        QTest::newRow("302 into a file") << 302 << true;
        QTest::newRow("302 into memory") << 302 << false;
    }

    // An error page or a redirect whose body never ends is read only as far as a message could
    // need: its status decides what happens. Nothing of it reaches the file; in memory an error
    // page keeps its first 64 KiB.
    void endlessErrorPagesAreCut()
    {
        QFETCH(int, status);
        QFETCH(bool, intoFile);
        HttpTestResponse endless;
        endless.status = status;
        endless.generatedSize = qint64(1) << 40;
        endless.omitContentLength = true;
        if (status == 302)
            endless.headers.append(qMakePair(QByteArrayLiteral("Location"), QByteArray("/db.zip")));
        HttpTestServer server;
        server.setResponse(QStringLiteral("/start"), endless);
        server.setReply(QStringLiteral("/db.zip"), 200, "zip");
        QTemporaryDir folder;
        SinkFile file(folder.path());
        QVERIFY(file.handle.isOpen());
        HashingFileSink sink(file.handle, false);
        const qint64 cap = intoFile ? qint64(256) << 20 : qint64(16) << 20;
        const FetchResult result = fetchUrl(FetchSettings(), server.url(QStringLiteral("/start")),
                                            cap, {}, intoFile ? &sink : nullptr);
        const QByteArray kept = intoFile ? file.content() : result.body;
        if (status == 302) {
            QCOMPARE(result.code, ExitCode::Ok);
            QCOMPARE(kept, QByteArray("zip"));
        } else {
            QCOMPARE(result.code, ExitCode::NetworkError);
            QCOMPARE(result.fault, SourceFault::HttpStatus);
            QCOMPARE(result.details, QStringList { QString::number(status) });
            QCOMPARE(result.httpStatus, status);
            QCOMPARE(kept, intoFile ? QByteArray() : HttpTestServer::generatedBytes(0, 64 * 1024));
        }
        QVERIFY(server.bodyBytesSent(QStringLiteral("/start")) < cap);
    }

    void identityEncodingIsAccepted()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/doc"), 200, "plain",
                        { { "Content-Encoding", "identity" } });
        const FetchResult result
            = fetchUrl(FetchSettings(), server.url(QStringLiteral("/doc")), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("plain"));
    }

    void headersOnly_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("redirected");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<SourceFault>("fault");
        QTest::newRow("200") << 200 << false << ExitCode::Ok << SourceFault::None;
        QTest::newRow("404") << 404 << false << ExitCode::NetworkError << SourceFault::HttpStatus;
        QTest::newRow("redirect, then 200") << 200 << true << ExitCode::Ok << SourceFault::None;
        QTest::newRow("redirect, then 404")
            << 404 << true << ExitCode::NetworkError << SourceFault::HttpStatus;
    }

    void headersOnly()
    {
        QFETCH(int, status);
        QFETCH(bool, redirected);
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip"), status, QByteArray(5000, 'z'));
        server.setRedirect(QStringLiteral("/moved.zip"), QStringLiteral("/db.zip"));
        const QString path = redirected ? QStringLiteral("/moved.zip") : QStringLiteral("/db.zip");
        const FetchResult result = fetchHeaders(FetchSettings(), server.url(path), {});
        QTEST(result.code, "code");
        QTEST(result.fault, "fault");
        QCOMPARE(result.details,
                 status == 200 ? QStringList() : QStringList { QString::number(status) });
        QCOMPARE(result.httpStatus, status);
        const QList<HttpTestRequest> requests = server.requests();
        QCOMPARE(requests.size(), redirected ? 2 : 1);
        for (const HttpTestRequest &request : requests)
            QCOMPARE(request.method, QByteArray("HEAD"));
    }

    void tokenGoesOnlyToTheApiOrigin()
    {
        HttpTestServer api;
        HttpTestServer other; // another port stands for another host
        api.setReply(QStringLiteral("/repos/release"), 200, "{}");
        api.setRedirect(QStringLiteral("/repos/moved"), QStringLiteral("/repos/release"));
        api.setRedirect(QStringLiteral("/repos/away"), other.url(QStringLiteral("/repos/release")));
        other.setReply(QStringLiteral("/repos/release"), 200, "{}");
        api.setReply(QStringLiteral("/db.zip"), 200, "zip");
        FetchSettings settings;
        settings.apiToken = "s3cr3t-token";
        const QByteArray bearer = "Bearer s3cr3t-token";

        FetchResult result
            = fetchApiDocument(settings, api.url(QStringLiteral("/repos/moved")), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QVERIFY(result.tokenSent);
        for (const HttpTestRequest &request : api.requests())
            QCOMPARE(request.header("Authorization"), bearer);

        result = fetchApiDocument(settings, api.url(QStringLiteral("/repos/away")), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QVERIFY(!result.tokenSent);
        QCOMPARE(other.requests().size(), 1);
        QVERIFY(!other.requests().first().hasHeader("Authorization"));

        api.clearRequests();
        QCOMPARE(fetchUrl(settings, api.url(QStringLiteral("/db.zip")), 100, {}).code,
                 ExitCode::Ok);
        QCOMPARE(fetchHeaders(settings, api.url(QStringLiteral("/db.zip")), {}).code, ExitCode::Ok);
        for (const HttpTestRequest &request : api.requests())
            QVERIFY(!request.hasHeader("Authorization"));
    }

    void tokenOverPlainHttp_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("throughProxy");
        QTest::addColumn<bool>("sent");
        QTest::newRow("127.0.0.1, direct") << QStringLiteral("127.0.0.1") << false << true;
        QTest::newRow("localhost, direct") << QStringLiteral("localhost") << false << false;
        QTest::newRow("127.0.0.1, through a proxy") << QStringLiteral("127.0.0.1") << true << false;
        QTest::newRow("localhost, through a proxy") << QStringLiteral("localhost") << true << false;
    }

    // Plain http carries the token only straight to a loopback address: a name may resolve to
    // another machine, and a proxy reads everything it passes on.
    void tokenOverPlainHttp()
    {
        QFETCH(QString, host);
        QFETCH(bool, throughProxy);
        QFETCH(bool, sent);
        HttpTestServer api;
        api.setReply(QStringLiteral("/repos/release"), 200, "{}");
        LoopbackProxy proxy(api.port());
        QVERIFY(proxy.isListening());
        if (throughProxy)
            qputenv("http_proxy", proxy.url().toUtf8());
        FetchSettings settings;
        settings.apiToken = "s3cr3t-token";
        const FetchResult result = fetchApiDocument(
            settings, api.urlWithHost(host, QStringLiteral("/repos/release")), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.tokenSent, sent);
        QCOMPARE(proxy.requestLines().size(), throughProxy ? 1 : 0);
        // The proxy passes the request head on as it received it.
        QCOMPARE(api.requests().size(), 1);
        QCOMPARE(api.requests().first().header("Authorization"),
                 sent ? QByteArray("Bearer s3cr3t-token") : QByteArray());
    }

    // Plain http to a host that is not this machine would carry the token in the clear.
    void tokenNeverGoesInTheClearToAnotherMachine()
    {
        HttpTestServer upstream;
        upstream.setReply(QStringLiteral("/repos/release"), 200, "{}");
        LoopbackProxy proxy(upstream.port());
        QVERIFY(proxy.isListening());
        qputenv("http_proxy", proxy.url().toUtf8());
        FetchSettings settings;
        settings.apiToken = "s3cr3t-token";
        const FetchResult result = fetchApiDocument(
            settings, QStringLiteral("http://kiv-test.invalid/repos/release"), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(upstream.requests().size(), 1);
        QVERIFY(!upstream.requests().first().hasHeader("Authorization"));
    }
};

KIV_TEST_CLASS(HardenedFetchTest)

#include "HardenedFetchTest.moc"
