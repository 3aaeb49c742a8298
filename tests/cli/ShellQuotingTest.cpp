#include "cli/ShellQuoting.h"

#include "TestRegistry.h"

#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

class ShellQuotingTest : public QObject
{
    Q_OBJECT

private slots:
    void quotesWhatTheShellWouldRead_data();
    void quotesWhatTheShellWouldRead();
    void quotesWhatWindowsWouldRead_data();
    void quotesWhatWindowsWouldRead();
};

void ShellQuotingTest::quotesWhatTheShellWouldRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain path") << QStringLiteral("/media/usb/db-2026_01.zip")
                                << QStringLiteral("/media/usb/db-2026_01.zip");
    QTest::newRow("blank") << QStringLiteral("kiv db.zip") << QStringLiteral("'kiv db.zip'");
    QTest::newRow("empty") << QString() << QStringLiteral("''");
    QTest::newRow("apostrophe") << QStringLiteral("it's.zip") << QStringLiteral("'it'\\''s.zip'");
    QTest::newRow("home not meant") << QStringLiteral("~/db.zip") << QStringLiteral("'~/db.zip'");
    QTest::newRow("variable and glob")
        << QStringLiteral("$HOME/*.zip") << QStringLiteral("'$HOME/*.zip'");
    QTest::newRow("letter beyond ASCII")
        << QStringLiteral("caf\u00e9.zip") << QStringLiteral("'caf\u00e9.zip'");
    QTest::newRow("line feed and escape")
        << QStringLiteral("a\nb\x1b[2J.zip") << QStringLiteral("$'a\\x0ab\\x1b[2J.zip'");
    QTest::newRow("control beyond ASCII with quote")
        << QStringLiteral("it's\u0085\\.zip") << QStringLiteral("$'it\\'s\\xc2\\x85\\\\.zip'");
}

// A shell reads the quoted word back as the text, whatever it holds.
void ShellQuotingTest::quotesWhatTheShellWouldRead()
{
    QFETCH(QString, text);
    QTEST(shellQuoted(text), "quoted");
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (bash.isEmpty())
        return;
    QProcess shell;
    shell.start(bash, { QStringLiteral("-c"), QStringLiteral("printf %s ") + shellQuoted(text) });
    QVERIFY(shell.waitForFinished(10000));
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), text);
}

void ShellQuotingTest::quotesWhatWindowsWouldRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain path") << QStringLiteral("C:\\kiv\\db-2026_01.zip")
                                << QStringLiteral("C:\\kiv\\db-2026_01.zip");
    QTest::newRow("blank") << QStringLiteral("C:\\Program Files\\kiv")
                           << QStringLiteral("\"C:\\Program Files\\kiv\"");
    QTest::newRow("empty") << QString() << QStringLiteral("\"\"");
    QTest::newRow("apostrophe") << QStringLiteral("it's.zip") << QStringLiteral("\"it's.zip\"");
    QTest::newRow("variable") << QStringLiteral("%TEMP%\\db") << QStringLiteral("\"%TEMP%\\db\"");
    QTest::newRow("ampersand") << QStringLiteral("a&b") << QStringLiteral("\"a&b\"");
    QTest::newRow("trailing backslash in quotes")
        << QStringLiteral("C:\\my db\\") << QStringLiteral("\"C:\\my db\\\\\"");
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("\"a?b\"");
}

void ShellQuotingTest::quotesWhatWindowsWouldRead()
{
    QFETCH(QString, text);
    QTEST(windowsQuoted(text), "quoted");
}

KIV_TEST_CLASS(ShellQuotingTest)

#include "ShellQuotingTest.moc"
