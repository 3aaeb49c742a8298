#include "source/HttpFetcher.h"

#include "HttpTestServer.h"
#include "SinkFile.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"
#include "source/FetchLimits.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>

Q_DECLARE_METATYPE(HttpTestResponse)

namespace {

FetchResult fetch(const QString &address, qint64 maxBytes = 1024 * 1024, quint32 timeoutMs = 0,
                  const CancelCheck &cancel = {}, DownloadSink *sink = nullptr)
{
    FetchSettings settings;
    settings.timeoutMs = timeoutMs;
    return fetchUrl(settings, address, maxBytes, cancel, sink);
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when the probe goes
}

} // namespace

class HttpFetcherTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    void sendsFixedRequestHeaders()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/doc"), 200, "hello");
        const FetchResult result = fetch(server.url(QStringLiteral("/doc")));
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.httpStatus, 200);
        QCOMPARE(result.body, QByteArray("hello"));
        QCOMPARE(result.fault, SourceFault::None);
        const HttpTestRequest request = server.requests().value(0);
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.header("User-Agent"), QByteArray("kiv-update/4.0.0 QtNetwork"));
        QCOMPARE(request.header("Accept"), QByteArray("application/vnd.github+json, */*"));
        QVERIFY(!request.hasHeader("Authorization"));
        QVERIFY(!request.hasHeader("Cache-Control"));
        QVERIFY(!request.hasHeader("Pragma"));
    }

    // A request that must not be answered from a cache on the way says so in both forms, the
    // one of HTTP/1.1 and the one older caches know; also after a redirect.
    void asksPastTheCachesWhenTold()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/old"), QStringLiteral("/doc"));
        server.setReply(QStringLiteral("/doc"), 200, "hello");
        FetchSettings settings;
        settings.noProxy = true;
        const FetchResult result = fetchUrl(settings, server.url(QStringLiteral("/old")), 1024,
                                            CancelCheck(), nullptr, CacheUse::Revalidate);
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("hello"));
        const QList<HttpTestRequest> requests = server.requests();
        QCOMPARE(requests.size(), 2);
        for (const HttpTestRequest &request : requests) {
            QCOMPARE(request.header("Cache-Control"), QByteArray("no-cache"));
            QCOMPARE(request.header("Pragma"), QByteArray("no-cache"));
        }
    }

    void failedResponses_data()
    {
        QTest::addColumn<HttpTestResponse>("response");
        QTest::addColumn<quint32>("timeoutMs");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<int>("status");
        QTest::addColumn<SourceFault>("fault");
        QTest::addColumn<QStringList>("details");
        QTest::addColumn<QByteArray>("body");

        HttpTestResponse notFound;
        notFound.status = 404;
        notFound.body = "no such release";
        QTest::newRow("404 keeps the error page")
            << notFound << 0u << ExitCode::NetworkError << 404 << SourceFault::HttpStatus
            << QStringList { QStringLiteral("404") } << QByteArray("no such release");

        HttpTestResponse redirectWithoutTarget;
        redirectWithoutTarget.status = 302;
        QTest::newRow("redirect status without a target is final")
            << redirectWithoutTarget << 0u << ExitCode::NetworkError << 302
            << SourceFault::HttpStatus << QStringList { QStringLiteral("302") } << QByteArray();

        HttpTestResponse brokenOff;
        brokenOff.body = QByteArray(1000, 'x');
        brokenOff.closeAfterBytes = 10;
        QTest::newRow("body broken off after 200")
            << brokenOff << 0u << ExitCode::NetworkError << 200 << SourceFault::BrokeOff
            << QStringList { QStringLiteral("10"), QStringLiteral("1000") } << QByteArray(10, 'x');

        HttpTestResponse stalled;
        stalled.body = QByteArray(100, 'x');
        stalled.stallAfterHeaders = true;
        QTest::newRow("silence after a 200 header")
            << stalled << 200u << ExitCode::NetworkError << 200 << SourceFault::TimedOut
            << QStringList() << QByteArray();
    }

    void failedResponses()
    {
        QFETCH(HttpTestResponse, response);
        QFETCH(quint32, timeoutMs);
        HttpTestServer server;
        server.setResponse(QStringLiteral("/file"), response);
        const FetchResult result = fetch(server.url(QStringLiteral("/file")), 1 << 20, timeoutMs);
        QTEST(result.code, "code");
        QTEST(result.httpStatus, "status");
        QTEST(result.fault, "fault");
        QTEST(result.details, "details");
        QTEST(result.body, "body");
    }

    // A reply that breaks off on a connection kept from an earlier reply may be taken for a whole
    // one by the network layer: it sends the request once more on its own and then ends without
    // an error. Whether it does is a race inside it, so the scene is played several times, the
    // connection closed at different moments after the part of the body.
    void shortReplyOnAKeptConnectionIsBroken()
    {
        for (int attempt = 0; attempt < 10; ++attempt) {
            HttpTestServer server;
            HttpTestResponse busy;
            busy.status = 503;
            busy.body = "busy";
            busy.keepAlive = true;
            HttpTestResponse cut;
            cut.body = QByteArray(1000, 'x');
            cut.closeAfterBytes = 400;
            cut.chunkSize = 1000;
            cut.chunkDelayMs = 1 + attempt % 4 * 3;
            cut.keepAlive = true;
            server.setResponseSequence(QStringLiteral("/file"), { busy, cut });
            FetchSettings settings;
            settings.retryForMs = 20; // one quick retry, on the kept connection
            const FetchResult result
                = fetchUrl(settings, server.url(QStringLiteral("/file")), 1 << 20, {});
            QCOMPARE(result.code, ExitCode::NetworkError);
            QCOMPARE(result.httpStatus, 200);
            QCOMPARE(result.fault, SourceFault::BrokeOff);
            QCOMPARE(result.details,
                     QStringList({ QStringLiteral("400"), QStringLiteral("1000") }));
            const QList<HttpTestRequest> requests = server.requestsFor(QStringLiteral("/file"));
#ifndef Q_OS_WIN // under Wine the retry may go over a new connection, with the same outcome
            QCOMPARE(requests.value(1).connection, requests.value(0).connection);
#endif
        }
    }

    void silenceBeforeTheHeadersTimesOut()
    {
        HttpTestServer server;
        server.holdRoute(QStringLiteral("/slow"));
        const FetchResult result = fetch(server.url(QStringLiteral("/slow")), 100, 200);
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.httpStatus, 0);
        QCOMPARE(result.fault, SourceFault::TimedOut);
    }

    // Each chunk restarts the idle timer: a transfer much longer than the time-out succeeds as
    // long as it keeps delivering.
    void steadyTrickleDoesNotTimeOut()
    {
        HttpTestServer server;
        HttpTestResponse trickle;
        trickle.body = HttpTestServer::generatedBytes(0, 100);
        trickle.chunkSize = 10;
        trickle.chunkDelayMs = 60;
        server.setResponse(QStringLiteral("/trickle"), trickle);
        QElapsedTimer clock;
        clock.start();
        const FetchResult result = fetch(server.url(QStringLiteral("/trickle")), 1000, 400);
        QCOMPARE(result.fault, SourceFault::None);
        QCOMPARE(result.body, trickle.body);
        QVERIFY(clock.elapsed() > 400); // the whole transfer outlasted one time-out
    }

    void unreachableServer()
    {
        const FetchResult result
            = fetch(QStringLiteral("http://127.0.0.1:%1/db.zip").arg(closedPort()));
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.httpStatus, 0);
        QCOMPARE(result.fault, SourceFault::Unreachable);
    }

    void refusesNonHttpAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/db.zip")
                             << QStringLiteral("ftp://127.0.0.1/db.zip");
        QTest::newRow("credentials hidden") << QStringLiteral("ftp://anna:secret@127.0.0.1/db.zip")
                                            << QStringLiteral("ftp://127.0.0.1/db.zip");
        QTest::newRow("local path")
            << QStringLiteral("/tmp/db.zip") << QStringLiteral("/tmp/db.zip");
        QTest::newRow("no host") << QStringLiteral("http:///db.zip")
                                 << QStringLiteral("http:///db.zip");
    }

    void refusesNonHttpAddresses()
    {
        QFETCH(QString, address);
        QFETCH(QString, shown);
        const FetchResult result = fetch(address);
        QCOMPARE(result.code, ExitCode::InvalidArgument);
        QCOMPARE(result.httpStatus, 0);
        QCOMPARE(result.fault, SourceFault::NotHttpAddress);
        QCOMPARE(result.details, QStringList { shown });
    }

    void idleTimeoutValues_data()
    {
        QTest::addColumn<quint32>("configured");
        QTest::addColumn<int>("effective");
        QTest::newRow("default") << 0u << 30000;
        QTest::newRow("given") << 1500u << 1500;
        QTest::newRow("largest timer") << 2147483647u << 2147483647;
        QTest::newRow("cut") << 4294967295u << 2147483647;
    }

    void idleTimeoutValues()
    {
        QFETCH(quint32, configured);
        QTEST(fetchIdleTimeoutMs(configured), "effective");
    }

    void sizeCap_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<SourceFault>("fault");
        QTest::newRow("exactly the cap") << 5000 << ExitCode::Ok << SourceFault::None;
        QTest::newRow("one byte over")
            << 5001 << ExitCode::VerificationFailed << SourceFault::TooLarge;
    }

    void sizeCap()
    {
        QFETCH(int, size);
        HttpTestServer server;
        server.setGeneratedBody(QStringLiteral("/big"), size);
        const FetchResult result = fetch(server.url(QStringLiteral("/big")), 5000);
        QTEST(result.code, "code");
        QTEST(result.fault, "fault");
        if (result.code == ExitCode::Ok)
            QCOMPARE(result.body, HttpTestServer::generatedBytes(0, size));
    }

    // A huge body over the cap is cut off at once rather than read to its end.
    void oversizedStreamStopsEarly()
    {
        HttpTestServer server;
        const qint64 size = qint64(8) << 30;
        server.setGeneratedBody(QStringLiteral("/huge"), size);
        const FetchResult result = fetch(server.url(QStringLiteral("/huge")), 1 << 20);
        QCOMPARE(result.code, ExitCode::VerificationFailed);
        QVERIFY(result.body.size() <= 1 << 20);
        // What the server got rid of is bounded by the socket buffers, not by the body.
        QVERIFY2(server.bodyBytesSent(QStringLiteral("/huge")) < (qint64(256) << 20),
                 "the transfer went on after the cap");
    }

    void streamsIntoSink()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        HttpTestServer server;
        const qint64 size = 3 * 1024 * 1024 + 17;
        server.setGeneratedBody(QStringLiteral("/db.zip"), size);
        SinkFile file(folder.path());
        QVERIFY(file.handle.isOpen());
        HashingFileSink sink(file.handle, true);
        const FetchResult result = fetch(server.url(QStringLiteral("/db.zip")), size, 0, {}, &sink);
        QCOMPARE(result.code, ExitCode::Ok);
        QVERIFY(result.body.isEmpty());
        QCOMPARE(file.content(), HttpTestServer::generatedBytes(0, size));
    }

    void sinkThatRefusesBytes()
    {
        // A file open only to be read refuses every write, as a full disk would.
        QTemporaryDir folder;
        QVERIFY(SinkFile(folder.path()).handle.isOpen());
        FolderHandle parent;
        FileHandle readOnly;
        QVERIFY(FolderHandle::open(folder.path(), parent) == FolderHandle::Open::Opened
                && parent.openToRead(QStringLiteral("archive.zip"), readOnly));
        HttpTestServer server;
        server.setGeneratedBody(QStringLiteral("/db.zip"), 100000);
        HashingFileSink sink(readOnly, false);
        const FetchResult result
            = fetch(server.url(QStringLiteral("/db.zip")), 1 << 20, 0, {}, &sink);
        QCOMPARE(result.code, ExitCode::DatabaseError);
        QCOMPARE(result.fault, SourceFault::CannotWriteDownload);
    }

    void cancelledBeforeTheRequest()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/doc"), 200, "x");
        const FetchResult result
            = fetch(server.url(QStringLiteral("/doc")), 100, 0, [] { return true; });
        QCOMPARE(result.code, ExitCode::Cancelled);
        QCOMPARE(result.fault, SourceFault::Cancelled);
        QCOMPARE(server.requests().size(), 0);
    }

    void cancelledWhileWaitingForTheFirstByte()
    {
        HttpTestServer server;
        server.holdRoute(QStringLiteral("/held"));
        std::atomic<bool> flag { false };
        QElapsedTimer sinceFlag;
        QTimer::singleShot(150, [&] {
            flag = true;
            sinceFlag.start();
        });
        const FetchResult result
            = fetch(server.url(QStringLiteral("/held")), 100, 0, [&flag] { return flag.load(); });
        QCOMPARE(result.code, ExitCode::Cancelled);
        QCOMPARE(result.fault, SourceFault::Cancelled);
        QVERIFY(sinceFlag.isValid());
        QVERIFY2(sinceFlag.elapsed() < 1000, "cancellation was not noticed promptly");
        QCOMPARE(server.requestCount(QStringLiteral("/held")), 1);
    }

    void cancelledDuringTheBody()
    {
        HttpTestServer server;
        HttpTestResponse trickle;
        trickle.body = QByteArray(1000, 'x');
        trickle.chunkSize = 10;
        trickle.chunkDelayMs = 20;
        server.setResponse(QStringLiteral("/trickle"), trickle);
        FetchSettings settings;
        int checks = 0;
        // The first check comes before the request; later ones are the polls during it.
        const FetchResult result = fetchUrl(settings, server.url(QStringLiteral("/trickle")), 2000,
                                            [&checks] { return ++checks > 3; });
        QCOMPARE(result.code, ExitCode::Cancelled);
        QCOMPARE(result.fault, SourceFault::Cancelled);
        QCOMPARE(result.httpStatus, 200);
        QVERIFY(result.body.size() < 1000);
    }

    // The route is released from a timer while fetchUrl waits in its own event loop.
    void heldRouteAnswersOnceReleased()
    {
        HttpTestServer server;
        server.holdRoute(QStringLiteral("/held"));
        server.setReply(QStringLiteral("/held"), 200, "released");
        bool arrived = false;
        QTimer::singleShot(0, [&] {
            arrived = server.waitForRequest(QStringLiteral("/held"));
            server.releaseRoute(QStringLiteral("/held"));
        });
        const FetchResult result = fetch(server.url(QStringLiteral("/held")));
        QVERIFY(arrived);
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("released"));
    }

    void answersAuthenticationFromUserInfo_data()
    {
        QTest::addColumn<QString>("userInfo");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<int>("status");
        QTest::newRow("matching") << QStringLiteral("anna:p%20w%40rd@") << ExitCode::Ok << 200;
        QTest::newRow("wrong password")
            << QStringLiteral("anna:nope@") << ExitCode::NetworkError << 401;
        QTest::newRow("none") << QString() << ExitCode::NetworkError << 401;
    }

    void answersAuthenticationFromUserInfo()
    {
        QFETCH(QString, userInfo);
        HttpTestServer server;
        HttpTestResponse secret;
        secret.body = "inside";
        secret.basicUser = "anna";
        secret.basicPassword = "p w@rd";
        server.setResponse(QStringLiteral("/secret"), secret);
        const QString address = QStringLiteral("http://") + userInfo + QStringLiteral("127.0.0.1:")
            + QString::number(server.port()) + QStringLiteral("/secret");
        const FetchResult result = fetch(address);
        QTEST(result.code, "code");
        QTEST(result.httpStatus, "status");
        if (result.code == ExitCode::Ok) {
            QCOMPARE(result.body, QByteArray("inside"));
            QCOMPARE(server.requests().last().header("Authorization"),
                     "Basic " + QByteArray("anna:p w@rd").toBase64());
        } else {
            QCOMPARE(result.fault, SourceFault::HttpStatus);
            QCOMPARE(result.details, QStringList { QStringLiteral("401") });
        }
    }
};

KIV_TEST_CLASS(HttpFetcherTest)

#include "HttpFetcherTest.moc"
