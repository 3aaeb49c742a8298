#include "DiskTree.h"
#include "TestRegistry.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

// An administrator runs the update as root while the database and its parent folder belong to the
// service user, who may change anything in them at any moment. The run becomes that user before
// it opens anything there. Each test makes that user's move at an exact step of the run (a
// preloaded hook runs it when the program first opens or removes an entry of a given name) and
// checks that root's files stay as they were.
class SharedParentTest : public QObject
{
    Q_OBJECT

private slots:
    void plantedLinkInLeftoverIsNotFollowed();
    void renamedStagingFolderIsNotFollowed();
    void runsWithoutAnchoredPathsRefuseSuchFolders();
    void rootRunActsAsDatabaseOwner();
    void rootRunLogsAsDatabaseOwner_data();
    void rootRunLogsAsDatabaseOwner();
    void recordLinkPlantedMidRunIsReplaced();
    void refusesFoldersOfSeveralUsers_data();
    void refusesFoldersOfSeveralUsers();
};

namespace {

const QString OldMd5 = QStringLiteral("ffffffffffffffffffffffffffffffff");

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A scene whose parent folder and database belong to nobody, with an old database installed, a
// new one published, and a victim folder of root's outside it.
struct SharedScene
{
    UpdateScene scene;
    QString victim;

    bool prepare()
    {
        scene.release.publish(
            ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
        victim = scene.runner.rootPath() + QStringLiteral("/victim");
        return scene.installDatabase("old", OldMd5)
            && DiskTree::writeFile(victim + QStringLiteral("/important"), "root's own")
            && Unprivileged::handOver(scene.parent)
            && Unprivileged::openUp(scene.runner.rootPath(), scene.parent, false);
    }
};

bool runsAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

// The service user plants a leftover and, once root has listed it, swaps a folder in it for a
// link to root's files: root removes the link, never what it leads to.
void SharedParentTest::plantedLinkInLeftoverIsNotFollowed()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    SharedScene shared;
    QVERIFY(shared.prepare());
    const QString leftover = shared.scene.parent + QStringLiteral("/.kiv-update-planted");
    QVERIFY(DiskTree::writeFile(leftover + QStringLiteral("/sub/important"), "planted"));
    QVERIFY(Unprivileged::handOver(leftover));
    const auto victimBefore = DiskTree::snapshot(shared.victim);
    shared.scene.atStep("unlink", QStringLiteral("important"),
                        QStringLiteral("cd %1 && mv sub sub-aside && ln -s %2 sub")
                            .arg(shellQuoted(leftover), shellQuoted(shared.victim)));

    const ProcessOutcome outcome = shared.scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(DiskTree::snapshot(shared.victim), victimBefore);
    // The link went as the entry it is, and the rest of the leftover with it.
    QVERIFY(!QFileInfo::exists(leftover));
    QCOMPARE(folderContent(shared.scene.database).value(QStringLiteral("_init")),
             expectedContent(ReleaseFixture::sampleDatabase("new")).value(QStringLiteral("_init")));
}

// The service user renames root's staging folder as soon as the download begins and puts a link
// to root's files at its name: the run goes on in the folder it made, and installs from there.
void SharedParentTest::renamedStagingFolderIsNotFollowed()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    SharedScene shared;
    QVERIFY(shared.prepare());
    const auto victimBefore = DiskTree::snapshot(shared.victim);
    shared.scene.atStep(
        "open", QStringLiteral("archive.zip"),
        QStringLiteral("cd %1 && for d in .kiv-update-*; do mv \"$d\" moved && ln -s "
                       "%2 \"$d\"; done")
            .arg(shellQuoted(shared.scene.parent), shellQuoted(shared.victim)));

    const ProcessOutcome outcome = shared.scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QCOMPARE(DiskTree::snapshot(shared.victim), victimBefore);
    auto installed = folderContent(shared.scene.database);
    installed.remove(QStringLiteral("kiv-update.ini"));
    QCOMPARE(installed, expectedContent(ReleaseFixture::sampleDatabase("new")));
    // What root made is gone from the moved folder; what the other user made is theirs.
    QVERIFY(DiskTree::snapshot(shared.scene.parent + QStringLiteral("/moved")).isEmpty());
}

// Without /proc, the staging folder can only be reached by its path through the parent folder.
// Where that folder is root's but others may change it, another user could redirect the path: a
// run as root refuses the folder and changes nothing.
void SharedParentTest::runsWithoutAnchoredPathsRefuseSuchFolders()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    UpdateScene scene;
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    QVERIFY(scene.installDatabase("old", OldMd5));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, true));
    const auto before = DiskTree::snapshot(scene.parent);
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        QSKIP("a sanitizer reads its options, and checks for leaks, through /proc");
    // A private mount namespace in which /proc is hidden under an empty folder.
    scene.runner.setProgram(unshare);
    const QString program = QStringLiteral(KIV_UPDATE_BINARY);
    const ProcessOutcome outcome = scene.runner.run(
        QStringList { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                      QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount -t tmpfs none /proc && exec \"$0\" \"$@\""), program }
        + scene.commandLine({}));
    if (outcome.standardError.contains("unshare failed"))
        QSKIP("mount namespaces are not available here");

    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Refusing to work as root in " + QFile::encodeName(scene.parent)
                 + ", which another user can change\n");
    QCOMPARE(DiskTree::snapshot(scene.parent), before);
}

namespace {

struct Owner
{
    unsigned user = 0;
    unsigned group = 0;
    unsigned mode = 0;
};

Owner ownerOf(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return { ~0u, ~0u, 0 };
    return { info.st_uid, info.st_gid, info.st_mode & 07777 };
}

} // namespace

