#include "update/InstallRecord.h"

#include "DiskTree.h"
#include "TestRegistry.h"
#include "update/UpdateResult.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// A private folder of the test's own, in which the record is prepared before it takes its name.
struct Scratch
{
    QTemporaryDir dir;
    FolderHandle folder;

    Scratch() { FolderHandle::open(dir.path(), folder); }
    bool isEmpty() const
    {
        return QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

class InstallRecordTest : public QObject
{
    Q_OBJECT

private slots:
    void writesExactBytes_data();
    void writesExactBytes();
    void keepsOldRecordWhenWriteFails();
    void readsKeyValueLines_data();
    void readsKeyValueLines();
    void readsInstalledFields_data();
    void readsInstalledFields();
    void masksControlCharactersInInstalledTime();
    void missingRecordLeavesFieldsEmpty();
    void ignoresRecordNotPlainFileOfOwner_data();
    void ignoresRecordNotPlainFileOfOwner();
    void writeReplacesLinkAtRecord();
};

void InstallRecordTest::writesExactBytes_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("release");
    QTest::addColumn<QString>("identity");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray head = "; Written by kiv-update. Identifies the archive this database came "
                            "from.\n[Update]\n";
    QTest::newRow("all lines") << QStringLiteral("https://example.org/a/b/releases/tag/t")
                               << QStringLiteral("https://example.org/db.zip")
                               << QStringLiteral("t") << QStringLiteral("7:100:1700000000")
                               << head
            + "Source=https://example.org/a/b/releases/tag/t\nArchive=https://example.org/"
              "db.zip\nRelease=t\nMd5=0123456789abcdef0123456789abcdef\nAsset=7:100:1700000000\n"
              "Installed=2024-01-31T08:05:09Z\n";
    QTest::newRow("no release, no asset, empty addresses")
        << QString() << QString() << QString() << QString()
        << head
            + "Source=\nArchive=\nMd5=0123456789abcdef0123456789abcdef\n"
              "Installed=2024-01-31T08:05:09Z\n";
    QTest::newRow("credentials are not stored")
        << QStringLiteral("https://user:secret@example.org/x")
        << QStringLiteral("https://user:secret@example.org/db.zip") << QString() << QString()
        << head
            + "Source=https://example.org/x\nArchive=https://example.org/db.zip\n"
              "Md5=0123456789abcdef0123456789abcdef\nInstalled=2024-01-31T08:05:09Z\n";
}

void InstallRecordTest::writesExactBytes()
{
    QFETCH(QString, source);
    QFETCH(QString, archive);
    QFETCH(QString, release);
    QFETCH(QString, identity);
    QFETCH(QByteArray, expected);

    Scratch scratch;
    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.path();
    result.release.source = source;
    result.release.archive = archive;
    result.release.release = release;
    result.release.remoteIdentity = identity;
    QVERIFY(writeInstallRecord(result.installed.folder, result.release,
                               QStringLiteral("0123456789abcdef0123456789abcdef"),
                               QStringLiteral("2024-01-31T08:05:09Z"), scratch.folder));
    QCOMPARE(DiskTree::readFile(dir.filePath(InstallRecordFileName)), expected);
    QVERIFY(scratch.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { InstallRecordFileName });
}

void InstallRecordTest::keepsOldRecordWhenWriteFails()
{
    Scratch scratch;
    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.filePath(QStringLiteral("missing"));
    QVERIFY(!writeInstallRecord(result.installed.folder, result.release, QString(), QString(),
                                scratch.folder));
    QVERIFY(!QFileInfo::exists(result.installed.folder));

    // A folder in the record's place cannot be replaced by the save-and-rename.
    result.installed.folder = dir.path();
    QVERIFY(
        DiskTree::writeFile(dir.filePath(InstallRecordFileName + QStringLiteral("/keep")), "old"));
    QVERIFY(!writeInstallRecord(result.installed.folder, result.release, QString(), QString(),
                                scratch.folder));
    QVERIFY(scratch.isEmpty());
    QCOMPARE(DiskTree::readFile(dir.filePath(InstallRecordFileName + QStringLiteral("/keep"))),
             QByteArray("old"));
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(dir.path(), folder), FolderHandle::Open::Opened);
    QVERIFY(!writeFileAtomically(folder, folder, InstallRecordFileName, "new"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { InstallRecordFileName });
}

void InstallRecordTest::readsKeyValueLines_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("count");

