#include "HttpTestServer.h"
#include "TestRegistry.h"
#include "source/HttpFetcher.h"

#include <QtTest>

namespace {

// Takes what the request's body delivers.
class CollectingSink : public DownloadSink
{
public:
    bool write(const QByteArray &block) override
    {
        bytes += block;
        return true;
    }
    bool restart() override
    {
        bytes.clear();
        return true;
    }

    QByteArray bytes;
};

} // namespace

Q_DECLARE_METATYPE(HttpTestResponse)

class RangeRequestTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }
    void acceptsOnlyTheBytesAskedFor_data();
    void acceptsOnlyTheBytesAskedFor();
    void asksWithRangeAndIfRange();
    void judgesOtherAnswersForWhatTheyAre_data();
    void judgesOtherAnswersForWhatTheyAre();
};

void RangeRequestTest::acceptsOnlyTheBytesAskedFor_data()
{
    QTest::addColumn<qint64>("offset"); // negative: the last bytes
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentRange");
    QTest::addColumn<int>("bodyLength");
    QTest::addColumn<int>("fault");

    const int none = int(SourceFault::None);
    const int mismatch = int(SourceFault::RangeMismatch);
    QTest::newRow("exact") << qint64(10) << 206 << QByteArray("bytes 10-19/100") << 10 << none;
    QTest::newRow("suffix") << qint64(-1) << 206 << QByteArray("bytes 90-99/100") << 10 << none;
    QTest::newRow("suffix longer than the file")
        << qint64(-1) << 206 << QByteArray("bytes 0-7/8") << 8 << none;
    QTest::newRow("whole file") << qint64(10) << 200 << QByteArray() << 100
                                << int(SourceFault::RangeIgnored);
    QTest::newRow("unknown total")
        << qint64(10) << 206 << QByteArray("bytes 10-19/*") << 10 << mismatch;
    QTest::newRow("other span") << qint64(10) << 206 << QByteArray("bytes 11-20/100") << 10
                                << mismatch;
    // Each with a body as long as its Content-Range says, so that only the span tells.
    QTest::newRow("same first byte, other last byte")
        << qint64(10) << 206 << QByteArray("bytes 10-18/100") << 9 << mismatch;
    QTest::newRow("suffix, same first byte, other last byte")
        << qint64(-1) << 206 << QByteArray("bytes 90-98/100") << 9 << mismatch;
    QTest::newRow("beyond the total")
        << qint64(10) << 206 << QByteArray("bytes 10-19/15") << 10 << mismatch;
    QTest::newRow("backwards") << qint64(10) << 206 << QByteArray("bytes 19-10/100") << 10
                               << mismatch;
    QTest::newRow("signed") << qint64(10) << 206 << QByteArray("bytes +10-19/100") << 10
                            << mismatch;
    QTest::newRow("other unit") << qint64(10) << 206 << QByteArray("items 10-19/100") << 10
                                << mismatch;
    QTest::newRow("huge numbers") << qint64(10) << 206
                                  << QByteArray("bytes 10-19/99999999999999999999999") << 10
                                  << mismatch;
    QTest::newRow("missing") << qint64(10) << 206 << QByteArray() << 10 << mismatch;
    QTest::newRow("short body") << qint64(10) << 206 << QByteArray("bytes 10-19/100") << 9
                                << mismatch;
    QTest::newRow("long body") << qint64(10) << 206 << QByteArray("bytes 10-19/100") << 11
                               << int(SourceFault::TooLarge);
}

// A range answer is taken only when it is exactly the bytes asked for; nothing of any other
// reaches the sink but what the transfer read before it could tell.
void RangeRequestTest::acceptsOnlyTheBytesAskedFor()
{
    QFETCH(qint64, offset);
    QFETCH(int, status);
    QFETCH(QByteArray, contentRange);
    QFETCH(int, bodyLength);
    QFETCH(int, fault);

    HttpTestServer server;
    HttpTestResponse response;
    response.status = status;
    response.body = HttpTestServer::generatedBytes(0, bodyLength);
    if (!contentRange.isEmpty())
        response.headers.append(qMakePair(QByteArrayLiteral("Content-Range"), contentRange));
    server.setResponse(QStringLiteral("/db.zip"), response);
    FetchSettings settings;
    settings.noProxy = true;
    FetchConnections connections;
    CollectingSink sink;

    const FetchResult result
        = fetchRange(settings, server.url(QStringLiteral("/db.zip")), { offset, 10 }, QByteArray(),
                     CancelCheck(), &sink, &connections);
    QCOMPARE(int(result.fault), fault);
    if (fault == int(SourceFault::None)) {
        QCOMPARE(result.code, ExitCode::Ok);
        QCOMPARE(sink.bytes, response.body);
        QCOMPARE(result.contentRange.length(), qint64(bodyLength));
    } else {
        QVERIFY(result.code != ExitCode::Ok);
    }
    // The message names what the answer said of its bytes, or that it said nothing.
    if (status == 206 && fault == int(SourceFault::RangeMismatch) && bodyLength == 10)
        QCOMPARE(result.details,
                 QStringList { contentRange.isEmpty() ? QStringLiteral("no Content-Range")
                                                      : QString::fromLatin1(contentRange) });
}

