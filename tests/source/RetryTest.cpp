/*
 * Runs fetchUrl against a scripted local HTTP server and checks when a failed request is sent
 * again, how long the pauses last and what is reported in between. Qt Test calls a slot ending in
 * _data first, then the slot of the same name once per row. Tests with a server script a route,
 * fetch it in one call and then look at the result, the requests the server recorded or the
 * progress events. The pause calculations, retryAfterDelayMs and backoffDelayMs, are also tested
 * directly, without a server.
 */
#include "HttpTestServer.h"
#include "SinkFile.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/Progress.h"
#include "source/HttpFetcher.h"
#include "source/RetryPolicy.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

HttpTestResponse failure(int status, const QByteArray &retryAfter = QByteArray())
{
    HttpTestResponse response;
    response.status = status;
    response.body = "try later";
    // An empty value leaves the header out, while "0" is sent as a real value, so rows can tell a
    // missing header from a pause of zero.
    if (!retryAfter.isEmpty())
        response.headers.append(qMakePair(QByteArrayLiteral("Retry-After"), retryAfter));
    return response;
}

HttpTestResponse success(const QByteArray &body)
{
    HttpTestResponse response;
    response.body = body;
    return response;
}

// A budget of 0 gives a call without retries. The 300 ms timeout keeps stalled replies cheap: two
// of them cost about 600 ms of a 5000 ms budget.
FetchSettings retryingFor(qint64 milliseconds)
{
    FetchSettings settings;
    settings.retryForMs = milliseconds;
    settings.timeoutMs = 300;
    return settings;
}

// Takes the fetcher's reports while it lives: the bytes of each piece, and each wait before a
// retry once, with its reason, and its end.
class WaitRecorder : public ProgressSink
{
public:
    // The recorder is registered from construction to destruction, so it has to exist before the
    // fetch it listens to, and only one may live at a time. A copy would end the registration when
    // it died, hence the deleted copy operations.
    WaitRecorder() { installProgressSink(this); }
    ~WaitRecorder() override { installProgressSink(nullptr); }
    WaitRecorder(const WaitRecorder &) = delete;
    WaitRecorder &operator=(const WaitRecorder &) = delete;

    void phaseStarted(ProgressPhase) override { }
    void bytesReceived(qint64 received, qint64 total) override
    {
        events.append(QStringLiteral("bytes %1 of %2").arg(received).arg(total));
    }
    void fileUnpacked() override { }
    void retryWaiting(qint64 remainingMs, const Outcome &reason) override
    {
        // Time left above zero means the wait is still running; zero marks its end.
        const QString event = remainingMs > 0
            ? QStringLiteral("wait ") + QString::fromUtf8(outcomeName(reason))
            : QStringLiteral("wait over");
        // Repeated reports of one wait collapse into one entry, as only a change of text is
        // stored. Two waits for the same reason still show as two, because "wait over" stands
        // between them.
        if (events.isEmpty() || events.last() != event)
            events.append(event);
    }

    QStringList events;
};

// The system picks a free port, and the probe gives it up when it goes out of scope on return. A
// connection to that port is then refused, as long as nothing else has taken it.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

// Needed to carry a response in a test data column; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(HttpTestResponse)

