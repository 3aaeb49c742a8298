#include "TestRegistry.h"
#include "UpdateScene.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QtTest>

namespace {

// Runs a program with standard output and standard error on a fresh pseudo-terminal of the
// given width and copies everything the terminal receives to its own standard output. The
// terminal is raw, so the bytes arrive exactly as written (no "\n" -> "\r\n"), and SIGINT is
// passed on, as a terminal's Ctrl+C would reach the program. In the mode "echo" the program is
// the terminal's foreground process instead and SIGINT becomes a Ctrl+C typed on the terminal,
// which echoes it as "^C" and sends the program SIGINT itself. The exit status is the
// program's.
const char TerminalScript[] = R"(
import fcntl, os, signal, struct, subprocess, sys, termios, tty
master, slave = os.openpty()
tty.setraw(slave)
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, int(sys.argv[1]), 0, 0))
echo = sys.argv[2] == 'echo'
if echo:
    attributes = termios.tcgetattr(slave)
    attributes[3] |= termios.ISIG | termios.ECHO | termios.ECHOCTL | termios.NOFLSH
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    child = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                             start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(1, termios.TIOCSCTTY, 0))
    signal.signal(signal.SIGINT, lambda *_: os.write(master, b'\x03'))
else:
    child = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    signal.signal(signal.SIGINT, lambda *_: child.send_signal(signal.SIGINT))
os.close(slave)
while True:
    try:
        data = os.read(master, 65536)
    except OSError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
code = child.wait()
sys.exit(code if code >= 0 else 128 - code)
)";

const QByteArray Erase = "\r\x1b[K";

// While it lives, the scene's program runs on a terminal: the outcome's standard output is
// everything the terminal showed.
struct OnTerminal
{
    OnTerminal(UpdateScene &scene, int columns, bool echo = false)
        : scene(scene)
        , columns(columns)
        , echo(echo)
    {
        scene.runner.setProgram(QStandardPaths::findExecutable(QStringLiteral("python3")));
    }
    ~OnTerminal() { scene.runner.setProgram(QStringLiteral(KIV_UPDATE_BINARY)); }

    QStringList arguments(const QStringList &options) const
    {
        return QStringList { QStringLiteral("-c"), QString::fromLatin1(TerminalScript),
                             QString::number(columns),
                             echo ? QStringLiteral("echo") : QStringLiteral("raw"),
                             QStringLiteral(KIV_UPDATE_BINARY) }
        + scene.commandLine(options);
    }
    ProcessOutcome run(const QStringList &options = {})
    {
        return scene.runner.run(arguments(options));
    }

    UpdateScene &scene;
    const int columns;
    const bool echo;
};

// What a terminal of the given width shows after the bytes: as much of one as the program and
// the echo of Ctrl+C use (text, "\r", "\n" as the start of a new row, as a terminal that is
// not raw shows it, erase to the end of the row, cursor up). Like xterm it wraps only when a
// character comes after one written in the last column.
QStringList screenAfter(const QByteArray &bytes, int columns)
{
    QStringList rows { QString() };
    int row = 0;
    int column = 0;
    bool wrapPending = false;
    const QString text = QString::fromUtf8(bytes);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            wrapPending = false;
            column = 0;
            if (c == QLatin1Char('\n') && ++row == rows.size())
                rows.append(QString());
        } else if (c == QLatin1Char('\x1b') && text.mid(i, 3) == QLatin1String("\x1b[K")) {
            rows[row].truncate(column);
            i += 2;
        } else if (c == QLatin1Char('\x1b') && text.mid(i, 3) == QLatin1String("\x1b[A")) {
            row = qMax(row - 1, 0);
            wrapPending = false;
            i += 2;
        } else {
            if (wrapPending) {
                wrapPending = false;
                column = 0;
                if (++row == rows.size())
                    rows.append(QString());
            }
            rows[row] = rows[row].leftJustified(column).replace(column, 1, c);
            wrapPending = column == columns - 1;
            column = qMin(column + 1, columns - 1);
        }
    }
    return rows;
}

// What a terminal showed, split where the progress line was erased for the last time.
struct Transcript
{
    explicit Transcript(const QByteArray &shown)
    {
        const int end = shown.lastIndexOf(Erase);
        progress = end < 0 ? QByteArray() : shown.left(end + Erase.size());
        rest = end < 0 ? shown : shown.mid(end + Erase.size());
    }

