/*
 * Tests a one-line terminal progress display against a simulated clock, width and output. The
 * table-driven cases check the pure helpers that turn a byte count or a state into text and cut it
 * to a width. The other cases drive a ProgressLine with phase, byte, file and retry events, move
 * the clock or width between calls, and compare the exact escape sequences written since the last
 * look. Time advances only when a test assigns it, so what is drawn, held back or left out does
 * not depend on the speed of the machine.
 */
#include "cli/ProgressLine.h"

#include "TestRegistry.h"
#include "source/SourceFaults.h"

#include <QtTest>
#include <utility>

namespace {

// Being 64-bit, it widens the products it appears in: 5 * 1024 * MiB would not fit in a 32-bit
// int.
const qint64 MiB = 1024 * 1024;

// A progress line on a fake terminal: the test moves the clock and reads what was written.
struct FakeTerminal
{
    qint64 nowMs = 0;
    int columns = 80;
    // Declared before the line, as are the clock and the width, because the line's destructor may
    // still write its erase sequence here; members are destroyed in reverse order. The callbacks
    // hold this object's address, so a copied or moved FakeTerminal would leave them pointing at
    // the old one.
    QStringList writes;
    ProgressLine line { [this](const QString &text) { writes.append(text); },
                        [this] { return nowMs; }, [this] { return columns; } };

    // Empties the list as it returns it, so each comparison covers just the writes since the
    // previous take().
    QStringList take() { return std::exchange(writes, {}); }
};

// The carriage return goes back to the first column and the text overwrites what stood there;
// ESC[K then clears to the end of the row, so no tail of a longer earlier text remains.
QString drawn(const QString &text)
{
    return QStringLiteral("\r") + text + QStringLiteral("\x1b[K");
}

const QString Erased = QStringLiteral("\r\x1b[K");

// A total of -1 or 0 stands for an unknown length. A rate of -1 means not known yet and is left
// out of the text, while 0 is a real rate and is shown.
ProgressState transfer(ProgressPhase phase, qint64 received, qint64 total, qint64 rate)
{
    ProgressState state;
    state.phase = phase;
    state.received = received;
    state.total = total;
    state.bytesPerSecond = rate;
    return state;
}

} // namespace

// Lets QTest carry the state through a data column. The macro has to stand at global scope,
// outside the anonymous namespace.
Q_DECLARE_METATYPE(ProgressState)

class ProgressLineTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test, except that a slot ending in _data is called
    // before its namesake to fill the rows, and the test then runs once per row.
    void sizes_data();
    void sizes();
    void texts_data();
    void texts();
    void fitsTheTerminal_data();
    void fitsTheTerminal();
    void countsAreRedrawnAtMostEveryInterval();
    void phaseChangesAndCompletionAreDrawnAtOnce();
    void rateOfTheCurrentRequest();
    void eraseOnlyWhatWasDrawn();
    void narrowTerminalNeverWraps();
    void erasesEveryRowTheLineTakes_data();
    void erasesEveryRowTheLineTakes();
    void logLinesGoAboveTheLine();
    void showsTheWaitBeforeARetry();
};

void ProgressLineTest::sizes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << QStringLiteral("0 B");
    QTest::newRow("below a KiB") << qint64(1023) << QStringLiteral("1023 B");
    QTest::newRow("one KiB") << qint64(1024) << QStringLiteral("1.0 KiB");
    QTest::newRow("one and a half KiB") << qint64(1536) << QStringLiteral("1.5 KiB");
    // These two neighbours pin the change of unit: 1048524 / 1024 is 1023.949 and rounds to
    // 1023.9, while 1048525 / 1024 is 1023.9502 and would round to 1024.0 KiB, so it must move up
    // to 1.0 MiB.
    QTest::newRow("just below a MiB") << qint64(1048524) << QStringLiteral("1023.9 KiB");
    QTest::newRow("rounds up to a MiB") << qint64(1048525) << QStringLiteral("1.0 MiB");
    QTest::newRow("forty MiB") << 40 * MiB << QStringLiteral("40.0 MiB");
    QTest::newRow("tenths of a MiB") << qint64(12.34 * MiB) << QStringLiteral("12.3 MiB");
    QTest::newRow("five GiB") << 5 * 1024 * MiB << QStringLiteral("5.0 GiB");
}

