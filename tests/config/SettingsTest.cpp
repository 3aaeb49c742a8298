#include "config/Settings.h"

#include "TestRegistry.h"

#include <QtTest>

namespace {

bool writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

QSettings::Status libraryStatus(const QString &iniPath)
{
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.value(QStringLiteral("x"));
    return settings.status();
}

} // namespace

// Every case gets a fresh application folder; the per-user native store of this process lives in
// a temporary configuration home set before the first settings object is made.
class SettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void iniFileGivenOnCommandLine();
    void missingSettingsFile_data();
    void missingSettingsFile();
    void commandLineWinsFieldByField();
    void dataPrefix_data();
    void dataPrefix();
    void malformedIni_data();
    void malformedIni();
    void portableInstallReadsItsOwnFile();
    void portableInstallWithoutFile();
    void unreadablePortableFile();
    void nativeStore();
    void retryFor_data();
    void retryFor();
    void storedFileNames_data();
    void storedFileNames();
    void keysCountInTheirExactSpelling_data();
    void keysCountInTheirExactSpelling();

private:
    ExitCode load(UpdateOptions &options, const QString &settingsPath, Outcome *error = nullptr)
    {
        return loadSettingsFor(appFolder, options, settingsPath, error);
    }

    QTemporaryDir configHome;
    std::unique_ptr<QTemporaryDir> temp;
    QString appFolder;
};

void SettingsTest::initTestCase()
{
    QVERIFY(configHome.isValid());
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    qputenv("HOME", configHome.path().toLocal8Bit());
}

void SettingsTest::init()
{
    temp = std::make_unique<QTemporaryDir>();
    QVERIFY(temp->isValid());
    appFolder = temp->filePath(QStringLiteral("app"));
    QVERIFY(QDir().mkpath(appFolder));
}

void SettingsTest::iniFileGivenOnCommandLine()
{
    const QString ini = temp->filePath(QStringLiteral("conf/kiv.ini"));
    QVERIFY(writeText(ini,
                      "[Scan]\nKiv\\Database\\Main\\Path=/srv/db\n"
                      "Kiv\\Database\\Main\\UpdateUrl=https://example.test/db.zip\n"
                      "[Other]\nThing=1\n"));
    UpdateOptions options;
    QVERIFY(QDir::setCurrent(temp->path()));
    QCOMPARE(load(options, QStringLiteral("conf/kiv.ini")), ExitCode::Ok);
    QCOMPARE(options.databasePath, QStringLiteral("/srv/db"));
    QCOMPARE(options.sourceUrl, QStringLiteral("https://example.test/db.zip"));
    QCOMPARE(options.settingsFile, QDir::toNativeSeparators(QFileInfo(ini).absoluteFilePath()));
}

void SettingsTest::missingSettingsFile_data()
{
    QTest::addColumn<QString>("given");
    QTest::newRow("missing file") << "no/such/kiv.ini";
    QTest::newRow("folder") << "app";
}

void SettingsTest::missingSettingsFile()
{
    QFETCH(QString, given);
    QVERIFY(QDir::setCurrent(temp->path()));
    UpdateOptions options;
    Outcome error;
    QCOMPARE(load(options, given, &error), ExitCode::InvalidArgument);
    QCOMPARE(ConfigFault(error.code), ConfigFault::SettingsFileNotFound);
    QCOMPARE(error.details, QStringList { given });
    // Without a place for the message the code alone tells.
    QCOMPARE(load(options, given), ExitCode::InvalidArgument);
}

void SettingsTest::commandLineWinsFieldByField()
{
    const QString ini = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(ini,
                      "[Scan]\nKiv\\Database\\Main\\Path=/stored/db\n"
                      "Kiv\\Database\\Main\\UpdateUrl=https://stored.test/\n"));
    UpdateOptions databaseGiven;
    databaseGiven.databasePath = QStringLiteral("/given/db");
    QCOMPARE(load(databaseGiven, ini), ExitCode::Ok);
    QCOMPARE(databaseGiven.databasePath, QStringLiteral("/given/db"));
    QCOMPARE(databaseGiven.sourceUrl, QStringLiteral("https://stored.test/"));

    UpdateOptions urlGiven;
    urlGiven.sourceUrl = QStringLiteral("https://given.test/");
    QCOMPARE(load(urlGiven, ini), ExitCode::Ok);
    QCOMPARE(urlGiven.databasePath, QStringLiteral("/stored/db"));
    QCOMPARE(urlGiven.sourceUrl, QStringLiteral("https://given.test/"));
}

