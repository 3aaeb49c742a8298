#include "HttpTestServer.h"
#include "TestCertificateAuthority.h"
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTcpServer>
#include <QtTest>
#include <memory>

// What a failed run writes on standard error: the error line that scripts match, then, where
// there is more to say and the run is not quiet, where and why it failed.
class FailureLinesTest : public QObject
{
    Q_OBJECT

private slots:
    void transferFailureNamesTheRequest_data();
    void transferFailureNamesTheRequest();
    void quietKeepsToTheErrorLine_data();
    void quietKeepsToTheErrorLine();
    void jsonKeepsItsMembers();
    void localFileThatIsNoZip_data();
    void localFileThatIsNoZip();
    void keyLineThatIsNone_data();
    void keyLineThatIsNone();
};

namespace {

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when the probe goes
}

QStringList checkOf(const UpdateScene &scene, const QString &source)
{
    return { QStringLiteral("--nosettings"), QStringLiteral("-c"), QStringLiteral("-U"), source,
             QStringLiteral("-D"),           scene.database };
}

} // namespace

void FailureLinesTest::transferFailureNamesTheRequest_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("errorLine");
    // After "kiv-update: "; {port} and {server} stand for the ones of the row.
    QTest::addColumn<QByteArray>("detailLine");
    const QByteArray unreachable = "Cannot read the checksum: Cannot reach the update server";
    QTest::newRow("refused port") << QStringLiteral("refused") << unreachable
                                  << QByteArray("127.0.0.1:{port}: connection refused (GET "
                                                "http://127.0.0.1:{port}/db.zip.md5)");
    QTest::newRow("unknown host name")
        << QStringLiteral("unknown host") << unreachable
        << QByteArray("kiv-test.invalid:80: name lookup failed for kiv-test.invalid (GET "
                      "http://kiv-test.invalid/db.zip.md5)");
    QTest::newRow("dead proxy") << QStringLiteral("dead proxy") << unreachable
                                << QByteArray("proxy 127.0.0.1:{port}: connection refused (GET "
                                              "http://kiv-test.invalid/db.zip.md5)");
    QTest::newRow("untrusted certificate")
        << QStringLiteral("untrusted") << unreachable
        << QByteArray("127.0.0.1:{port}: TLS: certificate not trusted (GET "
                      "https://127.0.0.1:{port}/db.zip.md5)");
    // The address is shown without the credentials it was given with.
    QTest::newRow("HTTP 404 of the release")
        << QStringLiteral("404") << QByteArray("The update server returned HTTP 404")
        << QByteArray("127.0.0.1:{port}: HTTP 404 (GET "
                      "http://127.0.0.1:{port}/api/v3/repos/orvel/Kivscan/releases/tags/gone)");
}

// Each cause once through the whole program: the error line stays the sentence it always was,
// and the line after it says where and why.
void FailureLinesTest::transferFailureNamesTheRequest()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, errorLine);
    QFETCH(QByteArray, detailLine);
    UpdateScene scene;
    std::unique_ptr<TestCertificateAuthority> stranger;
    std::unique_ptr<HttpTestServer> tlsServer;
    QString source;
    quint16 port = 0;
    if (kind == QLatin1String("refused")) {
        port = closedPort();
        source = QStringLiteral("http://127.0.0.1:%1/db.zip").arg(port);
    } else if (kind == QLatin1String("unknown host")) {
        source = QStringLiteral("http://kiv-test.invalid/db.zip");
    } else if (kind == QLatin1String("dead proxy")) {
        port = closedPort();
        scene.runner.setEnv(QStringLiteral("http_proxy"),
                            QStringLiteral("http://127.0.0.1:%1").arg(port));
        source = QStringLiteral("http://kiv-test.invalid/db.zip");
    } else if (kind == QLatin1String("untrusted")) {
        if (!QSslSocket::supportsSsl())
            QSKIP("This Qt has no TLS support");
        stranger = std::make_unique<TestCertificateAuthority>();
        QVERIFY2(stranger->isValid(), qPrintable(stranger->errorString()));
        tlsServer = std::make_unique<HttpTestServer>(stranger->serverCertificate(),
                                                     stranger->serverKey());
        port = tlsServer->port();
        source = tlsServer->url(QStringLiteral("/db.zip"));
    } else if (kind == QLatin1String("404")) {
        port = scene.server.port();
        source = scene.server.urlWithHost(QStringLiteral("anna:secret@127.0.0.1"),
                                          QStringLiteral("/orvel/Kivscan/releases/tag/gone"));
    }

    const ProcessOutcome outcome = scene.runner.run(checkOf(scene, source));
    QVERIFY2(outcome.exitedWith(2), outcome.standardError.constData());
    detailLine.replace("{port}", QByteArray::number(port));
    QCOMPARE(outcome.standardError,
             "kiv-update: " + errorLine + "\nkiv-update: " + detailLine + "\n");
    QVERIFY(!outcome.standardOutput.contains("secret"));
}

void FailureLinesTest::quietKeepsToTheErrorLine_data()
{
    QTest::addColumn<QStringList>("options");
    // On standard error, the last one being where and why; -1: the request log's lines too.
    QTest::addColumn<int>("lines");
    QTest::newRow("--quiet") << QStringList { QStringLiteral("--quiet") } << 1;
    QTest::newRow("text report") << QStringList() << 2;
    // The request log ends with where and why, also where the report leaves it out.
    QTest::newRow("--quiet --verbose")
        << QStringList { QStringLiteral("--quiet"), QStringLiteral("--verbose") } << -1;
}