    QTest::newRow("plain") << QByteArray("Md5=abc\n") << QStringLiteral("Md5")
                           << QStringLiteral("abc") << 1;
    QTest::newRow("leading blanks trimmed")
        << QByteArray("   Md5=abc  \n") << QStringLiteral("Md5") << QStringLiteral("abc") << 1;
    QTest::newRow("blank before equals stays in key")
        << QByteArray("Md5 = abc\n") << QStringLiteral("Md5 ") << QStringLiteral(" abc") << 1;
    QTest::newRow("crlf") << QByteArray("A=1\r\nB=2\r\n") << QStringLiteral("B")
                          << QStringLiteral("2") << 2;
    QTest::newRow("value keeps further equals")
        << QByteArray("Source=http://h/?a=b\n") << QStringLiteral("Source")
        << QStringLiteral("http://h/?a=b") << 1;
    QTest::newRow("line starting with equals ignored")
        << QByteArray("=x\nA=1\n") << QStringLiteral("A") << QStringLiteral("1") << 1;
    QTest::newRow("header, comment with equals, empty lines")
        << QByteArray("; a=b\n[Update]\n\nA=1") << QStringLiteral("; a") << QStringLiteral("b")
        << 2;
    QTest::newRow("last duplicate wins")
        << QByteArray("A=1\nA=2\n") << QStringLiteral("A") << QStringLiteral("2") << 1;
    QTest::newRow("keys are case-sensitive")
        << QByteArray("md5=1\n") << QStringLiteral("Md5") << QString() << 1;
    QTest::newRow("utf-8 value") << QByteArray("A=\xc3\xa4\n") << QStringLiteral("A")
                                 << QStringLiteral("\u00e4") << 1;
    QTest::newRow("long line") << QByteArray("A=" + QByteArray(100000, 'x') + "\n")
                               << QStringLiteral("A") << QString(100000, QLatin1Char('x')) << 1;
}

void InstallRecordTest::readsKeyValueLines()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(int, count);

    QTemporaryDir dir;
    QVERIFY(DiskTree::writeFile(dir.filePath(QStringLiteral("pairs.ini")), content));
    FolderHandle folder;
    QCOMPARE(FolderHandle::open(dir.path(), folder), FolderHandle::Open::Opened);
    const QMap<QString, QString> pairs = readKeyValueFile(folder, QStringLiteral("pairs.ini"));
    QCOMPARE(pairs.value(key), value);
    QCOMPARE(pairs.size(), count);
    QVERIFY(readKeyValueFile(folder, QStringLiteral("absent.ini")).isEmpty());
}

void InstallRecordTest::readsInstalledFields_data()
{
    QTest::addColumn<QByteArray>("md5Line");
    QTest::addColumn<QString>("md5");

    const QString digits = QStringLiteral("0123456789abcdef0123456789abcdef");
    QTest::newRow("lower case") << QByteArray("Md5=0123456789abcdef0123456789abcdef") << digits;
    QTest::newRow("upper case read back lower")
        << QByteArray("Md5=0123456789ABCDEF0123456789ABCDEF") << digits;
    QTest::newRow("31 digits") << QByteArray("Md5=0123456789abcdef0123456789abcde") << QString();
    QTest::newRow("33 digits") << QByteArray("Md5=0123456789abcdef0123456789abcdef0") << QString();
    QTest::newRow("digits then text")
        << QByteArray("Md5=0123456789abcdef0123456789abcdef  db.zip") << digits;
    QTest::newRow("lower-case key not read")
        << QByteArray("md5=0123456789abcdef0123456789abcdef") << QString();
}

void InstallRecordTest::readsInstalledFields()
{
    QFETCH(QByteArray, md5Line);
    QFETCH(QString, md5);

    QTemporaryDir dir;
    QVERIFY(DiskTree::writeFile(dir.filePath(InstallRecordFileName),
                                "; c\n[Update]\nSource=http://s/x=1\nArchive=a\n" + md5Line
                                    + "\nAsset=1:2:3\nInstalled=2024-01-31T08:05:09Z\n"));
    UpdateResult result;
    result.installed.folder = dir.path();
    result.installed = readInstalledDatabase(result.installed);
    QCOMPARE(result.installed.md5, md5);
    QCOMPARE(result.installed.identity, QStringLiteral("1:2:3"));
    QCOMPARE(result.installed.at, QStringLiteral("2024-01-31T08:05:09Z"));
    QCOMPARE(result.installed.source, QStringLiteral("http://s/x=1"));
}