void SettingsTest::dataPrefix_data()
{
    QTest::addColumn<QByteArray>("stored"); // as written in the INI file
    QTest::addColumn<bool>("portable");
    QTest::addColumn<QString>("expected"); // APP: the application folder

    QTest::newRow("whole prefix") << QByteArray("$data") << false << "APP";
    QTest::newRow("prefix and slash") << QByteArray("$data/") << false << "APP";
    QTest::newRow("prefix and backslash") << QByteArray("\"$data\\\\\"") << false << "APP";
    QTest::newRow("relative rest") << QByteArray("$data/sigs/main") << false << "APP/sigs/main";
    QTest::newRow("backslash rest")
        << QByteArray("\"$data\\\\sigs\\\\main\"") << false << "APP/sigs\\main";
    QTest::newRow("absolute rest") << QByteArray("$data//srv/db") << false << "/srv/db";
    QTest::newRow("default database, normal install") << QByteArray("$data/db") << false << "";
    QTest::newRow("default database with backslash, normal install")
        << QByteArray("\"$data\\\\db\"") << false << "";
    QTest::newRow("default database, portable") << QByteArray("$data/db") << true << "APP/db";
    QTest::newRow("capital prefix") << QByteArray("$DATA/db") << false << "$DATA/db";
    QTest::newRow("prefix followed by a letter") << QByteArray("$database") << false << "$database";
    QTest::newRow("prefix inside") << QByteArray("x/$data/db") << false << "x/$data/db";
}

void SettingsTest::dataPrefix()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, portable);
    QFETCH(QString, expected);
    const QString ini = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(ini, "[Scan]\nKiv\\Database\\Main\\Path=" + stored + "\n"));
    if (portable)
        QVERIFY(writeText(QDir(appFolder).filePath(QStringLiteral("PORTABLE")), ""));
    UpdateOptions options;
    QCOMPARE(load(options, ini), ExitCode::Ok);
    // A path from the root stays as it is; on Windows it lies on the application's drive.
    if (expected.startsWith(QLatin1Char('/')))
        expected = QDir(appFolder).absoluteFilePath(expected);
    QCOMPARE(options.databasePath, expected.replace(QStringLiteral("APP"), appFolder));
}

void SettingsTest::malformedIni_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");

    // The unterminated group header at the end is what the library rejects.
    const QByteArray broken = "[Broken\n";
    QTest::newRow("general group, quotes and blanks")
        << "[General]\nScan\\Kiv\\Database\\Main\\Path = \"/x y\" \n" + broken << "/x y"
        << "";
    QTest::newRow("no group") << "Scan\\Kiv\\Database\\Main\\UpdateUrl=http://h/a.zip\n" + broken
                              << ""
                              << "http://h/a.zip";
    QTest::newRow("nested group")
        << "; comment\n# Scan\\Kiv\\Database\\Main\\Path=/commented\n[Scan]\n"
           "Kiv\\Database\\Main\\Path=/p\n"
            + broken
        << "/p"
        << "";
    QTest::newRow("first non-empty occurrence wins")
        << "Scan\\Kiv\\Database\\Main\\Path=\nScan\\Kiv\\Database\\Main\\Path=/first\n"
           "Scan\\Kiv\\Database\\Main\\Path=/second\n"
            + broken
        << "/first"
        << "";
    QTest::newRow("key in other letter case is ignored")
        << "scan\\kiv\\database\\main\\path=/lower\n" + broken << ""
        << "";
    QTest::newRow("no unescaping, lone quote kept") << broken
            + "Scan\\Kiv\\Database\\Main\\Path=\"\nScan\\Kiv\\Database\\Main\\UpdateUrl=a\\tb\n"
                                                    << "\""
                                                    << "a\\tb";
    QTest::newRow("what the library read stays")
        << "Scan\\Kiv\\Database\\Main\\Path=/lenient\n[Scan]\nKiv\\Database\\Main\\Path=/library\n"
            + broken
        << "/library"
        << "";
    QTest::newRow("line without equals or key")
        << "[Scan]\n=Kiv\\Database\\Main\\Path\nKiv\\Database\\Main\\Path\n" + broken << ""
        << "";
}

