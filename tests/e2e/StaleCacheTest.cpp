#include "StaleCache.h"

#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// A database of many files; the next version changes a few and adds one, so that its archive
// has another size.
QMap<QString, QByteArray> manyFiles(int version)
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 200; ++i) {
        QRandomGenerator random(quint32(i * 31 + (i % 50 == 7 ? version : 0)));
        QByteArray bytes(200 + int(random.bounded(3000)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + random.bounded(6));
        files.insert(QStringLiteral("Archive/s%1.sg").arg(i), bytes);
    }
    if (version > 1)
        files.insert(QStringLiteral("Archive/added.sg"), QByteArray(1500, 'n'));
    return files;
}

// What the cache on the way holds at the archive's address.
enum class Held {
    EarlierArchive, // the earlier release's archive, of another size
    AlteredArchive, // an archive of the same size with other bytes
};

} // namespace

Q_DECLARE_METATYPE(Held)

class StaleCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void updateGetsPastACacheThatHoldsAnotherArchive_data();
    void updateGetsPastACacheThatHoldsAnotherArchive();
};

void StaleCacheTest::updateGetsPastACacheThatHoldsAnotherArchive_data()
{
    QTest::addColumn<bool>("ranged"); // the earlier archive is installed and kept
    QTest::addColumn<Held>("held");
    QTest::addColumn<bool>("refreshes"); // the cache lets the server answer a no-cache request
    // Of a failed run; %1 the published archive's MD5, %2 the held one's.
    QTest::addColumn<QString>("message");
    // For each archive request, whether it asks past the caches; "*": any number more that do not.
    QTest::addColumn<QByteArray>("pastCaches");

    const QString size = QStringLiteral("The downloaded size does not match the release");
    const QString md5 = QStringLiteral("MD5 mismatch: expected %1, got %2");
    QTest::newRow("whole download, earlier archive")
        << false << Held::EarlierArchive << true << QString() << QByteArray("-+");
    QTest::newRow("whole download, altered archive")
        << false << Held::AlteredArchive << true << QString() << QByteArray("-+");
    // The end, the end again past the caches, then the changed members from the refreshed cache.
    QTest::newRow("ranged download, earlier archive")
        << true << Held::EarlierArchive << true << QString() << QByteArray("-+-*");
    QTest::newRow("whole download, always the earlier archive")
        << false << Held::EarlierArchive << false << size << QByteArray("-+");
    QTest::newRow("whole download, always the altered archive")
        << false << Held::AlteredArchive << false << md5 << QByteArray("-+");
    // The end, the end again past the caches, and the whole download, also past them.
    QTest::newRow("ranged download, always the earlier archive")
        << true << Held::EarlierArchive << false << size << QByteArray("-++");
}

// Right after a publication a caching proxy may have the new release document and still the
// earlier archive at the same address. The run asks once more past the caches before it fails:
// it installs the published database where the server has it, and fails as before where even
// that answer is not the archive the release names. Either way the kept archive is never another
// than the installed database's.
void StaleCacheTest::updateGetsPastACacheThatHoldsAnotherArchive()
{
    QFETCH(bool, ranged);
    QFETCH(Held, held);
    QFETCH(bool, refreshes);
    QFETCH(QString, message);
    QFETCH(QByteArray, pastCaches);

    UpdateScene scene;
    const QString kept = scene.runner.programCachePath() + QStringLiteral("/archive.zip");
    const QByteArray earlier = ReleaseFixture::databaseArchive(manyFiles(1));
    const QMap<QString, QByteArray> files = manyFiles(2);
    const QByteArray current = ReleaseFixture::databaseArchive(files);
    QVERIFY(earlier.size() != current.size());
    QByteArray heldArchive = earlier;
    if (held == Held::AlteredArchive) {
        heldArchive = current;
        heldArchive[current.size() / 2] = char(heldArchive.at(current.size() / 2) ^ 0x20);
    }
    if (ranged) {
        scene.release.publish(earlier);
        const ProcessOutcome first = scene.run();
        QVERIFY2(first.exitedWith(0), first.standardError.constData());
        QCOMPARE(fileContent(kept), earlier);
        scene.server.clearRequests();
    }
    const auto before = folderContent(scene.parent);
    scene.release.publish(current);
    const QString archivePath = scene.release.archivePath();
    scene.server.setHandler(archivePath, staleCacheHandler(heldArchive, current, refreshes));

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--verbose") });
    QVERIFY2(outcome.standardError.contains(
                 "the archive does not match the release; asking the server past the caches\n"),
             outcome.standardError.constData());
    const QList<HttpTestRequest> requests = scene.server.requestsFor(archivePath);
    QByteArray asked;
    for (const HttpTestRequest &request : requests)
        asked += asksPastCaches(request) ? '+' : '-';
    if (pastCaches.endsWith('*')) {
        pastCaches.chop(1);
        while (asked.size() > pastCaches.size() && asked.endsWith('-'))
            asked.chop(1);
    }
    QCOMPARE(asked, pastCaches);
    if (message.isEmpty()) {
        QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
        auto installed = folderContent(scene.database);
        installed.remove(QStringLiteral("kiv-update.ini"));
        QCOMPARE(installed, expectedContent(files));
        QCOMPARE(fileContent(kept), current);
        return;
    }
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    if (message.contains(QLatin1String("%1")))
        message = message.arg(ReleaseFixture::md5Of(current), ReleaseFixture::md5Of(heldArchive));
    const QString expected = QStringLiteral("kiv-update: ") + message + QLatin1Char('\n');
    QVERIFY2(outcome.standardError.endsWith(expected.toUtf8()), outcome.standardError.constData());
    QCOMPARE(folderContent(scene.parent), before);
    if (ranged)
        QCOMPARE(fileContent(kept), earlier);
}

KIV_TEST_CLASS(StaleCacheTest)
#include "StaleCacheTest.moc"
