#include "HttpTestServer.h"
#include "LoopbackProxy.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/Progress.h"
#include "source/HttpFetcher.h"

#include <QTcpServer>
#include <QtTest>
#include <vector>

namespace {

// Takes the request log while it lives: every request's record, and every planned retry as a
// record of its own with only the wait in elapsedMs and the method Get.
class LogRecorder : public ProgressSink
{
public:
    LogRecorder() { installProgressSink(this); }
    ~LogRecorder() override { installProgressSink(nullptr); }
    LogRecorder(const LogRecorder &) = delete;
    LogRecorder &operator=(const LogRecorder &) = delete;

    void phaseStarted(ProgressPhase) override { }
    void bytesReceived(qint64, qint64) override { }
    void fileUnpacked() override { }
    void requestEnded(const RequestRecord &record) override
    {
        records.push_back(record);
        events.append(QStringLiteral("request"));
    }
    void retryPlanned(qint64 waitMs) override
    {
        waits.append(waitMs);
        events.append(QStringLiteral("retry"));
    }

    std::vector<RequestRecord> records;
    QList<qint64> waits;
    QStringList events;
};

FetchSettings verbose()
{
    FetchSettings settings;
    settings.verbose = true;
    return settings;
}

Outcome status(int code)
{
    return requestOutcome(RequestNote::HttpStatus, { QString::number(code) });
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// With --verbose every request is described as a value: what was asked of whom, through what,
// and what came of it. The front end words it.
class RequestLogTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { HttpTestServer::clearProxyEnvironment(); }
    void cleanup() { HttpTestServer::clearProxyEnvironment(); }

    void eachRequestOfARedirect()
    {
        HttpTestServer server;
        server.setRedirect(QStringLiteral("/old"), QStringLiteral("/doc"));
        server.setReply(QStringLiteral("/doc"), 200, "plain");
        LogRecorder log;
        QCOMPARE(fetchUrl(verbose(), server.url(QStringLiteral("/old")), 100, {}).code,
                 ExitCode::Ok);
        QCOMPARE(log.events, QStringList({ QStringLiteral("request"), QStringLiteral("request") }));
        const RequestRecord &redirect = log.records.at(0);
        QCOMPARE(redirect.method, RequestMethod::Get);
        QCOMPARE(redirect.address, server.url(QStringLiteral("/old")));
        QCOMPARE(redirect.proxy, QString());
        QCOMPARE(redirect.ending, status(302));
        QVERIFY(redirect.connectionError.isNone());
        const RequestRecord &document = log.records.at(1);
        QCOMPARE(document.address, server.url(QStringLiteral("/doc")));
        QCOMPARE(document.ending, status(200));
        QVERIFY(document.connectionError.isNone());
        QCOMPARE(document.bytes, qint64(5));
        QVERIFY(document.elapsedMs >= 0);
    }

    void headRequestsAndUserInfo()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip"), 200, "zip");
        const QString withUserInfo
            = QStringLiteral("http://anna:secret@127.0.0.1:%1/db.zip").arg(server.port());
        LogRecorder log;
        QCOMPARE(fetchHeaders(verbose(), withUserInfo, {}).code, ExitCode::Ok);
        QCOMPARE(log.records.size(), std::size_t(1));
        QCOMPARE(log.records.at(0).method, RequestMethod::Head);
        QCOMPARE(log.records.at(0).address, server.url(QStringLiteral("/db.zip")));
        QCOMPARE(log.records.at(0).ending, status(200));
        QCOMPARE(log.records.at(0).bytes, qint64(0));
    }

    // Without a status only what the connection reported is there to say.
    void unreachableServer()
    {
        LogRecorder log;
        const QString address = QStringLiteral("http://127.0.0.1:%1/db.zip").arg(closedPort());
        QCOMPARE(fetchUrl(verbose(), address, 100, {}).code, ExitCode::NetworkError);
        QCOMPARE(log.records.size(), std::size_t(1));
        QVERIFY(log.records.at(0).ending.isNone());
        QCOMPARE(log.records.at(0).connectionError, requestOutcome(RequestNote::ConnectionRefused));
        QCOMPARE(log.records.at(0).bytes, qint64(0));
    }

    // A request the program ends itself ends with its refusal, not with the status it had.
    void refusalIsTheEnding()
    {
        HttpTestServer server;
        server.setGeneratedBody(QStringLiteral("/big"), 5001);
        LogRecorder log;
        QCOMPARE(fetchUrl(verbose(), server.url(QStringLiteral("/big")), 5000, {}).code,
                 ExitCode::VerificationFailed);
        QCOMPARE(log.records.size(), std::size_t(1));
        QCOMPARE(log.records.at(0).ending, sourceOutcome(SourceFault::TooLarge));
        QVERIFY(log.records.at(0).connectionError.isNone());
    }

    void namesTheProxy()
    {
        HttpTestServer upstream;
        upstream.setReply(QStringLiteral("/db.zip"), 200, "via proxy");
        LoopbackProxy proxy(upstream.port());
        QVERIFY(proxy.isListening());
        qputenv("http_proxy", proxy.url().toUtf8());
        LogRecorder log;
        QCOMPARE(
            fetchUrl(verbose(), QStringLiteral("http://kiv-test.invalid/db.zip"), 100, {}).code,
            ExitCode::Ok);
        QCOMPARE(log.records.size(), std::size_t(1));
        QCOMPARE(log.records.at(0).proxy, proxy.url());
        QCOMPARE(log.records.at(0).address, QStringLiteral("http://kiv-test.invalid/db.zip"));
    }

    // The wait before a retry comes between the failed request and the next one.
    void retriesAreLogged()
    {
        HttpTestServer server;
        HttpTestResponse busy;
        busy.status = 503;
        busy.body = "busy";
        HttpTestResponse fine;
        fine.body = "fine";
        server.setResponseSequence(QStringLiteral("/doc"), { busy, fine });
        FetchSettings settings = verbose();
        settings.retryForMs = 5000;
        LogRecorder log;
        QCOMPARE(fetchUrl(settings, server.url(QStringLiteral("/doc")), 100, {}).code,
                 ExitCode::Ok);
        QCOMPARE(log.events,
                 QStringList({ QStringLiteral("request"), QStringLiteral("retry"),
                               QStringLiteral("request") }));
        QCOMPARE(log.records.at(0).ending, status(503));
        QVERIFY2(log.waits.at(0) >= 125 && log.waits.at(0) <= 250,
                 qPrintable(QString::number(log.waits.at(0))));
        QCOMPARE(log.records.at(1).ending, status(200));
    }

    void nothingWithoutVerbose()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/doc"), 404, "none");
        LogRecorder log;
        fetchUrl(FetchSettings(), server.url(QStringLiteral("/doc")), 100, {});
        QVERIFY(log.events.isEmpty());
    }
};

KIV_TEST_CLASS(RequestLogTest)

#include "RequestLogTest.moc"
