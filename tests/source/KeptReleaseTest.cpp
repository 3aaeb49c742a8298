#include "HttpTestServer.h"
#include "RecordingProgressSink.h"
#include "SourceTestHelpers.h"
#include "TestRegistry.h"
#include "source/ReleaseMetadata.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

const QString TagPath = QStringLiteral("/orvel/Kivscan/releases/tag/current-database");
const QString TagApiPath
    = QStringLiteral("/api/v3/repos/orvel/Kivscan/releases/tags/current-database");
const QByteArray KeptTag = "\"kept\"";
const QByteArray KeptTime = "Mon, 01 Dec 2025 10:00:00 GMT";

QByteArray releaseDocument(const QString &name, const HttpTestServer &server)
{
    const QJsonObject asset { { QStringLiteral("name"), QStringLiteral("db.zip") },
                              { QStringLiteral("browser_download_url"),
                                server.url(QStringLiteral("/files/") + name
                                           + QStringLiteral(".zip")) },
                              { QStringLiteral("size"), 1234 },
                              { QStringLiteral("id"), 42 } };
    const QJsonObject release { { QStringLiteral("tag_name"), QStringLiteral("current-database") },
                                { QStringLiteral("name"), name },
                                { QStringLiteral("assets"), QJsonArray { asset } } };
    return QJsonDocument(release).toJson();
}

HttpTestResponse answer(int status, const QByteArray &body = QByteArray(),
                        const QByteArray &etag = QByteArray())
{
    HttpTestResponse response;
    response.status = status;
    response.body = body;
    if (!etag.isEmpty())
        response.headers.append(qMakePair(QByteArrayLiteral("ETag"), etag));
    return response;
}

} // namespace

