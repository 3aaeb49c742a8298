/*
 * Checks how byte ranges are asked for and how the answers are judged, with plain header text and
 * no network. Two tables feed the parser and the comparison of an answer with the span asked for;
 * the request header is checked directly.
 */
#include "TestRegistry.h"
#include "source/ByteRanges.h"

#include <QtTest>

// A ranged answer is taken only when its Content-Range says exactly which bytes it holds: bytes
// of another range, or of another size of the file, would be written where they do not belong.
class ByteRangesTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesOnlyTheStrictForm_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("total");
        QTest::newRow("middle") << QByteArray("bytes 10-19/100") << 10ll << 19ll << 100ll;
        QTest::newRow("whole file") << QByteArray("bytes 0-99/100") << 0ll << 99ll << 100ll;
        QTest::newRow("one byte") << QByteArray("bytes 5-5/6") << 5ll << 5ll << 6ll;
        // Positions count from 0, so byte 100 of a file of 100 is already outside. An unknown
        // size, a reversed range, a sign, a stray space or trailing text is refused as well.
        const QList<QByteArray> refused
            = { "bytes 10-19/*",      "bytes */100",        "bytes 19-10/100",
                "bytes 10-100/100",   "bytes -10-19/100",   "bytes 10-19",
                "items 10-19/100",    "bytes 1 0-19/100",   "bytes 10-19/100x",
                "bytes +10-19/100",   "bytes 0-9/1000000000000000000", "" };
        // A refused header gives -1 in all three fields. The empty one needs a row name of its
        // own.
        for (const QByteArray &header : refused)
            QTest::newRow(header.isEmpty() ? "empty" : header.constData())
                << header << -1ll << -1ll << -1ll;
    }

    void parsesOnlyTheStrictForm()
    {
        QFETCH(QByteArray, header);
        QFETCH(qint64, first);
        QFETCH(qint64, last);
        QFETCH(qint64, total);
        const ContentRange range = parseContentRange(header);
        QCOMPARE(range.first, first);
        QCOMPARE(range.last, last);
        QCOMPARE(range.total, total);
    }

    void answersOnlyTheSpanAsked_data()
    {
        QTest::addColumn<qint64>("offset"); // negative: a suffix of length bytes
        QTest::addColumn<qint64>("length");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("answered");
        QTest::newRow("exact") << 10ll << 10ll << QByteArray("bytes 10-19/100") << true;
        QTest::newRow("other first byte") << 10ll << 10ll << QByteArray("bytes 11-19/100") << false;
        QTest::newRow("other last byte") << 10ll << 10ll << QByteArray("bytes 10-18/100") << false;
        // The last 30 of 100 bytes start at 100 - 30 = 70 and end at 99.
        QTest::newRow("suffix") << -1ll << 30ll << QByteArray("bytes 70-99/100") << true;
        // A suffix longer than the file is answered by the whole file, so the start stops at 0.
        QTest::newRow("suffix longer than the file")
            << -1ll << 300ll << QByteArray("bytes 0-99/100") << true;
        QTest::newRow("suffix that stops short")
            << -1ll << 30ll << QByteArray("bytes 70-98/100") << false;
        QTest::newRow("unparsable") << 10ll << 10ll << QByteArray("bytes 10-19/*") << false;
    }

    // The parser's result goes straight into the comparison, so a refused header must also count
    // as unanswered.
    void answersOnlyTheSpanAsked()
    {
        QFETCH(qint64, offset);
        QFETCH(qint64, length);
        QFETCH(QByteArray, answer);
        QFETCH(bool, answered);
        QCOMPARE(isRangeAnswered({ offset, length }, parseContentRange(answer)), answered);
    }

    // Both ends are inclusive: ten bytes from 10 end at 10 + 10 - 1 = 19. A suffix names only its
    // length.
    void asksInTheHeaderForm()
    {
        QCOMPARE(rangeHeader({ 10, 10 }), QByteArray("bytes=10-19"));
        QCOMPARE(rangeHeader({ -1, 30 }), QByteArray("bytes=-30"));
    }
};

KIV_TEST_CLASS(ByteRangesTest)

#include "ByteRangesTest.moc"
