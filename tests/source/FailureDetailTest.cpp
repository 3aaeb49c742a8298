#include "HttpTestServer.h"
#include "LoopbackProxy.h"
#include "SourceTestHelpers.h"
#include "TestCertificateAuthority.h"
#include "TestRegistry.h"
#include "source/HttpFetcher.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <optional>

namespace {

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when the probe goes
}

// Accepts connections and closes each at once, before any answer: it serves from the test
// thread, which the fetch's own event loop keeps running.
class ClosingServer : public QTcpServer
{
public:
    ClosingServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                socket->abort(); // at once, as a server that goes away does
                socket->deleteLater();
            }
        });
    }
};

// Trusts the one authority in this process while it lives, and what was trusted before once it
// goes.
class TrustOnly
{
public:
    explicit TrustOnly(const TestCertificateAuthority &authority)
        : m_saved(QSslConfiguration::defaultConfiguration())
    {
        QSslConfiguration configuration = m_saved;
        configuration.setCaCertificates({ authority.caCertificate() });
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    ~TrustOnly() { QSslConfiguration::setDefaultConfiguration(m_saved); }
    TrustOnly(const TrustOnly &) = delete;
    TrustOnly &operator=(const TrustOnly &) = delete;

private:
    QSslConfiguration m_saved;
};

QString local(quint16 port)
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

} // namespace

