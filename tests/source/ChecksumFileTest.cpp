#include "source/ChecksumFile.h"

#include "HttpTestServer.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"

#include <QtTest>

namespace {

const QByteArray Sum = "0123456789abcdef0123456789ABCDEF";
const QString LowerSum = QStringLiteral("0123456789abcdef0123456789abcdef");

} // namespace

class ChecksumFileTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    void fetches_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("required");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<QString>("remoteMd5");
        QTest::addColumn<QString>("message");
        const QString none;
        const QByteArray file = Sum + "  db.zip\n";
        QTest::newRow("published") << 200 << file << true << ExitCode::Ok << LowerSum << none;
        QTest::newRow("guessed") << 200 << file << false << ExitCode::Ok << LowerSum << none;
        QTest::newRow("no sum, optional")
            << 200 << QByteArray("<html>") << false << ExitCode::Ok << none << none;
        QTest::newRow("no sum, required")
            << 200 << QByteArray("<html>") << true << ExitCode::VerificationFailed << none
            << QStringLiteral("%1 does not hold an MD5 checksum");
        for (int status : { 401, 403, 404 })
            QTest::addRow("%d means unpublished", status)
                << status << QByteArray("denied") << true << ExitCode::Ok << QStringLiteral("kept")
                << none;
        QTest::newRow("402")
            << 402 << QByteArray() << false << ExitCode::NetworkError << QStringLiteral("kept")
            << QStringLiteral("Cannot read the checksum: The update server returned HTTP 402");
        QTest::newRow("500")
            << 500 << QByteArray() << true << ExitCode::NetworkError << QStringLiteral("kept")
            << QStringLiteral("Cannot read the checksum: The update server returned HTTP 500");
        QTest::newRow("over 1 MiB")
            << 200 << Sum + QByteArray(1024 * 1024, ' ') << true << ExitCode::VerificationFailed
            << QStringLiteral("kept")
            << QStringLiteral("Cannot read the checksum: The download exceeds the permitted size");
    }

    void fetches()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, required);
        QFETCH(QString, message);
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip.md5"), status, body);
        // User info is used for the request but never shown.
        const QString address = QStringLiteral("http://anna:secret@127.0.0.1:")
            + QString::number(server.port()) + QStringLiteral("/db.zip.md5");
        UpdateResult result;
        result.remoteMd5 = QStringLiteral("kept");
        const ExitCode code = fetchChecksum(FetchSettings(), result, address, required, {});
        QTEST(code, "code");
        QTEST(result.remoteMd5, "remoteMd5");
        if (message.contains(QLatin1String("%1")))
            message = message.arg(server.url(QStringLiteral("/db.zip.md5")));
        QCOMPARE(result.message, message);
        QCOMPARE(server.requestCount(QStringLiteral("/db.zip.md5")), 1);
    }

    void unreachable()
    {
        UpdateResult result;
        const ExitCode code = fetchChecksum(
            FetchSettings(), result, QStringLiteral("http://127.0.0.1:1/db.zip.md5"), false, {});
        QCOMPARE(code, ExitCode::NetworkError);
        QCOMPARE(result.message,
                 QStringLiteral("Cannot read the checksum: Cannot reach the update server"));
    }

    void cancelled()
    {
        HttpTestServer server;
        server.setReply(QStringLiteral("/db.zip.md5"), 200, Sum);
        UpdateResult result;
        const ExitCode code
            = fetchChecksum(FetchSettings(), result, server.url(QStringLiteral("/db.zip.md5")),
                            true, [] { return true; });
        QCOMPARE(code, ExitCode::Cancelled);
        QCOMPARE(result.message, QStringLiteral("Cancelled"));
        QVERIFY(result.remoteMd5.isEmpty());
    }
};

KIV_TEST_CLASS(ChecksumFileTest)

#include "ChecksumFileTest.moc"
