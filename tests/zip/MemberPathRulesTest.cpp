/*
 * Checks which member paths an archive may carry. One data-driven test adds each row's members to
 * an archive that already holds a sound signature file, then expects a certain status and fault
 * from extracting it, which covers single paths as well as clashes between paths. The other asks
 * MemberPathRules about one member directly and reads the result from a fault recorder. Small
 * helpers turn literals and generated strings into rows for the first test.
 */
#include "zip/MemberPathRules.h"

#include "ArchiveBuilders.h"
#include "ExtractionSandbox.h"
#include "TestRegistry.h"
#include "zip/DatabaseMembers.h"
#include "zip/ZipFaults.h"

#include <QtTest>

namespace {

const ZipFault Unsafe = ZipFault::UnsafeMemberPath;
const ZipFault Device = ZipFault::DeviceName;
const ZipFault Conflict = ZipFault::ConflictingMemberPaths;
const ZipFault DuplicateFolder = ZipFault::DuplicateFolderEntries;
const ZipFault TooLong = ZipFault::MemberPathTooLong;
const ZipFault Invalid = ZipFault::InvalidMemberPath;

// A path below db of exactly `length` UTF-16 code units, in segments of at most 200.
QString pathOfLength(int length)
{
    // For 4096 the loop adds twenty segments of 200 and one of 73, each with its slash: 2 + 20 *
    // 201 + 74 = 4096.
    QString path = QStringLiteral("db");
    char letter = 'a';
    while (path.size() < length) {
        // The 1 taken off is the slash, which counts toward the length. Segments of 200 ASCII
        // letters stay below the 255-byte segment limit, so that only the total length can be at
        // fault.
        const int segment = qMin(200, length - path.size() - 1);
        path += QLatin1Char('/') + QString(qMax(segment, 1), QLatin1Char(letter++));
    }
    return path;
}

// Takes names that are built at run time, such as the long segments; accepted rows leave out the
// fault and so expect None.
void addRow(const char *name, const QStringList &members, int status,
            ZipFault fault = ZipFault::None)
{
    QTest::newRow(name) << members << status << fault;
}

// Member names as UTF-8 literals.
void addRow(const char *name, std::initializer_list<const char *> members, int status,
            ZipFault fault = ZipFault::None)
{
    QStringList list;
    for (const char *member : members)
        list << QString::fromUtf8(member);
    addRow(name, list, status, fault);
}

} // namespace

class MemberPathRulesTest : public QObject
{
    Q_OBJECT

private slots:
    void checksPaths_data();
    void checksPaths();
    void pathLengthLimit_data();
    void pathLengthLimit();
};

