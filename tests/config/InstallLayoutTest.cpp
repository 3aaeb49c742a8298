#include "config/InstallLayout.h"

#include "TestRegistry.h"

#include <QStandardPaths>
#include <QtTest>

namespace {

bool makeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

} // namespace

// Runs in a temporary current folder with the two per-user variables under the test's control.
class InstallLayoutTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void portableMarker_data();
    void portableMarker();
    void userDataFolder_data();
    void userDataFolder();
    void cacheFolderOfAServiceFirst_data();
    void cacheFolderOfAServiceFirst();
    void defaultDatabaseFolder_data();
    void defaultDatabaseFolder();
    void linkedDatabaseFolderCounts();
    void userDatabaseFolderIsItsDb();
    void pathKeyOfSpellings();
    void pathKeyOfMissingFileBehindLink();
    void pathKeyOfMissingParent();

private:
    QString path(const QString &relative) const { return temp->filePath(relative); }

    std::unique_ptr<QTemporaryDir> temp;
    QString previousCurrent;
};

void InstallLayoutTest::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    previousCurrent = QDir::currentPath();
    QVERIFY(QDir().mkpath(path(QStringLiteral("current"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("app"))));
    QVERIFY(QDir::setCurrent(path(QStringLiteral("current"))));
    qunsetenv("KIV_USER_DATA_DIR");
    qunsetenv("LOCALAPPDATA");
    qputenv("XDG_DATA_HOME", path(QStringLiteral("xdg-data")).toLocal8Bit());
}

void InstallLayoutTest::cleanup()
{
    QDir::setCurrent(previousCurrent);
    qunsetenv("KIV_USER_DATA_DIR");
    qunsetenv("LOCALAPPDATA");
    qunsetenv("XDG_DATA_HOME");
    temp.reset();
}

void InstallLayoutTest::portableMarker_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("isFolder");
    QTest::addColumn<bool>("portable");

    QTest::newRow("no marker") << "" << false << false;
    QTest::newRow("PORTABLE file") << "PORTABLE" << false << true;
    QTest::newRow("portable file") << "portable" << false << true;
#ifndef Q_OS_WIN // names on Windows match in any letter case
    QTest::newRow("Portable file") << "Portable" << false << false;
#endif
    QTest::newRow("PORTABLE folder") << "PORTABLE" << true << false;
    QTest::newRow("portable folder") << "portable" << true << false;
}

void InstallLayoutTest::portableMarker()
{
    QFETCH(QString, fileName);
    QFETCH(bool, isFolder);
    const QString app = path(QStringLiteral("app"));
    if (!fileName.isEmpty()) {
        const QString marker = QDir(app).filePath(fileName);
        QVERIFY(isFolder ? QDir().mkpath(marker) : makeFile(marker));
    }
    QTEST(isPortableInstallIn(app), "portable");
}

void InstallLayoutTest::userDataFolder_data()
{
    QTest::addColumn<QByteArray>("userDataDir"); // "-": unset
    QTest::addColumn<QByteArray>("localAppData");
    QTest::addColumn<QString>("expected"); // relative to the temporary folder

    QTest::newRow("own variable first")
        << QByteArray("TEMP/mine/./x/") << QByteArray("TEMP/l") << "mine/x";
    QTest::newRow("own variable relative")
        << QByteArray("rel/../user") << QByteArray("-") << "current/user";
    QTest::newRow("own variable empty")
        << QByteArray("") << QByteArray("TEMP/l") << "l/Veldane/kiv";
    QTest::newRow("local app data") << QByteArray("-") << QByteArray("TEMP/l//") << "l/Veldane/kiv";
    QTest::newRow("local app data empty")
        << QByteArray("-") << QByteArray("") << "GENERIC/Veldane/kiv";
    QTest::newRow("neither") << QByteArray("-") << QByteArray("-") << "GENERIC/Veldane/kiv";
}

void InstallLayoutTest::userDataFolder()
{
    QFETCH(QByteArray, userDataDir);
    QFETCH(QByteArray, localAppData);
    QFETCH(QString, expected);
    const QByteArray tempPath = temp->path().toLocal8Bit();
    if (userDataDir != "-")
        qputenv("KIV_USER_DATA_DIR", userDataDir.replace("TEMP", tempPath));
    if (localAppData != "-")
        qputenv("LOCALAPPDATA", localAppData.replace("TEMP", tempPath));
        // Without LOCALAPPDATA the system's per-user data folder stands in: XDG_DATA_HOME, which
        // the test sets, or on Windows the one the system names (where LOCALAPPDATA points).
#ifdef Q_OS_WIN
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (expected.startsWith(QLatin1String("GENERIC/"))) {
        QCOMPARE(::userDataFolder(),
                 QDir::cleanPath(expected.replace(QStringLiteral("GENERIC"), generic)));
        return;
    }
#endif
    QCOMPARE(::userDataFolder(),
             path(expected.replace(QStringLiteral("GENERIC"), QStringLiteral("xdg-data"))));
}

void InstallLayoutTest::cacheFolderOfAServiceFirst_data()
{
    QTest::addColumn<QByteArray>("serviceFolders"); // TEMP: the temporary folder
    QTest::addColumn<QString>("expected"); // below the temporary folder; GENERIC: the user's

    const QByteArray separator = QDir::listSeparator() == QLatin1Char(';') ? ";" : ":";
    QTest::newRow("service folder") << QByteArray("TEMP/service") << "service";
    QTest::newRow("first of several") << "TEMP/first" + separator + "TEMP/second"
                                      << "first";
    QTest::newRow("relative") << QByteArray("rel/./svc") << "current/rel/svc";
    QTest::newRow("none") << QByteArray() << "GENERIC/Veldane/kiv";
}

