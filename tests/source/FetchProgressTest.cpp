#include "HttpTestServer.h"
#include "RecordingProgressSink.h"
#include "SinkFile.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "source/DownloadSink.h"
#include "source/HttpFetcher.h"

#include <QTemporaryDir>
#include <QtTest>

class FetchProgressTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }
    void reportsBytesAsTheyArrive_data();
    void reportsBytesAsTheyArrive();
};

void FetchProgressTest::reportsBytesAsTheyArrive_data()
{
    QTest::addColumn<bool>("omitLength");
    QTest::addColumn<QString>("total");
    QTest::newRow("with a length") << false << QStringLiteral("65536");
    QTest::newRow("without a length") << true << QStringLiteral("0");
}

// Every piece is reported with the running count, up to the whole body; the total is the length
// the server announced, or nothing.
void FetchProgressTest::reportsBytesAsTheyArrive()
{
    QFETCH(bool, omitLength);
    QFETCH(QString, total);
    HttpTestServer server;
    HttpTestResponse response;
    response.generatedSize = 65536;
    response.chunkSize = 8192;
    response.chunkDelayMs = 5;
    response.omitContentLength = omitLength;
    server.setResponse(QStringLiteral("/db.zip"), response);

    RecordingProgressSink sink;
    QTemporaryDir folder;
    SinkFile file(folder.path());
    QVERIFY(file.handle.isOpen());
    HashingFileSink body(file.handle, false);
    const FetchResult result
        = fetchUrl(FetchSettings(), server.url(QStringLiteral("/db.zip")), 1 << 20, {}, &body);
    QCOMPARE(result.code, ExitCode::Ok);
    QCOMPARE(body.bytesWritten(), qint64(65536));
    QVERIFY2(sink.events.size() > 1, qPrintable(sink.events.join(QLatin1Char('|'))));
    QCOMPARE(sink.events.last(), QStringLiteral("bytes 65536 of ") + total);
    qint64 previous = 0;
    for (const QString &event : sink.events) {
        const QStringList words = event.split(QLatin1Char(' '));
        QCOMPARE(words.size(), 4);
        QCOMPARE(words.at(3), total);
        QVERIFY2(words.at(1).toLongLong() > previous, qPrintable(event));
        previous = words.at(1).toLongLong();
    }
}

KIV_TEST_CLASS(FetchProgressTest)

#include "FetchProgressTest.moc"
