#include "source/ReleaseAddress.h"

#include "TestRegistry.h"

#include <QUrl>
#include <QtTest>

class ReleaseAddressTest : public QObject
{
    Q_OBJECT

private slots:
    void classifies_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("recognised");
        QTest::addColumn<bool>("latest");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("repository");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("webRoot");

        const QString gh = QStringLiteral("https://github.com");
        const QString o = QStringLiteral("orvel");
        const QString r = QStringLiteral("Kivscan");
        const QString none;
        auto row = [](const char *name) { return &QTest::newRow(name); };
        *row("default source") << gh
                + QStringLiteral("/orvel/Kivscan/releases/tag/current-database")
                               << true << false << o << r << QStringLiteral("current-database")
                               << none << gh;
        *row("host in capitals") << QStringLiteral("https://GitHub.COM/orvel/Kivscan") << true
                                 << true << o << r << none << none << gh;
        *row("bare repository") << gh + QStringLiteral("/orvel/Kivscan") << true << true << o << r
                                << none << none << gh;
        *row("trailing slash") << gh + QStringLiteral("/orvel/Kivscan/") << true << true << o << r
                               << none << none << gh;
        *row("doubled slashes") << gh + QStringLiteral("//orvel//Kivscan//releases//latest") << true
                                << true << o << r << none << none << gh;
        *row("releases page") << gh + QStringLiteral("/orvel/Kivscan/releases") << true << true << o
                              << r << none << none << gh;
        *row("download") << gh + QStringLiteral("/orvel/Kivscan/releases/download/v2/full.zip")
                         << true << false << o << r << QStringLiteral("v2")
                         << QStringLiteral("full.zip") << gh;
        *row("bare repository elsewhere") << QStringLiteral("https://mirror.example/orvel/Kivscan")
                                          << false << false << o << r << none << none << none;
        *row("latest elsewhere with port and user")
            << QStringLiteral("http://anna:pw@mirror.example:8080/orvel/Kivscan/releases/latest")
            << true << true << o << r << none << none
            << QStringLiteral("http://anna:pw@mirror.example:8080");
        *row("archive of a branch") << gh + QStringLiteral("/orvel/Kivscan/archive/main.zip")
                                    << false << false << none << none << none << none << none;
        *row("segments compared exactly") << gh + QStringLiteral("/orvel/Kivscan/Releases/latest")
                                          << false << false << none << none << none << none << none;
        *row("tag page without a tag") << gh + QStringLiteral("/orvel/Kivscan/releases/tag")
                                       << false << false << o << r << none << none << gh;
        *row("download without a file")
            << gh + QStringLiteral("/orvel/Kivscan/releases/download/current-database") << false
            << false << o << r << none << none << gh;
        *row("one segment") << gh + QStringLiteral("/orvel") << false << false << none << none
                            << none << none << none;
        *row("encoded slash stays in the tag")
            << gh + QStringLiteral("/orvel/Kivscan/releases/tag/v1%2F2") << true << false << o << r
            << QStringLiteral("v1/2") << none << gh;
        *row("query and fragment ignored")
            << gh + QStringLiteral("/orvel/Kivscan/releases/latest?x=1#top") << true << true << o
            << r << none << none << gh;
        *row("utf-8 decoded") << gh + QStringLiteral("/orvel/Kivscan/releases/tag/caf%C3%A9")
                              << true << false << o << r << QStringLiteral("caf\u00e9") << none
                              << gh;
    }

    void classifies()
    {
        QFETCH(QString, address);
        QFETCH(QString, webRoot);
        const GitHubReleaseAddress parsed = parseReleaseAddress(QUrl(address, QUrl::TolerantMode));
        QTEST(parsed.recognised, "recognised");
        QTEST(parsed.latest, "latest");
        QTEST(parsed.tag, "tag");
        QTEST(parsed.fileName, "fileName");
        if (!webRoot.isEmpty()) {
            QTEST(parsed.owner, "owner");
            QTEST(parsed.repository, "repository");
            QCOMPARE(parsed.webRoot, webRoot);
        }
    }

    void downloadAddress_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain")
            << QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/current-database")
            << QStringLiteral("current-database") << QStringLiteral("db.zip")
            << QStringLiteral(
                   "https://github.com/orvel/Kivscan/releases/download/current-database/db.zip");
        QTest::newRow("slash and space encoded")
            << QStringLiteral("https://github.com/orvel/Kivscan/releases/tag/v1%2F2")
            << QStringLiteral("v1/2") << QStringLiteral("a b.zip")
            << QStringLiteral(
                   "https://github.com/orvel/Kivscan/releases/download/v1%2F2/a%20b.zip");
        QTest::newRow("user info and port kept")
            << QStringLiteral("http://anna:pw@mirror.example:8080/orvel/Kivscan/releases/latest")
            << QStringLiteral("a b") << QStringLiteral("db.zip.md5")
            << QStringLiteral("http://anna:pw@mirror.example:8080/orvel/Kivscan/releases/"
                              "download/a%20b/db.zip.md5");
        QTest::newRow("unreserved kept, others encoded")
            << QStringLiteral("https://github.com/orvel/Kivscan") << QStringLiteral("v1.0_rc-2~x")
            << QStringLiteral("caf\u00e9?#.zip")
            << QStringLiteral("https://github.com/orvel/Kivscan/releases/download/v1.0_rc-2~x/"
                              "caf%C3%A9%3F%23.zip");
    }

    void downloadAddress()
    {
        QFETCH(QString, source);
        QFETCH(QString, tag);
        QFETCH(QString, fileName);
        const GitHubReleaseAddress parsed = parseReleaseAddress(QUrl(source, QUrl::TolerantMode));
        QVERIFY(parsed.recognised);
        QTEST(releaseDownloadAddress(parsed, tag, fileName), "expected");
    }
};

KIV_TEST_CLASS(ReleaseAddressTest)

#include "ReleaseAddressTest.moc"
