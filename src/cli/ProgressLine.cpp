#include "ProgressLine.h"

#include "Messages.h"
#include "Output.h"
#include "platform/Terminal.h"

#include <QElapsedTimer>
#include <QStringList>
#include <memory>

namespace {

const int AssumedColumns = 80;
// Back to the start of the line, then clear from the cursor to the end of the line.
const QString CarriageReturn = QStringLiteral("\r");
const QString EraseToEnd = QStringLiteral("\x1b[K");
const QString CursorUp = QStringLiteral("\x1b[A");
// The "^C" a terminal echoes for Ctrl+C.
const int InterruptEchoColumns = 2;

// Clears the row the cursor is on and the rows above it that the line took, from the bottom
// up, and leaves the cursor at the start of the first of them.
QString clearRows(int rows)
{
    QString text = CarriageReturn + EraseToEnd;
    for (int row = 1; row < rows; ++row)
        text += CursorUp + EraseToEnd;
    return text;
}

QString phaseLabel(ProgressPhase phase)
{
    switch (phase) {
    case ProgressPhase::ReleaseData:
        return QStringLiteral("Release data");
    case ProgressPhase::Download:
        return QStringLiteral("Download");
    case ProgressPhase::Unpack:
        return QStringLiteral("Unpack");
    case ProgressPhase::Swap:
        return QStringLiteral("Swap");
    }
    return QString();
}

QString transferText(const ProgressState &state)
{
    QString text = byteSizeText(state.received);
    if (state.total > 0 && state.received <= state.total)
        text += QStringLiteral(" of %1 (%2%)")
                    .arg(byteSizeText(state.total))
                    .arg(state.received * 100 / state.total);
    if (state.bytesPerSecond >= 0)
        text += QStringLiteral(", %1/s").arg(byteSizeText(state.bytesPerSecond));
    return text;
}

// A terminal that cannot move its cursor (TERM=dumb), or a console that takes no control
// sequences, would show every redraw on a line of its own.
bool terminalRedraws()
{
    return standardErrorIsTerminal() && qEnvironmentVariable("TERM") != QLatin1String("dumb")
        && enableTerminalControlSequences();
}

} // namespace

