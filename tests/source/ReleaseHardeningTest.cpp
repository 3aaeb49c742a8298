/*
 * Checks how resolveRelease treats release data that could weaken a download: addresses that drop
 * from https to http, asset digests in odd forms and an API token the server refuses. Each test
 * scripts a local HttpTestServer with a reply under TagApiPath, calls resolveRelease with the
 * release's web address and compares the returned code with what it expects, along with outcome,
 * release fields or recorded requests. initTestCase has to succeed first, because the https server
 * takes its certificate and key from the shared m_authority, which this process must trust.
 */
#include "HttpTestServer.h"
#include "SourceTestHelpers.h"
#include "TestCertificateAuthority.h"
#include "TestRegistry.h"
#include "source/ReleaseMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <memory>

namespace {

// The address handed to resolveRelease, which asks the server for TagApiPath instead, so replies
// have to be scripted under the API path.
const QString TagPath = QStringLiteral("/orvel/Kivscan/releases/tag/current-database");
const QString TagApiPath
    = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/current-database");
// Sixty-four hex digits in lower case. assetDigest expects this spelling even when the reply
// carries the digits in capitals.
const QString Sha256
    = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

// An undefined digest leaves the key out, while a null one is written as JSON null, so the two
// reach the lookup as different replies. An empty checksumUrl leaves out the db.zip.md5 asset.
QByteArray releaseJson(const QString &archiveUrl, const QString &checksumUrl,
                       const QJsonValue &digest = QJsonValue(QJsonValue::Undefined))
{
    QJsonObject archive { { QStringLiteral("name"), QStringLiteral("db.zip") },
                          { QStringLiteral("browser_download_url"), archiveUrl },
                          { QStringLiteral("size"), 10 },
                          { QStringLiteral("id"), 7 } };
    if (!digest.isUndefined())
        archive.insert(QStringLiteral("digest"), digest);
    QJsonArray assets { archive };
    if (!checksumUrl.isEmpty())
        assets.append(QJsonObject { { QStringLiteral("name"), QStringLiteral("db.zip.md5") },
                                    { QStringLiteral("browser_download_url"), checksumUrl } });
    return QJsonDocument(QJsonObject { { QStringLiteral("tag_name"), QStringLiteral("v1") },
                                       { QStringLiteral("assets"), assets } })
        .toJson();
}

} // namespace

