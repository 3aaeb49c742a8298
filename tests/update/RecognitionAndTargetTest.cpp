/*
 * Checks, against real files in temporary folders, how a folder is recognised as a database and
 * when it is refused as an update target. Each table function fills rows, and the test of the same
 * name fetches one row, prepares the disk and compares the result. Layouts written as short
 * strings are turned into files, folders and links below a fresh root, at the entry t. Containment
 * is compared on plain strings alone, while the unsafe-folder test also switches the process's
 * current folder for a moment.
 */
#include "DiskTree.h"
#include "TestRegistry.h"
#include "config/InstallLayout.h"
#include "core/DisplayForms.h"
#include "update/DatabaseRecognition.h"
#include "update/TargetChecks.h"
#include "update/UpdateResult.h"
#include "zip/DatabaseLayout.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>

class RecognitionAndTargetTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the slot with the _data suffix first, then runs the slot without it once per
    // row, so each pair of names must stay in step.
    void recognisesDatabase_data();
    void recognisesDatabase();
    void recognisesAmongManyEntries();
    void testsContainment_data();
    void testsContainment();
    void refusesUnsafeFolders_data();
    void refusesUnsafeFolders();
    void checksTargetFolder_data();
    void checksTargetFolder();
};

namespace {

// Builds one layout below root/t from a compact description: "f:name" file, "d:name" folder,
// "l:name>target" symbolic link (target relative to root).
bool buildLayout(const QString &root, const QStringList &items)
{
    const QString base = root + QStringLiteral("/t");
    for (const QString &item : items) {
        // Drops the two-character tag. "f:PE/packer.sg" leaves "PE/packer.sg", while "d:" leaves
        // nothing and so stands for t itself.
        const QString entry = item.mid(2);
        const QString path = entry.isEmpty() ? base : base + QLatin1Char('/') + entry;
        if (item.startsWith(QLatin1String("f:"))) {
            if (!DiskTree::writeFile(path))
                return false;
        } else if (item.startsWith(QLatin1String("d:"))) {
            if (!DiskTree::makeFolder(path))
                return false;
        } else if (item.startsWith(QLatin1String("l:"))) {
            // A link item must contain '>', because parts[1] is read without a check.
            // "l:PE>real/PE" makes t/PE point to root/real/PE, and "l:>real" makes t itself the
            // link.
            const QStringList parts = entry.split(QLatin1Char('>'));
            const QString link = parts[0].isEmpty() ? base : base + QLatin1Char('/') + parts[0];
            // QFile::link does not create missing parent folders, so they are made first.
            QDir().mkpath(QFileInfo(link).path());
            // The target need not exist, which is what lets a row set up a dangling link.
            if (!QFile::link(root + QLatin1Char('/') + parts[1], link))
                return false;
        }
    }
    // An empty list ends up here with nothing created, so t stays missing.
    return true;
}

} // namespace

void RecognitionAndTargetTest::recognisesDatabase_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<bool>("expected");

    auto row = [](const char *name, const QStringList &layout, bool expected) {
        QTest::newRow(name) << layout << expected;
    };
    // A path that does not exist or is empty counts as acceptable, since nothing in it speaks
    // against a database.
    row("missing path", {}, true);
    row("empty folder", { QStringLiteral("d:") }, true);
    row("only a hidden text file", { QStringLiteral("f:.notes") }, false);
    row("only install record", { QStringLiteral("f:kiv-update.ini") }, true);
    row("only _init", { QStringLiteral("f:_init") }, true);
    row("only a .sg file", { QStringLiteral("f:x.sg") }, true);
    row("upper-case .SG is no marker", { QStringLiteral("f:x.SG") }, false);
    row("folder pe is no marker", { QStringLiteral("d:pe"), QStringLiteral("d:Pe") }, false);
    row("folder PE alone is no marker", { QStringLiteral("d:PE") }, false);
    // The type folder counts only through a .sg file directly inside it. The rows that follow vary
    // one condition each: suffix case, folder case, a folder in place of the file, and depth.
    row("a .sg file in folder PE", { QStringLiteral("f:PE/packer.sg") }, true);
    row("a .SG file in folder PE", { QStringLiteral("f:PE/packer.SG") }, false);
    row("a .sg file in a folder of another name", { QStringLiteral("f:pe/packer.sg") }, false);
    row("a .sg folder in folder PE", { QStringLiteral("d:PE/packer.sg") }, false);
    row("a .sg file deeper below PE", { QStringLiteral("f:PE/DOTNET/packer.sg") }, false);
    row("documents with a folder Archive",
        { QStringLiteral("d:Archive"), QStringLiteral("f:taxes/2025.txt"),
          QStringLiteral("f:thesis.odt") },
        false);
    row("file named PE", { QStringLiteral("f:PE") }, false);
    row("folder named _init", { QStringLiteral("d:_init"), QStringLiteral("d:kiv-update.ini") },
        false);
