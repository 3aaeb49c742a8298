#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The command a check suggests must install into the database it checked, from the source it
// checked: pasted as shown, it may not fall back to the default folder or the default source.
class SuggestedCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void checkSuggestsTheCommandForItsDatabase_data();
    void checkSuggestsTheCommandForItsDatabase();
};

namespace {

// A minisign key line: "Ed", a key id and an Ed25519 public key, in base64.
QString keyLine()
{
    const QByteArray key = QByteArray("Ed") + QByteArray(8, '\x11') + QByteArray(32, '\x22');
    return QString::fromLatin1(key.toBase64());
}

} // namespace

// The words of the command line and of the expected command hold placeholders: URL (the
// release page), LOGIN_URL (the same with a user name and password), DB, INI (a settings file
// naming both), KEY (a key line) and FILE (a local archive).
void SuggestedCommandTest::checkSuggestsTheCommandForItsDatabase_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("command");

    // Runs that use no option beyond the long-standing ones keep the long-standing sentence.
    QTest::newRow("long-standing options only")
        << argumentList({ "-c", "--nosettings", "-U", "URL", "-D", "DB", "--noproxy", "--timeout",
                          "20000", "--nouserfolder" })
        << QStringLiteral("kiv-update");
    QTest::newRow("request log") << argumentList(
        { "-c", "--nosettings", "-U", "URL", "-D", "DB", "--verbose" })
                                 << QStringLiteral("kiv-update --nosettings -D DB -U URL");
    QTest::newRow("typed in another order")
        << argumentList({ "--verbose", "-D", "DB", "-c", "-U", "URL", "--nosettings" })
        << QStringLiteral("kiv-update --nosettings -D DB -U URL");
    // How requests travel and when an update is due do not choose the database.
    QTest::newRow("no per-user folder, retries")
        << argumentList({ "-c", "--nosettings", "--nouserfolder", "-U", "URL", "-D", "DB",
                          "--retry-for", "0", "--timeout", "20000" })
        << QStringLiteral("kiv-update --nosettings -D DB --nouserfolder -U URL");
    QTest::newRow("minimum age") << argumentList(
        { "-c", "--nosettings", "-U", "URL", "-D", "DB", "--min-age", "0" })
                                 << QStringLiteral("kiv-update --nosettings -D DB -U URL");
    // What the settings file names, the command reads from it again.
    QTest::newRow("settings file")
        << argumentList({ "-c", "-s", "INI", "--verbose" }) << QStringLiteral("kiv-update -s INI");
    QTest::newRow("settings file and a database of its own")
        << argumentList({ "--settings", "INI", "--database", "DB", "-c", "--verbose" })
        << QStringLiteral("kiv-update -s INI -D DB");
    QTest::newRow("public key") << argumentList(
        { "-c", "--nosettings", "-U", "URL", "-D", "DB", "--public-key",
          "KEY" }) << QStringLiteral("kiv-update --nosettings -D DB -U URL --public-key KEY");
    QTest::newRow("local archive")
        << argumentList({ "-c", "--nosettings", "-D", "DB", "--archive", "FILE" })
        << QStringLiteral("kiv-update --nosettings -D DB --archive FILE");
    QTest::newRow("user name and password left out")
        << argumentList({ "-c", "--nosettings", "-U", "LOGIN_URL", "-D", "DB", "--verbose" })
        << QStringLiteral("kiv-update --nosettings -D DB -U URL");
}

void SuggestedCommandTest::checkSuggestsTheCommandForItsDatabase()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, command);
    UpdateScene scene;
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    QVERIFY(scene.installDatabase("old", QStringLiteral("ffffffffffffffffffffffffffffffff")));
    const QString url = scene.release.sourceUrl();
    const QString file = scene.runner.rootPath() + QStringLiteral("/media/db.zip");
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    QFile archiveFile(file);
    QVERIFY(archiveFile.open(QIODevice::WriteOnly) && archiveFile.write(archive) == archive.size());
    archiveFile.close();
    const QString ini = scene.runner.rootPath() + QStringLiteral("/kiv.ini");
    QFile settings(ini);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[Scan]\nKiv\\Database\\Main\\Path=" + scene.database.toUtf8()
                   + "\nKiv\\Database\\Main\\UpdateUrl=" + url.toUtf8() + "\n");
    settings.close();

    const QMap<QString, QString> values {
        { QStringLiteral("URL"), url },
        { QStringLiteral("LOGIN_URL"),
          QString(url).replace(QStringLiteral("://"), QStringLiteral("://reader:s3cret@")) },
        { QStringLiteral("DB"), scene.database },
        { QStringLiteral("INI"), ini },
        { QStringLiteral("KEY"), keyLine() },
        { QStringLiteral("FILE"), file },
    };
    for (QString &argument : arguments)
        argument = values.value(argument, argument);
    QStringList words = command.split(QLatin1Char(' '));
    for (QString &word : words)
        word = values.value(word, word);
    // The values are plain words for a shell: none needs quoting.
    const QByteArray expected = "\nAn update is available. Run "
        + words.join(QLatin1Char(' ')).toUtf8() + " to install it.\n";

    const ProcessOutcome outcome = scene.runner.run(arguments);
    QVERIFY2(outcome.exitedWith(1), outcome.standardError.constData());
    QVERIFY2(outcome.standardOutput.endsWith(expected), outcome.standardOutput.constData());
    QVERIFY(!outcome.standardOutput.contains("s3cret"));
}

KIV_TEST_CLASS(SuggestedCommandTest)

#include "SuggestedCommandTest.moc"
