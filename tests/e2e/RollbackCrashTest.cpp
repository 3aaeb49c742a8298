#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

// A rollback swaps the previous database in through the same journal as an update; a run killed
// at any of its steps must leave the database it replaced or the one it puts back, whole, and the
// next run must clear what it left and agree with the record.
class RollbackCrashTest : public QObject
{
    Q_OBJECT

private slots:
    void killAtEveryStepOfARollback_data();
    void killAtEveryStepOfARollback();
};

namespace {

const QByteArray PreviousTag = "one";
const QByteArray CurrentTag = "two";

QByteArray sampleArchive(const QByteArray &tag)
{
    return ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase(tag));
}

QByteArray md5Line(const char *key, const QByteArray &tag)
{
    return "\n" + QByteArray(key) + "=" + ReleaseFixture::md5Of(sampleArchive(tag)).toLatin1()
        + "\n";
}

QString recordPath(const UpdateScene &scene)
{
    return scene.database + QStringLiteral("/kiv-update.ini");
}

// "current", "previous", or what else stands at the database path; the record is judged apart.
QString databaseState(const UpdateScene &scene)
{
    if (!QFileInfo::exists(scene.database))
        return QStringLiteral("missing");
    auto content = folderContent(scene.database);
    content.remove(QStringLiteral("kiv-update.ini"));
    if (content == expectedContent(ReleaseFixture::sampleDatabase(CurrentTag)))
        return QStringLiteral("current");
    if (content == expectedContent(ReleaseFixture::sampleDatabase(PreviousTag)))
        return QStringLiteral("previous");
    return QStringLiteral("other");
}

// What the record says of a rollback: "none" (there is no record), "before" (it still names the
// current archive and its predecessor), "after" (it names the previous archive and holds the
// current one back), or "other".
QString recordState(const UpdateScene &scene)
{
    if (!QFileInfo::exists(recordPath(scene)))
        return QStringLiteral("none");
    const QByteArray record = fileContent(recordPath(scene));
    if (record.contains(md5Line("Md5", CurrentTag))
        && record.contains(md5Line("PreviousMd5", PreviousTag)) && !record.contains("HeldBack"))
        return QStringLiteral("before");
    if (record.contains(md5Line("Md5", PreviousTag))
        && record.contains(md5Line("HeldBackMd5", CurrentTag)) && !record.contains("Previous"))
        return QStringLiteral("after");
    return QStringLiteral("other");
}

// A run killed between the two moves of a swap leaves the replaced database next to its journal.
bool oldCopyIsJournaled(const UpdateScene &scene)
{
    const QStringList leftovers = QDir(scene.parent)
                                      .entryList({ QStringLiteral(".kiv-update-*") },
                                                 QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers) {
        const QString folder = scene.parent + QLatin1Char('/') + name;
        if (fileContent(folder + QStringLiteral("/old-db/_init")) == "init " + CurrentTag + "\n"
            && fileContent(folder + QStringLiteral("/targets.ini"))
                == "old-db=" + QFile::encodeName(scene.database) + "\n")
            return true;
    }
    return false;
}

bool runTool(const QString &program, const QStringList &arguments)
{
    return QProcess::execute(program, arguments) == 0;
}

// The database folder's parent and the cache folder as two installations left them, copied
// aside once and put back before every killed run.
class Snapshot
{
public:
    explicit Snapshot(UpdateScene &scene)
        : m_scene(scene)
        , m_folder(scene.runner.rootPath() + QStringLiteral("/snapshot"))
    { }

    bool take()
    {
        return QDir().mkpath(m_folder)
            && runTool(QStringLiteral("cp"), { QStringLiteral("-a"), m_scene.parent, dataCopy() })
            && runTool(QStringLiteral("cp"), { QStringLiteral("-a"), cache(), cacheCopy() });
    }

    bool restore()
    {
        return QDir(m_scene.parent).removeRecursively() && QDir(cache()).removeRecursively()
            && runTool(QStringLiteral("cp"), { QStringLiteral("-a"), dataCopy(), m_scene.parent })
            && runTool(QStringLiteral("cp"), { QStringLiteral("-a"), cacheCopy(), cache() });
    }

private:
    QString cache() const { return m_scene.runner.programCachePath(); }
    QString dataCopy() const { return m_folder + QStringLiteral("/data"); }
    QString cacheCopy() const { return m_folder + QStringLiteral("/cache"); }

    UpdateScene &m_scene;
    const QString m_folder;
};

const QStringList Rollback { QStringLiteral("--rollback") };

// The index (from 1) of the renameat2 call that exchanges the folders, among the calls of the
// thread that makes it, from a trace of a whole rollback.
int exchangeCallIndex(UpdateScene &scene, const QString &traceFile)
{
    if (!runTraced(scene,
                   { QStringLiteral("-e"), QStringLiteral("trace=renameat2"), QStringLiteral("-o"),
                     traceFile },
                   Rollback)
             .exitedWith(0))
        return -1;
    QMap<QByteArray, int> callsPerThread;
    for (const QByteArray &line : fileContent(traceFile).split('\n')) {
        if (!line.contains("renameat2("))
            continue;
        const int index = ++callsPerThread[line.left(line.indexOf(' '))];
        if (line.contains("RENAME_EXCHANGE"))
            return index;
    }
    return -1;
}

} // namespace

