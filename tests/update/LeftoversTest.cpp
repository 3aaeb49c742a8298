/*
 * Builds a staging folder left by an earlier run, calls cleanLeftovers on its parent folder and
 * checks what is gone, put back or untouched. The table test varies three inputs: the old-db entry
 * inside the leftover, the journal that names its target, and what now lies at that target.
 * Snapshots taken before the call are the yardstick afterwards, so they must precede it. The two
 * other tests cover which entries count as leftovers at all: the run's own folder, links, plain
 * files, and folders above or below the parent.
 */
#include "DiskTree.h"
#include "TestRegistry.h"
#include "update/SwapJournal.h"

#include <QTemporaryDir>
#include <QtTest>

class LeftoversTest : public QObject
{
    Q_OBJECT

private slots:
    void judgesLeftover_data();
    void judgesLeftover();
    void skipsLinkedLeftoverAndOwnStaging();
    void looksOnlyInTheParentFolder();
};

// Rows: what the old-db entry is, the journal text (<P> stands for the parent folder, <O> for
// another folder), what is at the target P/db, and the expected outcome.
void LeftoversTest::judgesLeftover_data()
{
    QTest::addColumn<QString>("oldEntry"); // none, folder, file, link
    QTest::addColumn<QByteArray>("journal"); // empty: no targets.ini
    QTest::addColumn<QString>("target"); // missing, database, other, empty, typeFolder, file
    QTest::addColumn<bool>("removed");
    QTest::addColumn<bool>("restored");

    const QString none = QStringLiteral("none");
    const QString folder = QStringLiteral("folder");
    const QString missing = QStringLiteral("missing");
    const QString database = QStringLiteral("database");
    const QString other = QStringLiteral("other");
    // One entry: the key is the name of the entry in the leftover, the value the place it came
    // from. judgesLeftover puts real paths in for the placeholders.
    const QByteArray journal = "old-db=<P>/db\n";
    // With no old-db entry nothing of the user's is at stake, so the leftover goes even without a
    // journal. The "no journal" row below differs by having an old copy, and there the leftover
    // stays.
    QTest::newRow("download only") << none << QByteArray() << database << true << false;
    QTest::newRow("journal, no old entry") << none << journal << missing << true << false;
    // The one state besides an empty folder in which the old copy moves back: its place is free,
    // so nothing can be overwritten.
    QTest::newRow("old copy, place empty") << folder << journal << missing << true << true;
    QTest::newRow("old copy, database in place") << folder << journal << database << true << false;
    QTest::newRow("old copy, something else in place")
        << folder << journal << other << false << false;
    // A folder made in the meantime, empty: it may not pass for the database that replaced the
    // old one, which goes back in its place.
    QTest::newRow("old copy, empty folder in place")
        << folder << journal << QStringLiteral("empty") << true << true;
    // The place holds Archive/letter.txt: a subfolder alone does not make it a database, and since
    // it is not empty either, the old copy may neither be dropped nor put over it.
    QTest::newRow("old copy, a type folder without signatures in place")
        << folder << journal << QStringLiteral("typeFolder") << false << false;
    QTest::newRow("old copy, a file in place")
        << folder << journal << QStringLiteral("file") << false << false;
    QTest::newRow("no journal") << folder << QByteArray() << missing << false << false;
    QTest::newRow("relative target")
        << folder << QByteArray("old-db=db\n") << missing << false << false;
    // Another folder's db is a real database here, so only the foreign parent keeps the old copy
    // from being judged replaced.
    QTest::newRow("target in another parent")
        << folder << QByteArray("old-db=<O>/db\n") << missing << false << false;
    QTest::newRow("target is the root")
        << folder << QByteArray("old-db=/\n") << missing << false << false;
    // Keys are matched by exact case, unlike the folder names in looksOnlyInTheParentFolder.
    QTest::newRow("key in other letter case")
        << folder << QByteArray("OLD-DB=<P>/db\n") << missing << false << false;
    QTest::newRow("old entry is a file")
        << QStringLiteral("file") << journal << missing << false << false;
    QTest::newRow("old entry is a link")
        << QStringLiteral("link") << journal << missing << false << false;
}