void ProgressLineTest::sizes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(byteSizeText(bytes), text);
}

void ProgressLineTest::texts_data()
{
    QTest::addColumn<ProgressState>("state");
    QTest::addColumn<QString>("text");
    // Reused for several rows: streaming a state into a row copies it, so later changes to the
    // variable don't reach rows already added.
    ProgressState unpack;
    unpack.phase = ProgressPhase::Unpack;
    ProgressState swap;
    swap.phase = ProgressPhase::Swap;
    QTest::newRow("release data, nothing yet") << ProgressState() << QStringLiteral("Release data");
    QTest::newRow("release data without a length")
        << transfer(ProgressPhase::ReleaseData, 2048, -1, -1)
        << QStringLiteral("Release data: 2.0 KiB");
    QTest::newRow("release data with an empty length")
        << transfer(ProgressPhase::ReleaseData, 2048, 0, -1)
        << QStringLiteral("Release data: 2.0 KiB");
    // With a known total even zero bytes are spelled out, unlike the bare phase name shown when
    // nothing is known.
    QTest::newRow("download starting") << transfer(ProgressPhase::Download, 0, 40 * MiB, -1)
                                       << QStringLiteral("Download: 0 B of 40.0 MiB (0%)");
    QTest::newRow("download with a rate")
        << transfer(ProgressPhase::Download, 12 * MiB, 40 * MiB, MiB)
        << QStringLiteral("Download: 12.0 MiB of 40.0 MiB (30%), 1.0 MiB/s");
    QTest::newRow("download done")
        << transfer(ProgressPhase::Download, 40 * MiB, 40 * MiB, 0)
        << QStringLiteral("Download: 40.0 MiB of 40.0 MiB (100%), 0 B/s");
    // A compressed body grows past the length the server gave; that total means nothing then.
    QTest::newRow("more than the length")
        << transfer(ProgressPhase::Download, 3 * MiB, 2 * MiB, 1536)
        << QStringLiteral("Download: 3.0 MiB, 1.5 KiB/s");
    QTest::newRow("unpack, nothing yet") << unpack << QStringLiteral("Unpack");
    unpack.filesUnpacked = 1;
    QTest::newRow("unpack, one file") << unpack << QStringLiteral("Unpack: 1 file");
    unpack.filesUnpacked = 30000;
    QTest::newRow("unpack, many files") << unpack << QStringLiteral("Unpack: 30000 files");
    QTest::newRow("swap") << swap << QStringLiteral("Swap");
    // The bytes are complete here, yet a positive wait takes over the whole text. Seconds are
    // rounded up, so 7001 ms reads 8 s and a last 1 ms still reads 1 s, not 0.
    ProgressState waiting = transfer(ProgressPhase::Download, 8, 8, -1);
    waiting.waitMs = 7001;
    waiting.waitReason = QStringLiteral("HTTP 429");
    QTest::newRow("waiting for a retry")
        << waiting << QStringLiteral("Waiting 8 s before trying again (HTTP 429)");
    waiting.waitMs = 1;
    waiting.waitReason = QStringLiteral("Connection refused");
    QTest::newRow("last moment of a wait")
        << waiting << QStringLiteral("Waiting 1 s before trying again (Connection refused)");
}

void ProgressLineTest::texts()
{
    QFETCH(ProgressState, state);
    QFETCH(QString, text);
    QCOMPARE(progressText(state), text);
}

void ProgressLineTest::fitsTheTerminal_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QString>("shown");
    const QString line = QStringLiteral("Download: 12.0 MiB of 40.0 MiB (30%), 1.0 MiB/s");
    QTest::newRow("wide") << line << 80 << line;
    // The last column is kept free, so a text of 47 characters needs 48 columns to be shown whole;
    // at 47 columns it loses one character, and at 1 column nothing is left.
    QTest::newRow("one column to spare") << line << int(line.size()) + 1 << line;
    QTest::newRow("as wide as the line") << line << int(line.size()) << line.left(line.size() - 1);
    QTest::newRow("narrow") << line << 12 << QStringLiteral("Download: 1");
    QTest::newRow("one column") << line << 1 << QString();
    // A width of 0 is treated as 80 columns, hence 79 characters. The text is doubled to 94 so
    // that there is something to cut.
    QTest::newRow("width unknown") << line.repeated(2) << 0 << line.repeated(2).left(79);
}