QString byteSizeText(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    static const char *const units[] = { "KiB", "MiB", "GiB", "TiB" };
    double value = double(bytes) / 1024.0;
    int unit = 0;
    // Switch one unit early where one decimal would round up to 1024.0.
    while (value >= 1023.95 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString progressText(const ProgressState &state)
{
    if (state.waitMs >= 0) {
        QString text
            = QStringLiteral("Waiting %1 s before trying again").arg((state.waitMs + 999) / 1000);
        if (!state.waitReason.isEmpty())
            text += QStringLiteral(" (") + state.waitReason + QLatin1Char(')');
        return text;
    }
    QStringList parts;
    if (state.received >= 0)
        parts.append(transferText(state));
    if (state.filesUnpacked > 0)
        parts.append(state.filesUnpacked == 1
                         ? QStringLiteral("1 file")
                         : QStringLiteral("%1 files").arg(state.filesUnpacked));
    const QString label = phaseLabel(state.phase);
    return parts.isEmpty() ? label
                           : label + QStringLiteral(": ") + parts.join(QStringLiteral(", "));
}

QString fitToColumns(const QString &text, int columns)
{
    const int usable = (columns > 0 ? columns : AssumedColumns) - 1;
    return text.left(qMax(usable, 0));
}

ProgressLine::ProgressLine(Writer writer, Clock clock, Columns columns)
    : m_write(std::move(writer))
    , m_now(std::move(clock))
    , m_columns(std::move(columns))
{ }

ProgressLine::~ProgressLine()
{
    erase();
}

void ProgressLine::phaseStarted(ProgressPhase phase)
{
    m_state = ProgressState();
    m_state.phase = phase;
    m_rateStartMs = m_now();
    m_rateStartBytes = 0;
    redraw(true);
}

void ProgressLine::bytesReceived(qint64 received, qint64 total)
{
    const qint64 now = m_now();
    if (received < m_state.received) { // a new request (a redirect's target) starts again
        m_rateStartMs = now;
        m_rateStartBytes = received;
    }
    m_state.received = received;
    m_state.total = total;
    const qint64 elapsed = now - m_rateStartMs;
    m_state.bytesPerSecond
        = elapsed >= RateSettleMs ? (received - m_rateStartBytes) * 1000 / elapsed : -1;
    redraw(received == total); // the complete count stays up while the archive is checked
}

void ProgressLine::fileUnpacked()
{
    ++m_state.filesUnpacked;
    redraw(false);
}

void ProgressLine::retryWaiting(qint64 remainingMs, const Outcome &reason)
{
    if (remainingMs > 0) {
        const bool starts = m_state.waitMs < 0;
        m_state.waitMs = remainingMs;
        m_state.waitReason = outcomeText(reason);
        redraw(starts);
        return;
    }
    // The next try starts from nothing; the failed one's bytes are no longer progress.
    const ProgressPhase phase = m_state.phase;
    const quint32 files = m_state.filesUnpacked;
    m_state = ProgressState();
    m_state.phase = phase;
    m_state.filesUnpacked = files;
    m_rateStartMs = m_now();
    m_rateStartBytes = 0;
    redraw(true);
}

void ProgressLine::writeAbove(const QString &text)
{
    if (!m_visible) {
        m_write(text);
        return;
    }
    const QString line = fitToColumns(progressText(m_state), m_columns());
    m_write(clearRows(rowsTaken()) + text + CarriageReturn + line + EraseToEnd);
    m_shown = line;
    m_echoed = 0;
    m_lastDrawMs = m_now();
}

void ProgressLine::addEchoedColumns(int columns)
{
    if (m_visible)
        m_echoed += columns;
}

void ProgressLine::erase()
{
    if (!m_visible)
        return;
    m_write(clearRows(rowsTaken()));
    m_visible = false;
    m_shown.clear();
    m_echoed = 0;
}

void ProgressLine::redraw(bool always)
{
    const qint64 now = m_now();
    if (!always && m_visible && now - m_lastDrawMs < MinRedrawIntervalMs)
        return;
    const QString text = fitToColumns(progressText(m_state), m_columns());
    if (m_visible && text == m_shown)
        return;
    const int rows = m_visible ? rowsTaken() : 1;
    m_write((rows > 1 ? clearRows(rows) : QString()) + CarriageReturn + text + EraseToEnd);
    m_shown = text;
    m_echoed = 0;
    m_visible = true;
    m_lastDrawMs = now;
}

// The rows the line takes now: what it wrote and what the terminal echoed after it, at the
// terminal's present width (a window made narrower shows a line on several rows).
int ProgressLine::rowsTaken() const
{
    const int columns = m_columns() > 0 ? m_columns() : AssumedColumns;
    const int width = m_shown.size() + m_echoed;
    return width <= columns ? 1 : (width - 1) / columns + 1;
}

RunConsole::RunConsole(bool quiet, bool json, bool verbose, CancelCheck cancelCheck)
    : m_cancelCheck(std::move(cancelCheck))
    , m_verbose(verbose)
{
    if (!quiet && !json && terminalRedraws()) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_line = std::make_unique<ProgressLine>(
            [](const QString &text) { writeToTerminal(stderr, text); },
            [timer] { return timer->elapsed(); }, [] { return standardErrorColumns(); });
    }
    m_installed = m_line || verbose;
    if (m_installed)
        installProgressSink(this);
}

RunConsole::~RunConsole()
{
    finish();
}

void RunConsole::finish()
{
    if (m_installed)
        installProgressSink(nullptr);
    m_installed = false;
    noticeInterrupt();
    m_line.reset();
}

void RunConsole::phaseStarted(ProgressPhase phase)
{
    noticeInterrupt();
    if (m_line)
        m_line->phaseStarted(phase);
}

void RunConsole::bytesReceived(qint64 received, qint64 total)
{
    noticeInterrupt();
    if (m_line)
        m_line->bytesReceived(received, total);
}

void RunConsole::fileUnpacked()
{
    noticeInterrupt();
    if (m_line)
        m_line->fileUnpacked();
}

void RunConsole::retryWaiting(qint64 remainingMs, const Outcome &reason)
{
    noticeInterrupt();
    if (m_line)
        m_line->retryWaiting(remainingMs, reason);
}

void RunConsole::requestEnded(const RequestRecord &record)
{
    writeLogLine(requestLogLine(record));
}

void RunConsole::retryPlanned(qint64 waitMs)
{
    writeLogLine(retryLogLine(waitMs));
}

void RunConsole::noted(const Outcome &note)
{
    if (m_verbose)
        writeLogLine(outcomeText(note));
}

void RunConsole::writeLogLine(const QString &text)
{
    noticeInterrupt();
    const QString line = standardErrorLine(text);
    if (m_line) {
        // Only the line itself is kept by a copy, not the drawing around it.
        m_line->writeAbove(line);
        copyOutput(stderr, line);
    } else {
        writeUtf8(stderr, line);
    }
}

// A Ctrl+C typed on the terminal shows as "^C" after the line, which may push the cursor onto
// the next row; the line is then erased from there.
void RunConsole::noticeInterrupt()
{
    if (m_interruptNoticed || !m_line || !isCancelled(m_cancelCheck))
        return;
    m_interruptNoticed = true;
    if (standardErrorEchoesInterrupt())
        m_line->addEchoedColumns(InterruptEchoColumns);
}