void SettingsTest::malformedIni()
{
    QFETCH(QByteArray, text);
    const QString ini = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(ini, text));
    UpdateOptions options;
    Outcome error;
    QCOMPARE(load(options, ini, &error), ExitCode::Ok);
    // Asked of a copy: the library keeps a parsed file and reports its status only once.
    const QString copy = temp->filePath(QStringLiteral("copy.ini"));
    QVERIFY(QFile::copy(ini, copy));
    QCOMPARE(libraryStatus(copy), QSettings::FormatError);
    QVERIFY(error.isNone());
    QTEST(options.databasePath, "path");
    QTEST(options.sourceUrl, "url");
}

void SettingsTest::portableInstallReadsItsOwnFile()
{
    QVERIFY(writeText(QDir(appFolder).filePath(QStringLiteral("portable")), ""));
    QVERIFY(writeText(QDir(appFolder).filePath(QStringLiteral("kiv.ini")),
                      "[Scan]\nKiv\\Database\\Main\\Path=$data/db\n"));
    UpdateOptions options;
    QCOMPARE(load(options, QString()), ExitCode::Ok);
    QCOMPARE(options.databasePath, QDir(appFolder).filePath(QStringLiteral("db")));
    QCOMPARE(options.settingsFile,
             QDir::toNativeSeparators(QDir(appFolder).filePath(QStringLiteral("kiv.ini"))));
}

void SettingsTest::portableInstallWithoutFile()
{
    QVERIFY(writeText(QDir(appFolder).filePath(QStringLiteral("PORTABLE")), ""));
    UpdateOptions options;
    QCOMPARE(load(options, QString()), ExitCode::Ok);
    QCOMPARE(options.settingsFile,
             QDir::toNativeSeparators(QDir(appFolder).filePath(QStringLiteral("kiv.ini"))));
    QVERIFY(options.databasePath.isEmpty());
    QVERIFY(options.sourceUrl.isEmpty());
    QVERIFY(!QFileInfo::exists(QDir(appFolder).filePath(QStringLiteral("kiv.ini"))));
}

void SettingsTest::unreadablePortableFile()
{
    // A folder in the place of the portable kiv.ini cannot be read as a file.
    QVERIFY(writeText(QDir(appFolder).filePath(QStringLiteral("PORTABLE")), ""));
    const QString ini = QDir(appFolder).filePath(QStringLiteral("kiv.ini"));
    QVERIFY(QDir().mkpath(ini));
    UpdateOptions options;
    Outcome error;
    QCOMPARE(load(options, QString(), &error), ExitCode::InvalidArgument);
    QCOMPARE(ConfigFault(error.code), ConfigFault::SettingsUnreadable);
    QCOMPARE(error.details, QStringList { QDir::toNativeSeparators(ini) });
}

