#include "update/RangedDownload.h"

#include "HttpTestServer.h"
#include "RecordingProgressSink.h"
#include "StaleCache.h"
#include "TestRegistry.h"
#include "ZipWriter.h"
#include "source/SourceFaults.h"
#include "update/UpdateNote.h"
#include "zip/DatabaseLayout.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>

namespace {

// How the test server answers the range requests for the new archive.
enum class Serving {
    Honestly,
    IgnoringRanges, // 200 and the whole archive
    IgnoringIfRange, // 206 although the ETag changed
    WithOtherBytes, // after the end, the asked Content-Range over bytes from one further on
    WithOverlappingRange, // a range that starts before the one asked for
    WithMoreBytes, // the range and 100 bytes more
    WithFewerBytes, // the range but its last byte
    AsMultipart, // several parts in one answer, no Content-Range
    WithChangingEtag, // every answer after the first with a new ETag
    TailOfAnotherArchive, // the end of an archive the checksums do not cover
    WithDirectoryAtTheFront, // an end record that puts the directory at byte 0
    Refusing, // 416
    RefusingWithAPage, // 416 with an error page longer than any span asked for
    FailingWithAPage, // 503 with such a page
};

QByteArray member(QRandomGenerator &random, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char('a' + random.bounded(8)); // compressible, as signature text is
    return bytes;
}

// A database of files whose content depends on the version only for the files in `changed`.
QByteArray databaseArchive(int files, const QSet<int> &changed, int version, int added = -1,
                           int removed = -1)
{
    ZipWriter writer;
    writer.addDirectory(QStringLiteral("db/"));
    for (int i = 0; i < files; ++i) {
        if (i == removed)
            continue;
        QRandomGenerator random(quint32(i * 7919 + (changed.contains(i) ? version : 0)));
        writer.addFile(QStringLiteral("db/Archive/sig%1.sg").arg(i, 4, 10, QLatin1Char('0')),
                       member(random, 200 + int(random.bounded(4800))));
    }
    if (added >= 0) {
        QRandomGenerator random(quint32(added + version));
        writer.addFile(QStringLiteral("db/Archive/new%1.sg").arg(added), member(random, 3000));
    }
    return writer.toByteArray();
}

// Stored members of the given sizes, each of one letter; a member's letter is 'a' unless `other`
// names it. Sizes and times alike, whatever the letters.
QByteArray storedArchive(const QVector<int> &sizes, const QSet<int> &other = {})
{
    ZipWriter writer;
    for (int i = 0; i < sizes.size(); ++i)
        writer.addFile(QStringLiteral("db/Archive/sig%1.sg").arg(i),
                       QByteArray(sizes.at(i), other.contains(i) ? 'b' : 'a'), false);
    return writer.toByteArray();
}

QByteArray md5Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

QByteArray contentRange(qint64 first, qint64 last, qint64 total)
{
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/'
        + QByteArray::number(total);
}

void setHeader(HttpTestResponse &response, const QByteArray &name, const QByteArray &value)
{
    for (auto &header : response.headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    response.headers.append(qMakePair(name, value));
}

// The first and last byte a 206 answer names.
void namedRange(const HttpTestResponse &response, qint64 *first, qint64 *last)
{
    for (const auto &header : response.headers) {
        if (header.first != "Content-Range")
            continue;
        const QByteArray span = header.second.mid(6);
        *first = span.left(span.indexOf('-')).toLongLong();
        *last = span.mid(span.indexOf('-') + 1, span.indexOf('/') - span.indexOf('-') - 1)
                    .toLongLong();
    }
}

HttpTestHandler handlerFor(Serving serving, const QByteArray &archive, const QByteArray &other)
{
    const QByteArray etag = QByteArrayLiteral("\"v2\"");
    return [=](const HttpTestRequest &request, int index) {
        const bool lies = (serving == Serving::TailOfAnotherArchive
                           || serving == Serving::WithDirectoryAtTheFront)
            && index == 0;
        const QByteArray &served = lies ? other : archive;
        HttpTestResponse response = HttpTestServer::fileResponse(served, etag, request);
        if (response.status != 206)
            return response;
        qint64 first = 0;
        qint64 last = 0;
        namedRange(response, &first, &last);
        const qint64 total = archive.size();
        switch (serving) {
        case Serving::Honestly:
        case Serving::TailOfAnotherArchive:
        case Serving::WithDirectoryAtTheFront:
            break;
        case Serving::IgnoringRanges:
            response = HttpTestResponse();
            response.body = archive;
            break;
        case Serving::IgnoringIfRange:
        case Serving::WithChangingEtag:
            if (index > 0)
                setHeader(response, "ETag", "\"v3\"");
            break;
        case Serving::WithOtherBytes:
            if (index > 0)
                response.body = archive.mid(int(first + 1), int(last - first + 1))
                                    .leftJustified(int(last - first + 1), '\0');
            break;
        case Serving::WithOverlappingRange:
            if (first > 0) {
                setHeader(response, "Content-Range", contentRange(first - 1, last, total));
                response.body = archive.mid(int(first - 1), int(last - first + 2));
            }
            break;
        case Serving::WithMoreBytes:
            response.body = archive.mid(int(first), int(last - first + 1)) + QByteArray(100, 'x');
            break;
        case Serving::WithFewerBytes:
            response.body.chop(1);
            break;
        case Serving::AsMultipart:
            response.headers.clear();
            response.headers.append(
                qMakePair(QByteArrayLiteral("Content-Type"),
                          QByteArrayLiteral("multipart/byteranges; boundary=b")));
            response.body = "--b\r\nContent-Range: " + contentRange(first, last, total) + "\r\n\r\n"
                + archive.mid(int(first), int(last - first + 1)) + "\r\n--b--\r\n";
            break;
        case Serving::Refusing:
            response = HttpTestResponse();
            response.status = 416;
            break;
        case Serving::RefusingWithAPage:
        case Serving::FailingWithAPage:
            response = HttpTestResponse();
            response.status = serving == Serving::RefusingWithAPage ? 416 : 503;
            response.body = QByteArray(int(total), 'e');
            break;
        }
        return response;
    };
}

// A kept archive on the disk, a server for the new one, and the rebuild between them.
struct RebuildScene
{
    RebuildScene(const QByteArray &kept, const HttpTestHandler &handler)
    {
        QFile file(keptPath());
        keptWritten = file.open(QIODevice::WriteOnly) && file.write(kept) == kept.size();
        keptMd5 = QString::fromLatin1(md5Of(kept));
        server.setHandler(QStringLiteral("/db.zip"), handler);
        release.archive = server.url(QStringLiteral("/db.zip"));
        settings.noProxy = true;
        settings.timeoutMs = 5000;
    }

    // The kept archive lies where the cache keeps it, in a folder of this user's alone.
    QString keptPath() const { return folder.filePath(KeptArchiveFileName); }
    QString rebuiltPath() const { return folder.filePath(QStringLiteral("new.zip")); }
    RangedDownload run(const CancelCheck &cancelCheck = CancelCheck()) const
    {
        CacheFolder cache(folder.path());
        const KeptArchive kept = openKeptArchive(cache);
        QFile::remove(rebuiltPath());
        FolderHandle parent;
        FileHandle rebuilt;
        if (FolderHandle::open(folder.path(), parent) == FolderHandle::Open::Opened)
            parent.createFile(QStringLiteral("new.zip"), rebuilt);
        return downloadChangedRanges(settings, release, kept, keptMd5, rebuilt, cancelCheck);
    }

    QTemporaryDir folder;
    bool keptWritten = false;
    QString keptMd5; // the install record's
    HttpTestServer server;
    PublishedRelease release;
    FetchSettings settings;
};

} // namespace

Q_DECLARE_METATYPE(Serving)

class RangedDownloadTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { HttpTestServer::clearProxyEnvironment(); }
    void rebuildsOrAbandons_data();
    void rebuildsOrAbandons();
    void takesTheWholeArchiveOfAServerThatIgnoresRanges();
    void asksPastCachesForAnArchiveOfAnotherSize_data();
    void asksPastCachesForAnArchiveOfAnotherSize();
    void fetchesLittleOfADailyRelease();
    void fetchesTheRestOfAGrownDirectory();
    void abandonsWhereMostChanged();
    void needsAPublishedChecksum();
    void lendsNoBytesOfAnotherArchive();
    void fetchesChangedMembers_data();
    void fetchesChangedMembers();
    void leavesHugeDirectoriesToTheWholeDownload_data();
    void leavesHugeDirectoriesToTheWholeDownload();
    void provingEndsAtACancellation();
};