void RollbackCrashTest::killAtEveryStepOfARollback_data()
{
    QTest::addColumn<QString>("calls");
    QTest::addColumn<bool>("exchange"); // false: the file system refuses the exchange

    // Writes: the copy of previous.zip into the staging folder, the unpacked files, the journal
    // and the record. Renames: the journal's and the record's, the swap, the cache's archive.
    // Removals: the cache's previous.zip, and the staging folder. Flushes: before the swap and
    // after it.
    const QStringList families { QStringLiteral("write,pwrite64"),
                                 QStringLiteral("rename,renameat,renameat2"),
                                 QStringLiteral("unlink,unlinkat,rmdir"),
                                 QStringLiteral("fsync,fdatasync,syncfs,sync_file_range") };
    for (const QString &calls : families) {
        QTest::newRow(qPrintable(calls + QStringLiteral(", exchange"))) << calls << true;
        if (!calls.contains(QLatin1String("renameat2"))) // one injection per call
            QTest::newRow(qPrintable(calls + QStringLiteral(", step by step"))) << calls << false;
    }
}

// Kills the rollback at its first, second, ... call of each kind until a run completes. After
// every kill the database path holds the current database with its record, or the previous one
// (with the rollback's record, or none when the kill fell between the swap and the record), or,
// step by step, the current one lies next to its journal. The next run then leaves no leftovers:
// a second rollback completes what the first did not reach; after the swap, the database stays.
void RollbackCrashTest::killAtEveryStepOfARollback()
{
    QFETCH(QString, calls);
    QFETCH(bool, exchange);
    if (stracePath().isEmpty())
        QSKIP("strace is not installed");

    UpdateScene scene;
    scene.release.publish(sampleArchive(PreviousTag));
    QVERIFY(scene.run().exitedWith(0));
    scene.release.publish(sampleArchive(CurrentTag));
    QVERIFY(scene.run().exitedWith(0));
    QCOMPARE(recordState(scene), QStringLiteral("before"));
    Snapshot snapshot(scene);
    QVERIFY(snapshot.take());
    const QString cache = scene.runner.programCachePath();

    QStringList refuseExchange;
    if (!exchange) {
        const int index = exchangeCallIndex(scene, scene.runner.rootPath() + QStringLiteral("/t"));
        QVERIFY(index > 0);
        refuseExchange
            = QStringList { QStringLiteral("-e"),
                            QStringLiteral("inject=renameat2:error=EINVAL:when=%1").arg(index) };
    }
    bool completed = false;
    QSet<QString> seen;
    for (int n = 1; n <= 120 && !completed; ++n) {
        QVERIFY(snapshot.restore());
        const ProcessOutcome killed
            = runTraced(scene,
                        refuseExchange
                            + QStringList { QStringLiteral("-e"), QStringLiteral("trace=") + calls,
                                            QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                            QStringLiteral("-e"),
                                            QStringLiteral("inject=%1:signal=SIGKILL:when=%2")
                                                .arg(calls)
                                                .arg(n) },
                        Rollback);
        completed = !killed.crashed;
        const QString state = databaseState(scene) + QLatin1Char('/') + recordState(scene);
        seen.insert(state);
        const QByteArray where = "call " + QByteArray::number(n) + ", " + state.toUtf8();
        if (completed) {
            QVERIFY2(killed.exitedWith(0), killed.standardError.constData());
            QCOMPARE(state, QStringLiteral("previous/after"));
            QCOMPARE(fileContent(cache + QStringLiteral("/archive.zip")),
                     sampleArchive(PreviousTag));
            QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/previous.zip")));
            break;
        }
        const bool before = state == QLatin1String("current/before")
            || (!exchange && state == QLatin1String("missing/none") && oldCopyIsJournaled(scene));
        QVERIFY2(before || state == QLatin1String("previous/after")
                     || state == QLatin1String("previous/none"),
                 where.constData());

        const ProcessOutcome next = scene.run(Rollback);
        const QString after = databaseState(scene) + QLatin1Char('/') + recordState(scene);
        const QByteArray then = where + ", then " + after.toUtf8() + ": " + next.standardError;
        QVERIFY2(scene.strayEntries().isEmpty(),
                 qPrintable(QString::fromUtf8(then) + scene.strayEntries().join(u' ')));
        if (before) {
            QVERIFY2(next.exitedWith(0), then.constData());
            QVERIFY2(after == QLatin1String("previous/after"), then.constData());
            QCOMPARE(fileContent(cache + QStringLiteral("/archive.zip")),
                     sampleArchive(PreviousTag));
            QVERIFY(!QFileInfo::exists(cache + QStringLiteral("/previous.zip")));
        } else {
            // Swapped in: there is nothing further back, whether the record was written or not.
            QVERIFY2(next.exitedWith(3), then.constData());
            QVERIFY2(after == state, then.constData());
        }
    }
    QVERIFY(completed);
    qDebug() << "states after a kill:" << QStringList(seen.values());
}

KIV_TEST_CLASS(RollbackCrashTest)

#include "RollbackCrashTest.moc"
