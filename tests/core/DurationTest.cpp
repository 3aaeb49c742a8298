/*
 * Checks the conversion between duration texts and seconds in both directions. The rows of each
 * data slot feed the test slot that shares its name, and they state the accepted grammar: numbers
 * with lower-case units from weeks down to seconds, each unit at most once and in falling order,
 * or a bare number of seconds. What durationText() writes must also read back through
 * parseDuration() as the same count.
 */
#include "core/Duration.h"

#include "TestRegistry.h"

#include <QtTest>

class DurationTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesDurations_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("seconds"); // -1: not a duration
        QTest::newRow("bare seconds") << QStringLiteral("3600") << qint64(3600);
        QTest::newRow("zero") << QStringLiteral("0") << qint64(0);
        QTest::newRow("minutes") << QStringLiteral("90m") << qint64(5400);
        QTest::newRow("days and hours") << QStringLiteral("1d12h") << qint64(129600);
        QTest::newRow("weeks") << QStringLiteral("2w") << qint64(1209600);
        // 604800 + 86400 + 3600 + 60 + 1 = 694861, so a wrong factor for a single unit changes the
        // sum.
        QTest::newRow("every unit") << QStringLiteral("1w1d1h1m1s") << qint64(694861);
        QTest::newRow("units out of order") << QStringLiteral("12h1d") << qint64(-1);
        QTest::newRow("a unit twice") << QStringLiteral("1h1h") << qint64(-1);
        QTest::newRow("number after a unit") << QStringLiteral("1d5") << qint64(-1);
        QTest::newRow("unit without number") << QStringLiteral("d") << qint64(-1);
        QTest::newRow("unknown unit") << QStringLiteral("3y") << qint64(-1);
        QTest::newRow("upper case unit") << QStringLiteral("3D") << qint64(-1);
        QTest::newRow("blank") << QStringLiteral("1d 2h") << qint64(-1);
        QTest::newRow("sign") << QStringLiteral("+3d") << qint64(-1);
        QTest::newRow("fraction") << QStringLiteral("1.5h") << qint64(-1);
        QTest::newRow("empty") << QString() << qint64(-1);
        // 5300 weeks are 37100 days, more than the roughly 36525 of a century. The 3205440000
        // seconds still fit 64 bits, so this row needs a limit on the value and not just an
        // overflow check.
        QTest::newRow("beyond a century") << QStringLiteral("5300w") << qint64(-1);
        QTest::newRow("digits that overflow")
            << QStringLiteral("99999999999999999999999999s") << qint64(-1);
    }
    void parsesDurations()
    {
        QFETCH(QString, text);
        QFETCH(qint64, seconds);
        const std::optional<quint64> parsed = parseDuration(text);
        // The -1 of a row stands for an empty optional. It is sorted out before the cast to
        // quint64, which would turn it into 18446744073709551615.
        if (seconds < 0)
            QVERIFY(!parsed);
        else
            QCOMPARE(parsed, std::optional<quint64>(quint64(seconds)));
    }

    void writesTheShortestForm_data()
    {
        QTest::addColumn<quint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64(0) << QStringLiteral("0s");
        QTest::newRow("seconds") << quint64(59) << QStringLiteral("59s");
        QTest::newRow("mixed") << quint64(90) << QStringLiteral("1m30s");
        // 867600 seconds contain a full week, yet the text must count ten days instead of reading
        // 1w3d1h.
        QTest::newRow("days stay days") << quint64(10 * 86400 + 3600) << QStringLiteral("10d1h");
    }
    void writesTheShortestForm()
    {
        QFETCH(quint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(durationText(seconds), text);
        QCOMPARE(parseDuration(text), std::optional<quint64>(seconds));
    }
};

KIV_TEST_CLASS(DurationTest)

#include "DurationTest.moc"