void RangedDownloadTest::rebuildsOrAbandons_data()
{
    QTest::addColumn<Serving>("serving");
    QTest::addColumn<bool>("rebuilt");
    QTest::addColumn<int>("domain");
    QTest::addColumn<int>("reason");

    const int source = int(OutcomeDomain::Source);
    const int update = int(OutcomeDomain::Update);
    QTest::newRow("honest server") << Serving::Honestly << true << 0 << 0;
    QTest::newRow("If-Range ignored")
        << Serving::IgnoringIfRange << false << update << int(UpdateNote::ArchiveChangedMidway);
    QTest::newRow("Content-Range lies about the bytes")
        << Serving::WithOtherBytes << false << update << int(UpdateNote::RebuiltArchiveDiffers);
    QTest::newRow("overlapping range")
        << Serving::WithOverlappingRange << false << source << int(SourceFault::RangeMismatch);
    QTest::newRow("more bytes than asked")
        << Serving::WithMoreBytes << false << source << int(SourceFault::TooLarge);
    QTest::newRow("fewer bytes than asked")
        << Serving::WithFewerBytes << false << source << int(SourceFault::RangeMismatch);
    QTest::newRow("multipart answer")
        << Serving::AsMultipart << false << source << int(SourceFault::RangeMultipart);
    QTest::newRow("ETag changes between requests")
        << Serving::WithChangingEtag << false << update << int(UpdateNote::ArchiveChangedMidway);
    QTest::newRow("directory other than the checksummed one")
        << Serving::TailOfAnotherArchive << false << update
        << int(UpdateNote::RebuiltArchiveDiffers);
    QTest::newRow("directory at the front")
        << Serving::WithDirectoryAtTheFront << false << update << int(UpdateNote::MostlyChanged);
    QTest::newRow("416") << Serving::Refusing << false << source << int(SourceFault::HttpStatus);
    QTest::newRow("416 with a page")
        << Serving::RefusingWithAPage << false << source << int(SourceFault::HttpStatus);
    QTest::newRow("503 with a page")
        << Serving::FailingWithAPage << false << source << int(SourceFault::HttpStatus);
}