    // The texts the line showed, in order; empty when the drawing is not only progress lines
    // each redrawn from the start and ended by an erase to the end of the line.
    QStringList lines() const
    {
        static const QRegularExpression drawing(QStringLiteral("^(\\r[^\\r\\n\\x1b]*\\x1b\\[K)+$"));
        if (!drawing.match(QString::fromUtf8(progress)).hasMatch())
            return {};
        QStringList texts;
        for (const QByteArray &piece : progress.split('\r').mid(1))
            texts.append(QString::fromUtf8(piece.chopped(3)));
        return texts;
    }

    // The phases shown, each once, in their order.
    QStringList phases() const
    {
        QStringList names;
        for (const QString &line : lines()) {
            const QString name = line.section(QLatin1Char(':'), 0, 0);
            if (!name.isEmpty() && (names.isEmpty() || names.last() != name))
                names.append(name);
        }
        return names;
    }

    QByteArray progress;
    QByteArray rest;
};

// The two runs install at different moments.
QByteArray withoutInstallTime(const QByteArray &report)
{
    static const QRegularExpression time(
        QStringLiteral(" \\(\\d{4}-\\d\\d-\\d\\dT[0-9:]{8}Z\\)\n"));
    return QString::fromUtf8(report).replace(time, QStringLiteral(" (time)\n")).toUtf8();
}

QByteArray bothStreams(const ProcessOutcome &outcome)
{
    return outcome.standardOutput + outcome.standardError;
}

// A terminal scene whose archive comes slowly enough (64 MiB at about 1.6 MiB/s) that the line
// shows a rate before anyone presses Ctrl+C.
void publishSlowArchive(UpdateScene &scene)
{
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    HttpTestResponse slow;
    slow.generatedSize = 64 * 1024 * 1024;
    slow.chunkSize = 16384;
    slow.chunkDelayMs = 10;
    scene.release.setArchiveResponse(slow);
}

} // namespace

class ProgressLineTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void showsPhasesThenTheSameReport();
    void erasedBeforeAnErrorAndFitsTheWidth();
    void erasedWhenInterrupted();
    void erasedAfterCtrlCOnANarrowTerminal();
    void logLinesHaveRowsOfTheirOwn();
    void runLogKeepsLinesNotDrawing();
    void showsTheWaitBeforeARetry();
    void absentWhereNobodyWatches_data();
    void absentWhereNobodyWatches();
};

void ProgressLineTest::init()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty(),
             "python3 is needed to give the program a terminal");
}

void ProgressLineTest::showsPhasesThenTheSameReport()
{
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));

    const ProcessOutcome shown = OnTerminal(scene, 80).run();
    QVERIFY2(shown.exitedWith(0), shown.standardError.constData());
    const Transcript transcript(shown.standardOutput);
    const QStringList expectedPhases { QStringLiteral("Release data"), QStringLiteral("Download"),
                                       QStringLiteral("Unpack"), QStringLiteral("Swap") };
    QCOMPARE(transcript.phases(), expectedPhases);

    // The same run into pipes prints exactly what followed the line on the terminal.
    QVERIFY(QDir(scene.database).removeRecursively());
    const ProcessOutcome piped = scene.run();
    QVERIFY(piped.exitedWith(0));
    QVERIFY(piped.standardError.isEmpty());
    QVERIFY(piped.standardOutput.contains("Installed 4 signatures in "));
    QCOMPARE(withoutInstallTime(transcript.rest), withoutInstallTime(piped.standardOutput));
}

void ProgressLineTest::erasedBeforeAnErrorAndFitsTheWidth()
{
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    ReleaseFixture::Release published;
    published.archive = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    published.checksumText = "0123456789abcdef0123456789abcdef\n";
    scene.release.publish(published);

    const int columns = 10;
    const ProcessOutcome shown = OnTerminal(scene, columns).run();
    QVERIFY(shown.exitedWith(5));
    const Transcript transcript(shown.standardOutput);
    const QStringList lines = transcript.lines();
    QVERIFY2(!lines.isEmpty(), shown.standardOutput.constData());
    QCOMPARE(lines.first(), QStringLiteral("Release d"));
    QVERIFY(lines.contains(QStringLiteral("Download")));
    for (const QString &line : lines)
        QVERIFY2(line.size() < columns, qPrintable(line));

    const ProcessOutcome piped = scene.run();
    QVERIFY(piped.exitedWith(5));
    QVERIFY(piped.standardError.startsWith("kiv-update: MD5 mismatch"));
    QCOMPARE(transcript.rest, bothStreams(piped));
}

