#include "update/Operations.h"

#include "DiskTree.h"
#include "TestRegistry.h"
#include "core/ProgramInfo.h"
#include "core/UpdateOptions.h"
#include "update/InstallDecision.h"
#include "update/UpdateNote.h"
#include "update/UpdateResult.h"

#include <QTemporaryDir>
#include <QtTest>

class OperationsTest : public QObject
{
    Q_OBJECT

private slots:
    void decidesAvailability_data();
    void decidesAvailability();
    void preparesRun();
};

void OperationsTest::decidesAvailability_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("remoteMd5");
    QTest::addColumn<QString>("installedMd5");
    QTest::addColumn<QString>("remoteIdentity");
    QTest::addColumn<QString>("installedIdentity");
    QTest::addColumn<bool>("available");

    const QString a = QStringLiteral("aaaa");
    const QString b = QStringLiteral("bbbb");
    // Stands for a value that is not known.
    const QString none;
    // All values agree, so the missing folder alone makes the update available.
    QTest::newRow("no folder") << false << a << a << a << a << true;
    // Equal checksums settle it, and the differing identity is not consulted. The next row shows
    // the reverse: differing checksums win over equal identities.
    QTest::newRow("same md5, other identity") << true << a << a << a << b << false;
    QTest::newRow("other md5, same identity") << true << a << b << a << a << true;
    // An installed checksum has no counterpart here, so the identities decide.
    QTest::newRow("no published md5, same identity") << true << none << a << a << a << false;
    QTest::newRow("no published md5, other identity") << true << none << a << a << b << true;
    // Neither pair has both sides, so nothing shows the database to be current and the update is
    // offered.
    QTest::newRow("only md5 installed, only identity published")
        << true << none << a << a << none << true;
    // Two unknown values must not count as equal.
    QTest::newRow("nothing known") << true << none << none << none << none << true;
}

void OperationsTest::decidesAvailability()
{
    QFETCH(bool, exists);
    QFETCH(QString, remoteMd5);
    QFETCH(QString, installedMd5);
    QFETCH(QString, remoteIdentity);
    QFETCH(QString, installedIdentity);
    QFETCH(bool, available);

    UpdateResult result;
    result.installed.exists = exists;
    result.release.remoteMd5 = remoteMd5;
    result.installed.md5 = installedMd5;
    result.release.remoteIdentity = remoteIdentity;
    result.installed.identity = installedIdentity;
    QCOMPARE(isUpdateAvailable(result.release, result.installed), available);
}

void OperationsTest::preparesRun()
{
    QTemporaryDir work;
    QVERIFY(DiskTree::makeFolder(work.filePath(QStringLiteral("cwd"))));
    QVERIFY(DiskTree::makeDatabase(work.filePath(QStringLiteral("db")), "x"));
    QVERIFY(DiskTree::writeFile(work.filePath(QStringLiteral("db/kiv-update.ini")),
                                "Md5=0123456789ABCDEF0123456789ABCDEF\nSource=s\n"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.filePath(QStringLiteral("cwd"))));

    UpdateOptions options;
    options.databasePath = QStringLiteral("../cwd/./../db/");
    options.sourceUrl = QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/db");
    const PreparedRun result = prepareRun(options, false);
    options.databasePath = QStringLiteral("missing");
    const PreparedRun missing = prepareRun(options, false);
    QDir::setCurrent(previous);

    QCOMPARE(int(result.end.code), 0);
    QCOMPARE(result.source, DefaultSourceUrl);
    QCOMPARE(result.installed.folder, work.filePath(QStringLiteral("db")));
    QVERIFY(!result.installed.defaultFolder);
    QVERIFY(result.installed.exists);
    QCOMPARE(result.installed.md5, QStringLiteral("0123456789abcdef0123456789abcdef"));
    QCOMPARE(result.installed.source, QStringLiteral("s"));
    QVERIFY(result.end.outcome.isNone());
    QCOMPARE(int(missing.end.code), 0);
    QCOMPARE(missing.installed.folder, work.filePath(QStringLiteral("cwd/missing")));
    QVERIFY(!missing.installed.exists);
    QVERIFY(missing.installed.source.isEmpty());
}

KIV_TEST_CLASS(OperationsTest)

#include "OperationsTest.moc"
