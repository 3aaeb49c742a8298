/*
 * Checks how an MD5 sum is picked out of the bytes of a checksum file. Each row gives raw bytes
 * and the expected lower-case sum; an empty expected text means that no sum is accepted. The rows
 * require exactly 32 hexadecimal digits, with nothing but white space before them and either white
 * space or the end after them.
 */
#include "core/Md5Text.h"

#include "TestRegistry.h"

#include <QtTest>

namespace {

// The second half repeats the first in capitals, so a parser that returns the digits unchanged
// fails against LowerSum.
const QByteArray Sum = "0123456789abcdef0123456789ABCDEF";
const QString LowerSum = QStringLiteral("0123456789abcdef0123456789abcdef");

} // namespace

class Md5TextTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesSums_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("expected");
        const QString none;
        QTest::newRow("usual layout") << Sum + "  db.zip\n" << LowerSum;
        QTest::newRow("upper case") << Sum.toUpper() + "  db.zip\n" << LowerSum;
        QTest::newRow("only the digits") << Sum << LowerSum;
        QTest::newRow("leading blanks and lines") << "  \r\n\n\t " + Sum + "\n" << LowerSum;
        QTest::newRow("binary marker") << Sum + " *db.zip\n" << LowerSum;
        QTest::newRow("31 digits") << Sum.left(31) + "  db.zip\n" << none;
        // The first 32 digits alone would form a valid sum; the extra one must make the text
        // invalid rather than be cut off.
        QTest::newRow("33 digits") << Sum + "0  db.zip\n" << none;
        QTest::newRow("followed by a letter") << Sum + "g" << none;
        QTest::newRow("followed by an asterisk") << Sum + "*db.zip" << none;
        QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + Sum + "  db.zip\n" << none;
        // fromRawData() copies nothing, but the temporary UTF-16 string lives until the end of the
        // full expression, in which the bytes are appended. 32 characters of two bytes each make
        // the 64.
        QTest::newRow("utf-16") << QByteArray("\xFF\xFE")
                + QByteArray::fromRawData(reinterpret_cast<const char *>(
                                              QString::fromLatin1(Sum).utf16()),
                                          64)
                                << none;
        QTest::newRow("non-breaking space is not white space") << "\xA0" + Sum << none;
        QTest::newRow("empty") << QByteArray() << none;
        QTest::newRow("name first") << "db.zip  " + Sum << none;
    }

    void parsesSums()
    {
        QFETCH(QByteArray, text);
        QTEST(parseMd5Text(text), "expected");
    }
};

KIV_TEST_CLASS(Md5TextTest)
#include "Md5TextTest.moc"