// Failed requests that may pass later are tried again while the budget lasts; the others, and
// every failure without a budget, end the call as before.
class RetryTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the first test, so no fetch below is sent through a proxy set
    // on the machine.
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    void transientFailuresAreRetried_data()
    {
        QTest::addColumn<HttpTestResponse>("first");
        QTest::addColumn<qint64>("budgetMs");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<int>("requests");
        QTest::addColumn<Outcome>("outcome");
        // The outcome expected when a status ends the call: the fault with the status number as
        // its only detail.
        const auto returned = [](int status) {
            return sourceOutcome(SourceFault::HttpStatus, { QString::number(status) });
        };
        // With "Retry-After: 0" as without it, each retry waits the back-off.
        for (const int status : { 408, 429, 500, 502, 503, 504 })
            QTest::addRow("%d twice, then 200", status)
                << failure(status, "0") << qint64(5000) << ExitCode::Ok << 3 << Outcome();
        QTest::newRow("503 twice without Retry-After, then 200")
            << failure(503) << qint64(5000) << ExitCode::Ok << 3 << Outcome();
        // The same 503 that is retried above ends the call after one request here, so it is the
        // budget alone that allows retries.
        QTest::newRow("503 without a budget")
            << failure(503) << qint64(0) << ExitCode::NetworkError << 1 << returned(503);
        QTest::newRow("404 is final")
            << failure(404) << qint64(5000) << ExitCode::NetworkError << 1 << returned(404);
        QTest::newRow("403 is final")
            << failure(403) << qint64(5000) << ExitCode::NetworkError << 1 << returned(403);
        // The reply announces four bytes and then sends none, so only the client's timeout can end
        // the request.
        HttpTestResponse stalled = success("late");
        stalled.stallAfterHeaders = true;
        QTest::newRow("stalled twice, then 200")
            << stalled << qint64(5000) << ExitCode::Ok << 3 << Outcome();
    }

    void transientFailuresAreRetried()
    {
        QFETCH(HttpTestResponse, first);
        QFETCH(qint64, budgetMs);
        QFETCH(int, requests);
        HttpTestServer server;
        // Two failures, then success: a retrying call needs exactly three requests to reach
        // "fine", and a call that gives up stops at the first entry with a count of 1.
        server.setResponseSequence(QStringLiteral("/doc"), { first, first, success("fine") });
        const FetchResult result
            = fetchUrl(retryingFor(budgetMs), server.url(QStringLiteral("/doc")), 100, {});
        // QTEST reads the expected value from the named column itself, so code and outcome need no
        // QFETCH.
        QTEST(result.code, "code");
        QTEST(result.outcome(), "outcome");
        QCOMPARE(server.requestCount(QStringLiteral("/doc")), requests);
        if (result.code == ExitCode::Ok)
            QCOMPARE(result.body, QByteArray("fine"));
    }

    // A refused connection is retried until the budget is spent; the last error stands.
    void spentBudgetGivesTheLastError()
    {
        QElapsedTimer clock;
        clock.start();
        const FetchResult result
            = fetchUrl(retryingFor(700),
                       QStringLiteral("http://127.0.0.1:%1/db.zip").arg(closedPort()), 100, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.fault, SourceFault::Unreachable);
        // The lower bound shows that the call used its budget instead of giving up after the first
        // refusals.
        QVERIFY(clock.elapsed() >= 700);
    }

    void retryAfterIsHonoured_data()
    {
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<qint64>("budgetMs");
        QTest::addColumn<int>("requests");
        QTest::addColumn<qint64>("atLeastMs");
        // The first back-off is at most 250 ms, so a pause of 900 ms or more can only come from
        // the header. The 100 ms below the full second are tolerance.
        QTest::newRow("seconds") << QByteArray("1") << qint64(5000) << 2 << qint64(900);
        QTest::newRow("zero seconds") << QByteArray("0") << qint64(5000) << 2 << qint64(0);
        QTest::newRow("date in the past")
            << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << qint64(5000) << 2 << qint64(0);
        // 3600 s is far more than the 5000 ms budget, so no second request is expected and the
        // call ends with the 429.
        QTest::newRow("longer than the budget")
            << QByteArray("3600") << qint64(5000) << 1 << qint64(0);
    }

    void retryAfterIsHonoured()
    {
        QFETCH(QByteArray, retryAfter);
        QFETCH(qint64, budgetMs);
        QFETCH(int, requests);
        QFETCH(qint64, atLeastMs);
        HttpTestServer server;
        server.setResponseSequence(QStringLiteral("/doc"),
                                   { failure(429, retryAfter), success("fine") });
        QElapsedTimer clock;
        clock.start();
        const FetchResult result
            = fetchUrl(retryingFor(budgetMs), server.url(QStringLiteral("/doc")), 100, {});
        QCOMPARE(server.requestCount(QStringLiteral("/doc")), requests);
        // The second entry of the sequence is the success, so the request count also decides the
        // exit code.
        QCOMPARE(result.code, requests == 2 ? ExitCode::Ok : ExitCode::NetworkError);
        QVERIFY(clock.elapsed() >= atLeastMs);
        // Catches a call that sleeps through a pause it cannot afford, such as the 3600 s one.
        QVERIFY2(clock.elapsed() < 10000, "the call waited longer than it was told to");
    }

    void retryAfterNeverShortensTheBackoff_data()
    {
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::newRow("zero seconds") << QByteArray("0");
        QTest::newRow("date in the past") << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT");
    }

    // A server that keeps asking to be tried again at once is still tried at the back-off's pace:
    // within 1.5 s that is four or five requests, not thousands.
    void retryAfterNeverShortensTheBackoff()
    {
        QFETCH(QByteArray, retryAfter);
        HttpTestServer server;
        server.setResponse(QStringLiteral("/doc"), failure(503, retryAfter));
        const FetchResult result
            = fetchUrl(retryingFor(1500), server.url(QStringLiteral("/doc")), 100, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        QCOMPARE(result.outcome(),
                 sourceOutcome(SourceFault::HttpStatus, { QStringLiteral("503") }));
        // The back-off waits at least 125, 250 and 500 ms after the first three failures, so the
        // fourth request starts after 875 ms at the earliest. The accepted range of 2 to 6 leaves
        // room for slow machines and for timing at the end of the budget.
        const int requests = server.requestCount(QStringLiteral("/doc"));
        QVERIFY2(requests >= 2 && requests <= 6, qPrintable(QString::number(requests)));
    }

    void retryAfterValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<qint64>("delayMs");
        // The number is read as seconds despite the blanks around it: 120 becomes 120000 ms.
        QTest::newRow("seconds") << QByteArray(" 120 ") << qint64(120000);
        QTest::newRow("date ten seconds ahead")
            << QByteArray("Sat, 12 Dec 2026 10:00:10 GMT") << qint64(10000);
        QTest::newRow("date behind") << QByteArray("Sat, 12 Dec 2026 09:00:00 GMT") << qint64(0);
        // From here on the value gives no usable delay. That is -1, which callers can tell from 0,
        // the result for a date already passed.
        QTest::newRow("absent") << QByteArray() << qint64(-1);
        QTest::newRow("negative") << QByteArray("-5") << qint64(-1);
        QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
    }

    void retryAfterValues()
    {
        QFETCH(QByteArray, value);
        // A fixed current time keeps the rows with dates independent of the real clock: ten
        // seconds ahead is exactly 10000 ms.
        const QDateTime now(QDate(2026, 12, 12), QTime(10, 0), Qt::UTC);
        QTEST(retryAfterDelayMs(value, now), "delayMs");
    }

    void backoffGrowsWithinItsBounds()
    {
        for (int failures = 1; failures <= 12; ++failures) {
            // The ceiling doubles from 250 ms with each failure and stops at 30000: the seventh
            // gives 16000, the eighth would give 32000 and is cut. Any delay from half the ceiling
            // up to the ceiling passes, so 125 to 250 ms after the first failure.
            const qint64 ceiling = qMin<qint64>(250LL << (failures - 1), 30000);
            const qint64 delay = backoffDelayMs(failures);
            QVERIFY2(delay >= ceiling / 2 && delay <= ceiling, qPrintable(QString::number(delay)));
        }
    }

    // The body breaks off halfway: the retry starts again from its first byte, so the file and
    // its checksums hold the body once, not a half and a whole.
    void brokenBodyStartsOver()
    {
        const QByteArray body = HttpTestServer::generatedBytes(0, 300000);
        HttpTestResponse broken = success(body);
        // The header still announces 300000 bytes, so the client can tell that the reply was cut
        // short.
        broken.closeAfterBytes = 150000;
        HttpTestServer server;
        server.setResponseSequence(QStringLiteral("/db.zip"), { broken, success(body) });
        // Declared before the file so that it is destroyed after it: the handle is closed by the
        // time the folder is removed.
        QTemporaryDir folder;
        SinkFile file(folder.path());
        // The constructor of SinkFile returns no error; a file that could not be made shows only
        // as a handle that is not open.
        QVERIFY(file.handle.isOpen());
        HashingFileSink sink(file.handle, true);
        const FetchResult result = fetchUrl(
            retryingFor(5000), server.url(QStringLiteral("/db.zip")), 1 << 20, {}, &sink);
        QCOMPARE(result.code, ExitCode::Ok);
        // The network layer may send the broken request once more on its own before it reports it.
        QVERIFY(server.requestCount(QStringLiteral("/db.zip")) >= 2);
        // Without a Range header the last request asks for the whole file, not for the missing
        // half.
        QVERIFY(server.requestsFor(QStringLiteral("/db.zip")).last().header("Range").isEmpty());
        QCOMPARE(file.content(), body);
        QCOMPARE(
            sink.md5(),
            QString::fromLatin1(QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex()));
        QCOMPARE(sink.sha256(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex()));
    }

    void waitsAreShownWithTheirReason_data()
    {
        QTest::addColumn<HttpTestResponse>("first");
        QTest::addColumn<QString>("reason");
        // The reasons are written as outcomeName prints them, with the details in parentheses,
        // which stay empty when there are none.
        QTest::newRow("busy server") << failure(503, "0") << QStringLiteral("HttpStatus (503)");
        HttpTestResponse stalled = success("late");
        stalled.stallAfterHeaders = true;
        QTest::newRow("stalled server") << stalled << QStringLiteral("TimedOut ()");
    }

    // The wait before a retry is reported with what the failed request ran into; the body of a
    // failed reply is no progress of the document.
    void waitsAreShownWithTheirReason()
    {
        QFETCH(HttpTestResponse, first);
        QFETCH(QString, reason);
        HttpTestServer server;
        server.setResponseSequence(QStringLiteral("/doc"), { first, success("fine") });
        WaitRecorder recorder;
        const FetchResult result
            = fetchUrl(retryingFor(5000), server.url(QStringLiteral("/doc")), 100, {});
        QCOMPARE(result.code, ExitCode::Ok);
        // The exact list also proves what is absent: the nine bytes of "try later" from the 503
        // reply must not appear as progress.
        const QStringList expected { QStringLiteral("wait ") + reason, QStringLiteral("wait over"),
                                     QStringLiteral("bytes 4 of 4") };
        QCOMPARE(recorder.events, expected);
    }

    // The sink is told ConnectionRefused, while the result of such a call carries the broader
    // SourceFault::Unreachable.
    void waitForAnUnreachableServerNamesTheFailure()
    {
        WaitRecorder recorder;
        const FetchResult result
            = fetchUrl(retryingFor(400),
                       QStringLiteral("http://127.0.0.1:%1/db.zip").arg(closedPort()), 100, {});
        QCOMPARE(result.code, ExitCode::NetworkError);
        QVERIFY(!recorder.events.isEmpty());
        // How many waits fit into 400 ms depends on the delays chosen, so each event is checked by
        // itself instead of against a fixed list. A bytes event would fail here too.
        for (const QString &event : recorder.events)
            QVERIFY2(event == QLatin1String("wait ConnectionRefused ()")
                         || event == QLatin1String("wait over"),
                     qPrintable(event));
    }

    // Ctrl+C during a long pause ends the call at the next poll, not when the pause is over.
    void cancellationEndsTheWait()
    {
        HttpTestServer server;
        // The pause of 30 s fits into the 60 s budget below, so the fetcher has a reason to wait
        // rather than end the call at once.
        server.setResponse(QStringLiteral("/doc"), failure(503, "30"));
        QElapsedTimer clock;
        // Cancels only once the server has recorded the request, and then 100 ms later, so the
        // cancellation falls into the pause and not into the connection attempt. The clock starts
        // at the first check that sees the request.
        const CancelCheck cancel = [&] {
            if (server.requestCount(QStringLiteral("/doc")) == 0)
                return false;
            if (!clock.isValid())
                clock.start();
            return clock.elapsed() > 100;
        };
        const FetchResult result
            = fetchUrl(retryingFor(60000), server.url(QStringLiteral("/doc")), 100, cancel);
        QCOMPARE(result.code, ExitCode::Cancelled);
        QCOMPARE(result.fault, SourceFault::Cancelled);
        QCOMPARE(server.requestCount(QStringLiteral("/doc")), 1);
        // Measured from the first request seen, so a slow start of the connection does not count
        // against the limit.
        QVERIFY2(clock.elapsed() < 1000, "the wait went on after the cancellation");
    }
};

KIV_TEST_CLASS(RetryTest)

#include "RetryTest.moc"
