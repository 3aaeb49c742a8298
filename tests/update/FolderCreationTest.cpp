#include "TestRegistry.h"
#include "update/FolderCreation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// Missing folders above a database or a cache are made from the handle of the folder above; what
// stands where a folder is to be made is never followed.
class FolderCreationTest : public QObject
{
    Q_OBJECT

private slots:
    void makesMissingLevels_data()
    {
        QTest::addColumn<QString>("path"); // below the temporary folder
        QTest::newRow("existing") << QString();
        QTest::newRow("one missing") << QStringLiteral("a");
        QTest::newRow("three missing") << QStringLiteral("a/b/c");
#ifndef Q_OS_WIN // Windows makes shortcut files, not links
        QTest::newRow("through a link to a folder") << QStringLiteral("elsewhere-link/b");
#endif
    }

    void makesMissingLevels()
    {
        QFETCH(QString, path);
        QTemporaryDir root;
#ifndef Q_OS_WIN
        QVERIFY(QDir().mkdir(root.filePath(QStringLiteral("elsewhere"))));
        QVERIFY(QFile::link(root.filePath(QStringLiteral("elsewhere")),
                            root.filePath(QStringLiteral("elsewhere-link"))));
#endif
        const QString target = path.isEmpty() ? root.path() : root.filePath(path);
        FolderHandle folder;
        QCOMPARE(openOrMakeFolders(target, folder), FolderHandle::Open::Opened);
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY(folder.makeFolder(QStringLiteral("inside")));
        QVERIFY(QFileInfo(target + QStringLiteral("/inside")).isDir());
    }

    void refusesWhatStandsWhereAFolderIsMade_data()
    {
        QTest::addColumn<bool>("dangling");
#ifndef Q_OS_WIN
        QTest::newRow("dangling link") << true;
#endif
        QTest::newRow("file") << false;
    }

    void refusesWhatStandsWhereAFolderIsMade()
    {
        QFETCH(bool, dangling);
        QTemporaryDir root;
        const QString planted = root.filePath(QStringLiteral("a"));
        const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
        if (dangling) {
            QVERIFY(QFile::link(elsewhere, planted));
        } else {
            QFile file(planted);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        FolderHandle folder;
        QVERIFY(openOrMakeFolders(planted + QStringLiteral("/b"), folder)
                != FolderHandle::Open::Opened);
        QVERIFY(!folder.isOpen());
        QVERIFY(!QFileInfo::exists(elsewhere));
    }
};

KIV_TEST_CLASS(FolderCreationTest)

#include "FolderCreationTest.moc"