#ifndef Q_OS_WIN // QFile::link makes a shortcut file on Windows, not a link
    // "d:" makes t a real folder first. The link then leads to the PE folder of the database that
    // recognisesDatabase builds under real.
    row("link to folder PE with signatures counts",
        { QStringLiteral("d:"), QStringLiteral("l:PE>real/PE") }, true);
    row("link to folder PE without signatures",
        { QStringLiteral("d:"), QStringLiteral("l:PE>elsewhere") }, false);
    row("link to file _init counts",
        { QStringLiteral("d:"), QStringLiteral("l:_init>elsewhere/file") }, true);
    // Links inside the folder are followed, but t itself being a link is rejected even when it
    // leads to a complete database.
    row("the folder itself a link", { QStringLiteral("l:>real") }, false);
    // Must differ from the missing path: QFileInfo::exists follows the link and reports false in
    // both cases, yet here something does occupy the name.
    row("dangling link", { QStringLiteral("l:>nothing-here") }, false);
#endif
    row("a plain file", { QStringLiteral("f:") }, false);
}

void RecognitionAndTargetTest::recognisesDatabase()
{
    QFETCH(QStringList, layout);
    QFETCH(bool, expected);

    QTemporaryDir root;
    // The link targets lie beside t, not in it, so they cannot influence rows that do not link to
    // them.
    QVERIFY(DiskTree::makeFolder(root.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(DiskTree::writeFile(root.filePath(QStringLiteral("elsewhere/file"))));
    QVERIFY(DiskTree::makeDatabase(root.filePath(QStringLiteral("real")), "r"));
    QVERIFY(buildLayout(root.path(), layout));
    const QString path = root.filePath(QStringLiteral("t"));
    QCOMPARE(looksLikeDatabase(path), expected);
    // A missing or empty folder may receive a database but holds none, so it can never count as
    // the database that took an old copy's place.
    const bool emptyOrMissing = !QFileInfo::exists(path)
        || QDir(path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System
                              | QDir::NoDotAndDotDot);
    // For "d:" the first check expects true and this one false; for "f:_init" both expect true.
    QCOMPARE(holdsDatabase(path), expected && !emptyOrMissing);
}

void RecognitionAndTargetTest::recognisesAmongManyEntries()
{
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("t"));
    // Plain text files alone give no match however many there are. An empty ELF folder must not
    // change that, and only the .sg file in it does.
    for (int i = 0; i < 2000; ++i)
        QVERIFY(DiskTree::writeFile(folder + QStringLiteral("/note%1.txt").arg(i)));
    QVERIFY(!looksLikeDatabase(folder));
    QVERIFY(DiskTree::makeFolder(folder + QStringLiteral("/ELF")));
    QVERIFY(!looksLikeDatabase(folder));
    QVERIFY(DiskTree::writeFile(folder + QStringLiteral("/ELF/linux.sg")));
    QVERIFY(looksLikeDatabase(folder));
    // Pins the size of the list, so adding or removing a type folder means changing this number
    // too.
    QCOMPARE(DatabaseTypeFolders.size(), 30);
}

void RecognitionAndTargetTest::testsContainment_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("expected");

    auto row = [](const char *name, const char *a, const char *b, bool expected) {
        QTest::newRow(name) << QString::fromUtf8(a) << QString::fromUtf8(b) << expected;
    };
    row("equal", "/opt/tools", "/opt/tools", true);
    row("inside", "/opt/tools/bin", "/opt/tools", true);
    // "/opt/toolsdb" starts with the text "/opt/tools", so a bare prefix test would wrongly accept
    // it; the match has to end at a separator.
    row("sibling with common prefix", "/opt/toolsdb", "/opt/tools", false);
    row("parent is not inside child", "/opt", "/opt/tools", false);
    // The root already ends in a slash. Appending another would give "//", which "/opt" does not
    // start with.
    row("everything inside the root", "/opt", "/", true);
    row("case-sensitive keys", "/opt/Tools", "/opt/tools", false);
}

void RecognitionAndTargetTest::testsContainment()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, expected);
    QCOMPARE(isSameOrInside(a, b), expected);
}

