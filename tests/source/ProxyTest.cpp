#include "HttpTestServer.h"
#include "LoopbackProxy.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"
#include "source/HttpFetcher.h"
#include "source/ReleaseMetadata.h"

#include <QtTest>

// The system proxy on this platform comes from the http_proxy family of environment variables.
class ProxyTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { HttpTestServer::clearProxyEnvironment(); }
    void cleanup() { HttpTestServer::clearProxyEnvironment(); }

    void unresolvableHostThroughTheSystemProxy()
    {
        HttpTestServer upstream;
        upstream.setRedirect(QStringLiteral("/start"), QStringLiteral("/db.zip"));
        upstream.setReply(QStringLiteral("/db.zip"), 200, "via proxy");
        LoopbackProxy proxy(upstream.port());
        QVERIFY(proxy.isListening());
        qputenv("http_proxy", proxy.url().toUtf8());

        const FetchResult result
            = fetchUrl(FetchSettings(), QStringLiteral("http://kiv-test.invalid/start"), 1024, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("via proxy"));
        // The redirect target goes through the same proxy.
        const QList<QByteArray> expected { "GET http://kiv-test.invalid/start HTTP/1.1",
                                           "GET http://kiv-test.invalid/db.zip HTTP/1.1" };
        QCOMPARE(proxy.requestLines(), expected);
        QCOMPARE(upstream.requests().value(1).header("Host"), QByteArray("kiv-test.invalid"));
    }

    void noProxyIgnoresTheSystemProxy_data()
    {
        QTest::addColumn<bool>("noProxy");
        QTest::newRow("system proxy") << false;
        QTest::newRow("no proxy") << true;
    }

    void noProxyIgnoresTheSystemProxy()
    {
        QFETCH(bool, noProxy);
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip"), 200, "direct or not");
        LoopbackProxy proxy(server.port());
        qputenv("http_proxy", proxy.url().toUtf8());
        FetchSettings settings;
        settings.noProxy = noProxy;

        const FetchResult result
            = fetchUrl(settings, server.url(QStringLiteral("/db.zip")), 1024, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(proxy.requestLines().size(), noProxy ? 0 : 1);
        const QByteArray target = server.requests().value(0).target;
        QCOMPARE(target, QByteArray("/db.zip"));
    }

    void noProxyCannotReachAnUnresolvableHost()
    {
        HttpTestServer upstream;
        LoopbackProxy proxy(upstream.port());
        qputenv("http_proxy", proxy.url().toUtf8());
        FetchSettings settings;
        settings.noProxy = true;
        const FetchResult result
            = fetchUrl(settings, QStringLiteral("http://kiv-test.invalid/db.zip"), 1024, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.message, QStringLiteral("Cannot reach the update server"));
        QCOMPARE(proxy.requestLines().size(), 0);
    }

    // The address's credentials are for the server; a proxy asking for some gets none of them.
    void proxyAuthenticationIsNotAnswered()
    {
        HttpTestServer proxy; // answers absolute-form requests itself
        HttpTestResponse challenge;
        challenge.status = 407;
        challenge.headers.append(
            qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"proxy\"")));
        proxy.setResponse(QStringLiteral("/db.zip"), challenge);
        qputenv("http_proxy", proxy.url(QString()).toUtf8());

        const FetchResult result
            = fetchUrl(FetchSettings(),
                       QStringLiteral("http://anna:secret@kiv-test.invalid/db.zip"), 1024, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        const QList<HttpTestRequest> requests = proxy.requests();
        QVERIFY(!requests.isEmpty());
        for (const HttpTestRequest &request : requests)
            QVERIFY(!request.hasHeader("Proxy-Authorization"));
    }

    // The public site's API is asked for the default source; the tunnel request shows where to.
    void defaultSourceAsksThePublicApi()
    {
        HttpTestServer upstream;
        LoopbackProxy proxy(upstream.port());
        qputenv("https_proxy", proxy.url().toUtf8());
        UpdateResult result;
        result.source = DefaultSourceUrl;
        const ExitCode code = resolveRelease(FetchSettings(), result, {});
        QCOMPARE(code, ExitCode::NetworkError);
        QCOMPARE(QUrl(GitHubApiRoot).host(), QStringLiteral("api.github.com"));
        QCOMPARE(proxy.requestLines().value(0), QByteArray("CONNECT api.github.com:443 HTTP/1.1"));
        // No status arrived, so a tag page does not fall back to the web site.
        QCOMPARE(proxy.requestLines().size(), 1);
    }
};

KIV_TEST_CLASS(ProxyTest)

#include "ProxyTest.moc"