void MemberPathRulesTest::checksPaths_data()
{
    QTest::addColumn<QStringList>("members"); // added after db/a.sg; a trailing '/' is a folder
    QTest::addColumn<int>("status");
    QTest::addColumn<ZipFault>("fault");

    // PE and pe clash as folders even though the files below them have different names.
    addRow("case collision of a folder", { "db/PE/a.sg", "db/pe/b.sg" }, StatusFailed, Conflict);
    addRow("same file twice", { "db/PE/a.sg", "db/PE/a.sg" }, StatusFailed, Conflict);
    addRow("file names differing in case", { "db/PE/a.sg", "db/PE/A.SG" }, StatusFailed, Conflict);
    // A folder that a member's path already implies may also be listed once, on either side of
    // that member; listing it a second time has its own fault.
    addRow("folder entry after its member", { "db/PE/a.sg", "db/PE/" }, StatusOk);
    addRow("folder entry before its member", { "db/PE/", "db/PE/a.sg" }, StatusOk);
    addRow("folder entry twice", { "db/PE/a.sg", "db/PE/", "db/PE/" }, StatusFailed,
           DuplicateFolder);
    addRow("folder entries differing in case", { "db/PE/", "db/Pe/" }, StatusFailed, Conflict);
    addRow("file, then folder of that name", { "db/PE", "db/PE/a.sg" }, StatusFailed, Conflict);
    addRow("folder, then file of that name", { "db/PE/a.sg", "db/PE" }, StatusFailed, Conflict);
    // U+00E9 against e followed by U+0301: the bytes differ, but under Unicode normalization the
    // two names are the same text.
    addRow("composed and decomposed names", { "db/\xC3\xA9.sg", "db/e\xCC\x81.sg" }, StatusFailed,
           Conflict);
    addRow("composed and decomposed folders", { "db/\xC3\x89/a.sg", "db/E\xCC\x81/b.sg" },
           StatusFailed, Conflict);

    // The part before the first dot decides, in any letter case, so Con.tar.gz is refused like
    // con; a folder segment such as prn counts as well.
    for (const char *name : { "db/con.sg", "db/Con.tar.gz", "db/COM1.txt", "db/lpt9", "db/conin$",
                              "db/CONOUT$", "db/aux", "db/NUL.x.y", "db/prn/a.sg" })
        addRow(name, { name }, StatusFailed, Device);
    addRow("superscript three", { "db/LPT\xC2\xB3" }, StatusFailed, Device);
    addRow("superscript one", { "db/com\xC2\xB9.sg" }, StatusFailed, Device);
    // Near misses that must pass: a digit of 0, two digits or none, a leading dot, and a longer
    // word that merely starts with a device name.
    for (const char *name : { "db/COM0", "db/COM10", "db/COM", "db/.con", "db/console", "db/LPT" })
        addRow(name, { name }, StatusOk);

    // The literal with \x7F is split because a hex escape takes every hex digit that follows, and
    // the letter b is one.
    for (const char *name :
         { "db/a ", "db/a.", "db//a", "db/./a", "db/x/../a", "db/..", "db/a:b", "db/a?b", "db/a*b",
           "db/a<b", "db/a>b", "db/a|b", "db/a\"b", "db/a\tb",
           "db/a\x7F"
           "b",
           "db/a\x01", "db/..." })
        addRow(name, { name }, StatusFailed, Unsafe);
    addRow("folder entry db//", { "db//" }, StatusFailed, Unsafe);
    // Both rows hold a bad character and a device name; whichever segment stands first decides the
    // fault.
    addRow("first problem in path order wins (unsafe)", { "db/a:b/con" }, StatusFailed, Unsafe);
    addRow("first problem in path order wins (device)", { "db/con/a:b" }, StatusFailed, Device);

    addRow("segment of 255 bytes",
           QStringList { QStringLiteral("db/") + QString(255, QLatin1Char('s')) }, StatusOk);
    addRow("segment of 256 bytes",
           QStringList { QStringLiteral("db/") + QString(256, QLatin1Char('s')) }, StatusFailed,
           Unsafe);
    // The limit counts UTF-8 bytes, not characters: 128 * 2 = 256 is refused, while the next row's
    // 1 + 127 * 2 = 255 passes.
    addRow("segment of 128 two-byte characters",
           QStringList { QStringLiteral("db/") + QString(128, QChar(0x00FC)) }, StatusFailed,
           Unsafe);
    addRow("segment of 127 two-byte characters and one byte",
           QStringList { QStringLiteral("db/s") + QString(127, QChar(0x00FC)) }, StatusOk);
    addRow("path of 4097 code units", QStringList { pathOfLength(4097) }, StatusFailed, TooLong);

    // The name db must be a folder, so the same path passes once a trailing slash marks it as one.
    addRow("bare db as a file", { "db" }, StatusFailed, Invalid);
    addRow("db folder entry", { "db/" }, StatusOk);
}

void MemberPathRulesTest::checksPaths()
{
    QFETCH(QStringList, members);
    QFETCH(int, status);
    QFETCH(ZipFault, fault);
    // The archive starts with db/a.sg, so rows that add nothing but folders still have a signature
    // and are not refused for lacking one.
    ZipWriter writer = soundArchive();
    for (const QString &member : members) {
        if (member.endsWith(QLatin1Char('/')))
            writer.addDirectory(member);
        else
            writer.addFile(member, "data");
    }
    verifyOutcome(writer.toByteArray(), status, fault);
}

// A path this long cannot be created below a staging folder on every platform, so the rule is
// asked directly; the refusal of 4097 code units is also shown through a whole archive above.
void MemberPathRulesTest::pathLengthLimit_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("isDirectory");
    QTest::addColumn<ZipFault>("fault");
    QTest::newRow("4096") << pathOfLength(4096) << false << ZipFault::None;
    // The trailing slash is not counted: 4097 code units in all, yet the path passes as 4096.
    QTest::newRow("4096 and a trailing slash")
        << pathOfLength(4096) + QLatin1Char('/') << true << ZipFault::None;
    QTest::newRow("4097") << pathOfLength(4097) << false << TooLong;
    QTest::newRow("4097 and a trailing slash")
        << pathOfLength(4097) + QLatin1Char('/') << true << TooLong;
}

void MemberPathRulesTest::pathLengthLimit()
{
    QFETCH(QString, path);
    QFETCH(bool, isDirectory);
    QFETCH(ZipFault, fault);
    ZipFault error = ZipFault::None;
    // An empty check, so nothing here can end as cancelled.
    const CancelCheck never;
    ZipFaultRecorder faults(&error, never);
    MemberPathRules rules(faults);
    DatabaseMember member;
    member.path = path;
    member.isDirectory = isDirectory;
    QCOMPARE(rules.check(member), fault == ZipFault::None);
    QCOMPARE(error, fault);
    // The check also takes the trailing slash off a folder's path, in place, and does so even when
    // it refuses the path as too long.
    QCOMPARE(member.path.size(), isDirectory ? path.size() - 1 : path.size());
}

KIV_TEST_CLASS(MemberPathRulesTest)

#include "MemberPathRulesTest.moc"