void RangeRequestTest::asksWithRangeAndIfRange()
{
    HttpTestServer server;
    const QByteArray file = HttpTestServer::generatedBytes(0, 100);
    server.setHandler(QStringLiteral("/db.zip"), [file](const HttpTestRequest &request, int) {
        return HttpTestServer::fileResponse(file, "\"a\"", request);
    });
    FetchSettings settings;
    settings.noProxy = true;
    FetchConnections connections;
    CollectingSink sink;

    FetchResult result = fetchRange(settings, server.url(QStringLiteral("/db.zip")), { 5, 3 },
                                    "\"a\"", CancelCheck(), &sink, &connections);
    QCOMPARE(result.code, ExitCode::Ok);
    QCOMPARE(sink.bytes, file.mid(5, 3));
    QCOMPARE(result.etag, QByteArray("\"a\""));
    // A validator of another version: the server sends the whole file, which is refused.
    result = fetchRange(settings, server.url(QStringLiteral("/db.zip")), { 5, 3 }, "\"b\"",
                        CancelCheck(), &sink, &connections);
    QCOMPARE(result.fault, SourceFault::RangeIgnored);
    const QList<HttpTestRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(0).header("range"), QByteArray("bytes=5-7"));
    QCOMPARE(requests.at(0).header("if-range"), QByteArray("\"a\""));
    QCOMPARE(requests.at(1).header("if-range"), QByteArray("\"b\""));
}

void RangeRequestTest::judgesOtherAnswersForWhatTheyAre_data()
{
    QTest::addColumn<HttpTestResponse>("response");
    QTest::addColumn<bool>("wholeFileSink");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QStringList>("details");
    QTest::addColumn<QByteArray>("takenWhole"); // what the whole-file sink holds in the end

    const QByteArray file = HttpTestServer::generatedBytes(0, 300 * 1024);
    HttpTestResponse whole;
    whole.body = file;
    QTest::newRow("whole file, taken")
        << whole << true << int(SourceFault::None) << QStringList() << file;
    QTest::newRow("whole file, refused") << whole << false << int(SourceFault::RangeIgnored)
                                         << QStringList { QStringLiteral("200") } << QByteArray();
    HttpTestResponse multipart;
    multipart.status = 206;
    multipart.headers.append(qMakePair(QByteArrayLiteral("Content-Type"),
                                       QByteArrayLiteral("multipart/byteranges; boundary=b")));
    multipart.body = "--b\r\nContent-Range: bytes 10-19/100\r\n\r\n0123456789\r\n--b--\r\n";
    QTest::newRow("multipart") << multipart << true << int(SourceFault::RangeMultipart)
                               << QStringList { QStringLiteral("multipart/byteranges; boundary=b") }
                               << QByteArray();
    // Error pages longer than the span asked for: their status tells what went wrong.
    for (const int status : { 416, 503 }) {
        HttpTestResponse page;
        page.status = status;
        page.body = QByteArray(20 * 1024, 'e');
        QTest::addRow("%d with a page", status)
            << page << true << int(SourceFault::HttpStatus)
            << QStringList { QString::number(status) } << QByteArray();
    }
}

// Whatever else a server sends for a range, the call ends for what it is: the whole file is taken
// where the caller can take it, a multipart answer is named as one, an error page is its status.
void RangeRequestTest::judgesOtherAnswersForWhatTheyAre()
{
    QFETCH(HttpTestResponse, response);
    QFETCH(bool, wholeFileSink);
    QFETCH(int, fault);

    HttpTestServer server;
    server.setResponse(QStringLiteral("/db.zip"), response);
    FetchSettings settings;
    settings.noProxy = true;
    FetchConnections connections;
    CollectingSink range;
    CollectingSink whole;
    whole.bytes = "left from before";

    const FetchResult result
        = fetchRange(settings, server.url(QStringLiteral("/db.zip")), { 10, 10 }, QByteArray(),
                     CancelCheck(), &range, &connections, CacheUse::Allowed,
                     wholeFileSink ? WholeFileSink { &whole, 1024 * 1024 } : WholeFileSink());
    QCOMPARE(int(result.fault), fault);
    QTEST(result.details, "details");
    QCOMPARE(result.code == ExitCode::Ok, fault == int(SourceFault::None));
    QCOMPARE(result.wholeFile, fault == int(SourceFault::None));
    QVERIFY(range.bytes.isEmpty());
    QFETCH(QByteArray, takenWhole);
    if (!takenWhole.isEmpty()) {
        QVERIFY(whole.bytes == takenWhole);
        // Sent once: the answer was taken, not dropped for another request.
        QCOMPARE(server.requestCount(QStringLiteral("/db.zip")), 1);
        QCOMPARE(server.bodyBytesSent(QStringLiteral("/db.zip")), qint64(takenWhole.size()));
    }
}

KIV_TEST_CLASS(RangeRequestTest)
#include "RangeRequestTest.moc"
