#include "ImmutableAttribute.h"
#include "TestRegistry.h"
#include "TmpfsMount.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Places the program may not write to, made so with the immutable attribute: the tests run as
// root, whom permission bits do not stop.
class UnwritablePlacesTest : public QObject
{
    Q_OBJECT

private slots:
    void lockFileThatCannotBeWrittenIsTakenOver();
    void unwritableDefaultParent_data();
    void unwritableDefaultParent();
    void failedSwapKeepsTheInstalledArchive();
    void mountPointIsNotReplaced();
    void parentWithoutWriteAccess();
};

namespace {

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(QDir::toNativeSeparators(path));
}

QByteArray firstLine(const QByteArray &text)
{
    return text.left(text.indexOf('\n') + 1);
}

// What Linux says of an immutable folder, at the end of a sentence that names the folder.
const QByteArray NotPermitted
    = "operation not permitted (the folder may be immutable: lsattr -d shows an i)";

} // namespace

// A lock file that may not be opened for writing (left by a killed run of another user, or
// made immutable here) is locked through a read-only descriptor: the run goes on, and only the
// file it cannot remove stays.
void UnwritablePlacesTest::lockFileThatCannotBeWrittenIsTakenOver()
{
    UpdateScene scene;
    const auto files = ReleaseFixture::sampleDatabase("new");
    scene.release.publish(ReleaseFixture::databaseArchive(files));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const QString lockPath = scene.parent + QStringLiteral("/.kiv-update.lock");
    QFile lockFile(lockPath);
    QVERIFY(lockFile.open(QIODevice::WriteOnly));
    lockFile.close();
    const ImmutableAttribute guard(lockPath);
    if (!guard.isSet())
        QSKIP(qPrintable(guard.failure()));

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    auto installed = folderContent(scene.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(files));
    QCOMPARE(scene.strayEntries(), QStringList { QStringLiteral(".kiv-update.lock") });
}

void UnwritablePlacesTest::unwritableDefaultParent_data()
{
    QTest::addColumn<bool>("installed"); // a database already lies in the default folder
    QTest::addColumn<bool>("userFolderAllowed"); // false: --nouserfolder

    QTest::newRow("installed database, per-user folder allowed") << true << true;
    QTest::newRow("nothing installed, per-user folder allowed") << false << true;
    QTest::newRow("installed database, --nouserfolder") << true << false;
}

// Without -D the database is the working folder's db; when nothing can be created next to it,
// the run moves on to the per-user folder if it may.
void UnwritablePlacesTest::unwritableDefaultParent()
{
    QFETCH(bool, installed);
    QFETCH(bool, userFolderAllowed);

    UpdateScene scene;
    const QMap<QString, QByteArray> newFiles = ReleaseFixture::sampleDatabase("new");
    scene.release.publish(ReleaseFixture::databaseArchive(newFiles));
    // A program folder and a per-user folder of this test's own, neither holding a db.
    QVERIFY(
        !scene.runner.useProgramCopyIn(scene.runner.rootPath() + QStringLiteral("/app")).isEmpty());
    const QString user = scene.runner.rootPath() + QStringLiteral("/user");
    scene.runner.setEnv(QStringLiteral("KIV_USER_DATA_DIR"), user);
    const QString work = scene.runner.rootPath() + QStringLiteral("/work");
    QVERIFY(QDir().mkpath(work));
    scene.runner.setWorkingDirectory(work);
    scene.database = work + QStringLiteral("/db");
    if (installed)
        QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto workBefore = folderContent(work);
    const ImmutableAttribute guard(work);
    if (!guard.isSet())
        QSKIP(qPrintable(guard.failure()));

    QStringList arguments { QStringLiteral("--nosettings"), QStringLiteral("-U"),
                            scene.release.sourceUrl() };
    if (!userFolderAllowed)
        arguments << QStringLiteral("--nouserfolder");
    const ProcessOutcome outcome = scene.runner.run(arguments);
    QCOMPARE(folderContent(work), workBefore);

    if (!userFolderAllowed) {
        QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
        QCOMPARE(outcome.standardError,
                 "kiv-update: Cannot write to " + nativePath(work)
                     + ", the folder that holds the database: " + NotPermitted + "\n");
        QCOMPARE(firstLine(outcome.standardOutput),
                 "Database:   " + nativePath(scene.database) + "\n");
        QCOMPARE(scene.release.archiveRequests(), 0);
        QVERIFY(!QFileInfo::exists(user));
        return;
    }
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(outcome.standardError, QByteArray());
    const QString target = user + QStringLiteral("/db");
    QCOMPARE(firstLine(outcome.standardOutput), "Database:   " + nativePath(target) + "\n");
    QVERIFY2(outcome.standardOutput.endsWith("\nInstalled 4 signatures in " + nativePath(target)
                                             + " (the default database folder is read-only).\n"),
             outcome.standardOutput.constData());
    auto userContent = folderContent(target);
    QVERIFY(userContent.remove(QStringLiteral("kiv-update.ini")) == 1);
    QCOMPARE(userContent, expectedContent(newFiles));
    QCOMPARE(QDir(user).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { QStringLiteral("db") });
}

