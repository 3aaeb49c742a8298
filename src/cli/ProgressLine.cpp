#include "ProgressLine.h"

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

// A terminal that cannot move its cursor (TERM=dumb) would show every redraw on a line of its
// own.
bool terminalRedraws()
{
    return standardErrorIsTerminal() && qEnvironmentVariable("TERM") != QLatin1String("dumb");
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

void ProgressLine::erase()
{
    if (!m_visible)
        return;
    m_write(CarriageReturn + EraseToEnd);
    m_visible = false;
    m_shown.clear();
}

void ProgressLine::redraw(bool always)
{
    const qint64 now = m_now();
    if (!always && m_visible && now - m_lastDrawMs < MinRedrawIntervalMs)
        return;
    const QString text = fitToColumns(progressText(m_state), m_columns());
    if (m_visible && text == m_shown)
        return;
    m_write(CarriageReturn + text + EraseToEnd);
    m_shown = text;
    m_visible = true;
    m_lastDrawMs = now;
}

TerminalProgress::TerminalProgress(bool quiet, bool json)
{
    if (quiet || json || !terminalRedraws())
        return;
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    m_line = std::make_unique<ProgressLine>([](const QString &text) { writeUtf8(stderr, text); },
                                            [timer] { return timer->elapsed(); },
                                            [] { return standardErrorColumns(); });
    installProgressSink(m_line.get());
}

TerminalProgress::~TerminalProgress()
{
    finish();
}

void TerminalProgress::finish()
{
    if (!m_line)
        return;
    installProgressSink(nullptr);
    m_line.reset();
}