// What the release data may and may not make the program do.
class ReleaseHardeningTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        HttpTestServer::clearProxyEnvironment();
        // Validity is checked before trust is set up, so a failed authority stops the run here
        // with its own error text.
        m_authority = std::make_unique<TestCertificateAuthority>();
        QVERIFY2(m_authority->isValid(), qPrintable(m_authority->errorString()));
        m_authority->trustInThisProcess();
    }

    // One http address is enough for a refusal, even when the other one is https.
    void httpsReleaseRefusesHttpDownloads_data()
    {
        QTest::addColumn<bool>("archiveInTheClear");
        QTest::addColumn<bool>("checksumInTheClear");
        QTest::newRow("archive over http") << true << false;
        QTest::newRow("checksum over http") << false << true;
        QTest::newRow("both over http") << true << true;
    }

    void httpsReleaseRefusesHttpDownloads()
    {
        QFETCH(bool, archiveInTheClear);
        QFETCH(bool, checksumInTheClear);
        // The https server answers the API request. The plain one is there to be named in the
        // release data and to record whether anything was asked of it.
        HttpTestServer secure(m_authority->serverCertificate(), m_authority->serverKey());
        HttpTestServer plain;
        const auto place = [&](bool clear, const QString &path) {
            return clear ? plain.url(path) : secure.url(path);
        };
        secure.setReply(TagApiPath, 200,
                        releaseJson(place(archiveInTheClear, QStringLiteral("/db.zip")),
                                    place(checksumInTheClear, QStringLiteral("/db.zip.md5"))));
        // In the "archive over http" row this checksum can be fetched over https, so the archive's
        // address alone must cause the refusal.
        secure.setReply(QStringLiteral("/db.zip.md5"), 200, "00112233445566778899aabbccddeeff\n");
        const ReleaseLookup lookup = resolveRelease(FetchSettings(), secure.url(TagPath), {});
        QCOMPARE(lookup.code, ExitCode::NetworkError);
        QCOMPARE(lookup.outcome, sourceOutcome(SourceFault::InsecureAddress));
        // The refusal has to come before any http request is sent, not after one has been tried.
        QVERIFY(plain.requests().isEmpty());
    }

    // Release data that came in the clear vouches for nothing, so it changes nothing either.
    void httpReleaseMayNameHttpDownloads()
    {
        HttpTestServer plain;
        plain.setReply(TagApiPath, 200,
                       releaseJson(plain.url(QStringLiteral("/db.zip")),
                                   plain.url(QStringLiteral("/db.zip.md5"))));
        plain.setReply(QStringLiteral("/db.zip.md5"), 200, "00112233445566778899aabbccddeeff\n");
        const ReleaseLookup lookup = resolveRelease(FetchSettings(), plain.url(TagPath), {});
        QCOMPARE(lookup.code, ExitCode::Ok);
        // The line break that ends the served checksum file must not become part of the sum.
        QCOMPARE(lookup.release.remoteMd5, QStringLiteral("00112233445566778899aabbccddeeff"));
    }

    // The sha256 column holds what must be left of the digest. An empty text means the digest was
    // ignored, which is no failure: the code is Ok in every row.
    void assetDigest_data()
    {
        QTest::addColumn<QJsonValue>("digest");
        QTest::addColumn<QString>("sha256");
        QTest::newRow("sha256") << QJsonValue(QStringLiteral("sha256:") + Sha256) << Sha256;
        QTest::newRow("upper-case hex")
            << QJsonValue(QStringLiteral("sha256:") + Sha256.toUpper()) << Sha256;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << QString();
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString();
        // Twice 64 digits makes 128, the proper length for sha512, so it is the algorithm that
        // rules this one out.
        QTest::newRow("other algorithm")
            << QJsonValue(QStringLiteral("sha512:") + Sha256 + Sha256) << QString();
        QTest::newRow("short") << QJsonValue(QStringLiteral("sha256:abcdef")) << QString();
        // The algorithm name is matched by case, although the hex digits are not.
        QTest::newRow("algorithm in capitals")
            << QJsonValue(QStringLiteral("SHA256:") + Sha256) << QString();
        QTest::newRow("not a text") << QJsonValue(42) << QString();
    }

    void assetDigest()
    {
        QFETCH(QJsonValue, digest);
        HttpTestServer server;
        server.setReply(TagApiPath, 200,
                        releaseJson(server.url(QStringLiteral("/db.zip")), QString(), digest));
        const ReleaseLookup lookup = resolveRelease(FetchSettings(), server.url(TagPath), {});
        QCOMPARE(lookup.code, ExitCode::Ok);
        QTEST(lookup.release.remoteSha256, "sha256");
    }

    void refusedTokenIsNamed_data()
    {
        QTest::addColumn<QByteArray>("token");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("token set") << QByteArray("expired") << ExitCode::NetworkError
                                   << sourceOutcome(SourceFault::TokenRefused);
        // Without a token a 401 still falls back to the web site's download address.
        QTest::newRow("no token") << QByteArray() << ExitCode::Ok << Outcome();
    }

    void refusedTokenIsNamed()
    {
        QFETCH(QByteArray, token);
        // No checksum is scripted for the web site's address, yet the row without a token still
        // has to end in Ok.
        HttpTestServer server;
        server.setReply(TagApiPath, 401, "Bad credentials");
        FetchSettings settings;
        settings.apiToken = token;
        const ReleaseLookup lookup = resolveRelease(settings, server.url(TagPath), {});
        QTEST(lookup.code, "code");
        QTEST(lookup.outcome, "outcome");
        // The metadata request comes first. It carries "Bearer expired" in the first row and no
        // Authorization value in the second.
        QCOMPARE(server.requestsFor(TagApiPath).first().header("Authorization"),
                 token.isEmpty() ? QByteArray() : "Bearer " + token);
    }

private:
    // Null until initTestCase has run, and kept for the whole class so that the trusted authority
    // is the one that signs for the https server.
    std::unique_ptr<TestCertificateAuthority> m_authority;
};

KIV_TEST_CLASS(ReleaseHardeningTest)

#include "ReleaseHardeningTest.moc"
