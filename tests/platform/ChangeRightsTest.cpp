#include "platform/ChangeRights.h"

#include "DiskTree.h"
#include "TestRegistry.h"
#include "Unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

// Who may change a file: owners and permission bits on the whole way from the root, the sticky
// bit, and links followed to where the file really is.
class ChangeRightsTest : public QObject
{
    Q_OBJECT

private slots:
    void permissionBitsOnTheWay_data();
    void permissionBitsOnTheWay();
    void fileOfAnotherUser_data();
    void fileOfAnotherUser();
    void linksAreJudgedWhereTheyLead_data();
    void linksAreJudgedWhereTheyLead();
    void missingFileCannotBeRead();
};

namespace {

// A private temporary folder holding folder/file with the given modes. The folder's path is
// canonical, as the reports name it.
struct Place
{
    QTemporaryDir root;
    QString folder;
    QString file;

    bool make(const QString &folderName, unsigned folderMode, unsigned fileMode)
    {
        folder = QFileInfo(root.path()).canonicalFilePath() + QLatin1Char('/') + folderName;
        file = folder + QStringLiteral("/settings.ini");
        return root.isValid() && DiskTree::makeFolder(folder) && DiskTree::writeFile(file, "x")
            && ::chmod(QFile::encodeName(folder).constData(), folderMode) == 0
            && ::chmod(QFile::encodeName(file).constData(), fileMode) == 0;
    }
};

} // namespace

void ChangeRightsTest::permissionBitsOnTheWay_data()
{
    QTest::addColumn<unsigned>("folderMode");
    QTest::addColumn<unsigned>("fileMode");
    QTest::addColumn<QString>("reported"); // empty: trusted; else "file" or "folder"
    QTest::addColumn<QString>("reason");

    QTest::newRow("own file, private folder") << 0700u << 0600u << QString() << QString();
    QTest::newRow("readable by all") << 0755u << 0644u << QString() << QString();
    QTest::newRow("file writable by group")
        << 0755u << 0664u << QStringLiteral("file") << QStringLiteral("writable by its group");
    QTest::newRow("file writable by others")
        << 0755u << 0646u << QStringLiteral("file") << QStringLiteral("writable by others");
    QTest::newRow("folder writable by group")
        << 0775u << 0644u << QStringLiteral("folder") << QStringLiteral("writable by its group");
    QTest::newRow("folder writable by others")
        << 0777u << 0644u << QStringLiteral("folder") << QStringLiteral("writable by others");
    // Others may add entries, but not rename or remove ours.
    QTest::newRow("sticky folder writable by others") << 01777u << 0644u << QString() << QString();
}

void ChangeRightsTest::permissionBitsOnTheWay()
{
    QFETCH(unsigned, folderMode);
    QFETCH(unsigned, fileMode);
    QFETCH(QString, reported);
    QFETCH(QString, reason);
    Place place;
    QVERIFY(place.make(QStringLiteral("folder"), folderMode, fileMode));
    const ChangeRights rights = changeRightsOf(place.file);
    QCOMPARE(rights.onlyTrusted, reported.isEmpty());
    QCOMPARE(rights.path,
             reported.isEmpty()                      ? QString()
                 : reported == QLatin1String("file") ? place.file
                                                     : place.folder);
    QCOMPARE(rights.reason, reason);
}

void ChangeRightsTest::fileOfAnotherUser_data()
{
    QTest::addColumn<unsigned>("folderMode");
    QTest::addColumn<QString>("reported");
    QTest::addColumn<QString>("reason");
    QTest::newRow("private folder")
        << 0755u << QStringLiteral("file") << QStringLiteral("owned by user nobody");
    // The sticky bit protects only what the running user or root owns.
    QTest::newRow("sticky folder")
        << 01777u << QStringLiteral("folder") << QStringLiteral("writable by others");
}

void ChangeRightsTest::fileOfAnotherUser()
{
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    QFETCH(unsigned, folderMode);
    QFETCH(QString, reported);
    QFETCH(QString, reason);
    Place place;
    QVERIFY(place.make(QStringLiteral("folder"), folderMode, 0644));
    QCOMPARE(::chown(QFile::encodeName(place.file).constData(), Unprivileged::UserId,
                     Unprivileged::GroupId),
             0);
    const ChangeRights rights = changeRightsOf(place.file);
    QVERIFY(!rights.onlyTrusted);
    QCOMPARE(rights.path, reported == QLatin1String("file") ? place.file : place.folder);
    QCOMPARE(rights.reason, reason);
}

void ChangeRightsTest::linksAreJudgedWhereTheyLead_data()
{
    QTest::addColumn<bool>("linkInOpenFolder");
    // The link leads into a folder others may write: that folder is named, not the link's.
    QTest::newRow("link to an open folder") << false;
    // Others may replace the link itself.
    QTest::newRow("link in an open folder") << true;
}

void ChangeRightsTest::linksAreJudgedWhereTheyLead()
{
    QFETCH(bool, linkInOpenFolder);
    Place place;
    QVERIFY(place.make(QStringLiteral("open"), 0777, 0644));
    const QString privateFolder
        = QFileInfo(place.root.path()).canonicalFilePath() + QStringLiteral("/private");
    QVERIFY(DiskTree::makeFolder(privateFolder));
    QCOMPARE(::chmod(QFile::encodeName(privateFolder).constData(), 0700), 0);
    const QString privateFile = privateFolder + QStringLiteral("/settings.ini");
    QVERIFY(DiskTree::writeFile(privateFile, "x"));
    // Relative targets, as the system resolves them from the link's own folder.
    const QString link = linkInOpenFolder ? place.folder + QStringLiteral("/link")
                                          : privateFolder + QStringLiteral("/link");
    QVERIFY(QFile::link(linkInOpenFolder ? QStringLiteral("../private/settings.ini")
                                         : QStringLiteral("../open/settings.ini"),
                        link));
    const ChangeRights rights = changeRightsOf(link);
    QVERIFY(!rights.onlyTrusted);
    QCOMPARE(rights.path, place.folder);
    QCOMPARE(rights.reason, QStringLiteral("writable by others"));
    QVERIFY(changeRightsOf(privateFile).onlyTrusted);
}

void ChangeRightsTest::missingFileCannotBeRead()
{
    QTemporaryDir root;
    const QString missing = QFileInfo(root.path()).canonicalFilePath() + QStringLiteral("/none");
    const ChangeRights rights = changeRightsOf(missing);
    QVERIFY(!rights.onlyTrusted);
    QCOMPARE(rights.path, missing);
    QVERIFY2(rights.reason.startsWith(QLatin1String("cannot be read: ")),
             qPrintable(rights.reason));
}

KIV_TEST_CLASS(ChangeRightsTest)
#include "ChangeRightsTest.moc"