// Whatever the server does with the ranges, the result is either the published archive, byte for
// byte, or a reason to download it whole.
void RangedDownloadTest::rebuildsOrAbandons()
{
    QFETCH(bool, rebuilt);

    const QSet<int> changed { 3, 40, 41, 90 };
    const QByteArray kept = databaseArchive(120, changed, 1);
    const QByteArray fresh = databaseArchive(120, changed, 2, 7, 60);
    QFETCH(Serving, serving);
    // The same archive but for the time of its last central record, or with an end record
    // that puts the directory at its front.
    QByteArray other = fresh;
    if (serving == Serving::WithDirectoryAtTheFront) {
        const int end = other.lastIndexOf(QByteArray("PK\x05\x06", 4));
        QByteArray sizeAndOffset(8, '\0');
        qToLittleEndian<quint32>(quint32(end), sizeAndOffset.data());
        other.replace(end + 12, 8, sizeAndOffset);
    } else {
        const int timeField = other.lastIndexOf(QByteArray("PK\x01\x02", 4)) + 12;
        other[timeField] = char(other.at(timeField) ^ 1);
    }
    RebuildScene scene(kept, handlerFor(serving, fresh, other));
    QVERIFY(scene.keptWritten);
    scene.release.archiveSize = fresh.size();
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending == RangedDownload::Ending::Rebuilt, rebuilt);
    if (rebuilt) {
        QFile rebuiltFile(scene.rebuiltPath());
        QVERIFY(rebuiltFile.open(QIODevice::ReadOnly));
        QVERIFY(rebuiltFile.readAll() == fresh);
        QCOMPARE(result.md5, scene.release.remoteMd5);
        QVERIFY(result.abandonedFor.isNone());
        return;
    }
    QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
    QTEST(int(result.abandonedFor.domain), "domain");
    QTEST(result.abandonedFor.code, "reason");
}