// The time is shown in the report as it stands in the record, which anyone who can write to the
// database folder may have edited: an escape sequence must not reach the terminal.
void InstallRecordTest::masksControlCharactersInInstalledTime()
{
    QTemporaryDir dir;
    QVERIFY(DiskTree::writeFile(dir.filePath(InstallRecordFileName),
                                "[Update]\nMd5=0123456789abcdef0123456789abcdef\n"
                                "Installed=\x1b]0;owned\x07\x1b[2J2024\xc2\x9b"
                                "1m\n"));
    UpdateResult result;
    result.installed.folder = dir.path();
    result.installed = readInstalledDatabase(result.installed);
    QCOMPARE(result.installed.at, QStringLiteral("?]0;owned??[2J2024?1m"));
}

void InstallRecordTest::missingRecordLeavesFieldsEmpty()
{
    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.path();
    result.installed.md5 = QStringLiteral("stale");
    result.installed.identity = QStringLiteral("stale");
    result.installed = readInstalledDatabase(result.installed);
    QVERIFY(result.installed.md5.isEmpty());
    QVERIFY(result.installed.identity.isEmpty());
    QVERIFY(result.installed.at.isEmpty());
    QVERIFY(result.installed.source.isEmpty());
}

namespace {

const QByteArray ValidRecord = "[Update]\nMd5=0123456789abcdef0123456789abcdef\n";

} // namespace

// Whoever can write to the database folder decides what stands at the record's name; only a
// plain file of the folder's owner is read, so a link cannot lend another file's contents and a
// pipe cannot stop the run.
void InstallRecordTest::ignoresRecordNotPlainFileOfOwner_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("far too big") << QStringLiteral("big");
#ifndef Q_OS_WIN // links, pipes and owners of the POSIX kind
    QTest::newRow("link to a record") << QStringLiteral("link");
    QTest::newRow("pipe") << QStringLiteral("pipe");
    QTest::newRow("another user's file") << QStringLiteral("foreign");
#endif
}

void InstallRecordTest::ignoresRecordNotPlainFileOfOwner()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString record = dir.filePath(QStringLiteral("db/") + InstallRecordFileName);
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("db")));
    if (kind == QLatin1String("link")) {
        QVERIFY(DiskTree::writeFile(dir.filePath(QStringLiteral("elsewhere.ini")), ValidRecord));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("elsewhere.ini")), record));
    } else if (kind == QLatin1String("pipe")) {
        QCOMPARE(QProcess::execute(QStringLiteral("mkfifo"), { record }), 0);
    } else if (kind == QLatin1String("foreign")) {
        if (!isPrivilegedUser())
            QSKIP("giving a file to another user needs root");
        QVERIFY(DiskTree::writeFile(record, ValidRecord));
        QCOMPARE(QProcess::execute(QStringLiteral("chown"), { QStringLiteral("nobody"), record }),
                 0);
    } else {
        QVERIFY(DiskTree::writeFile(record, ValidRecord + QByteArray(2 * 1024 * 1024, ';')));
    }
    UpdateResult result;
    result.installed.folder = dir.filePath(QStringLiteral("db"));
    result.installed = readInstalledDatabase(result.installed);
    QVERIFY(result.installed.md5.isEmpty());
}

// A link put at the record's name is replaced by the record; the file it led to is untouched.
void InstallRecordTest::writeReplacesLinkAtRecord()
{
    Scratch scratch;
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("db")));
    const QString target = dir.filePath(QStringLiteral("precious"));
    QVERIFY(DiskTree::writeFile(target, "keep"));
    const QString record = dir.filePath(QStringLiteral("db/") + InstallRecordFileName);
    QVERIFY(QFile::link(target, record));
    UpdateResult result;
    result.installed.folder = dir.filePath(QStringLiteral("db"));
    QVERIFY(writeInstallRecord(result.installed.folder, result.release,
                               QStringLiteral("0123456789abcdef0123456789abcdef"),
                               QStringLiteral("2024-01-31T08:05:09Z"), scratch.folder));
    QCOMPARE(DiskTree::readFile(target), QByteArray("keep"));
    QVERIFY(!QFileInfo(record).isSymLink());
    result.installed = readInstalledDatabase(result.installed);
    QCOMPARE(result.installed.md5, QStringLiteral("0123456789abcdef0123456789abcdef"));
}

KIV_TEST_CLASS(InstallRecordTest)

#include "InstallRecordTest.moc"