void InstallLayoutTest::cacheFolderOfAServiceFirst()
{
    QFETCH(QByteArray, serviceFolders);
    QFETCH(QString, expected);
    qputenv("XDG_CACHE_HOME", path(QStringLiteral("xdg-cache")).toLocal8Bit());
    if (serviceFolders.isEmpty())
        qunsetenv("CACHE_DIRECTORY");
    else
        qputenv("CACHE_DIRECTORY", serviceFolders.replace("TEMP", temp->path().toLocal8Bit()));
    const QString folder = cacheFolder();
    qunsetenv("CACHE_DIRECTORY");
    qunsetenv("XDG_CACHE_HOME");
#ifdef Q_OS_WIN
    const QString generic = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (expected.startsWith(QLatin1String("GENERIC/"))) {
        QCOMPARE(folder, QDir::cleanPath(expected.replace(QStringLiteral("GENERIC"), generic)));
        return;
    }
#endif
    QCOMPARE(folder,
             path(expected.replace(QStringLiteral("GENERIC"), QStringLiteral("xdg-cache"))));
}

void InstallLayoutTest::defaultDatabaseFolder_data()
{
    QTest::addColumn<QStringList>("existing"); // folders made below the temporary folder
    QTest::addColumn<bool>("portable");
    QTest::addColumn<QString>("expected");

    const QString user = QStringLiteral("user/db");
    const QString app = QStringLiteral("app/db");
    const QString current = QStringLiteral("current/db");
    QTest::newRow("all three") << QStringList { user, app, current } << false << user;
    QTest::newRow("portable skips the user folder")
        << QStringList { user, app, current } << true << app;
    QTest::newRow("portable with only the user folder") << QStringList { user } << true << current;
    QTest::newRow("application folder") << QStringList { app, current } << false << app;
    QTest::newRow("current folder") << QStringList { current } << false << current;
    QTest::newRow("none: the current folder") << QStringList() << false << current;
}

void InstallLayoutTest::defaultDatabaseFolder()
{
    QFETCH(QStringList, existing);
    QFETCH(bool, portable);
    QFETCH(QString, expected);
    qputenv("KIV_USER_DATA_DIR", path(QStringLiteral("user")).toLocal8Bit());
    for (const QString &folder : qAsConst(existing))
        QVERIFY(QDir().mkpath(path(folder)));
    if (portable)
        QVERIFY(makeFile(path(QStringLiteral("app/PORTABLE"))));
    QCOMPARE(defaultDatabaseFolderFor(path(QStringLiteral("app"))), path(expected));
}

void InstallLayoutTest::linkedDatabaseFolderCounts()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut file on Windows, not a link the file system follows");
#endif
    qputenv("KIV_USER_DATA_DIR", path(QStringLiteral("user")).toLocal8Bit());
    QVERIFY(QDir().mkpath(path(QStringLiteral("user"))));
    // A file named db is no database folder; a link to a folder is one.
    QVERIFY(makeFile(path(QStringLiteral("user/db"))));
    QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere"))));
    QVERIFY(QFile::link(path(QStringLiteral("elsewhere")), path(QStringLiteral("app/db"))));
    QCOMPARE(defaultDatabaseFolderFor(path(QStringLiteral("app"))), path(QStringLiteral("app/db")));
}

void InstallLayoutTest::userDatabaseFolderIsItsDb()
{
    qputenv("KIV_USER_DATA_DIR", "somewhere/../user/");
    QCOMPARE(userDatabaseFolder(), path(QStringLiteral("current/user/db")));
}

void InstallLayoutTest::pathKeyOfSpellings()
{
    QVERIFY(QDir().mkpath(path(QStringLiteral("Data/Kiv"))));
    const QString key = pathKey(path(QStringLiteral("Data/Kiv")));
    QCOMPARE(key, QFileInfo(path(QStringLiteral("Data/Kiv"))).canonicalFilePath().toLower());
    QCOMPARE(pathKey(path(QStringLiteral("Data//Kiv/"))), key);
    QCOMPARE(pathKey(path(QStringLiteral("Data/x/../Kiv/."))), key);
    QVERIFY(QDir::setCurrent(path(QStringLiteral("Data"))));
    QCOMPARE(pathKey(QStringLiteral("Kiv")), key);
    QVERIFY(pathKey(path(QStringLiteral("Data/Kiv2"))) != key);
}

void InstallLayoutTest::pathKeyOfMissingFileBehindLink()
{
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut file on Windows, not a link the file system follows");
#endif
    QVERIFY(QDir().mkpath(path(QStringLiteral("Real"))));
    QVERIFY(QFile::link(path(QStringLiteral("Real")), path(QStringLiteral("Link"))));
    const QString real = QFileInfo(path(QStringLiteral("Real"))).canonicalFilePath();
    QCOMPARE(pathKey(path(QStringLiteral("Link/Missing.Txt"))),
             (real + QStringLiteral("/Missing.Txt")).toLower());
    // An existing folder behind the link resolves to the same key as its real path.
    QVERIFY(QDir().mkpath(path(QStringLiteral("Real/Sub"))));
    QCOMPARE(pathKey(path(QStringLiteral("Link/Sub"))), pathKey(path(QStringLiteral("Real/Sub"))));
}

void InstallLayoutTest::pathKeyOfMissingParent()
{
    const QString missing = path(QStringLiteral("No/Such/./Place/"));
    QCOMPARE(pathKey(missing), QDir::cleanPath(missing).toLower());
}

KIV_TEST_CLASS(InstallLayoutTest)

#include "InstallLayoutTest.moc"
