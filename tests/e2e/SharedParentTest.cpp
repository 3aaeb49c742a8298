#include "DiskTree.h"
#include "TestRegistry.h"
#include "Unprivileged.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtTest>
#include <unistd.h>

// An administrator runs the update as root while the database's parent folder belongs to the
// service user, who may change anything in it at any moment. Each test makes that user's move at
// an exact step of the run (a preloaded hook runs it when the program first opens or removes an
// entry of a given name) and checks that root touched nothing outside the folders it made.
class SharedParentTest : public QObject
{
    Q_OBJECT

private slots:
    void plantedLinkInLeftoverIsNotFollowed();
    void renamedStagingFolderIsNotFollowed();
    void runsWithoutAnchoredPathsRefuseSuchFolders();
};

namespace {

const QString OldMd5 = QStringLiteral("ffffffffffffffffffffffffffffffff");

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A scene whose parent folder belongs to nobody, with an old database installed, a new one
// published, and a victim folder of root's outside it.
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
            && ::chown(QFile::encodeName(scene.parent).constData(), Unprivileged::UserId,
                       Unprivileged::GroupId)
            == 0;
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

// Without /proc, the staging folder can only be reached by its path through the parent folder,
// which the service user can redirect: a run as root refuses the folder and changes nothing.
void SharedParentTest::runsWithoutAnchoredPathsRefuseSuchFolders()
{
    if (!runsAsRoot())
        QSKIP("needs root, whose run is the one to protect");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    SharedScene shared;
    QVERIFY(shared.prepare());
    const auto before = DiskTree::snapshot(shared.scene.parent);
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        QSKIP("a sanitizer reads its options, and checks for leaks, through /proc");
    // A private mount namespace in which /proc is hidden under an empty folder.
    shared.scene.runner.setProgram(unshare);
    const QString program = QStringLiteral(KIV_UPDATE_BINARY);
    const ProcessOutcome outcome = shared.scene.runner.run(
        QStringList { QStringLiteral("--mount"), QStringLiteral("--propagation"),
                      QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount -t tmpfs none /proc && exec \"$0\" \"$@\""), program }
        + shared.scene.commandLine({}));
    if (outcome.standardError.contains("unshare failed"))
        QSKIP("mount namespaces are not available here");

    QVERIFY2(outcome.exitedWith(3), outcome.standardError.constData());
    QCOMPARE(outcome.standardError,
             "kiv-update: Refusing to work as root in " + QFile::encodeName(shared.scene.parent)
                 + ", which another user can change\n");
    QCOMPARE(DiskTree::snapshot(shared.scene.parent), before);
}

KIV_TEST_CLASS(SharedParentTest)

#include "SharedParentTest.moc"