void ProgressLineTest::fitsTheTerminal()
{
    QFETCH(QString, text);
    QFETCH(int, columns);
    QFETCH(QString, shown);
    QCOMPARE(fitToColumns(text, columns), shown);
}

void ProgressLineTest::countsAreRedrawnAtMostEveryInterval()
{
    FakeTerminal terminal;
    terminal.line.phaseStarted(ProgressPhase::Unpack);
    QCOMPARE(terminal.take(), QStringList { drawn(QStringLiteral("Unpack")) });
    // One millisecond short of the interval: both files are counted but not drawn, and they turn
    // up in the 3 files of the next drawing.
    terminal.nowMs = ProgressLine::MinRedrawIntervalMs - 1;
    terminal.line.fileUnpacked();
    terminal.line.fileUnpacked();
    QCOMPARE(terminal.take(), QStringList());
    terminal.nowMs = ProgressLine::MinRedrawIntervalMs;
    terminal.line.fileUnpacked();
    QCOMPARE(terminal.take(), QStringList { drawn(QStringLiteral("Unpack: 3 files")) });
    // The interval runs from the last drawing, not from the last event, so the fourth file is held
    // back and the fifth, one millisecond later, brings the count up to date.
    terminal.nowMs += ProgressLine::MinRedrawIntervalMs - 1;
    terminal.line.fileUnpacked();
    QCOMPARE(terminal.take(), QStringList());
    terminal.nowMs += 1;
    terminal.line.fileUnpacked();
    QCOMPARE(terminal.take(), QStringList { drawn(QStringLiteral("Unpack: 5 files")) });
}

// The clock stays at 0 throughout, so no drawing here can come from the interval running out.
void ProgressLineTest::phaseChangesAndCompletionAreDrawnAtOnce()
{
    FakeTerminal terminal;
    terminal.line.phaseStarted(ProgressPhase::ReleaseData);
    terminal.line.bytesReceived(100, 100);
    terminal.line.phaseStarted(ProgressPhase::Download);
    // A length of 0 is unknown, so these 10 bytes don't count as complete and wait for the
    // interval; they are missing from the expected list.
    terminal.line.bytesReceived(10, 0);
    terminal.line.bytesReceived(30, 30); // complete: shown at once
    terminal.line.phaseStarted(ProgressPhase::Unpack);
    // Held back as well, since a file count has no end that would force a drawing.
    terminal.line.fileUnpacked();
    terminal.line.phaseStarted(ProgressPhase::Swap);
    terminal.line.erase();
    // Nothing of one phase is carried into the next: no bytes, no files.
    const QStringList expected { drawn(QStringLiteral("Release data")),
                                 drawn(QStringLiteral("Release data: 100 B of 100 B (100%)")),
                                 drawn(QStringLiteral("Download")),
                                 drawn(QStringLiteral("Download: 30 B of 30 B (100%)")),
                                 drawn(QStringLiteral("Unpack")),
                                 drawn(QStringLiteral("Swap")),
                                 Erased };
    QCOMPARE(terminal.take(), expected);
}