void LeftoversTest::judgesLeftover()
{
    QFETCH(QString, oldEntry);
    QFETCH(QByteArray, journal);
    QFETCH(QString, target);
    QFETCH(bool, removed);
    QFETCH(bool, restored);

    QTemporaryDir root;
    const QString parent = root.filePath(QStringLiteral("p"));
    const QString other = root.filePath(QStringLiteral("o"));
    const QString place = parent + QStringLiteral("/db");
    const QString leftover = parent + QStringLiteral("/.kiv-update-abc123");
    // Every row has a download and an unpacked folder in the leftover, so removal has to cope with
    // nested content.
    QVERIFY(DiskTree::writeFile(leftover + QStringLiteral("/archive.zip"), "zip"));
    QVERIFY(DiskTree::makeFolder(leftover + QStringLiteral("/x/db/PE")));
    QVERIFY(DiskTree::makeDatabase(other + QStringLiteral("/db"), "elsewhere"));
    if (!journal.isEmpty()) {
        // encodeName gives the path in the bytes the file system uses, which suits a journal held
        // as a QByteArray. A journal without placeholders, such as "old-db=db", passes unchanged.
        journal.replace("<P>", QFile::encodeName(parent)).replace("<O>", QFile::encodeName(other));
        QVERIFY(DiskTree::writeFile(leftover + QStringLiteral("/targets.ini"), journal));
    }
    const QString old = leftover + QStringLiteral("/old-db");
    if (oldEntry == QLatin1String("folder"))
        QVERIFY(DiskTree::makeDatabase(old, "old"));
    else if (oldEntry == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(old, "old"));
    else if (oldEntry == QLatin1String("link"))
        QVERIFY(QFile::link(other + QStringLiteral("/db"), old));
    // "missing" matches no branch, so nothing is created at the target.
    if (target == QLatin1String("database"))
        QVERIFY(DiskTree::makeDatabase(place, "current"));
    else if (target == QLatin1String("other"))
        QVERIFY(DiskTree::writeFile(place + QStringLiteral("/letter.txt"), "mine"));
    else if (target == QLatin1String("empty"))
        QVERIFY(DiskTree::makeFolder(place));
    else if (target == QLatin1String("typeFolder"))
        QVERIFY(DiskTree::writeFile(place + QStringLiteral("/Archive/letter.txt"), "mine"));
    else if (target == QLatin1String("file"))
        QVERIFY(DiskTree::writeFile(place, "mine"));
    // Taken before the call, because a restored copy has left this path by the time it is
    // compared.
    const auto oldState = DiskTree::snapshot(old);
    const auto placeState = DiskTree::snapshot(place);
    const auto otherState = DiskTree::snapshot(other);

    // The second argument names the run's own staging folder. None exists here, so it cannot
    // shield the leftover under test.
    cleanLeftovers(parent, QStringLiteral(".kiv-update-mine00"));

    QCOMPARE(!QFileInfo::exists(leftover), removed);
    // A restored place must equal the former old copy. Otherwise it must be as it was, which for a
    // missing target means still missing.
    if (restored)
        QCOMPARE(DiskTree::snapshot(place), oldState);
    else
        QCOMPARE(DiskTree::snapshot(place), placeState);
    // A leftover that is kept must keep its old copy intact, not merely its folder.
    if (!removed)
        QCOMPARE(DiskTree::snapshot(old), oldState);
    QCOMPARE(DiskTree::snapshot(other), otherState);
}

void LeftoversTest::skipsLinkedLeftoverAndOwnStaging()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut file on Windows, not a link the file system follows");
#endif
    QTemporaryDir root;
    const QString parent = root.filePath(QStringLiteral("p"));
    // Same name as the one passed to cleanLeftovers below, which is what spares it.
    const QString own = parent + QStringLiteral("/.kiv-update-mine00");
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    QVERIFY(DiskTree::writeFile(own + QStringLiteral("/archive.zip"), "zip"));
    QVERIFY(DiskTree::writeFile(elsewhere + QStringLiteral("/archive.zip"), "zip"));
    // The link's name fits the pattern but it leads out of the parent. Following it while deleting
    // would destroy elsewhere/archive.zip.
    QVERIFY(QFile::link(elsewhere, parent + QStringLiteral("/.kiv-update-linked")));
    QVERIFY(DiskTree::writeFile(parent + QStringLiteral("/.kiv-update-file"), "a file"));

    cleanLeftovers(parent, QStringLiteral(".kiv-update-mine00"));

    QVERIFY(QFileInfo::exists(own + QStringLiteral("/archive.zip")));
    // isSymLink looks at the link itself, whereas exists would follow it and report on the target.
    QVERIFY(QFileInfo(parent + QStringLiteral("/.kiv-update-linked")).isSymLink());
    QVERIFY(QFileInfo::exists(elsewhere + QStringLiteral("/archive.zip")));
    QVERIFY(QFileInfo(parent + QStringLiteral("/.kiv-update-file")).isFile());
}

void LeftoversTest::looksOnlyInTheParentFolder()
{
    QTemporaryDir root;
    const QString parent = root.filePath(QStringLiteral("p"));
    // One level too deep: it lies inside the database folder, not directly in the parent.
    const QString nested = parent + QStringLiteral("/db/.kiv-update-abc123");
    // One level too high: it lies beside the parent.
    const QString sibling = root.filePath(QStringLiteral(".kiv-update-abc123"));
    QVERIFY(DiskTree::writeFile(nested + QStringLiteral("/archive.zip")));
    QVERIFY(DiskTree::writeFile(sibling + QStringLiteral("/archive.zip")));
    const QString upperCase = parent + QStringLiteral("/.KIV-UPDATE-abc123");
    QVERIFY(DiskTree::writeFile(upperCase + QStringLiteral("/archive.zip")));

    cleanLeftovers(parent, QStringLiteral(".kiv-update-mine00"));

    QVERIFY(QFileInfo::exists(nested));
    QVERIFY(QFileInfo::exists(sibling));
    QVERIFY(!QFileInfo::exists(upperCase)); // name filters ignore letter case
}

KIV_TEST_CLASS(LeftoversTest)

#include "LeftoversTest.moc"