// The answer to the first range request is the whole archive: it is the download, taken once,
// and the caller checks it as it checks any download.
void RangedDownloadTest::takesTheWholeArchiveOfAServerThatIgnoresRanges()
{
    const QSet<int> changed { 3, 40 };
    const QByteArray kept = databaseArchive(120, changed, 1);
    const QByteArray fresh = databaseArchive(120, changed, 2);
    RebuildScene scene(kept, handlerFor(Serving::IgnoringRanges, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.archiveSize = fresh.size();
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));
    scene.release.remoteSha256
        = QString::fromLatin1(QCryptographicHash::hash(fresh, QCryptographicHash::Sha256).toHex());

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::WholeFile);
    QCOMPARE(result.archiveSize, qint64(fresh.size()));
    QCOMPARE(result.md5, scene.release.remoteMd5);
    QCOMPARE(result.sha256, scene.release.remoteSha256);
    QFile rebuilt(scene.rebuiltPath());
    QVERIFY(rebuilt.open(QIODevice::ReadOnly));
    QVERIFY(rebuilt.readAll() == fresh);
    QCOMPARE(scene.server.requestCount(QStringLiteral("/db.zip")), 1);
    QCOMPARE(scene.server.bodyBytesSent(QStringLiteral("/db.zip")), qint64(fresh.size()));
}

void RangedDownloadTest::asksPastCachesForAnArchiveOfAnotherSize_data()
{
    QTest::addColumn<bool>("serverHasIt"); // false: every answer is the earlier archive's
    QTest::addColumn<bool>("rebuilt");

    QTest::newRow("cache on the way holds the earlier archive") << true << true;
    QTest::newRow("every answer the earlier archive's") << false << false;
}

// A cache on the way that still holds the earlier archive at the release's address answers the
// first request with its size; the end is asked for once more past the caches, which leaves the
// cache with the new archive for the requests that follow. Where that answer names another size
// too, the rebuild is given up.
void RangedDownloadTest::asksPastCachesForAnArchiveOfAnotherSize()
{
    QFETCH(bool, serverHasIt);
    const QSet<int> changed { 3, 40, 41 };
    const QByteArray kept = databaseArchive(120, changed, 1);
    const QByteArray fresh = databaseArchive(120, changed, 2, 7);
    QVERIFY(kept.size() != fresh.size());
    RebuildScene scene(kept, staleCacheHandler(kept, fresh, serverHasIt));
    QVERIFY(scene.keptWritten);
    scene.release.archiveSize = fresh.size();
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QVERIFY(result.askedPastCaches);
    const QList<HttpTestRequest> requests = scene.server.requests();
    QVERIFY(requests.size() >= 2);
    for (int i = 0; i < requests.size(); ++i)
        QCOMPARE(asksPastCaches(requests.at(i)), i == 1);
    QFETCH(bool, rebuilt);
    if (!rebuilt) {
        QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
        QCOMPARE(result.abandonedFor.code, int(UpdateNote::SizeMismatch));
        QCOMPARE(requests.size(), 2);
        return;
    }
    QCOMPARE(result.ending, RangedDownload::Ending::Rebuilt);
    QFile rebuiltFile(scene.rebuiltPath());
    QVERIFY(rebuiltFile.open(QIODevice::ReadOnly));
    QVERIFY(rebuiltFile.readAll() == fresh);
}

// A few members changed of many: the directory and those members, in a handful of requests.
void RangedDownloadTest::fetchesLittleOfADailyRelease()
{
    QSet<int> changed;
    for (int i = 0; i < 1000; i += 97)
        changed.insert(i);
    const QByteArray kept = databaseArchive(1000, changed, 1);
    const QByteArray fresh = databaseArchive(1000, changed, 2, 11, 500);
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.archiveSize = fresh.size();
    scene.release.remoteSha256
        = QString::fromLatin1(QCryptographicHash::hash(fresh, QCryptographicHash::Sha256).toHex());

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Rebuilt);
    QCOMPARE(result.sha256, scene.release.remoteSha256);
    QCOMPARE(scene.server.bodyBytesSent(QStringLiteral("/db.zip")), result.fetchedBytes);
    QVERIFY2(result.fetchedBytes * 5 < fresh.size(),
             qPrintable(QStringLiteral("%1 of %2").arg(result.fetchedBytes).arg(fresh.size())));
    QCOMPARE(scene.server.requestCount(QStringLiteral("/db.zip")), result.requests);
    QVERIFY(result.requests <= 16);
    // One connection for all of them.
    const QList<HttpTestRequest> requests = scene.server.requests();
    QCOMPARE(requests.first().connection, requests.last().connection);
}