void ProgressLineTest::rateOfTheCurrentRequest()
{
    FakeTerminal terminal;
    terminal.line.phaseStarted(ProgressPhase::Download);
    QCOMPARE(terminal.take(), QStringList { drawn(QStringLiteral("Download")) });
    // Just before the settle time the bytes are drawn but the rate is still left out. This relies
    // on the settle time being longer than the redraw interval; otherwise nothing would be
    // written.
    terminal.nowMs = ProgressLine::RateSettleMs - 1;
    terminal.line.bytesReceived(MiB, 4 * MiB);
    QCOMPARE(terminal.take(),
             QStringList { drawn(QStringLiteral("Download: 1.0 MiB of 4.0 MiB (25%)")) });
    terminal.nowMs = 2000;
    terminal.line.bytesReceived(2 * MiB, 4 * MiB);
    QCOMPARE(
        terminal.take(),
        QStringList { drawn(QStringLiteral("Download: 2.0 MiB of 4.0 MiB (50%), 1.0 MiB/s")) });
    // A redirect's target starts a new count; its rate is measured from its own start.
    terminal.nowMs = 3000;
    // The count falls from 2 MiB to 0.5 MiB, so the earlier bytes and time no longer apply and the
    // rate disappears until it has settled again.
    terminal.line.bytesReceived(MiB / 2, 8 * MiB);
    QCOMPARE(terminal.take(),
             QStringList { drawn(QStringLiteral("Download: 512.0 KiB of 8.0 MiB (6%)")) });
    // The bytes already there at the restart are not part of the rate: 4.5 - 0.5 = 4 MiB in 2 s
    // gives 2.0 MiB/s, where counting all 4.5 would give 2.25.
    terminal.nowMs = 5000;
    terminal.line.bytesReceived(MiB / 2 + 4 * MiB, 8 * MiB);
    QCOMPARE(
        terminal.take(),
        QStringList { drawn(QStringLiteral("Download: 4.5 MiB of 8.0 MiB (56%), 2.0 MiB/s")) });
}

void ProgressLineTest::eraseOnlyWhatWasDrawn()
{
    {
        FakeTerminal terminal;
        // Nothing is on the terminal yet, so erasing must write nothing; the same holds for the
        // second of the two erases below.
        terminal.line.erase();
        QCOMPARE(terminal.take(), QStringList());
        terminal.line.phaseStarted(ProgressPhase::Swap);
        terminal.line.erase();
        terminal.line.erase();
        QCOMPARE(terminal.take(), QStringList({ drawn(QStringLiteral("Swap")), Erased }));
        // Drawn again after an erase, and the line goes with its owner.
        terminal.line.phaseStarted(ProgressPhase::Swap);
        QCOMPARE(terminal.take(), QStringList { drawn(QStringLiteral("Swap")) });
    }
    // Lives outside the inner block so that it outlasts the line, whose destructor writes the
    // final erase into it.
    QStringList written;
    {
        ProgressLine line([&written](const QString &text) { written.append(text); },
                          [] { return qint64(0); }, [] { return 80; });
        line.phaseStarted(ProgressPhase::Unpack);
    }
    QCOMPARE(written, QStringList({ drawn(QStringLiteral("Unpack")), Erased }));
}

void ProgressLineTest::narrowTerminalNeverWraps()
{
    FakeTerminal terminal;
    terminal.columns = 12;
    terminal.line.phaseStarted(ProgressPhase::ReleaseData);
    terminal.nowMs = 1000;
    // The interval has passed and the transfer is complete, but cut to 11 characters the text is
    // still "Release dat", the same as on screen, so there is no write.
    terminal.line.bytesReceived(5000, 5000); // nothing new fits: not drawn again
    // The window grew meanwhile: the next drawing follows it.
    terminal.columns = 28;
    terminal.nowMs = 2000;
    terminal.line.bytesReceived(6000, 6000);
    const QStringList expected { drawn(QStringLiteral("Release dat")),
                                 drawn(QStringLiteral("Release data: 5.9 KiB of 5.")) };
    QCOMPARE(terminal.take(), expected);
}

void ProgressLineTest::erasesEveryRowTheLineTakes_data()
{
    QTest::addColumn<int>("echoed");
    QTest::addColumn<int>("columnsAtErase");
    QTest::addColumn<QString>("erased");
    // Moves up one row and clears it. The leading carriage return of Erased has already put the
    // cursor in the first column, so each further row is cleared from its start.
    const QString up = QStringLiteral("\x1b[A\x1b[K");
    QTest::newRow("one row") << 0 << 30 << Erased;
    // The line fills 29 of 30 columns; the "^C" echoed for Ctrl+C wraps onto the next row.
    QTest::newRow("echo wraps") << 2 << 30 << Erased + up;
    QTest::newRow("echo fits") << 2 << 31 << Erased;
    // Rows are counted with the width at the time of erasing: 29 characters over 10 columns take 3
    // rows, so two more are cleared above the current one.
    QTest::newRow("window made narrower") << 0 << 10 << Erased + up + up;
}