void RecognitionAndTargetTest::refusesUnsafeFolders_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("refusal"); // the UpdateNote's name; empty: none

    const QString home = QDir::homePath();
    const QString program = QCoreApplication::applicationDirPath();
    const QString none;
    QTest::newRow("root") << QStringLiteral("/") << QStringLiteral("FolderIsDriveRoot");
    QTest::newRow("home") << home << QStringLiteral("FolderIsHome");
    // The test never creates sub, so the ".." has to be resolved without relying on that folder
    // being there.
    QTest::newRow("home through ..")
        << home + QStringLiteral("/sub/..") << QStringLiteral("FolderIsHome");
    QTest::newRow("home in other letter case") << home.toUpper() << QStringLiteral("FolderIsHome");
    QTest::newRow("db inside home") << home + QStringLiteral("/db") << none;
    QTest::newRow("program folder") << program << QStringLiteral("FolderHoldsProgram");
    QTest::newRow("parent of program folder")
        << QFileInfo(program).path() << QStringLiteral("FolderHoldsProgram");
    QTest::newRow("db next to the program") << program + QStringLiteral("/db") << none;
    QTest::newRow("sibling sharing the prefix") << program + QStringLiteral("db") << none;
    // The temporary current folder exists only while the test runs, so the row carries a
    // placeholder that refusesUnsafeFolders replaces.
    QTest::newRow("current folder")
        << QStringLiteral("<cwd>") << QStringLiteral("FolderHoldsCurrentFolder");
    QTest::newRow("parent of current folder")
        << QStringLiteral("<cwd>/..") << QStringLiteral("FolderHoldsCurrentFolder");
    QTest::newRow("below the current folder") << QStringLiteral("<cwd>/db") << none;
}

void RecognitionAndTargetTest::refusesUnsafeFolders()
{
    QFETCH(QString, path);
    QFETCH(QString, refusal);

    // A current folder of its own, apart from the program's folder and the home folder.
    QTemporaryDir work;
    const QString current = work.filePath(QStringLiteral("cwd"));
    QVERIFY(DiskTree::makeFolder(current));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(current));
    const std::optional<UpdateNote> found
        = unsafeFolder(path.replace(QLatin1String("<cwd>"), current));
    // Restored before the comparison, because a failing QCOMPARE returns at once and would leave
    // the process in a folder that is about to be deleted.
    QDir::setCurrent(previous);
    // No refusal becomes an empty string, which equals the null string used by the passing rows.
    QCOMPARE(found ? QString::fromLatin1(QMetaEnum::fromType<UpdateNote>().valueToKey(int(*found)))
                   : QString(),
             refusal);
}

void RecognitionAndTargetTest::checksTargetFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("refusal"); // the UpdateNote's name; empty: none

    const QString none;
    QTest::newRow("missing folder passes") << QStringLiteral("t") << QStringList() << 0 << none;
    QTest::newRow("empty folder passes")
        << QStringLiteral("t") << QStringList { QStringLiteral("d:") } << 0 << none;
    QTest::newRow("unrelated content")
        << QStringLiteral("t") << QStringList { QStringLiteral("f:letter.txt") } << 4
        << QStringLiteral("FolderIsNoDatabase");
    QTest::newRow("a file") << QStringLiteral("t") << QStringList { QStringLiteral("f:") } << 4
                            << QStringLiteral("FolderIsFile");
    // The layout is empty because checksTargetFolder puts a full database here, so the refusal
    // must come from the name and not from the content.
    QTest::newRow("db_extra in mixed case") << QStringLiteral("DB_Extra") << QStringList() << 4
                                            << QStringLiteral("FolderIsExtraDatabase");
#ifndef Q_OS_WIN // Windows allows no control character in a name
    // The escape ends at the second x only because x is no hexadecimal digit; a letter from a to f
    // would become part of it.
    QTest::newRow("control character in the name")
        << QStringLiteral("t\x01x") << QStringList { QStringLiteral("f:") } << 4
        << QStringLiteral("FolderIsFile");
#endif
}

void RecognitionAndTargetTest::checksTargetFolder()
{
    QFETCH(QString, name);
    QFETCH(QStringList, layout);
    QFETCH(int, code);
    QFETCH(QString, refusal);

    QTemporaryDir root;
    QVERIFY(buildLayout(root.path(), layout));
    // buildLayout always writes to t, so a row with another name has its entry moved there
    // afterwards. Rows without a layout have nothing to move.
    if (name != QLatin1String("t") && QFileInfo::exists(root.filePath(QStringLiteral("t"))))
        QVERIFY(QFile::rename(root.filePath(QStringLiteral("t")), root.filePath(name)));
    // Tied to the row's tag: renaming that row without changing this text would leave the folder
    // missing.
    if (QTest::currentDataTag() == QByteArray("db_extra in mixed case"))
        QVERIFY(DiskTree::makeDatabase(root.filePath(name), "x"));
    const StepEnd end = checkTargetFolder(root.filePath(name));
    QCOMPARE(int(end.code), code);
    if (refusal.isEmpty()) {
        QVERIFY(end.outcome.isNone());
        return;
    }
    // The outcome's code is a bare number that is read as an UpdateNote below, so the domain is
    // checked first.
    QCOMPARE(end.outcome.domain, OutcomeDomain::Update);
    QCOMPARE(QMetaEnum::fromType<UpdateNote>().valueToKey(end.outcome.code), refusal.toLatin1());
    // The details must hold exactly the path that was passed in, including a control character in
    // its raw form.
    QCOMPARE(end.outcome.details, QStringList { root.filePath(name) });
}

KIV_TEST_CLASS(RecognitionAndTargetTest)

#include "RecognitionAndTargetTest.moc"
