#include "HttpTestServer.h"
#include "LoopbackProxy.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"
#include "source/HttpFetcher.h"
#include "source/ReleaseMetadata.h"
#include "source/SourceFaults.h"
#include "source/SystemProxy.h"

#include <QTcpServer>
#include <QtTest>

namespace {

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when the probe goes
}

} // namespace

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
        QCOMPARE(result.fault, SourceFault::Unreachable);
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

    void environmentChoosesTheProxy_data()
    {
        // Each entry is "name=value"; {proxy} is the loopback proxy's address, {closed} a
        // loopback port on which nothing listens.
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QString>("route"); // "proxy", "direct" or "nowhere"
        const QString all = QStringLiteral("all_proxy={proxy}");
        QTest::newRow("all_proxy") << QStringList { all } << "proxy";
        QTest::newRow("ALL_PROXY")
            << QStringList { QStringLiteral("ALL_PROXY={proxy}") } << "proxy";
        QTest::newRow("all_proxy without a scheme")
            << QStringList { QStringLiteral("all_proxy=127.0.0.1:{port}") } << "proxy";
        QTest::newRow("http_proxy before all_proxy")
            << QStringList { QStringLiteral("http_proxy={proxy}"),
                             QStringLiteral("all_proxy=http://127.0.0.1:{closed}") }
            << "proxy";
        QTest::newRow("all_proxy of socks5")
            << QStringList { QStringLiteral("all_proxy=socks5://127.0.0.1:{closed}") } << "nowhere";
        QTest::newRow("no_proxy names the host")
            << QStringList { all, QStringLiteral("no_proxy=example.com, 127.0.0.1") } << "direct";
        QTest::newRow("NO_PROXY names the host")
            << QStringList { all, QStringLiteral("NO_PROXY=127.0.0.1") } << "direct";
        QTest::newRow("no_proxy names the subnet")
            << QStringList { all, QStringLiteral("no_proxy=127.0.0.0/8") } << "direct";
        QTest::newRow("no_proxy names everything")
            << QStringList { all, QStringLiteral("no_proxy=*") } << "direct";
        QTest::newRow("no_proxy names another port")
            << QStringList { all, QStringLiteral("no_proxy=127.0.0.1:1") } << "proxy";
        QTest::newRow("no_proxy names other hosts")
            << QStringList { all, QStringLiteral("no_proxy=.example.com,0.0.1,localhost") }
            << "proxy";
    }

    void environmentChoosesTheProxy()
    {
        QFETCH(QStringList, variables);
        QFETCH(QString, route);
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip"), 200, "fine");
        LoopbackProxy proxy(server.port());
        QVERIFY(proxy.isListening());
        for (QString variable : variables) {
            variable.replace(QLatin1String("{proxy}"), proxy.url())
                .replace(QLatin1String("{port}"), QString::number(proxy.port()))
                .replace(QLatin1String("{closed}"), QString::number(closedPort()));
            const int equals = variable.indexOf(QLatin1Char('='));
            qputenv(variable.left(equals).toLatin1().constData(),
                    variable.mid(equals + 1).toLatin1());
        }
        FetchSettings settings;
        settings.timeoutMs = 5000;
        const FetchResult result
            = fetchUrl(settings, server.url(QStringLiteral("/db.zip")), 100, {});
        QCOMPARE(result.code,
                 route == QLatin1String("nowhere") ? ExitCode::NetworkError : ExitCode::Ok);
        QCOMPARE(proxy.requestLines().size(), route == QLatin1String("proxy") ? 1 : 0);
        QCOMPARE(server.requests().size(), route == QLatin1String("nowhere") ? 0 : 1);
    }

    void httpsAddressesChooseTheirProxy_data()
    {
        QTest::addColumn<QByteArray>("chosen"); // names the proxy
        QTest::addColumn<QByteArray>("passedOver"); // names a closed port; empty: none
        QTest::newRow("https_proxy") << QByteArray("https_proxy") << QByteArray("all_proxy");
        QTest::newRow("all_proxy") << QByteArray("all_proxy") << QByteArray("http_proxy");
        QTest::newRow("http_proxy") << QByteArray("http_proxy") << QByteArray();
    }

    // The proxy's CONNECT line shows that it was asked for the tunnel.
    void httpsAddressesChooseTheirProxy()
    {
        QFETCH(QByteArray, chosen);
        QFETCH(QByteArray, passedOver);
        HttpTestServer upstream;
        LoopbackProxy proxy(upstream.port());
        QVERIFY(proxy.isListening());
        qputenv(chosen.constData(), proxy.url().toUtf8());
        if (!passedOver.isEmpty())
            qputenv(passedOver.constData(),
                    QByteArray("http://127.0.0.1:") + QByteArray::number(closedPort()));
        const FetchResult result
            = fetchUrl(FetchSettings(), QStringLiteral("https://kiv-test.invalid/db.zip"), 100, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(proxy.requestLines(),
                 QList<QByteArray> { QByteArray("CONNECT kiv-test.invalid:443 HTTP/1.1") });
    }

    void eachRedirectTargetHasItsOwnProxy_data()
    {
        QTest::addColumn<bool>("startsBehindTheProxy");
        QTest::newRow("from the proxy to a no_proxy host") << true;
        QTest::newRow("from a no_proxy host to the proxy") << false;
    }

    // no_proxy=127.0.0.1: kiv-test.invalid is reached through the proxy only, 127.0.0.1 directly.
    void eachRedirectTargetHasItsOwnProxy()
    {
        QFETCH(bool, startsBehindTheProxy);
        HttpTestServer upstream;
        LoopbackProxy proxy(upstream.port());
        QVERIFY(proxy.isListening());
        qputenv("http_proxy", proxy.url().toUtf8());
        qputenv("no_proxy", "127.0.0.1");
        const QString behind = QStringLiteral("http://kiv-test.invalid/db.zip");
        const QString direct = upstream.url(QStringLiteral("/db.zip"));
        upstream.setRedirect(QStringLiteral("/start"), startsBehindTheProxy ? direct : behind);
        upstream.setReply(QStringLiteral("/db.zip"), 200, "fine");
        const QString start = startsBehindTheProxy ? QStringLiteral("http://kiv-test.invalid/start")
                                                   : upstream.url(QStringLiteral("/start"));

        const FetchResult result = fetchUrl(FetchSettings(), start, 1024, {});
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("fine"));
        const QByteArray proxied = startsBehindTheProxy
            ? QByteArray("GET http://kiv-test.invalid/start HTTP/1.1")
            : QByteArray("GET http://kiv-test.invalid/db.zip HTTP/1.1");
        QCOMPARE(proxy.requestLines(), QList<QByteArray> { proxied });
        const QList<HttpTestRequest> requests = upstream.requests();
        QCOMPARE(requests.size(), 2);
        // The direct request names its path alone; the proxied one its whole address.
        QCOMPARE(requests.at(startsBehindTheProxy ? 1 : 0).target,
                 startsBehindTheProxy ? QByteArray("/db.zip") : QByteArray("/start"));
    }

    // The public site's API is asked for the default source; the tunnel request shows where to.
    void defaultSourceAsksThePublicApi()
    {
        HttpTestServer upstream;
        LoopbackProxy proxy(upstream.port());
        qputenv("https_proxy", proxy.url().toUtf8());
        const ReleaseLookup lookup = resolveRelease(FetchSettings(), DefaultSourceUrl, {});
        QCOMPARE(lookup.code, ExitCode::NetworkError);
        QCOMPARE(QUrl(GitHubApiRoot).host(), QStringLiteral("api.github.com"));
        QCOMPARE(proxy.requestLines().value(0), QByteArray("CONNECT api.github.com:443 HTTP/1.1"));
        // No status arrived, so a tag page does not fall back to the web site.
        QCOMPARE(proxy.requestLines().size(), 1);
    }
    void proxySchemesAreChecked_data()
    {
        QTest::addColumn<QStringList>("variables"); // each "name=value"
        QTest::addColumn<Outcome>("outcome");
        const auto unspoken = [](const char *variable, const char *scheme) {
            return sourceOutcome(SourceFault::ProxySchemeUnspoken,
                                 { QLatin1String(variable), QLatin1String(scheme) });
        };
        QTest::newRow("none") << QStringList() << Outcome();
        QTest::newRow("host and port")
            << QStringList { QStringLiteral("http_proxy=proxy:3128") } << Outcome();
        QTest::newRow("http") << QStringList { QStringLiteral("https_proxy=http://proxy:3128") }
                              << Outcome();
        QTest::newRow("HTTP") << QStringList { QStringLiteral("http_proxy=HTTP://proxy:3128") }
                              << Outcome();
        QTest::newRow("socks5") << QStringList { QStringLiteral("all_proxy=socks5://proxy") }
                                << Outcome();
        QTest::newRow("socks5h") << QStringList { QStringLiteral("ALL_PROXY=socks5h://proxy") }
                                 << Outcome();
        QTest::newRow("http_proxy of https")
            << QStringList { QStringLiteral("http_proxy=https://proxy:3128") }
            << unspoken("http_proxy", "https");
        QTest::newRow("https_proxy of socks4")
            << QStringList { QStringLiteral("https_proxy=socks4://proxy:1080") }
            << unspoken("https_proxy", "socks4");
        QTest::newRow("all_proxy of ftp") << QStringList { QStringLiteral("all_proxy=ftp://proxy") }
                                          << unspoken("all_proxy", "ftp");
        QTest::newRow("a good one beside")
            << QStringList { QStringLiteral("http_proxy=proxy:3128"),
                             QStringLiteral("all_proxy=socks4://proxy") }
            << unspoken("all_proxy", "socks4");
        QTest::newRow("no_proxy=* does not excuse it")
            << QStringList { QStringLiteral("https_proxy=socks4://proxy"),
                             QStringLiteral("no_proxy=*") }
            << unspoken("https_proxy", "socks4");
        QTest::newRow("blank") << QStringList { QStringLiteral("all_proxy= ") } << Outcome();
#ifndef Q_OS_WIN
        // Windows keeps one variable whatever the letter case of its name; elsewhere the names
        // in capitals are variables of their own.
        QTest::newRow("HTTPS_PROXY of SOCKS4A")
            << QStringList { QStringLiteral("HTTPS_PROXY=SOCKS4A://proxy") }
            << unspoken("HTTPS_PROXY", "socks4a");
        QTest::newRow("ALL_PROXY of socks")
            << QStringList { QStringLiteral("ALL_PROXY=socks://proxy") }
            << unspoken("ALL_PROXY", "socks");
        // Variables that are never read name no proxy.
        QTest::newRow("HTTP_PROXY is not read")
            << QStringList { QStringLiteral("HTTP_PROXY=socks4://proxy") } << Outcome();
        QTest::newRow("HTTPS_PROXY behind https_proxy")
            << QStringList { QStringLiteral("https_proxy=http://proxy"),
                             QStringLiteral("HTTPS_PROXY=socks4://proxy") }
            << Outcome();
#endif
    }

    // A proxy of another scheme would otherwise be passed over without a word, and every request
    // would go to the server directly.
    void proxySchemesAreChecked()
    {
        QFETCH(QStringList, variables);
        QFETCH(Outcome, outcome);
        for (const QString &variable : variables) {
            const int equals = variable.indexOf(QLatin1Char('='));
            qputenv(variable.left(equals).toLatin1().constData(),
                    variable.mid(equals + 1).toLatin1());
        }
        QCOMPARE(checkSystemProxy(), outcome);
    }
};

KIV_TEST_CLASS(ProxyTest)

#include "ProxyTest.moc"