void ProgressLineTest::erasedWhenInterrupted()
{
    UpdateScene scene;
    publishSlowArchive(scene);

    OnTerminal terminal(scene, 80);
    QVERIFY(scene.runner.start(terminal.arguments({})));
    // Wait until the line shows a rate, which takes a second of download, then press Ctrl+C.
    QTRY_VERIFY_WITH_TIMEOUT(scene.runner.process()->peek(1 << 20).contains("/s"), 20000);
    QVERIFY(scene.runner.interrupt());
    const ProcessOutcome shown = scene.runner.finish();
    QVERIFY(shown.exitedWith(6));

    const Transcript transcript(shown.standardOutput);
    const QRegularExpression downloading(QStringLiteral(
        "^Download: \\d+\\.\\d (KiB|MiB) of 64\\.0 MiB \\(\\d+%\\), \\d+(\\.\\d)? (B|KiB|MiB)/s$"));
    bool sawRate = false;
    for (const QString &line : transcript.lines())
        sawRate = sawRate || downloading.match(line).hasMatch();
    QVERIFY2(sawRate, shown.standardOutput.constData());
    QVERIFY(transcript.rest.startsWith("Database:   "));
    QVERIFY(transcript.rest.endsWith("\nkiv-update: Cancelled\n"));
    QVERIFY(!transcript.rest.contains('\r'));
    QVERIFY(!transcript.rest.contains('\x1b'));
}

// The terminal echoes Ctrl+C as "^C" after a line that fills all but the last column, so the
// echo wraps onto a row of its own; the line is still taken off the screen.
void ProgressLineTest::erasedAfterCtrlCOnANarrowTerminal()
{
    UpdateScene scene;
    publishSlowArchive(scene);

    const int columns = 30;
    OnTerminal terminal(scene, columns, true);
    QVERIFY(scene.runner.start(terminal.arguments({})));
    // Once the total shows, the line is as wide as the terminal lets it be.
    QTRY_VERIFY_WITH_TIMEOUT(scene.runner.process()->peek(1 << 20).contains(" of 64.0 M"), 20000);
    QVERIFY(scene.runner.interrupt());
    const ProcessOutcome shown = scene.runner.finish();
    QVERIFY(shown.exitedWith(6));

    QVERIFY2(shown.standardOutput.contains("^C"), shown.standardOutput.constData());
    const QStringList screen = screenAfter(shown.standardOutput, columns);
    for (const QString &row : screen)
        QVERIFY2(!row.contains(QLatin1String("Download")),
                 qPrintable(screen.join(QLatin1Char('|'))));
    QVERIFY(screen.first().startsWith(QLatin1String("Database:")));
    QVERIFY2(screen.contains(QStringLiteral("kiv-update: Cancelled")),
             qPrintable(screen.join(QLatin1Char('|'))));
}

// With --verbose on a terminal each request's line has a row of its own: the progress line is
// taken off before it and drawn again after. The screen then holds exactly what the same run
// writes into pipes.
void ProgressLineTest::logLinesHaveRowsOfTheirOwn()
{
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const QStringList options { QStringLiteral("-c"), QStringLiteral("--verbose") };

    const ProcessOutcome shown = OnTerminal(scene, 200).run(options);
    QVERIFY(shown.exitedWith(1));
    QVERIFY(shown.standardOutput.contains("\rRelease data\x1b[K"));
    const ProcessOutcome piped = scene.run(options);
    QVERIFY(piped.exitedWith(1));
    QVERIFY(piped.standardError.startsWith("kiv-update: cache folder: "));
    QVERIFY(piped.standardError.contains("\nkiv-update: GET "));

    static const QRegularExpression time(QStringLiteral(", \\d+ ms$"),
                                         QRegularExpression::MultilineOption);
    const QString screen = screenAfter(shown.standardOutput, 200).join(QLatin1Char('\n'));
    QCOMPARE(QString(screen).replace(time, QStringLiteral(", N ms")),
             QString::fromUtf8(piped.standardError + piped.standardOutput)
                 .replace(time, QStringLiteral(", N ms")));
}