#ifdef Q_OS_WIN
// On Windows the native store is the registry key Software\Veldane\kiv of the current user.
void SettingsTest::nativeStore()
{
    QSettings native(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Veldane"),
                     QStringLiteral("kiv"));
    native.setValue(QStringLiteral("Scan/Kiv/Database/Main/Path"), QStringLiteral("/native/db"));
    native.setValue(QStringLiteral("Scan/Kiv/Database/Main/UpdateUrl"),
                    QStringLiteral("https://native.test/"));
    native.sync();
    // Organisation-wide entries are not consulted.
    QSettings organisation(QSettings::NativeFormat, QSettings::UserScope,
                           QStringLiteral("Veldane"));
    organisation.setValue(QStringLiteral("Scan/Kiv/Database/Main/UpdateUrl"),
                          QStringLiteral("https://organisation.test/"));
    organisation.sync();
    UpdateOptions options;
    options.databasePath = QStringLiteral("/given");
    const ExitCode loaded = load(options, QString());
    native.clear();
    native.sync();
    organisation.clear();
    organisation.sync();
    QCOMPARE(loaded, ExitCode::Ok);
    QVERIFY(
        options.settingsFile.contains(QLatin1String("HKEY_CURRENT_USER\\Software\\Veldane\\kiv")));
    QCOMPARE(options.databasePath, QStringLiteral("/given"));
    QCOMPARE(options.sourceUrl, QStringLiteral("https://native.test/"));
    UpdateOptions empty;
    QCOMPARE(load(empty, QString()), ExitCode::Ok);
    QCOMPARE(empty.sourceUrl, QString());
}
#else
void SettingsTest::nativeStore()
{
    const QString store = configHome.filePath(QStringLiteral("Veldane/kiv.conf"));
    QVERIFY(writeText(store,
                      "[Scan]\nKiv\\Database\\Main\\Path=/native/db\n"
                      "Kiv\\Database\\Main\\UpdateUrl=https://native.test/\n"));
    // Organisation-wide entries are not consulted.
    QVERIFY(writeText(configHome.filePath(QStringLiteral("Veldane.conf")),
                      "[Scan]\nKiv\\Database\\Main\\UpdateUrl=https://organisation.test/\n"));
    UpdateOptions options;
    options.databasePath = QStringLiteral("/given");
    QCOMPARE(load(options, QString()), ExitCode::Ok);
    QCOMPARE(options.settingsFile, QDir::toNativeSeparators(store));
    QCOMPARE(options.databasePath, QStringLiteral("/given"));
    QCOMPARE(options.sourceUrl, QStringLiteral("https://native.test/"));
    QVERIFY(QFile::remove(store));
    UpdateOptions empty;
    QCOMPARE(load(empty, QString()), ExitCode::Ok);
    QCOMPARE(empty.sourceUrl, QString());
    QCOMPARE(empty.settingsFile, QDir::toNativeSeparators(store));
}
#endif

void SettingsTest::retryFor_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<qint64>("given"); // -1: not on the command line
    QTest::addColumn<qint64>("expected"); // -1: left unset
    QTest::addColumn<bool>("refused"); // with RetryForNotANumber
    const QByteArray key = "[Scan]\nKiv\\Update\\RetryFor=";
    QTest::newRow("stored") << key + "600\n" << qint64(-1) << qint64(600) << false;
    QTest::newRow("command line wins") << key + "600\n" << qint64(0) << qint64(0) << false;
    QTest::newRow("absent") << QByteArray("[Scan]\n") << qint64(-1) << qint64(-1) << false;
    QTest::newRow("malformed file") << key + "30\n[Broken\n\"=\n"
                                    << qint64(-1) << qint64(30) << false;
    QTest::newRow("not a number") << key + "ten\n" << qint64(-1) << qint64(-1) << true;
}

void SettingsTest::retryFor()
{
    QFETCH(QByteArray, ini);
    QFETCH(qint64, given);
    QFETCH(qint64, expected);
    QFETCH(bool, refused);
    const QString path = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(path, ini));
    UpdateOptions options;
    if (given >= 0)
        options.retryForSeconds = quint32(given);
    Outcome error;
    QCOMPARE(load(options, path, &error), refused ? ExitCode::InvalidArgument : ExitCode::Ok);
    QCOMPARE(error.isNone(), !refused);
    if (refused) {
        QCOMPARE(ConfigFault(error.code), ConfigFault::RetryForNotANumber);
        QCOMPARE(error.details, QStringList { QStringLiteral("Scan/Kiv/Update/RetryFor") });
    }
    QCOMPARE(options.retryForSeconds ? qint64(*options.retryForSeconds) : qint64(-1), expected);
}

