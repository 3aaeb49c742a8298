#include "update/InstallRecord.h"

#include "DiskTree.h"
#include "TestRegistry.h"
#include "update/UpdateResult.h"

#include <QTemporaryDir>
#include <QtTest>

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

    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.path();
    result.release.source = source;
    result.release.archive = archive;
    result.release.release = release;
    result.release.remoteIdentity = identity;
    QVERIFY(writeInstallRecord(result, QStringLiteral("0123456789abcdef0123456789abcdef"),
                               QStringLiteral("2024-01-31T08:05:09Z")));
    QCOMPARE(DiskTree::readFile(dir.filePath(InstallRecordFileName)), expected);
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList { InstallRecordFileName });
}

void InstallRecordTest::keepsOldRecordWhenWriteFails()
{
    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.filePath(QStringLiteral("missing"));
    QVERIFY(!writeInstallRecord(result, QString(), QString()));
    QVERIFY(!QFileInfo::exists(result.installed.folder));

    // A folder in the record's place cannot be replaced by the save-and-rename.
    result.installed.folder = dir.path();
    QVERIFY(
        DiskTree::writeFile(dir.filePath(InstallRecordFileName + QStringLiteral("/keep")), "old"));
    QVERIFY(!writeInstallRecord(result, QString(), QString()));
    QCOMPARE(DiskTree::readFile(dir.filePath(InstallRecordFileName + QStringLiteral("/keep"))),
             QByteArray("old"));
    QVERIFY(!writeFileAtomically(dir.filePath(InstallRecordFileName), "new"));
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
    const QString path = dir.filePath(QStringLiteral("pairs.ini"));
    QVERIFY(DiskTree::writeFile(path, content));
    const QMap<QString, QString> pairs = readKeyValueFile(path);
    QCOMPARE(pairs.value(key), value);
    QCOMPARE(pairs.size(), count);
    QVERIFY(readKeyValueFile(dir.filePath(QStringLiteral("absent.ini"))).isEmpty());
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
    readInstallRecord(result);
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
    readInstallRecord(result);
    QCOMPARE(result.installed.at, QStringLiteral("?]0;owned??[2J2024?1m"));
}

void InstallRecordTest::missingRecordLeavesFieldsEmpty()
{
    QTemporaryDir dir;
    UpdateResult result;
    result.installed.folder = dir.path();
    result.installed.md5 = QStringLiteral("stale");
    result.installed.identity = QStringLiteral("stale");
    readInstallRecord(result);
    QVERIFY(result.installed.md5.isEmpty());
    QVERIFY(result.installed.identity.isEmpty());
    QVERIFY(result.installed.at.isEmpty());
    QVERIFY(result.installed.source.isEmpty());
}

KIV_TEST_CLASS(InstallRecordTest)

#include "InstallRecordTest.moc"