// The end asked for holds about the kept directory's size; a directory that grew more than that
// is completed with one more request.
void RangedDownloadTest::fetchesTheRestOfAGrownDirectory()
{
    const QByteArray kept = databaseArchive(300, {}, 1);
    const QByteArray fresh = databaseArchive(360, {}, 1);
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Rebuilt);
    QCOMPARE(result.md5, scene.release.remoteMd5);
    const QList<HttpTestRequest> requests = scene.server.requests();
    QVERIFY(requests.size() >= 3);
    const QByteArray tail = requests.at(0).header("range");
    QVERIFY(tail.startsWith("bytes=-"));
    const qint64 tailStart = fresh.size() - tail.mid(7).toLongLong();
    QVERIFY2(requests.at(1).header("range").endsWith("-" + QByteArray::number(tailStart - 1)),
             requests.at(1).header("range").constData());
}

void RangedDownloadTest::abandonsWhereMostChanged()
{
    const QByteArray kept = databaseArchive(200, {}, 1);
    QSet<int> all;
    for (int i = 0; i < 200; ++i)
        all.insert(i);
    const QByteArray fresh = databaseArchive(200, all, 2);
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
    QCOMPARE(result.abandonedFor.code, int(UpdateNote::MostlyChanged));
    // Only the end was asked for.
    QCOMPARE(scene.server.requestCount(QStringLiteral("/db.zip")), 1);
}

// Without a published checksum nothing could prove the rebuilt archive whole.
void RangedDownloadTest::needsAPublishedChecksum()
{
    HttpTestServer server;
    PublishedRelease release;
    release.archive = server.url(QStringLiteral("/db.zip"));
    FileHandle rebuilt;
    const RangedDownload result = downloadChangedRanges(FetchSettings(), release, KeptArchive(),
                                                        QString(), rebuilt, CancelCheck());
    QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
    QCOMPARE(result.abandonedFor.code, int(UpdateNote::NoPublishedChecksum));
    QCOMPARE(server.requests().size(), 0);
}

// A kept archive that is not the one the installed database came from is not used.
void RangedDownloadTest::lendsNoBytesOfAnotherArchive()
{
    const QByteArray kept = databaseArchive(120, {}, 1);
    const QByteArray fresh = databaseArchive(120, { 5 }, 2);
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.keptMd5 = QString::fromLatin1(md5Of(fresh));
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
    QCOMPARE(result.abandonedFor.code, int(UpdateNote::NoKeptArchive));
}

void RangedDownloadTest::fetchesChangedMembers_data()
{
    QTest::addColumn<QVector<int>>("sizes");
    QTest::addColumn<QSet<int>>("changed");
    QTest::addColumn<int>("requests"); // 0: not counted

    // Only its CRC-32 tells a member of the same size and time from the kept one.
    QTest::newRow("member of the same size") << QVector<int>(20, 8000) << QSet<int> { 10 } << 0;
    // Two changed members with a small unchanged one between them, and after them a small member
    // that the fetched end takes only in part: one request fetches all the bytes from the first
    // changed member to the fetched end, to the last. The end with the directory comes first.
    QVector<int> nearby(20, 8000);
    nearby[17] = 1000;
    nearby[19] = 500;
    QTest::newRow("nearby members in one request") << nearby << QSet<int> { 16, 18 } << 2;
}

void RangedDownloadTest::fetchesChangedMembers()
{
    QFETCH(QVector<int>, sizes);
    QFETCH(QSet<int>, changed);
    QFETCH(int, requests);
    const QByteArray kept = storedArchive(sizes);
    const QByteArray fresh = storedArchive(sizes, changed);
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Rebuilt);
    QFile rebuilt(scene.rebuiltPath());
    QVERIFY(rebuilt.open(QIODevice::ReadOnly));
    QVERIFY(rebuilt.readAll() == fresh);
    if (requests > 0)
        QCOMPARE(scene.server.requestCount(QStringLiteral("/db.zip")), requests);
}

void RangedDownloadTest::leavesHugeDirectoriesToTheWholeDownload_data()
{
    QTest::addColumn<bool>("hugeKept");
    QTest::addColumn<int>("requests");

    QTest::newRow("kept archive") << true << 0;
    QTest::newRow("new archive") << false << 1;
}

