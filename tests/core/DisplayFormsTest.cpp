#include "core/DisplayForms.h"

#include "TestRegistry.h"

#include <QtTest>

class DisplayFormsTest : public QObject
{
    Q_OBJECT

private slots:
    void displayAddress_data();
    void displayAddress();
    void printableText_data();
    void printableText();
    void utcTimeText();
};

void DisplayFormsTest::displayAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("display");

    QTest::newRow("user and password") << "https://user:pw@example.test:8443/a/b?q=1#f"
                                       << "https://example.test:8443/a/b?q=1#f";
    QTest::newRow("no user info") << "http://127.0.0.1/db.zip"
                                  << "http://127.0.0.1/db.zip";
    QTest::newRow("not a URL: port too large") << "https://user:pw@host:70000/db.zip"
                                               << "https://host:70000/db.zip";
    QTest::newRow("not a URL: last at sign") << "https://a@b@host:99999/x@y"
                                             << "https://host:99999/x@y";
    QTest::newRow("unencoded # in the password") << "https://bob:pa#ss@127.0.0.1:1/x.zip"
                                                 << "https://127.0.0.1:1/x.zip";
    QTest::newRow("unencoded / in the user name") << "https://b/ob:pass@127.0.0.1/x.zip"
                                                  << "https://127.0.0.1/x.zip";
    QTest::newRow("unencoded ? and @ in the password") << "http://bob:p?a@ss@host/x.zip?q=1"
                                                       << "http://host/x.zip?q=1";
    QTest::newRow("@ in the path after user info") << "https://u:p@host/tag@2/db.zip"
                                                   << "https://host/tag@2/db.zip";
    QTest::newRow("every address of a text") << "a http://u:p/w@h/x b https://v#w@k/y"
                                             << "a http://h/x b https://k/y";
    QTest::newRow("no address at all") << "plain text"
                                       << "plain text";
    QTest::newRow("tab in a valid URL") << "http://h/a\tb"
                                        << "http://h/a%09b";
    QTest::newRow("tab in an invalid URL") << "http://u@h:99999/a\tb"
                                           << "http://h:99999/a?b";
}

void DisplayFormsTest::displayAddress()
{
    QFETCH(QString, address);
    QTEST(::displayAddress(address), "display");
}

void DisplayFormsTest::printableText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("printable");

    QTest::newRow("tab and line feed") << "a\tb\nc"
                                       << "a?b?c";
    QTest::newRow("DEL") << "a\x7f"
                            "b"
                         << "a?b";
    QTest::newRow("C1 control") << QString(QChar(0x85)) << "?";
    QTest::newRow("accented letter kept") << QString(QChar(0xe9)) << QString(QChar(0xe9));
    QTest::newRow("no-break space kept") << QString(QChar(0xa0)) << QString(QChar(0xa0));
}

void DisplayFormsTest::printableText()
{
    QFETCH(QString, text);
    QTEST(::printableText(text), "printable");
}

void DisplayFormsTest::utcTimeText()
{
    QCOMPARE(::utcTimeText(1700000000), QStringLiteral("2023-11-14T22:13:20Z"));
    QCOMPARE(::utcTimeText(1), QStringLiteral("1970-01-01T00:00:01Z"));
    QCOMPARE(::utcTimeText(std::numeric_limits<quint64>::max()), QString());
}

KIV_TEST_CLASS(DisplayFormsTest)

#include "DisplayFormsTest.moc"
