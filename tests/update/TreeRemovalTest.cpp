#include "update/TreeRemoval.h"

#include "DiskTree.h"
#include "TestRegistry.h"

#include "platform/FileAccess.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Removes the entry name of the folder root.
bool removeEntryOf(const QTemporaryDir &root, const QString &name)
{
    FolderHandle parent;
    return FolderHandle::open(root.path(), parent) == FolderHandle::Open::Opened
        && removeTree(parent, nativeEntryName(name));
}

} // namespace

class TreeRemovalTest : public QObject
{
    Q_OBJECT

private slots:
    void removesEverythingButWhatLinksLeadTo_data();
    void removesEverythingButWhatLinksLeadTo();
    void removesTreesOfManyFoldersInBatches();
};

void TreeRemovalTest::removesEverythingButWhatLinksLeadTo_data()
{
    QTest::addColumn<int>("files"); // enough to be removed from several threads, or a few

    QTest::newRow("a few files") << 3;
    QTest::newRow("many files") << 1500;
}

void TreeRemovalTest::removesEverythingButWhatLinksLeadTo()
{
    QFETCH(int, files);

    QTemporaryDir root;
    const QString tree = root.filePath(QStringLiteral(".kiv-update-abc123"));
    const QString outside = root.filePath(QStringLiteral("outside"));
    for (int i = 0; i < files; ++i)
        QVERIFY(
            DiskTree::writeFile(tree + QStringLiteral("/x/db/T%1/.f%2.sg").arg(i % 7).arg(i), "s"));
    QVERIFY(DiskTree::writeFile(outside + QStringLiteral("/kept.sg"), "kept"));
    QVERIFY(QFile::link(outside, tree + QStringLiteral("/x/db/T1/linked")));
    QVERIFY(QFile::link(outside + QStringLiteral("/kept.sg"), tree + QStringLiteral("/file-link")));
    const auto outsideBefore = DiskTree::snapshot(outside);

    QVERIFY(removeEntryOf(root, QStringLiteral(".kiv-update-abc123")));
    QVERIFY(!QFileInfo::exists(tree));
    QCOMPARE(DiskTree::snapshot(outside), outsideBefore);

    // A link given as the tree is removed itself; what it leads to stays.
    const QString link = root.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(outside, link));
    QVERIFY(removeEntryOf(root, QStringLiteral("link")));
    QVERIFY(!QFileInfo(link).isSymLink());
    QCOMPARE(DiskTree::snapshot(outside), outsideBefore);
}

// Folders are held open while their entries wait for removal, so a tree of many folders is
// removed in several batches; each folder must still go after everything in it.
void TreeRemovalTest::removesTreesOfManyFoldersInBatches()
{
    QTemporaryDir root;
    const QString tree = root.filePath(QStringLiteral("tree"));
    for (int i = 0; i < 300; ++i) {
        const QString folder = tree + QStringLiteral("/T%1/sub").arg(i);
        QVERIFY(DiskTree::writeFile(folder + QStringLiteral("/a.sg"), "s"));
        QVERIFY(DiskTree::makeFolder(folder + QStringLiteral("/empty")));
    }

    QVERIFY(removeEntryOf(root, QStringLiteral("tree")));
    QVERIFY(!QFileInfo::exists(tree));
}

KIV_TEST_CLASS(TreeRemovalTest)

#include "TreeRemovalTest.moc"
