/*
 * Checks how a source address becomes a ReleaseLookup: which API request is sent, what is taken
 * from the reply, when the web site's download address takes over and which addresses are refused.
 * The tests go through resolve, which wraps resolveRelease, and those that need a server script
 * its replies before the call and look at its recorded requests afterwards. Data rows are built
 * before that server exists, so they write {root} for its address and withRoot fills it in. The
 * tests share constants and helpers but no state.
 */
#include "source/ReleaseMetadata.h"

#include "HttpTestServer.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// Two spaces and a file name follow the sum, as md5sum writes it, so comparing with Md5 shows that
// only the sum is kept.
const QByteArray Md5File = "00112233445566778899aabbccddeeff  db.zip\n";
const QString Md5 = QStringLiteral("00112233445566778899aabbccddeeff");
const QString TagPath = QStringLiteral("/orvel/Kivscan/releases/tag/current-database");
// The path asked for when the source is on the test server and no API root is given. A given root
// takes the place of the /api/v3 part.
const QString TagApiPath
    = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/current-database");
const QString LatestApiPath = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/latest");
// The fallback looks here for the archive and its checksum, with the file name appended.
const QString WebDownload = QStringLiteral("/orvel/Kivscan/releases/download/current-database/");

// "{root}" in a test row stands for the server's "http://127.0.0.1:<port>".
QString withRoot(QString text, const HttpTestServer &server)
{
    // The port is known only once the server exists, hence the late replacement. Text without the
    // placeholder, the empty text included, comes back unchanged.
    return text.replace(QLatin1String("{root}"), server.url(QString()));
}

// Works on its own copy and touches only the details, so an outcome without {root} compares as the
// row gave it.
Outcome withRoot(Outcome outcome, const HttpTestServer &server)
{
    outcome.details.replaceInStrings(QStringLiteral("{root}"), server.url(QString()));
    return outcome;
}

// Size 1234, id 42 and the update time come back in usesReleaseMetadata as archiveSize,
// archiveTime and the parts of the identity.
QJsonObject asset(const QString &name, const QString &downloadUrl)
{
    return QJsonObject { { QStringLiteral("name"), name },
                         { QStringLiteral("browser_download_url"), downloadUrl },
                         { QStringLiteral("size"), 1234 },
                         { QStringLiteral("updated_at"), QStringLiteral("2026-12-01T10:00:00Z") },
                         { QStringLiteral("id"), 42 } };
}

// The line break in the name has to come back as a question mark: usesReleaseMetadata expects
// "Current?database".
QByteArray releaseJson(const QJsonArray &assets)
{
    const QJsonObject release { { QStringLiteral("tag_name"), QStringLiteral("current-database") },
                                { QStringLiteral("name"), QStringLiteral("Current\ndatabase") },
                                { QStringLiteral("assets"), assets } };
    return QJsonDocument(release).toJson();
}

// With an empty apiBase the API address is derived from the source.
ReleaseLookup resolve(const QString &source, const QString &apiBase = QString(),
                      const CancelCheck &cancel = {})
{
    FetchSettings settings;
    settings.apiBase = apiBase;
    return resolveRelease(settings, source, cancel);
}

// The trailing Z marks the time as UTC, so the result does not depend on the time zone of the
// machine. The cast gives the type of the test's time column, which QTEST needs to match
// archiveTime.
quint64 secondsOf(const char *isoTime)
{
    return quint64(
        QDateTime::fromString(QString::fromLatin1(isoTime), Qt::ISODate).toSecsSinceEpoch());
}

} // namespace

class ReleaseMetadataTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    // expectedTarget is the path as sent, with its percent-encoding and without the host.
    void requestAddress_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("apiBase");
        QTest::addColumn<QString>("expectedTarget");
        // The given API root decides where the request goes, whatever host the source names. Its
        // trailing slashes are cut, so /gh/// and /repos join with a single slash, and no /api/v3
        // is put in between.
        QTest::newRow("default source below the given API root")
            << DefaultSourceUrl << QStringLiteral("{root}/gh///")
            << QStringLiteral("/gh/repos/orvel/Kivscan/releases/tags/current-database");
        QTest::newRow("latest on another host")
            << QStringLiteral("{root}/orvel/Kivscan/releases/latest") << QString() << LatestApiPath;
        // The %2F has to stay encoded. Decoded, the tag "v1/2 x" would split into two path
        // segments and ask for something else.
        QTest::newRow("tag components encoded")
            << QStringLiteral("{root}/or%20vel/Kivscan/releases/tag/v1%2F2%20x") << QString()
            << QStringLiteral("/api/v3/repos/or%20vel/Kivscan/releases/tags/v1%2F2%20x");
        // Only the tag v2 goes into the metadata request; the file name and the query are left
        // out.
        QTest::newRow("download address asks for its tag")
            << QStringLiteral("{root}/orvel/Kivscan/releases/download/v2/full.zip?dl=1")
            << QString() << QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/v2");
    }

    // Every route is unscripted here, so the metadata request gets a 404.
    void requestAddress()
    {
        QFETCH(QString, source);
        QFETCH(QString, apiBase);
        HttpTestServer server;
        // The lookup's result is not used, since only the request it sends matters here.
        resolve(withRoot(source, server), withRoot(apiBase, server));
        const QList<HttpTestRequest> requests = server.requests();
        // Guards first(), which must not be called on an empty list. More requests can follow,
        // because a download address goes on to the web site after a 404, so the metadata request
        // is the first and not the only one.
        QVERIFY(!requests.isEmpty());
        QTEST(QString::fromUtf8(requests.first().target), "expectedTarget");
    }

    void usesReleaseMetadata_data()
    {
        QTest::addColumn<QJsonArray>("assets");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<QString>("archive");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<quint64>("time");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<Outcome>("outcome");

        const QString archive = QStringLiteral("{root}/files/db.zip");
        const QString md5Url = QStringLiteral("{root}/files/db.zip.md5");
        const quint64 time = secondsOf("2026-12-01T10:00:00Z");
        // Asset id, size and update time joined by colons, so a change in any of the three gives a
        // new identity.
        const QString identity = QStringLiteral("42:1234:%1").arg(time);
        const QString none;
        const Outcome fine;
        // notes.txt comes first, which shows that assets are picked by name and not by position.
        QTest::newRow("archive and checksum")
            << QJsonArray { asset(QStringLiteral("notes.txt"), QStringLiteral("{root}/n")),
                            asset(QStringLiteral("db.zip"), archive),
                            asset(QStringLiteral("db.zip.md5"), md5Url) }
            << ExitCode::Ok << archive << qint64(1234) << time << identity << Md5 << fine;
        QTest::newRow("archive only")
            << QJsonArray { asset(QStringLiteral("db.zip"), archive) } << ExitCode::Ok << archive
            << qint64(1234) << time << identity << none << fine;
        // Of two assets with the same name the later one counts, so /files/db.zip is expected and
        // not /first.
        QTest::newRow("last match wins")
            << QJsonArray { asset(QStringLiteral("db.zip"), QStringLiteral("{root}/first")),
                            asset(QStringLiteral("db.zip"), archive) }
            << ExitCode::Ok << archive << qint64(1234) << time << identity << none << fine;
        // Names are compared by case, so DB.zip is no match for db.zip, and the checksum asset
        // alone does not help. Size and time keep their unset values, -1 and 0, and the outcome
        // names the tag and the file that was looked for.
        QTest::newRow("no archive asset")
            << QJsonArray { asset(QStringLiteral("DB.zip"), archive),
                            asset(QStringLiteral("db.zip.md5"), md5Url) }
            << ExitCode::NetworkError << QString() << qint64(-1) << quint64(0) << none << none
            << sourceOutcome(SourceFault::NoSuchAsset,
                             { QStringLiteral("current-database"), QStringLiteral("db.zip") });

        // Absent values are no error. The id becomes 0, the size -1 and the time 0, which gives
        // the identity 0:-1:0.
        QJsonObject bare = asset(QStringLiteral("db.zip"), archive);
        bare.remove(QStringLiteral("size"));
        bare.remove(QStringLiteral("updated_at"));
        bare.remove(QStringLiteral("id"));
        QTest::newRow("no size, time or id")
            << QJsonArray { bare } << ExitCode::Ok << archive << qint64(-1) << quint64(0)
            << QStringLiteral("0:-1:0") << none << fine;
        QJsonObject odd = asset(QStringLiteral("db.zip"), archive);
        // A qint64 ends near 9.2e18, so 1e30 does not fit and the size has to count as unknown,
        // the same -1 as when it is absent.
        odd.insert(QStringLiteral("size"), 1e30);
        odd.insert(QStringLiteral("updated_at"), QStringLiteral("yesterday"));
        // The fraction is cut off and not rounded, so the identity starts with 7 and not 8.
        odd.insert(QStringLiteral("id"), 7.9);
        QTest::newRow("size out of range, unreadable time")
            << QJsonArray { odd } << ExitCode::Ok << archive << qint64(-1) << quint64(0)
            << QStringLiteral("7:-1:0") << none << fine;

        // An asset without an address still counts as found. Its address is then built from the
        // web path and its name, for the checksum too, while size, time and identity still come
        // from the metadata.
        QTest::newRow("empty download addresses use the web site's")
            << QJsonArray { asset(QStringLiteral("db.zip"), QString()),
                            asset(QStringLiteral("db.zip.md5"), QString()) }
            << ExitCode::Ok << QStringLiteral("{root}") + WebDownload + QStringLiteral("db.zip")
            << qint64(1234) << time << identity << Md5 << fine;
        // Once a release lists a checksum asset, a file without a sum in it fails the lookup,
        // whereas the "archive only" row passes. The archive's fields are filled in all the same.
        QTest::newRow("published checksum without a sum")
            << QJsonArray { asset(QStringLiteral("db.zip"), archive),
                            asset(QStringLiteral("db.zip.md5"), QStringLiteral("{root}/notes")) }
            << ExitCode::VerificationFailed << archive << qint64(1234) << time << identity << none
            << sourceOutcome(SourceFault::NoMd5Checksum, { QStringLiteral("{root}/notes") });
    }

    void usesReleaseMetadata()
    {
        QFETCH(QJsonArray, assets);
        QFETCH(QString, archive);
        QFETCH(QString, identity);
        QFETCH(Outcome, outcome);
        HttpTestServer server;
        QJsonArray served;
        for (const QJsonValue &value : assets) {
            // toObject gives a copy, so the changed object has to go into a new array.
            QJsonObject object = value.toObject();
            const QString url = object.value(QStringLiteral("browser_download_url")).toString();
            // An empty address stays empty here, which the row about empty download addresses
            // relies on.
            object.insert(QStringLiteral("browser_download_url"), withRoot(url, server));
            served.append(object);
        }
        server.setReply(TagApiPath, 200, releaseJson(served));
        // All the checksum addresses are scripted in every row, so the release data alone decides
        // which one is asked.
        server.setReply(QStringLiteral("/files/db.zip.md5"), 200, Md5File);
        server.setReply(WebDownload + QStringLiteral("db.zip.md5"), 200, Md5File);
        server.setReply(QStringLiteral("/notes"), 200, "release notes");

        const ReleaseLookup resolved = resolve(server.url(TagPath));
        QTEST(resolved.code, "code");
        QCOMPARE(resolved.outcome, withRoot(outcome, server));
        // Compared in the failing rows as well: the tag, the release name and the wanted file name
        // are filled in even when the lookup ends in an error.
        QCOMPARE(resolved.release.release, QStringLiteral("current-database"));
        QCOMPARE(resolved.release.releaseName, QStringLiteral("Current?database"));
        QCOMPARE(resolved.release.assetName, QStringLiteral("db.zip"));
        QCOMPARE(resolved.release.archive, withRoot(archive, server));
        QTEST(resolved.release.archiveSize, "size");
        QTEST(resolved.release.archiveTime, "time");
        QCOMPARE(resolved.release.remoteIdentity, identity);
        QTEST(resolved.release.remoteMd5, "md5");
        // No checksum asset, no checksum request.
        if (resolved.release.remoteMd5.isEmpty() && resolved.code == ExitCode::Ok)
            QCOMPARE(server.requests().size(), 1);
    }

    // The file name in the source picks the asset, so full.zip is taken although db.zip is listed
    // first. The archive address still comes from the metadata and not from the source.
    void assetNamedByDownloadAddress()
    {
        HttpTestServer server;
        const QString archive = server.url(QStringLiteral("/files/full.zip"));
        server.setReply(
            QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/v2"), 200,
            releaseJson({ asset(QStringLiteral("db.zip"), server.url(QStringLiteral("/wrong"))),
                          asset(QStringLiteral("full.zip"), archive) }));
        const ReleaseLookup resolved
            = resolve(server.url(QStringLiteral("/orvel/Kivscan/releases/download/v2/full.zip")));
        QCOMPARE(resolved.code, ExitCode::Ok);
        QCOMPARE(resolved.release.assetName, QStringLiteral("full.zip"));
        QCOMPARE(resolved.release.archive, archive);
    }

    // fallsBack says whether the lookup goes on to the web site's download address after this
    // reply. How a status is taken depends on the source: a 404 ends the lookup for a tag address
    // but not for a download address, which already names its file, and a 503 ends it for a latest
    // address, which carries no tag.
    void fallback_data()
    {
        QTest::addColumn<QString>("sourcePath");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("fallsBack");
        QTest::addColumn<Outcome>("outcome");

        const QString download = WebDownload + QStringLiteral("db.zip");
        const QString latest = QStringLiteral("/orvel/Kivscan/releases/latest");
        const QByteArray page = "{\"message\": \"Not Found\"}";
        const Outcome none;
        // The status is passed on as text in the details, so the outcome tells which one ended the
        // lookup.
        const auto returned = [](const char *status) {
            return sourceOutcome(SourceFault::HttpStatus, { QString::fromLatin1(status) });
        };
        // resolve sets no token, which is why 401 belongs in this list. With a token set, a 401 is
        // an error of its own.
        for (int status : { 401, 403, 429, 500, 503 })
            QTest::addRow("tag, %d", status) << TagPath << status << page << true << none;
        QTest::newRow("tag, 404") << TagPath << 404 << page << false << returned("404");
        QTest::newRow("tag, 402") << TagPath << 402 << page << false << returned("402");
        // A 200 proves nothing until the body reads as a release. The wrong top-level type, text
        // that is not JSON and assets of the wrong type are all treated like a server error and
        // fall back.
        QTest::newRow("tag, 200 not an object")
            << TagPath << 200 << QByteArray("[]") << true << none;
        QTest::newRow("tag, 200 not JSON")
            << TagPath << 200 << QByteArray("<html>") << true << none;
        QTest::newRow("tag, 200 assets not an array")
            << TagPath << 200 << QByteArray("{\"assets\": {}}") << true << none;
        QTest::newRow("download, 404") << download << 404 << page << true << none;
        QTest::newRow("download, 402") << download << 402 << page << true << none;
        QTest::newRow("latest, 503") << latest << 503 << page << false << returned("503");
        QTest::newRow("latest, 200 not a release") << latest << 200 << QByteArray("{}") << false
                                                   << sourceOutcome(SourceFault::UnreadableRelease);
    }

    void fallback()
    {
        QFETCH(QString, sourcePath);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fallsBack);
        HttpTestServer server;
        // Both API paths give the same reply, so the source address alone decides which one is
        // asked and how the reply is taken.
        server.setReply(TagApiPath, status, body);
        server.setReply(LatestApiPath, status, body);
        server.setReply(WebDownload + QStringLiteral("db.zip.md5"), 200, Md5File);

        const ReleaseLookup resolved = resolve(server.url(sourcePath));
        QCOMPARE(resolved.code, fallsBack ? ExitCode::Ok : ExitCode::NetworkError);
        QTEST(resolved.outcome, "outcome");
        if (fallsBack) {
            // No metadata was read, so the tag has to come from the source address.
            QCOMPARE(resolved.release.release, QStringLiteral("current-database"));
            QCOMPARE(resolved.release.archive, server.url(WebDownload + QStringLiteral("db.zip")));
            QCOMPARE(resolved.release.remoteMd5, Md5);
        } else {
            // A lookup that gives up must not have asked the web site for anything on the way,
            // here seen by the checksum.
            QCOMPARE(server.requestCount(WebDownload + QStringLiteral("db.zip.md5")), 0);
        }
        // These values come from release metadata alone, so they stay unset whether the lookup
        // fell back or failed.
        QCOMPARE(resolved.release.releaseName, QString());
        QCOMPARE(resolved.release.archiveSize, qint64(-1));
        QCOMPARE(resolved.release.archiveTime, quint64(0));
        QCOMPARE(resolved.release.remoteIdentity, QString());
    }

    // Without any HTTP status there is nothing to say the web site would do better.
    void downloadAddressWithUnreachableApi()
    {
        HttpTestServer server;
        // With the checksum in place a fallback would succeed, so one made by mistake would show
        // in the code and in the request count.
        server.setReply(WebDownload + QStringLiteral("db.zip.md5"), 200, Md5File);
        // Nothing is expected to listen on port 1, so the connection fails without any HTTP
        // status.
        const ReleaseLookup resolved = resolve(server.url(WebDownload + QStringLiteral("db.zip")),
                                               QStringLiteral("http://127.0.0.1:1/api"));
        QCOMPARE(resolved.code, ExitCode::NetworkError);
        QCOMPARE(resolved.outcome, sourceOutcome(SourceFault::Unreachable));
        QCOMPARE(server.requests().size(), 0);
    }

    // In the fallback no metadata has promised a checksum, so its absence is no error. The request
    // is made once and finds no scripted reply, the sum stays empty and the code is Ok.
    void fallbackWithoutChecksum()
    {
        HttpTestServer server;
        server.setReply(TagApiPath, 403, "rate limited");
        const ReleaseLookup resolved = resolve(server.url(TagPath));
        QCOMPARE(resolved.code, ExitCode::Ok);
        QCOMPARE(resolved.release.remoteMd5, QString());
        QCOMPARE(server.requestCount(WebDownload + QStringLiteral("db.zip.md5")), 1);
    }

    void metadataFetchFailures_data()
    {
        QTest::addColumn<QString>("apiBase");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<ExitCode>("code");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("over 16 MiB")
            << QStringLiteral("{root}/huge") << false << ExitCode::VerificationFailed
            << sourceOutcome(SourceFault::TooLarge);
        // The refused address is shown in full, with the repository path appended, but the user
        // name and password must be gone from it.
        QTest::newRow("API root not http")
            << QStringLiteral("ftp://anna:pw@127.0.0.1/api") << false << ExitCode::InvalidArgument
            << sourceOutcome(SourceFault::NotHttpAddress,
                             { QStringLiteral("ftp://127.0.0.1/api/repos/orvel/Kivscan/releases/"
                                              "tags/current-database") });
        // Nothing is scripted under /api, so without the cancel check this row would end in a 404
        // and a different outcome.
        QTest::newRow("cancelled") << QStringLiteral("{root}/api") << true << ExitCode::Cancelled
                                   << sourceOutcome(SourceFault::Cancelled);
    }

    void metadataFetchFailures()
    {
        QFETCH(QString, apiBase);
        QFETCH(bool, cancel);
        HttpTestServer server;
        HttpTestResponse huge;
        // One byte more than 16777216, the smallest size that goes over the limit named in the
        // row.
        huge.generatedSize = 16 * 1024 * 1024 + 1;
        server.setResponse(
            QStringLiteral("/huge/repos/orvel/Kivscan/releases/tags/current-database"), huge);
        const ReleaseLookup resolved
            = resolve(server.url(TagPath), withRoot(apiBase, server), [cancel] { return cancel; });
        QTEST(resolved.code, "code");
        QTEST(resolved.outcome, "outcome");
        // None of these falls back to the web site.
        QCOMPARE(server.requestCount(WebDownload + QStringLiteral("db.zip.md5")), 0);
    }

    // An empty checksumPath means that no checksum request is expected at all.
    void directArchive_data()
    {
        QTest::addColumn<QString>("sourcePath");
        QTest::addColumn<QString>("assetName");
        QTest::addColumn<QString>("checksumPath");
        // The asset name is decoded for use as a file name, while .md5 is appended to the address
        // as it stands, with %20 kept.
        QTest::newRow("named file")
            << QStringLiteral("/files/kiv%20db.zip") << QStringLiteral("kiv db.zip")
            << QStringLiteral("/files/kiv%20db.zip.md5");
        // Anything appended here would land in the query and not in the file name, and no checksum
        // is asked for. The same goes for the fragment in the next row.
        QTest::newRow("with a query")
            << QStringLiteral("/files/db.zip?token=1") << QStringLiteral("db.zip") << QString();
        QTest::newRow("with a fragment")
            << QStringLiteral("/files/db.zip#part") << QStringLiteral("db.zip") << QString();
        // With no file name at the end the asset is called db.zip, but .md5 is still appended to
        // the bare address, which gives /files/.md5.
        QTest::newRow("folder") << QStringLiteral("/files/") << QStringLiteral("db.zip")
                                << QStringLiteral("/files/.md5");
        // The path has no releases part, so the address is taken as that of a file named after its
        // last segment.
        QTest::newRow("repository elsewhere is not a release")
            << QStringLiteral("/orvel/Kivscan") << QStringLiteral("Kivscan")
            << QStringLiteral("/orvel/Kivscan.md5");
    }

    void directArchive()
    {
        QFETCH(QString, sourcePath);
        QFETCH(QString, checksumPath);
        HttpTestServer server;
        if (!checksumPath.isEmpty())
            server.setReply(checksumPath, 200, Md5File);
        const QString source = server.url(sourcePath);
        const ReleaseLookup resolved = resolve(source);
        QCOMPARE(resolved.code, ExitCode::Ok);
        // The address is kept exactly as given, with its query or fragment.
        QCOMPARE(resolved.release.archive, source);
        QTEST(resolved.release.assetName, "assetName");
        QCOMPARE(resolved.release.release, QString());
        QCOMPARE(resolved.release.remoteIdentity, QString());
        QCOMPARE(resolved.release.remoteMd5, checksumPath.isEmpty() ? QString() : Md5);
        // The one request allowed is the checksum's. A direct address asks no API, and the lookup
        // does not fetch the archive itself.
        QCOMPARE(server.requests().size(), checksumPath.isEmpty() ? 0 : 1);
    }

    // The shown column is the address as the outcome repeats it, with credentials removed and
    // control characters replaced.
    void refusesNonHttpSources_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("shown");
        QTest::newRow("local path")
            << QStringLiteral("/srv/kiv/db.zip") << QStringLiteral("/srv/kiv/db.zip");
        QTest::newRow("file address")
            << QStringLiteral("file:///srv/kiv/db.zip") << QStringLiteral("file:///srv/kiv/db.zip");
        QTest::newRow("ftp with credentials") << QStringLiteral("ftp://anna:pw@example.org/db.zip")
                                              << QStringLiteral("ftp://example.org/db.zip");
        // The tab turns into one question mark, so a source cannot carry control characters into a
        // message.
        QTest::newRow("control character")
            << QStringLiteral("gopher://a\tb") << QStringLiteral("gopher://a?b");
    }

    // No server is started, because a source of another kind has to be turned down by its address
    // alone.
    void refusesNonHttpSources()
    {
        QFETCH(QString, source);
        QFETCH(QString, shown);
        const ReleaseLookup resolved = resolve(source);
        QCOMPARE(resolved.code, ExitCode::InvalidArgument);
        QCOMPARE(resolved.outcome, sourceOutcome(SourceFault::NotHttpAddress, { shown }));
        // The archive stays empty, so a caller that overlooks the code has no address to go on
        // with.
        QCOMPARE(resolved.release.archive, QString());
    }
};

KIV_TEST_CLASS(ReleaseMetadataTest)

#include "ReleaseMetadataTest.moc"