// A database folder that cannot be moved aside fails the swap: the archive kept is still the one
// the installed database came from, the one the next update compares with.
void UnwritablePlacesTest::failedSwapKeepsTheInstalledArchive()
{
    UpdateScene scene;
    const QByteArray first = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("old"));
    scene.release.publish(first);
    ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    const QString kept = scene.runner.programCachePath() + QStringLiteral("/archive.zip");
    QCOMPARE(fileContent(kept), first);
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const auto before = folderContent(scene.database);
    const int requestsBefore = scene.release.archiveRequests();
    const ImmutableAttribute guard(scene.database);
    if (!guard.isSet())
        QSKIP(qPrintable(guard.failure()));

    outcome = scene.run();
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    // The advice for a program that holds the folder open is the Windows program's; Linux says
    // what stands in the way.
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot replace " + nativePath(scene.database) + ": " + NotPermitted
                 + "\n");
    QVERIFY(scene.release.archiveRequests() > requestsBefore);
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(fileContent(kept), first);
}

// A database folder that is a mount point cannot be renamed at all; the message says so and what
// to do instead, and the mounted database stays as it was.
void UnwritablePlacesTest::mountPointIsNotReplaced()
{
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(QDir().mkpath(scene.database));
    const TmpfsMount mount(scene.database, "size=4m");
    if (!mount.isMounted())
        QSKIP(qPrintable(mount.failure()));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const auto before = folderContent(scene.database);

    const ProcessOutcome outcome = scene.run();
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot replace " + nativePath(scene.database)
                 + ": busy: a mount point cannot be replaced; replace what it holds, or mount the "
                   "file system elsewhere\n");
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.strayEntries(), QStringList());
}

// A user who may not write to the folder that holds the database is told which folder that is
// and what the system said; nothing is downloaded.
void UnwritablePlacesTest::parentWithoutWriteAccess()
{
    const QStringList prefix = Unprivileged::commandPrefix();
    if (prefix.isEmpty())
        QSKIP(qPrintable(Unprivileged::reason()));
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, false));
    QVERIFY(Unprivileged::handOver(scene.database));
    const auto before = folderContent(scene.database);
    const QString program = scene.runAsNobody(prefix);
    QVERIFY(!program.isEmpty());

    const ProcessOutcome outcome
        = scene.runner.run(prefix.mid(1) + QStringList { program }
                           + scene.commandLine({ QStringLiteral("--nouserfolder") }));
    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Cannot write to " + nativePath(scene.parent)
                 + ", the folder that holds the database: permission denied\n");
    QCOMPARE(folderContent(scene.database), before);
    QCOMPARE(scene.release.archiveRequests(), 0);
}

KIV_TEST_CLASS(UnwritablePlacesTest)

#include "UnwritablePlacesTest.moc"