void FailureLinesTest::quietKeepsToTheErrorLine()
{
    QFETCH(QStringList, options);
    QFETCH(int, lines);
    UpdateScene scene;
    const quint16 port = closedPort();
    const ProcessOutcome outcome = scene.runner.run(
        checkOf(scene, QStringLiteral("http://127.0.0.1:%1/db.zip").arg(port)) + options);
    QVERIFY2(outcome.exitedWith(2), outcome.standardError.constData());
    QList<QByteArray> written = outcome.standardError.split('\n');
    QCOMPARE(written.takeLast(), QByteArray());
    if (lines >= 0)
        QCOMPARE(written.size(), lines);
    const QByteArray errorLine
        = "kiv-update: Cannot read the checksum: Cannot reach the update server";
    const QByteArray detailLine = "kiv-update: 127.0.0.1:" + QByteArray::number(port)
        + ": connection refused (GET http://127.0.0.1:" + QByteArray::number(port) + "/db.zip.md5)";
    if (lines == 1) {
        QCOMPARE(written.at(0), errorLine);
        QCOMPARE(outcome.standardOutput, QByteArray());
        return;
    }
    QCOMPARE(written.last(), detailLine);
    QCOMPARE(written.at(written.size() - 2), errorLine);
}

// JSON has its fixed members; the message is the sentence alone, and with --verbose where and
// why goes to standard error with the request log.
void FailureLinesTest::jsonKeepsItsMembers()
{
    UpdateScene scene;
    const quint16 port = closedPort();
    const QStringList command
        = checkOf(scene, QStringLiteral("http://127.0.0.1:%1/db.zip").arg(port))
        << QStringLiteral("--json");
    const ProcessOutcome plain = scene.runner.run(command);
    QVERIFY2(plain.exitedWith(2), plain.standardError.constData());
    QCOMPARE(plain.standardError, QByteArray());
    const QJsonObject report = QJsonDocument::fromJson(plain.standardOutput).object();
    QCOMPARE(report.size(), 16);
    QCOMPARE(report.value(QStringLiteral("message")).toString(),
             QStringLiteral("Cannot read the checksum: Cannot reach the update server"));

    const ProcessOutcome verbose
        = scene.runner.run(command + QStringList { QStringLiteral("--verbose") });
    QVERIFY2(verbose.exitedWith(2), verbose.standardError.constData());
    QCOMPARE(verbose.standardOutput, plain.standardOutput);
    QVERIFY2(verbose.standardError.endsWith("\nkiv-update: 127.0.0.1:" + QByteArray::number(port)
                                            + ": connection refused (GET http://127.0.0.1:"
                                            + QByteArray::number(port) + "/db.zip.md5)\n"),
             verbose.standardError.constData());
}

void FailureLinesTest::localFileThatIsNoZip_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("message"); // %1: the file; empty: it is taken for a ZIP
    QTest::newRow("six bytes of text")
        << QByteArray("hello\n") << QByteArray("%1 is not a ZIP archive");
    QTest::newRow("a page of HTML")
        << QByteArray("<html><body>Not Found</body></html>\n" + QByteArray(100, ' '))
        << QByteArray("%1 is not a ZIP archive");
    QTest::newRow("empty") << QByteArray() << QByteArray("%1 is not a ZIP archive");
    // It starts like one: what is wrong with it is the reader's to say.
    QTest::newRow("truncated ZIP")
        << QByteArray("PK\x03\x04trunc", 9)
        << QByteArray("Database archive is empty, truncated, or exceeds 256 MiB.");
}

// A file the user names with --archive that is no ZIP archive at all is called so, with the
// verification failure's exit code; one that starts like an archive is read as one.
void FailureLinesTest::localFileThatIsNoZip()
{
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, message);
    UpdateScene scene;
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);
    const QString file = scene.runner.rootPath() + QStringLiteral("/notes.txt");
    QFile written(file);
    QVERIFY(written.open(QIODevice::WriteOnly));
    written.write(content);
    written.close();

    const ProcessOutcome outcome
        = scene.runner.run({ QStringLiteral("--nosettings"), QStringLiteral("--archive"), file,
                             QStringLiteral("-D"), scene.database });
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: "
                 + message.replace("%1", QFile::encodeName(QDir::toNativeSeparators(file))) + "\n");
    QCOMPARE(folderContent(scene.database), before);
}

void FailureLinesTest::keyLineThatIsNone_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("reason"); // after the value and where it came from
    QTest::newRow("too short") << QStringLiteral("RWQgarbage")
                               << QByteArray(": a key line has 56 characters, this one 10");
    QTest::newRow("not base64") << QStringLiteral(
        "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO=")
                                << QByteArray(": the key line is not valid base64");
    QTest::newRow("another algorithm")
        << QStringLiteral("RWgf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3")
        << QByteArray(": the key line does not hold an Ed25519 key");
}

// A value that looks like a key line is told what is wrong with it as one, rather than that
// there is no file of that name; the run ends before any request.
void FailureLinesTest::keyLineThatIsNone()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, reason);
    UpdateScene scene;
    const ProcessOutcome outcome = scene.run({ QStringLiteral("--public-key"), value });
    QVERIFY2(outcome.exitedWith(4), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Neither a minisign public key line nor a readable file: "
                 + value.toLatin1() + " (from --public-key)" + reason + "\n");
    QCOMPARE(scene.server.requests().size(), 0);
}

KIV_TEST_CLASS(FailureLinesTest)

#include "FailureLinesTest.moc"