// A directory is held in memory to be compared, so one beyond the bound is not compared at all:
// the whole download reads it entry by entry instead.
void RangedDownloadTest::leavesHugeDirectoriesToTheWholeDownload()
{
    QFETCH(bool, hugeKept);

    ZipWriter huge;
    huge.addFile(QStringLiteral("db/a.sg"), "signature");
    huge.directoryTail = QByteArray(17 * 1024 * 1024, 'x');
    const QByteArray small = databaseArchive(20, {}, 1);
    const QByteArray kept = hugeKept ? huge.toByteArray() : small;
    const QByteArray fresh = hugeKept ? small : huge.toByteArray();
    RebuildScene scene(kept, handlerFor(Serving::Honestly, fresh, QByteArray()));
    QVERIFY(scene.keptWritten);
    scene.release.remoteMd5 = QString::fromLatin1(md5Of(fresh));

    const RangedDownload result = scene.run();
    QCOMPARE(result.ending, RangedDownload::Ending::Abandoned);
    QCOMPARE(result.abandonedFor.code, int(UpdateNote::DirectoryTooLarge));
    QTEST(scene.server.requestCount(QStringLiteral("/db.zip")), "requests");
    QVERIFY(result.fetchedBytes < 1024 * 1024);
}

namespace {

// The bytes the process has read so far, by every thread; -1 where the system does not count.
qint64 bytesReadByProcess()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

// A kept archive as large as an archive may be, mostly a hole: one member that fills it and one
// that lies within the end a rebuild fetches first, so that nothing else is fetched and the
// rebuild goes straight on to prove the kept archive.
struct LargeArchive
{
    LargeArchive()
    {
        // Where the first request's bytes begin: the kept archive's end and a sixteenth more, and
        // 1 KiB.
        const qint64 length = directory(quint64(MaxArchiveSize / 2)).size();
        tail = directory(quint64(MaxArchiveSize - length - length / 16 - 1024));
    }

    qint64 directoryStart() const { return MaxArchiveSize - tail.size(); }

    // One member from byte 0, one from lastMember on; the directory fills the last bytes.
    static QByteArray directory(quint64 lastMember)
    {
        ZipWriter writer;
        for (const quint64 offset : { quint64(0), lastMember }) {
            ZipEntry entry;
            entry.name = offset == 0 ? "db/first.sg" : "db/last.sg";
            entry.method = 0;
            entry.writeLocal = false;
            entry.localHeaderOffset = offset;
            writer.addEntry(entry);
        }
        const qint64 size = writer.toByteArray().size();
        writer.endDirectoryOffset = quint32(MaxArchiveSize - size);
        return writer.toByteArray();
    }

    bool write(const QString &path) const
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.resize(directoryStart())
            && file.seek(directoryStart()) && file.write(tail) == tail.size();
    }

    // Answers a request for the last bytes of the archive.
    HttpTestResponse suffix(const HttpTestRequest &request) const
    {
        const qint64 length = request.header("range").mid(7).toLongLong();
        HttpTestResponse response;
        response.status = 206;
        response.body = QByteArray(int(qMax<qint64>(0, length - tail.size())), '\0') + tail;
        response.headers.append(
            qMakePair(QByteArrayLiteral("Content-Range"),
                      contentRange(MaxArchiveSize - length, MaxArchiveSize - 1, MaxArchiveSize)));
        response.headers.append(qMakePair(QByteArrayLiteral("ETag"), QByteArrayLiteral("\"1\"")));
        return response;
    }

    QByteArray tail;
};

} // namespace

// Proving a large kept archive takes a while, during which Ctrl+C ends the run at once: the
// proof stops where it is instead of reading the archive to its end.
void RangedDownloadTest::provingEndsAtACancellation()
{
    if (bytesReadByProcess() < 0)
        QSKIP("the system does not count the bytes a process reads");
    const LargeArchive large;
    RebuildScene scene(QByteArray(), [&large](const HttpTestRequest &request, int) {
        return large.suffix(request);
    });
    QVERIFY(large.write(scene.keptPath()));
    scene.release.remoteMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    scene.settings.verbose = true;
    // Ctrl+C comes once the first request has ended: what follows it is the proof.
    struct RequestWatch : RecordingProgressSink
    {
        void requestEnded(const RequestRecord &) override { ended = true; }
        bool ended = false;
    } watch;

    const qint64 readBefore = bytesReadByProcess();
    const RangedDownload result = scene.run([&watch] { return watch.ended; });
    const qint64 read = bytesReadByProcess() - readBefore;
    QCOMPARE(result.ending, RangedDownload::Ending::Cancelled);
    QCOMPARE(scene.server.requestCount(QStringLiteral("/db.zip")), 1);
    QVERIFY2(read < large.directoryStart() / 2,
             qPrintable(QStringLiteral("%1 of %2 bytes read").arg(read).arg(MaxArchiveSize)));
}

KIV_TEST_CLASS(RangedDownloadTest)
#include "RangedDownloadTest.moc"