// Everything the run made and left is the service user's: the run was that user.
void SharedParentTest::rootRunActsAsDatabaseOwner()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    SharedScene shared;
    QVERIFY(shared.prepare());

    const ProcessOutcome outcome = shared.scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QStringList paths { shared.scene.database };
    QDirIterator it(shared.scene.parent,
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    QVERIFY(paths.contains(shared.scene.database + QStringLiteral("/kiv-update.ini")));
    for (const QString &path : qAsConst(paths))
        QVERIFY2(ownerOf(path).user == Unprivileged::UserId, qPrintable(path));
}

void SharedParentTest::rootRunLogsAsDatabaseOwner_data()
{
    QTest::addColumn<bool>("rootsLog");
    QTest::newRow("made by the run") << false;
    QTest::newRow("root's log, writable for all") << true;
}

// The run log is written as the user the run has become: a log it makes is that user's, and one
// of root's, even one that user may write to, is not that user's to append to. The log's failure
// changes nothing of the run's outcome.
void SharedParentTest::rootRunLogsAsDatabaseOwner()
{
    QFETCH(bool, rootsLog);
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    SharedScene shared;
    QVERIFY(shared.prepare());
    const QString log = shared.scene.parent + QStringLiteral("/kiv-update.log");
    if (rootsLog) {
        QVERIFY(DiskTree::writeFile(log, "root's own\n"));
        QCOMPARE(::chmod(QFile::encodeName(log).constData(), 0666), 0);
    }

    const ProcessOutcome outcome = shared.scene.run({ QStringLiteral("--log"), log });

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY(outcome.standardOutput.contains("Installed 4 signatures"));
    if (rootsLog) {
        QCOMPARE(outcome.standardError,
                 "kiv-update: cannot write the log " + QFile::encodeName(log)
                     + ": it belongs to root, and this run acts as nobody\n");
        QCOMPARE(fileContent(log), QByteArray("root's own\n"));
        QCOMPARE(ownerOf(log).user, 0u);
        return;
    }
    QCOMPARE(outcome.standardError, QByteArray());
    QVERIFY(fileContent(log).endsWith(outcome.standardOutput));
    QCOMPARE(ownerOf(log).user, Unprivileged::UserId);
}

// The installed archive is published again under a new identity, so the run rewrites only the
// install record in the live database. While the archive downloads, the service user puts a link
// to a file of root's at the record's name: the record takes the link's place, and root's file
// keeps its bytes, owner and mode.
void SharedParentTest::recordLinkPlantedMidRunIsReplaced()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    UpdateScene scene;
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("same"));
    published.checksum = false; // so that only the identity tells the archives apart
    scene.release.publish(published);
    QVERIFY(scene.installDatabase("same", ReleaseFixture::md5Of(published.archive),
                                  QStringLiteral("7:1:1")));
    QVERIFY(Unprivileged::handOver(scene.parent));
    QVERIFY(Unprivileged::openUp(scene.runner.rootPath(), scene.parent, false));
    const QString secret = scene.runner.rootPath() + QStringLiteral("/victim/important");
    QVERIFY(DiskTree::writeFile(secret, "root's own"));
    QCOMPARE(::chmod(QFile::encodeName(secret).constData(), 0640), 0);
    const QString record = scene.database + QStringLiteral("/kiv-update.ini");
    scene.atStep("open", QStringLiteral("archive.zip"),
                 QStringLiteral("ln -sfn %1 %2").arg(shellQuoted(secret), shellQuoted(record)));

    const ProcessOutcome outcome = scene.run();

    QVERIFY2(outcome.exitedWith(0), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.contains("The database is up to date"),
             outcome.standardOutput.constData());
    QCOMPARE(DiskTree::readFile(secret), QByteArray("root's own"));
    const Owner kept = ownerOf(secret);
    QCOMPARE(kept.user, 0u);
    QCOMPARE(kept.mode, 0640u);
    QVERIFY(!QFileInfo(record).isSymLink());
    QVERIFY2(fileContent(record).contains("\nAsset=" + scene.release.identity().toUtf8() + "\n"),
             fileContent(record).constData());
}

void SharedParentTest::refusesFoldersOfSeveralUsers_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("message");

    // daemon (1) is a third user, with a group of its own.
    QTest::newRow("database of another user than its folder")
        << QStringLiteral("chown daemon %1/db")
        << QStringLiteral("Refusing to work as root in %1/db: it belongs to daemon, but %1 "
                          "belongs to nobody");
    QTest::newRow("folder that a third user's group can change")
        << QStringLiteral("chgrp daemon %1 && chmod 0775 %1")
        << QStringLiteral("Refusing to work as root in %1, which another user can change");
    QTest::newRow("folder that anyone can change")
        << QStringLiteral("chmod 0777 %1")
        << QStringLiteral("Refusing to work as root in %1, which another user can change");
}

void SharedParentTest::refusesFoldersOfSeveralUsers()
{
    QFETCH(QString, command);
    QFETCH(QString, message);
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    SharedScene shared;
    QVERIFY(shared.prepare());
    QCOMPARE(
        QProcess::execute(QStringLiteral("sh"),
                          { QStringLiteral("-c"), command.arg(shellQuoted(shared.scene.parent)) }),
        0);
    const auto before = DiskTree::snapshot(shared.scene.parent);

    const ProcessOutcome outcome = shared.scene.run();

    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(QString::fromUtf8(outcome.standardError),
             QStringLiteral("kiv-update: ") + message.arg(shared.scene.parent) + QLatin1Char('\n'));
    QCOMPARE(DiskTree::snapshot(shared.scene.parent), before);
}

KIV_TEST_CLASS(SharedParentTest)

#include "SharedParentTest.moc"
