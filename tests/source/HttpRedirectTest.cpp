#include "HttpTestServer.h"
#include "SourceTestHelpers.h"
#include "TestCertificateAuthority.h"
#include "TestRegistry.h"
#include "source/HttpFetcher.h"

#include <QSslSocket>
#include <QtTest>
#include <memory>

namespace {

FetchResult fetch(const QString &address, qint64 maxBytes = 1024 * 1024)
{
    return fetchUrl(FetchSettings(), address, maxBytes, {});
}

// Routes /hop0 ... /hop<count-1>, each redirecting to the next, and /end answering "done".
void scriptChain(HttpTestServer &server, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString next
            = i + 1 < count ? QStringLiteral("/hop%1").arg(i + 1) : QStringLiteral("/end");
        server.setRedirect(QStringLiteral("/hop%1").arg(i), next);
    }
    server.setReply(QStringLiteral("/end"), 200, "done");
}

} // namespace

class HttpRedirectTest : public QObject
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

    void followsRedirects_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("status");
        QTest::newRow("relative 302") << QStringLiteral("../files/db.zip") << 302;
        QTest::newRow("absolute path 301") << QStringLiteral("/files/db.zip") << 301;
        QTest::newRow("307") << QStringLiteral("/files/db.zip") << 307;
        QTest::newRow("308") << QStringLiteral("/files/db.zip") << 308;
    }

    void followsRedirects()
    {
        QFETCH(QString, location);
        QFETCH(int, status);
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/old/db.zip"), location, status);
        server.setReply(QStringLiteral("/files/db.zip"), 200, "archive");
        const FetchResult result = fetch(server.url(QStringLiteral("/old/db.zip")));
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.httpStatus, 200);
        QCOMPARE(result.body, QByteArray("archive"));
        QCOMPARE(server.requestCount(QStringLiteral("/files/db.zip")), 1);
    }

    void redirectLimit_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<SourceFault>("fault");
        QTest::newRow("ten") << 10 << ExitCode::Ok << SourceFault::None;
        QTest::newRow("eleven") << 11 << ExitCode::NetworkError << SourceFault::TooManyRedirects;
    }

    void redirectLimit()
    {
        QFETCH(int, redirects);
        HttpTestServer server;
        scriptChain(server, redirects);
        const FetchResult result = fetch(server.url(QStringLiteral("/hop0")));
        QTEST(result.code, "code");
        QTEST(result.fault, "fault");
        // The target of the eleventh redirect is never asked for.
        QCOMPARE(server.requestCount(QStringLiteral("/end")), redirects <= 10 ? 1 : 0);
        QCOMPARE(server.requests().size(), redirects <= 10 ? redirects + 1 : 11);
    }

    // A redirect's body counts against the cap of its request but is never delivered.
    void redirectBodies_data()
    {
        QTest::addColumn<int>("redirectBodySize");
        QTest::addColumn<ExitCode>("code");
        QTest::newRow("within the cap") << 40 << ExitCode::Ok;
        QTest::newRow("over the cap") << 51 << ExitCode::VerificationFailed;
    }

    void redirectBodies()
    {
        QFETCH(int, redirectBodySize);
        HttpTestServer server;
        HttpTestResponse redirect;
        redirect.status = 302;
        redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/target")));
        redirect.body = QByteArray(redirectBodySize, 'r');
        server.setResponse(QStringLiteral("/start"), redirect);
        server.setReply(QStringLiteral("/target"), 200, QByteArray(50, 't'));
        const FetchResult result = fetch(server.url(QStringLiteral("/start")), 50);
        QTEST(result.code, "code");
        if (result.code == ExitCode::Ok)
            QCOMPARE(result.body, QByteArray(50, 't'));
        else
            QCOMPARE(server.requestCount(QStringLiteral("/target")), 0);
    }

    void redirectToAnotherScheme()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/start"),
                           QStringLiteral("ftp://anna:secret@127.0.0.1/db.zip"));
        const FetchResult result = fetch(server.url(QStringLiteral("/start")));
        QCOMPARE(result.code, ExitCode::InvalidArgument);
        QCOMPARE(result.fault, SourceFault::NotHttpAddress);
        QCOMPARE(result.details, QStringList { QStringLiteral("ftp://127.0.0.1/db.zip") });
    }

    // A relative target keeps the authority of the current address, user info included, so the
    // credentials still answer the server after the redirect.
    void relativeRedirectKeepsUserInfo()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/start"), QStringLiteral("/secret"));
        HttpTestResponse secret;
        secret.body = "inside";
        secret.basicUser = "anna";
        secret.basicPassword = "pw";
        server.setResponse(QStringLiteral("/secret"), secret);
        const FetchResult result
            = fetch(QStringLiteral("http://anna:pw@127.0.0.1:") + QString::number(server.port())
                    + QStringLiteral("/start"));
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(result.body, QByteArray("inside"));
    }

    void secureRedirects_data()
    {
        QTest::addColumn<bool>("fromTls");
        QTest::addColumn<bool>("toTls");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<SourceFault>("fault");
        QTest::newRow("https to http")
            << true << false << ExitCode::NetworkError << SourceFault::InsecureRedirect;
        QTest::newRow("https to https") << true << true << ExitCode::Ok << SourceFault::None;
        QTest::newRow("http to https") << false << true << ExitCode::Ok << SourceFault::None;
        QTest::newRow("http to http") << false << false << ExitCode::Ok << SourceFault::None;
    }

    void secureRedirects()
    {
        QFETCH(bool, fromTls);
        QFETCH(bool, toTls);
        if ((fromTls || toTls) && !m_trusted)
            QSKIP("This Qt has no TLS support");
        std::unique_ptr<HttpTestServer> from = makeServer(fromTls);
        std::unique_ptr<HttpTestServer> to = makeServer(toTls);
        from->setRedirect(QStringLiteral("/db.zip"), to->url(QStringLiteral("/db.zip")));
        to->setReply(QStringLiteral("/db.zip"), 200, "archive");
        const FetchResult result = fetch(from->url(QStringLiteral("/db.zip")));
        QTEST(result.code, "code");
        QTEST(result.fault, "fault");
        QCOMPARE(to->requestCount(QStringLiteral("/db.zip")), result.code == ExitCode::Ok ? 1 : 0);
    }

    void redirectFromHttpsToAnotherSchemeIsInsecureFirst()
    {
        if (!m_trusted)
            QSKIP("This Qt has no TLS support");
        HttpTestServer server(m_trusted->serverCertificate(), m_trusted->serverKey());
        server.setRedirect(QStringLiteral("/db.zip"), QStringLiteral("ftp://127.0.0.1/db.zip"));
        const FetchResult result = fetch(server.url(QStringLiteral("/db.zip")));
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.fault, SourceFault::InsecureRedirect);
    }

    // A certificate nobody vouches for ends the transfer like an unreachable server.
    void untrustedCertificateIsRefused()
    {
        if (!m_trusted)
            QSKIP("This Qt has no TLS support");
        TestCertificateAuthority stranger;
        QVERIFY2(stranger.isValid(), qPrintable(stranger.errorString()));
        HttpTestServer server(stranger.serverCertificate(), stranger.serverKey());
        server.setReply(QStringLiteral("/db.zip"), 200, "archive");
        const FetchResult result = fetch(server.url(QStringLiteral("/db.zip")));
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.httpStatus, 0);
        QCOMPARE(result.fault, SourceFault::Unreachable);
        QCOMPARE(server.requests().size(), 0);
    }

private:
    std::unique_ptr<HttpTestServer> makeServer(bool tls) const
    {
        if (!tls)
            return std::make_unique<HttpTestServer>();
        return std::make_unique<HttpTestServer>(m_trusted->serverCertificate(),
                                                m_trusted->serverKey());
    }

    std::unique_ptr<TestCertificateAuthority> m_trusted;
};

KIV_TEST_CLASS(HttpRedirectTest)

#include "HttpRedirectTest.moc"