void ProgressLineTest::erasesEveryRowTheLineTakes()
{
    QFETCH(int, echoed);
    QFETCH(int, columnsAtErase);
    FakeTerminal terminal;
    terminal.columns = 30;
    terminal.line.phaseStarted(ProgressPhase::Download);
    terminal.nowMs = 1000;
    terminal.line.bytesReceived(12 * MiB, 40 * MiB);
    // The text up to the total is 30 characters long, so 30 columns leave room for 29 and the
    // final B is cut off.
    QCOMPARE(terminal.take(),
             QStringList({ drawn(QStringLiteral("Download")),
                           drawn(QStringLiteral("Download: 12.0 MiB of 40.0 MiB").left(29)) }));
    terminal.line.addEchoedColumns(echoed);
    terminal.columns = columnsAtErase;
    terminal.line.erase();
    // Joined first, so the row checks the bytes sent and not how they are split into writes.
    QTEST(terminal.take().join(QString()), "erased");
}

// A log line never shares a row with the progress line: the line is taken off, the log line
// written, and the line drawn again below it.
void ProgressLineTest::logLinesGoAboveTheLine()
{
    FakeTerminal terminal;
    const QString log = QStringLiteral("kiv-update: GET http://h/db.zip (direct): HTTP 200\n");
    // With no line drawn the log text passes through unchanged, with nothing erased or redrawn.
    terminal.line.writeAbove(log);
    QCOMPARE(terminal.take(), QStringList { log });
    terminal.line.phaseStarted(ProgressPhase::Download);
    terminal.line.bytesReceived(30, 30);
    terminal.take();
    terminal.line.writeAbove(log);
    // All three parts go out in a single write. The log text ends in a newline, which puts the
    // redrawn line on a fresh row, and the redraw doesn't wait for the interval although the clock
    // still stands at 0.
    QCOMPARE(terminal.take(),
             QStringList { Erased + log + drawn(QStringLiteral("Download: 30 B of 30 B (100%)")) });
    terminal.line.erase();
    QCOMPARE(terminal.take(), QStringList { Erased });
}

// While a failed request waits to be tried again, the line shows the wait, not the bytes of what
// came before; the next try starts from nothing.
void ProgressLineTest::showsTheWaitBeforeARetry()
{
    FakeTerminal terminal;
    terminal.line.phaseStarted(ProgressPhase::Download);
    terminal.line.bytesReceived(8, 8);
    terminal.take();
    const Outcome busy = requestOutcome(RequestNote::HttpStatus, { QStringLiteral("429") });
    // The start of a wait is drawn at once, at time 0, right after the completed download was
    // drawn.
    terminal.line.retryWaiting(8000, busy);
    terminal.nowMs = ProgressLine::MinRedrawIntervalMs - 1;
    // The rounded text would change from 8 s to 7 s, but the interval hasn't passed, so the
    // countdown is held back; the same call at 1000 ms draws it.
    terminal.line.retryWaiting(6999, busy);
    terminal.nowMs = 1000;
    terminal.line.retryWaiting(6999, busy);
    // A wait of 0 ends the waiting and is drawn immediately, in the same millisecond as the
    // previous text. It shows the bare phase name because the 8 bytes of the failed try are
    // dropped.
    terminal.line.retryWaiting(0, busy);
    // 4 of 8 bytes is not complete, so the clock has to move a full interval before this count is
    // drawn.
    terminal.nowMs += ProgressLine::MinRedrawIntervalMs;
    terminal.line.bytesReceived(4, 8);
    const QStringList expected {
        drawn(QStringLiteral("Waiting 8 s before trying again (HTTP 429)")),
        drawn(QStringLiteral("Waiting 7 s before trying again (HTTP 429)")),
        drawn(QStringLiteral("Download")), drawn(QStringLiteral("Download: 4 B of 8 B (50%)"))
    };
    QCOMPARE(terminal.take(), expected);
}

KIV_TEST_CLASS(ProgressLineTest)
#include "ProgressLineTest.moc"