// The detail a failed fetch carries beside its fault: where the request went, what came of it
// and the request itself, from real failures against loopback servers.
class FailureDetailTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        HttpTestServer::clearProxyEnvironment();
        if (!QSslSocket::supportsSsl())
            return;
        m_trusted = std::make_unique<TestCertificateAuthority>();
        QVERIFY2(m_trusted->isValid(), qPrintable(m_trusted->errorString()));
        m_trusted->trustInThisProcess();
    }
    void cleanup() { HttpTestServer::clearProxyEnvironment(); }

    void namesWhereAndWhy_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<SourceFault>("fault");
        QTest::addColumn<RequestFailure>("failure");

        QTest::newRow("refused port") << QStringLiteral("refused") << SourceFault::Unreachable
                                      << RequestFailure::ConnectionRefused;
        QTest::newRow("unknown host name")
            << QStringLiteral("unknown host") << SourceFault::Unreachable
            << RequestFailure::HostNotFound;
        QTest::newRow("untrusted certificate")
            << QStringLiteral("untrusted") << SourceFault::Unreachable
            << RequestFailure::TlsUntrusted;
        QTest::newRow("certificate for another host name")
            << QStringLiteral("mismatch") << SourceFault::Unreachable
            << RequestFailure::TlsHostnameMismatch;
        QTest::newRow("connection closed before an answer")
            << QStringLiteral("closed") << SourceFault::Unreachable
            << RequestFailure::ConnectionClosed;
        QTest::newRow("body broken off") << QStringLiteral("broken off") << SourceFault::BrokeOff
                                         << RequestFailure::ConnectionClosed;
        QTest::newRow("dead proxy") << QStringLiteral("dead proxy") << SourceFault::Unreachable
                                    << RequestFailure::ProxyRefused;
        QTest::newRow("proxy without a name")
            << QStringLiteral("unknown proxy") << SourceFault::Unreachable
            << RequestFailure::ProxyNotFound;
        QTest::newRow("HTTP 404") << QStringLiteral("404") << SourceFault::HttpStatus
                                  << RequestFailure::HttpStatus;
        QTest::newRow("no data") << QStringLiteral("stall") << SourceFault::TimedOut
                                 << RequestFailure::NoData;
        QTest::newRow("encoded reply")
            << QStringLiteral("encoded") << SourceFault::EncodedReply << RequestFailure::Answered;
        // Nothing was asked of a server: the sentence says all there is.
        QTest::newRow("not an http address")
            << QStringLiteral("ftp") << SourceFault::NotHttpAddress << RequestFailure::None;
        QTest::newRow("cancelled")
            << QStringLiteral("cancelled") << SourceFault::Cancelled << RequestFailure::None;
    }

    void namesWhereAndWhy()
    {
        QFETCH(QString, kind);
        QFETCH(SourceFault, fault);
        QFETCH(RequestFailure, failure);
        const bool tls = kind == QLatin1String("untrusted") || kind == QLatin1String("mismatch");
        if (tls && !m_trusted)
            QSKIP("This Qt has no TLS support");

        std::optional<TrustOnly> trustOnly; // before the servers, so that it goes last
        HttpTestServer server;
        std::unique_ptr<TestCertificateAuthority> stranger;
        std::unique_ptr<HttpTestServer> tlsServer;
        ClosingServer closing;
        FetchSettings settings;
        CancelCheck cancel;
        QString address;
        QString where;
        QString method = QStringLiteral("GET");
        QStringList more;
        if (kind == QLatin1String("refused")) {
            const quint16 port = closedPort();
            address = QStringLiteral("http://127.0.0.1:%1/db.zip").arg(port);
            where = local(port);
        } else if (kind == QLatin1String("unknown host")) {
            address = QStringLiteral("https://kiv-test.invalid/db.zip");
            where = QStringLiteral("kiv-test.invalid:443");
            more << QStringLiteral("kiv-test.invalid");
        } else if (kind == QLatin1String("untrusted")) {
            // Other tests of this process may have trusted any authority made before; only this
            // test's own is trusted while it runs.
            trustOnly.emplace(*m_trusted);
            stranger = std::make_unique<TestCertificateAuthority>();
            QVERIFY2(stranger->isValid(), qPrintable(stranger->errorString()));
            tlsServer = std::make_unique<HttpTestServer>(stranger->serverCertificate(),
                                                         stranger->serverKey());
            address = tlsServer->url(QStringLiteral("/db.zip"));
            where = local(tlsServer->port());
        } else if (kind == QLatin1String("mismatch")) {
            // The certificate names 127.0.0.1 and localhost; the IPv4-mapped IPv6 address
            // reaches the same server under a name it does not hold.
            tlsServer = std::make_unique<HttpTestServer>(m_trusted->serverCertificate(),
                                                         m_trusted->serverKey());
            address = tlsServer->urlWithHost(QStringLiteral("[::ffff:127.0.0.1]"),
                                             QStringLiteral("/db.zip"));
            where = QStringLiteral("[::ffff:127.0.0.1]:%1").arg(tlsServer->port());
        } else if (kind == QLatin1String("closed")) {
#ifdef Q_OS_WIN
            QSKIP("Under Wine the client does not see a connection reset before any answer: it "
                  "waits for the time-out");
#endif
            settings.timeoutMs = 5000; // a connection that is not seen to close fails sooner
            address = QStringLiteral("http://127.0.0.1:%1/db.zip").arg(closing.serverPort());
            where = local(closing.serverPort());
        } else if (kind == QLatin1String("broken off")) {
            HttpTestResponse response;
            response.body = QByteArray(1000, 'z');
            response.closeAfterBytes = 10;
            server.setResponse(QStringLiteral("/db.zip"), response);
            address = server.url(QStringLiteral("/db.zip"));
            where = local(server.port());
        } else if (kind == QLatin1String("dead proxy")) {
            const quint16 port = closedPort();
            qputenv("http_proxy", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
            address = QStringLiteral("http://kiv-test.invalid/db.zip");
            where = local(port);
        } else if (kind == QLatin1String("unknown proxy")) {
            qputenv("http_proxy", QByteArray("http://proxy.invalid:3128"));
            address = QStringLiteral("http://kiv-test.invalid/db.zip");
            where = QStringLiteral("proxy.invalid:3128");
            more << QStringLiteral("proxy.invalid");
        } else if (kind == QLatin1String("404")) {
            address = server.url(QStringLiteral("/missing.zip"));
            where = local(server.port());
            more << QStringLiteral("404");
        } else if (kind == QLatin1String("stall")) {
            HttpTestResponse response;
            response.body = QByteArray(1000, 'z');
            response.stallAfterHeaders = true;
            server.setResponse(QStringLiteral("/db.zip"), response);
            settings.timeoutMs = 200;
            address = server.url(QStringLiteral("/db.zip"));
            where = local(server.port());
            more << QStringLiteral("200");
        } else if (kind == QLatin1String("encoded")) {
            HttpTestResponse response;
            response.body = "compressed";
            response.headers.append(
                qMakePair(QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip")));
            server.setResponse(QStringLiteral("/db.zip"), response);
            address = server.url(QStringLiteral("/db.zip"));
            where = local(server.port());
        } else if (kind == QLatin1String("ftp")) {
            address = QStringLiteral("ftp://127.0.0.1/db.zip");
        } else if (kind == QLatin1String("cancelled")) {
            address = server.url(QStringLiteral("/db.zip"));
            cancel = [] { return true; };
        }

        const FetchResult result = fetchUrl(settings, address, 1024 * 1024, cancel);
        QCOMPARE(result.fault, fault);
        const Outcome expected = failure == RequestFailure::None
            ? Outcome()
            : requestFailureOutcome(failure, QStringList { where, method, address } + more);
        QCOMPARE(result.failureDetail, expected);
        // The detail travels with the fault's outcome, and says nothing that changes it.
        QCOMPARE(detailOf(result.outcome()), expected);
        QCOMPARE(result.outcome(), sourceOutcome(result.fault, result.details));
    }

    // The detail names the request in its display form: no user name or password.
    void namesTheRequestWithoutCredentials()
    {
        HttpTestServer server;
        const QString address = server.urlWithHost(QStringLiteral("anna:secret@127.0.0.1"),
                                                   QStringLiteral("/missing.zip"));
        const FetchResult result = fetchUrl(FetchSettings(), address, 1024, {});
        QCOMPARE(result.fault, SourceFault::HttpStatus);
        QCOMPARE(result.failureDetail,
                 requestFailureOutcome(RequestFailure::HttpStatus,
                                       { local(server.port()), QStringLiteral("GET"),
                                         server.url(QStringLiteral("/missing.zip")),
                                         QStringLiteral("404") }));
    }

    // A HEAD request is named as one, and the request named is the last of the redirects.
    void namesTheLastRequestOfTheRedirects()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/moved.zip"), QStringLiteral("/missing.zip"));
        const FetchResult result
            = fetchHeaders(FetchSettings(), server.url(QStringLiteral("/moved.zip")), {});
        QCOMPARE(result.fault, SourceFault::HttpStatus);
        QCOMPARE(result.failureDetail,
                 requestFailureOutcome(RequestFailure::HttpStatus,
                                       { local(server.port()), QStringLiteral("HEAD"),
                                         server.url(QStringLiteral("/missing.zip")),
                                         QStringLiteral("404") }));
    }

private:
    std::unique_ptr<TestCertificateAuthority> m_trusted;
};

KIV_TEST_CLASS(FailureDetailTest)

#include "FailureDetailTest.moc"
