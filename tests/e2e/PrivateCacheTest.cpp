#include "TestRegistry.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

// What the cache folder holds steers the requests and lends bytes to the next database, so the
// program uses it only while it is the running user's alone, and opens nothing in it through a
// link. Each test puts there what another user could, or a mistake would.
class PrivateCacheTest : public QObject
{
    Q_OBJECT

private slots:
    void linkAtReleaseDocumentIsReplacedNotFollowed();
    void pipeAtReleaseDocumentDoesNotHang();
    void cacheFolderThatIsALinkIsNotUsed();
    void cacheFolderOfOthersIsNotUsed_data();
    void cacheFolderOfOthersIsNotUsed();
    void plantedArchiveLinkIsNotFollowed();
};

namespace {

const QString OldMd5 = QStringLiteral("ffffffffffffffffffffffffffffffff");
const QString ReleaseDocument = QStringLiteral("/release.json");

// Publishes a release whose document the program keeps, with an ETag to ask about it.
void publishKeptRelease(UpdateScene &scene)
{
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.etag = "\"r1\"";
    scene.release.publish(published);
}

// The service cache folder (CACHE_DIRECTORY) at root/service-cache, made with the mode unless
// it is 0 (then left for the program to make).
QString serviceCache(UpdateScene &scene, mode_t mode)
{
    const QString cache = scene.runner.rootPath() + QStringLiteral("/service-cache");
    scene.runner.setEnv(QStringLiteral("CACHE_DIRECTORY"), cache);
    if (mode != 0
        && (!QDir().mkpath(cache) || ::chmod(QFile::encodeName(cache).constData(), mode) != 0))
        return QString();
    return cache;
}

QByteArray notUsedLine(const QString &cache, const char *why)
{
    return "kiv-update: cache not used: " + QByteArray(why).replace("%1", QFile::encodeName(cache))
        + "\n";
}

bool writeSecret(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("root's own") == 10
        && file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

// A link in place of the kept document is replaced by the document; the file it leads to, which
// only its owner may read, is neither read nor written, not even by a check.
void PrivateCacheTest::linkAtReleaseDocumentIsReplacedNotFollowed()
{
    UpdateScene scene;
    publishKeptRelease(scene);
    const QString cache = serviceCache(scene, 0700);
    QVERIFY(!cache.isEmpty());
    const QString secret = scene.runner.rootPath() + QStringLiteral("/secret");
    QVERIFY(writeSecret(secret));
    QVERIFY(QFile::link(secret, cache + ReleaseDocument));

    const ProcessOutcome first = scene.run({ QStringLiteral("--check") });
    QVERIFY2(first.exitedWith(1), first.standardError.constData());
    QCOMPARE(fileContent(secret), QByteArray("root's own"));
    QVERIFY(!QFileInfo(cache + ReleaseDocument).isSymLink());
    // What took the link's place is the document, asked about by the next check.
    QVERIFY(scene.run({ QStringLiteral("--check") }).exitedWith(1));
    const QList<HttpTestRequest> requests = scene.server.requestsFor(scene.release.apiPath());
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests.at(1).header("If-None-Match"), QByteArray("\"r1\""));
}

// Opening a pipe to read waits for a writer that never comes; the program does not open it as
// a document, and puts the document in its place.
void PrivateCacheTest::pipeAtReleaseDocumentDoesNotHang()
{
    UpdateScene scene;
    publishKeptRelease(scene);
    const QString cache = serviceCache(scene, 0700);
    QVERIFY(!cache.isEmpty());
    QCOMPARE(::mkfifo(QFile::encodeName(cache + ReleaseDocument).constData(), 0600), 0);
    scene.runner.setTimeoutMs(20000); // only a hanging run takes that long

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--check") });
    QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
    QVERIFY(QFileInfo(cache + ReleaseDocument).isFile());
}

// A cache folder that is a link is not followed: nothing is kept where it leads.
void PrivateCacheTest::cacheFolderThatIsALinkIsNotUsed()
{
    UpdateScene scene;
    publishKeptRelease(scene);
    const QString elsewhere = scene.runner.rootPath() + QStringLiteral("/elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    const QString cache = serviceCache(scene, 0);
    QVERIFY(QFile::link(elsewhere, cache));

    const ProcessOutcome outcome
        = scene.run({ QStringLiteral("--check"), QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.contains(
                 notUsedLine(cache, "The cache folder %1 is a link or not a folder")),
             outcome.standardError.constData());
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void PrivateCacheTest::cacheFolderOfOthersIsNotUsed_data()
{
    QTest::addColumn<bool>("otherOwner"); // else: the owner's, open to everyone's writes
    QTest::addColumn<QByteArray>("why");
    QTest::newRow("open to others")
        << false << QByteArray("Other users may write to the cache folder %1");
    QTest::newRow("another user's")
        << true << QByteArray("The cache folder %1 belongs to another user");
}

// A cache folder that another user may change is neither read nor written by an update, which
// says why once, however often it would have used the cache.
void PrivateCacheTest::cacheFolderOfOthersIsNotUsed()
{
    QFETCH(bool, otherOwner);
    QFETCH(QByteArray, why);
    if (otherOwner && ::geteuid() != 0)
        QSKIP("needs root to give a folder to another user");
    UpdateScene scene;
    publishKeptRelease(scene);
    QVERIFY(scene.installDatabase("old", OldMd5));
    const QString cache = serviceCache(scene, otherOwner ? 0755 : 0777);
    QVERIFY(!cache.isEmpty());
    if (otherOwner)
        QVERIFY(Unprivileged::handOver(cache));

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(outcome.standardError.count("cache not used: "), 1);
    QVERIFY2(outcome.standardError.contains(notUsedLine(cache, why.constData())),
             outcome.standardError.constData());
    QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// In a cache folder that everyone may add to (sticky, like /tmp), another user plants a dangling
// link at the kept archive's name, which the running user may not remove: the program keeps
// nothing there, and never makes the file the link leads to.
void PrivateCacheTest::plantedArchiveLinkIsNotFollowed()
{
    const QStringList prefix = Unprivileged::commandPrefix();
    if (prefix.isEmpty())
        QSKIP(qPrintable(Unprivileged::reason()));
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(scene.installDatabase("old", OldMd5));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, true));
    QVERIFY(Unprivileged::handOver(scene.database));
    const QString cache = serviceCache(scene, 0);
    const QString victim = scene.runner.rootPath() + QStringLiteral("/victim");
    QVERIFY(QDir().mkpath(cache) && QDir().mkpath(victim));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), victim, true));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), cache, true));
    QCOMPARE(::chmod(QFile::encodeName(cache).constData(), 01777), 0);
    const QString planted = victim + QStringLiteral("/made-by-the-run");
    QVERIFY(QFile::link(planted, cache + QStringLiteral("/archive.zip")));

    const QString program = scene.runAsNobody(prefix);
    QVERIFY(!program.isEmpty());
    const ProcessOutcome outcome
        = scene.runner.run(prefix.mid(1) + QStringList { program } + scene.commandLine({}));
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(!QFileInfo::exists(planted));
    QVERIFY(QFileInfo(cache + QStringLiteral("/archive.zip")).isSymLink());
}

KIV_TEST_CLASS(PrivateCacheTest)
#include "PrivateCacheTest.moc"