// A release document kept from an earlier answer is only asked about; the lookup that follows is
// the one a full answer would give.
class KeptReleaseTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }

    void asksOnlyWhetherTheKeptDocumentHolds_data()
    {
        QTest::addColumn<QString>("keptFor"); // "same", "other" address
        QTest::addColumn<QByteArray>("keptEtag");
        QTest::addColumn<QByteArray>("keptTime");
        QTest::addColumn<QByteArray>("keptDocument"); // "kept": a release named so
        QTest::addColumn<QList<int>>("statuses"); // the answers in turn; 200 carries "fresh"
        QTest::addColumn<QByteArray>("ifNoneMatch"); // of the first request
        QTest::addColumn<QByteArray>("ifModifiedSince");
        QTest::addColumn<QString>("releaseName");
        QTest::addColumn<bool>("fromKept");

        const QList<int> notModified { 304 };
        const QList<int> changed { 200 };
        QTest::newRow("entity tag still holds")
            << "same" << KeptTag << QByteArray() << QByteArray("kept") << notModified << KeptTag
            << QByteArray() << "kept" << true;
        QTest::newRow("modification time still holds")
            << "same" << QByteArray() << KeptTime << QByteArray("kept") << notModified
            << QByteArray() << KeptTime << "kept" << true;
        QTest::newRow("changed") << "same" << KeptTag << KeptTime << QByteArray("kept") << changed
                                 << KeptTag << KeptTime << "fresh" << false;
        QTest::newRow("conditional refused, plain request follows")
            << "same" << KeptTag << QByteArray() << QByteArray("kept") << QList<int> { 412, 200 }
            << KeptTag << QByteArray() << "fresh" << false;
        QTest::newRow("server error, plain request follows")
            << "same" << KeptTag << QByteArray() << QByteArray("kept") << QList<int> { 500, 200 }
            << KeptTag << QByteArray() << "fresh" << false;
        QTest::newRow("kept for another address")
            << "other" << KeptTag << QByteArray() << QByteArray("kept") << changed << QByteArray()
            << QByteArray() << "fresh" << false;
        QTest::newRow("kept document unreadable")
            << "same" << KeptTag << QByteArray() << QByteArray("{ not json") << changed
            << QByteArray() << QByteArray() << "fresh" << false;
        QTest::newRow("no validator kept")
            << "same" << QByteArray() << QByteArray() << QByteArray("kept") << changed
            << QByteArray() << QByteArray() << "fresh" << false;
    }

    void asksOnlyWhetherTheKeptDocumentHolds()
    {
        QFETCH(QString, keptFor);
        QFETCH(QByteArray, keptEtag);
        QFETCH(QByteArray, keptTime);
        QFETCH(QByteArray, keptDocument);
        QFETCH(QList<int>, statuses);
        HttpTestServer server;
        QList<HttpTestResponse> answers;
        for (int status : statuses)
            answers << (status == 200 ? answer(
                            200, releaseDocument(QStringLiteral("fresh"), server), "\"fresh\"")
                                      : answer(status));
        server.setResponseSequence(TagApiPath, answers);
        KeptReleaseDocument kept;
        kept.address = server.url(keptFor == QLatin1String("same") ? TagApiPath
                                                                   : QStringLiteral("/elsewhere"));
        kept.etag = keptEtag;
        kept.lastModified = keptTime;
        kept.document = keptDocument == "kept" ? releaseDocument(QStringLiteral("kept"), server)
                                               : keptDocument;
        FetchSettings settings;
        const ReleaseLookup lookup = resolveRelease(settings, server.url(TagPath), {}, kept);

        QCOMPARE(lookup.code, ExitCode::Ok);
        QTEST(lookup.release.releaseName, "releaseName");
        QTEST(lookup.fromKeptDocument, "fromKept");
        QFETCH(QString, releaseName);
        QCOMPARE(lookup.release.archive,
                 server.url(QStringLiteral("/files/") + releaseName + QStringLiteral(".zip")));
        const QList<HttpTestRequest> requests = server.requestsFor(TagApiPath);
        QCOMPARE(requests.size(), statuses.size());
        QTEST(requests.first().header("If-None-Match"), "ifNoneMatch");
        QTEST(requests.first().header("If-Modified-Since"), "ifModifiedSince");
        // The plain request that follows a refused conditional one asks without validators.
        QVERIFY(!requests.last().hasHeader("If-None-Match") || requests.size() == 1);
        // What a full answer brought is kept for the next lookup; a reused document needs
        // nothing new.
        if (releaseName == QLatin1String("fresh")) {
            QCOMPARE(lookup.keep.address, server.url(TagApiPath));
            QCOMPARE(lookup.keep.etag, QByteArray("\"fresh\""));
            QCOMPARE(lookup.keep.document, releaseDocument(QStringLiteral("fresh"), server));
        } else {
            QVERIFY(lookup.keep.isEmpty());
        }
    }

    void keptDocumentBelongsToTheAddressThatAnswered_data()
    {
        QTest::addColumn<QString>("keptFor"); // the kept document's address
        QTest::addColumn<QString>("releaseName");

        // The request is redirected to /moved, which answers 304 to any validator at all.
        QTest::newRow("kept for the address redirected to") << "/moved"
                                                            << "kept";
        QTest::newRow("kept for the address that redirects") << TagApiPath << "fresh";
    }

    // A document is kept for the address that answered it, after redirects; only a request to
    // that address asks whether it still holds, so another address's 304 never vouches for it.
    void keptDocumentBelongsToTheAddressThatAnswered()
    {
        QFETCH(QString, keptFor);
        HttpTestServer server;
        server.setRedirect(TagApiPath, server.url(QStringLiteral("/moved")), 301);
        const QByteArray fresh = releaseDocument(QStringLiteral("fresh"), server);
        server.setHandler(QStringLiteral("/moved"), [fresh](const HttpTestRequest &request, int) {
            return request.hasHeader("If-None-Match") ? answer(304)
                                                      : answer(200, fresh, "\"fresh\"");
        });
        KeptReleaseDocument kept;
        kept.address = server.url(keptFor);
        kept.etag = KeptTag;
        kept.document = releaseDocument(QStringLiteral("kept"), server);

        const ReleaseLookup lookup = resolveRelease(FetchSettings(), server.url(TagPath), {}, kept);
        QCOMPARE(lookup.code, ExitCode::Ok);
        QTEST(lookup.release.releaseName, "releaseName");
        const QList<HttpTestRequest> api = server.requestsFor(TagApiPath);
        const QList<HttpTestRequest> moved = server.requestsFor(QStringLiteral("/moved"));
        QCOMPARE(moved.size(), 1);
        QVERIFY(!api.first().hasHeader("If-None-Match") || keptFor == TagApiPath);
        QCOMPARE(moved.first().hasHeader("If-None-Match"), keptFor != TagApiPath);
        // A fresh document is kept for the address that answered it.
        if (!lookup.fromKeptDocument)
            QCOMPARE(lookup.keep.address, server.url(QStringLiteral("/moved")));
    }

    // A server that cannot be reached is not asked a second time, without validators: the run
    // would only wait twice as long for the same failure.
    void unreachableServerIsAskedOnce()
    {
        QString source;
        KeptReleaseDocument kept;
        {
            HttpTestServer gone;
            source = gone.url(TagPath);
            kept.address = gone.url(TagApiPath);
            kept.document = releaseDocument(QStringLiteral("kept"), gone);
        }
        kept.etag = KeptTag;
        struct RequestCounter : RecordingProgressSink
        {
            void requestEnded(const RequestRecord &) override { ++requests; }
            int requests = 0;
        } counter;
        FetchSettings settings;
        settings.verbose = true;
        const ReleaseLookup lookup = resolveRelease(settings, source, {}, kept);
        QCOMPARE(lookup.code, ExitCode::NetworkError);
        QCOMPARE(counter.requests, 1);
    }

    // A modification time tells two versions apart only when the document kept it a while
    // before it was served: a file replaced within the same second keeps its time.
    void keepsOnlyModificationTimesThatTellVersionsApart_data()
    {
        QTest::addColumn<QByteArray>("date");
        QTest::addColumn<bool>("kept");
        QTest::newRow("served a day later") << QByteArray("Tue, 02 Dec 2025 10:00:00 GMT") << true;
        QTest::newRow("served a minute later")
            << QByteArray("Mon, 01 Dec 2025 10:01:00 GMT") << true;
        QTest::newRow("served the same second")
            << QByteArray("Mon, 01 Dec 2025 10:00:00 GMT") << false;
        QTest::newRow("served half a minute later")
            << QByteArray("Mon, 01 Dec 2025 10:00:30 GMT") << false;
        QTest::newRow("no date") << QByteArray() << false;
    }

    void keepsOnlyModificationTimesThatTellVersionsApart()
    {
        QFETCH(QByteArray, date);
        HttpTestServer server;
        HttpTestResponse response = answer(200, releaseDocument(QStringLiteral("fresh"), server));
        response.headers.append(qMakePair(QByteArrayLiteral("Last-Modified"), KeptTime));
        if (!date.isEmpty())
            response.headers.append(qMakePair(QByteArrayLiteral("Date"), date));
        server.setResponseSequence(TagApiPath, { response });
        const ReleaseLookup lookup = resolveRelease(FetchSettings(), server.url(TagPath), {});
        QCOMPARE(lookup.code, ExitCode::Ok);
        QFETCH(bool, kept);
        QCOMPARE(lookup.keep.lastModified, kept ? KeptTime : QByteArray());
        QCOMPARE(lookup.keep.isEmpty(), !kept);
    }
};

KIV_TEST_CLASS(KeptReleaseTest)
#include "KeptReleaseTest.moc"