// The file names the store may give: the command line wins. A store that only this user can
// change may name the log (who else may change it is the end-to-end tests' part).
void SettingsTest::storedFileNames_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("expected");
    const struct
    {
        const char *key;
        const char *stored;
        const char *given;
    } keys[] = { { "PublicKey", "RWQstored", "/given.pub" },
                 { "LogFile", "/var/log/stored.log", "/given.log" } };
    for (const auto &key : keys) {
        const QString name = QString::fromLatin1(key.key);
        const QByteArray value = QByteArray(key.stored);
        const QByteArray stored
            = "[Scan]\nKiv\\Update\\" + QByteArray(key.key) + '=' + value + '\n';
        const QString storedValue = QString::fromLatin1(value);
        QTest::addRow("%s stored", key.key) << name << stored << QString() << storedValue;
        QTest::addRow("%s: command line wins", key.key)
            << name << stored << QString::fromLatin1(key.given) << QString::fromLatin1(key.given);
        QTest::addRow("%s in a malformed file, read line by line", key.key)
            << name
            << QByteArray("[Broken\nScan\\Kiv\\Update\\" + QByteArray(key.key) + '=' + value + '\n')
            << QString() << storedValue;
        QTest::addRow("%s not stored", key.key)
            << name << QByteArray("[Scan]\n") << QString() << QString();
        QTest::addRow("%s in other letter case", key.key)
            << name
            << QByteArray("[Scan]\nKiv\\Update\\" + QByteArray(key.key).toLower() + '=' + value
                          + '\n')
            << QString() << QString();
    }
}

void SettingsTest::storedFileNames()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, text);
    QFETCH(QString, given);
    QFETCH(QString, expected);
    const QString ini = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(ini, text));
    UpdateOptions options;
    QString &field = key == QLatin1String("PublicKey") ? options.publicKey : options.logFile;
    field = given;
    Outcome error;
    QCOMPARE(load(options, ini, &error), ExitCode::Ok);
    QVERIFY(error.isNone());
    QCOMPARE(field, expected);
}

void SettingsTest::keysCountInTheirExactSpelling_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("read"); // path, address, public key, test command, minimum age

    const QStringList nothing { QString(), QString(), QString(), QString(), QString() };
    QTest::newRow("exact spelling")
        << QByteArray("[Scan]\nKiv\\Database\\Main\\Path=/db\n"
                      "Kiv\\Database\\Main\\UpdateUrl=https://h/\n"
                      "Kiv\\Update\\PublicKey=RWQx\nKiv\\Update\\TestCommand=true\n"
                      "Kiv\\Update\\MinAge=2d\n")
        << QStringList { QStringLiteral("/db"), QStringLiteral("https://h/"),
                         QStringLiteral("RWQx"), QStringLiteral("true"), QStringLiteral("172800") };
    QTest::newRow("exact spelling, slashes")
        << QByteArray("[Scan]\nKiv/Database/Main/Path=/db\n")
        << QStringList { QStringLiteral("/db"), QString(), QString(), QString(), QString() };
    QTest::newRow("group in lower case")
        << QByteArray("[scan]\nKiv\\Database\\Main\\Path=/db\n") << nothing;
    QTest::newRow("last name in lower case")
        << QByteArray("[Scan]\nKiv/Database/Main/path=/db\n") << nothing;
    QTest::newRow("all in capitals")
        << QByteArray("[SCAN]\nKIV\\DATABASE\\MAIN\\UPDATEURL=https://h/\n") << nothing;
    QTest::newRow("update keys in lower case")
        << QByteArray("[Scan]\nkiv\\update\\publickey=RWQx\nkiv\\update\\testcommand=true\n"
                      "Kiv\\Update\\Minage=2d\n")
        << nothing;
}

// A settings file reads the same on every system: a key whose letter case differs from the one
// the program asks for is another key, and is ignored.
void SettingsTest::keysCountInTheirExactSpelling()
{
    QFETCH(QByteArray, text);
    const QString ini = temp->filePath(QStringLiteral("kiv.ini"));
    QVERIFY(writeText(ini, text));
    UpdateOptions options;
    Outcome error;
    QCOMPARE(load(options, ini, &error), ExitCode::Ok);
    QVERIFY(error.isNone());
    const QString minAge
        = options.minAgeSeconds ? QString::number(*options.minAgeSeconds) : QString();
    QTEST((QStringList { options.databasePath, options.sourceUrl, options.publicKey,
                         options.testCommand, minAge }),
          "read");
}

KIV_TEST_CLASS(SettingsTest)

#include "SettingsTest.moc"
