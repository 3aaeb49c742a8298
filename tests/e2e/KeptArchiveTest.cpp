/*
 * Runs the updater end to end against a local HTTP server, first to install one release and then
 * to update to a second one that differs in four files. The archive kept from the first run
 * decides how the second one goes: rebuilt from ranges, taken whole from the server's answer, or
 * downloaded whole. Log text, bytes sent and folder content together show which way was taken and
 * that the result is right. Each test must finish its first run before it publishes the second
 * release, or there is no kept archive to start from.
 */
#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// A database of many files; the files in `changed` differ with the version.
QMap<QString, QByteArray> manyFiles(int version, const QSet<int> &changed)
{
    QMap<QString, QByteArray> files;
    for (int i = 0; i < 300; ++i) {
        // The seed alone fixes both length and content, so a file outside the set is identical in
        // every version. File 5 has seed 156 in version 1 and 157 in version 2, while file 6 has
        // 186 in both.
        QRandomGenerator random(quint32(i * 31 + (changed.contains(i) ? version : 0)));
        QByteArray bytes(200 + int(random.bounded(3000)), Qt::Uninitialized);
        for (char &c : bytes)
            c = char('a' + random.bounded(6));
        files.insert(QStringLiteral("Archive/s%1.sg").arg(i), bytes);
    }
    return files;
}

// Two neighbours, 150 and 151, and two files standing alone, so that changed stretches of
// different length lie between unchanged ones.
const QSet<int> Changed { 5, 150, 151, 299 };

// How the kept archive or the server lets the next update down.
enum class Hindrance { None, ServerIgnoresRanges, KeptArchiveAltered, KeptArchiveMissing };

} // namespace

// Lets the enum travel through a QVariant as a test data column; the macro has to stand at global
// scope, outside the namespace.
Q_DECLARE_METATYPE(Hindrance)

class KeptArchiveTest : public QObject
{
    Q_OBJECT

private slots:
    void nextUpdateMovesOnlyWhatChanged_data();
    void nextUpdateMovesOnlyWhatChanged();
    void archiveThatFailsItsChecksumFailsAsAWholeDownloadWould();

private:
    static QString keptArchive(const UpdateScene &scene)
    {
        return scene.runner.programCachePath() + QStringLiteral("/archive.zip");
    }
};

void KeptArchiveTest::nextUpdateMovesOnlyWhatChanged_data()
{
    QTest::addColumn<Hindrance>("hindrance");
    QTest::addColumn<QByteArray>("logLine");

    // The expected text stops before the byte figures, which depend on the archive.
    QTest::newRow("rebuilt") << Hindrance::None
                             << QByteArray("archive rebuilt from the kept one: fetched ");
    QTest::newRow("server ignores ranges")
        << Hindrance::ServerIgnoresRanges
        << QByteArray("taking the whole archive the server sent: The update server answered a "
                      "range request with HTTP 200\n");
    // An altered copy is expected to be reported just like a missing one.
    QTest::newRow("kept archive altered")
        << Hindrance::KeptArchiveAltered
        << QByteArray("downloading the whole archive: No copy of the installed archive is kept\n");
    QTest::newRow("kept archive removed")
        << Hindrance::KeptArchiveMissing
        << QByteArray("downloading the whole archive: No copy of the installed archive is kept\n");
}

// The first installation keeps its archive; the next update rebuilds the new archive from it and
// fetches only a part, or, where it cannot, downloads it whole: either way the same database.
void KeptArchiveTest::nextUpdateMovesOnlyWhatChanged()
{
    QFETCH(Hindrance, hindrance);
    QFETCH(QByteArray, logLine);

    UpdateScene scene;
    const QByteArray first = ReleaseFixture::databaseArchive(manyFiles(1, Changed));
    scene.release.publish(first);
    ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(fileContent(keptArchive(scene)), first);

    const QMap<QString, QByteArray> files = manyFiles(2, Changed);
    const QByteArray second = ReleaseFixture::databaseArchive(files);
    scene.release.publish(second);
    const QString archivePath = scene.release.archivePath();
    // Without this handler the server answers a range request with the whole file and HTTP 200,
    // which is what the excluded row needs.
    if (hindrance != Hindrance::ServerIgnoresRanges)
        scene.server.setHandler(archivePath, [second](const HttpTestRequest &request, int) {
            return HttpTestServer::fileResponse(second, "\"2\"", request);
        });
    if (hindrance == Hindrance::KeptArchiveAltered) {
        QFile kept(keptArchive(scene));
        // ReadWrite keeps the rest of the file, where WriteOnly alone would truncate it. The size
        // stays the same, so only a look at the content can reveal the change.
        QVERIFY(kept.open(QIODevice::ReadWrite) && kept.seek(100) && kept.write("x", 1) == 1);
    }
    if (hindrance == Hindrance::KeptArchiveMissing)
        QVERIFY(QFile::remove(keptArchive(scene)));
    // The counter already includes the first installation's download, so only the difference
    // belongs to the update.
    const qint64 sentBefore = scene.server.bodyBytesSent(archivePath);

    outcome = scene.run({ QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardError.contains(logLine), outcome.standardError.constData());
    // However the archive came, the files it did not change stay on the disk.
    QVERIFY2(outcome.standardError.contains(QByteArray::number(300 - Changed.size())
                                            + " files of the installed database reused\n"),
             outcome.standardError.constData());
    auto installed = folderContent(scene.database);
    // The INI file lies in the database folder but is not among the archive's files.
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(files));
    // The new archive has to replace the old copy, as the following update starts from it.
    QCOMPARE(fileContent(keptArchive(scene)), second);
    const qint64 sent = scene.server.bodyBytesSent(archivePath) - sentBefore;
    // Less than a quarter may be sent: for an archive of 400000 bytes, at most 99999.
    if (hindrance == Hindrance::None)
        QVERIFY2(sent * 4 < second.size(),
                 qPrintable(QStringLiteral("%1 of %2 bytes").arg(sent).arg(second.size())));
    else if (hindrance == Hindrance::ServerIgnoresRanges) // its answer is the download
        QCOMPARE(sent, qint64(second.size()));
    else
        QVERIFY(sent >= second.size());
}

// Rebuilt or downloaded whole, an archive that does not match its published checksum ends the
// run as the whole download always has.
void KeptArchiveTest::archiveThatFailsItsChecksumFailsAsAWholeDownloadWould()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(manyFiles(1, Changed)));
    QVERIFY(scene.run().exitedWith(0));
    const auto before = folderContent(scene.database);

    const QByteArray second = ReleaseFixture::databaseArchive(manyFiles(2, Changed));
    ReleaseFixture::Release published;
    published.archive = second;
    // Matches neither the rebuilt nor the downloaded archive, so the run goes through both ways
    // before it gives up with exit code 5.
    published.checksumText = "0123456789abcdef0123456789abcdef  db.zip\n";
    scene.release.publish(published);
    scene.server.setHandler(scene.release.archivePath(),
                            [second](const HttpTestRequest &request, int) {
                                return HttpTestServer::fileResponse(second, "\"2\"", request);
                            });

    const ProcessOutcome outcome = scene.run({ QStringLiteral("--verbose") });
    QVERIFY2(outcome.exitedWith(5), outcome.standardError.constData());
    QVERIFY(outcome.standardError.contains(
        "downloading the whole archive: The rebuilt archive does not match the published size "
        "and checksums\n"));
    QVERIFY(outcome.standardError.contains("0123456789abcdef0123456789abcdef"));
    QCOMPARE(folderContent(scene.database), before);
}

KIV_TEST_CLASS(KeptArchiveTest)
#include "KeptArchiveTest.moc"