// The run's log (--log) keeps the lines a terminal showed, the request log's among them, and none
// of the drawing of the progress line around them: what the same run writes into pipes.
void ProgressLineTest::runLogKeepsLinesNotDrawing()
{
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));
    const QString log = scene.runner.rootPath() + QStringLiteral("/run.log");
    const QStringList options { QStringLiteral("-c"), QStringLiteral("--verbose") };

    const ProcessOutcome shown
        = OnTerminal(scene, 200).run(options + QStringList { QStringLiteral("--log"), log });
    QVERIFY(shown.exitedWith(1));
    QVERIFY(shown.standardOutput.contains("\rRelease data\x1b[K"));
    const ProcessOutcome piped = scene.run(options);
    QVERIFY(piped.exitedWith(1));

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray kept = file.readAll();
    QVERIFY(kept.contains(" kiv-update v4.0.0 check\n"));
    kept = kept.mid(kept.indexOf('\n') + 1);
    static const QRegularExpression time(QStringLiteral(", \\d+ ms$"),
                                         QRegularExpression::MultilineOption);
    QCOMPARE(QString::fromUtf8(kept).replace(time, QStringLiteral(", N ms")),
             QString::fromUtf8(piped.standardError + piped.standardOutput)
                 .replace(time, QStringLiteral(", N ms")));
}

// While a request that failed waits to be tried again, the line says so, and the body of the
// failed reply never shows as download progress.
void ProgressLineTest::showsTheWaitBeforeARetry()
{
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), QStringLiteral("xterm"));
    const QByteArray archive
        = ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new"));
    scene.release.publish(archive);
    HttpTestResponse busy;
    busy.status = 429;
    busy.body = "busy now";
    busy.headers.append(qMakePair(QByteArrayLiteral("Retry-After"), QByteArrayLiteral("1")));
    HttpTestResponse published;
    published.body = archive;
    scene.server.setResponseSequence(scene.release.archivePath(), { busy, published });

    const ProcessOutcome shown
        = OnTerminal(scene, 80).run({ QStringLiteral("--retry-for"), QStringLiteral("30") });
    QVERIFY2(shown.exitedWith(0), shown.standardOutput.constData());
    const Transcript transcript(shown.standardOutput);
    const QStringList lines = transcript.lines();
    QVERIFY2(lines.contains(QStringLiteral("Waiting 1 s before trying again (HTTP 429)")),
             qPrintable(lines.join(QLatin1Char('|'))));
    for (const QString &line : lines)
        QVERIFY2(!line.contains(QLatin1String(" 8 B")), qPrintable(line));
    QCOMPARE(transcript.phases().last(), QStringLiteral("Swap"));
}

void ProgressLineTest::absentWhereNobodyWatches_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("term");
    QTest::addColumn<bool>("progress");
    QTest::newRow("shown on a terminal")
        << QStringList { QStringLiteral("-c") } << QStringLiteral("xterm") << true;
    QTest::newRow("quiet") << QStringList { QStringLiteral("-c"), QStringLiteral("-q") }
                           << QStringLiteral("xterm") << false;
    QTest::newRow("json") << QStringList { QStringLiteral("-c"), QStringLiteral("-j") }
                          << QStringLiteral("xterm") << false;
    // Nothing listens on port 1: the run fails with its one error line.
    QTest::newRow("quiet failure")
        << QStringList { QStringLiteral("-q"), QStringLiteral("-U"),
                         QStringLiteral("http://127.0.0.1:1/o/r/releases/tag/t") }
        << QStringLiteral("xterm") << false;
    QTest::newRow("terminal that cannot redraw")
        << QStringList { QStringLiteral("-c") } << QStringLiteral("dumb") << false;
}

void ProgressLineTest::absentWhereNobodyWatches()
{
    QFETCH(QStringList, options);
    QFETCH(QString, term);
    QFETCH(bool, progress);
    UpdateScene scene;
    scene.runner.setEnv(QStringLiteral("TERM"), term);
    scene.release.publish(ReleaseFixture::databaseArchive(ReleaseFixture::sampleDatabase("new")));

    const ProcessOutcome shown = OnTerminal(scene, 80).run(options);
    const ProcessOutcome piped = scene.run(options);
    QVERIFY(piped.started && piped.finished);
    QCOMPARE(shown.exitCode, piped.exitCode);
    QVERIFY(!bothStreams(piped).contains('\r'));
    if (progress) {
        const Transcript transcript(shown.standardOutput);
        QCOMPARE(transcript.phases(), QStringList { QStringLiteral("Release data") });
        QCOMPARE(transcript.rest, bothStreams(piped));
    } else {
        QCOMPARE(shown.standardOutput, bothStreams(piped));
    }
}

KIV_TEST_CLASS(ProgressLineTest)
#include "ProgressLineTest.moc"
