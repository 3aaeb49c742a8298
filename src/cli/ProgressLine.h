#pragma once

#include "core/Progress.h"

#include <QString>
#include <functional>
#include <memory>

// What the progress line knows of the running phase.
struct ProgressState
{
    ProgressPhase phase = ProgressPhase::ReleaseData;
    qint64 received = -1; // bytes of the current request; negative before the first
    qint64 total = -1; // 0 or less when the server did not say
    qint64 bytesPerSecond = -1; // negative until there is enough to measure
    quint32 filesUnpacked = 0;
};

// "512 B", "1.5 KiB", "40.0 MiB": whole bytes below one KiB, one decimal above.
QString byteSizeText(qint64 bytes);

// The line for a state, e.g. "Download: 12.0 MiB of 40.0 MiB (30%), 1.0 MiB/s".
QString progressText(const ProgressState &state);

// Cut to fit in one line of a terminal this wide, leaving the last column free so that the
// cursor never wraps onto a new line (a wrapped line could no longer be erased).
QString fitToColumns(const QString &text, int columns);

// One line on a terminal, redrawn in place: every phase change at once, the counts at most
// every MinRedrawIntervalMs. The clock, the width and the output are handed in, so that the
// rate limit does not depend on real time passing.
class ProgressLine : public ProgressSink
{
public:
    static constexpr qint64 MinRedrawIntervalMs = 200;
    // A rate is shown once a request has run this long; before that it is mostly latency.
    static constexpr qint64 RateSettleMs = 1000;

    using Clock = std::function<qint64()>; // monotonic milliseconds
    using Columns = std::function<int()>; // 0 when unknown
    using Writer = std::function<void(const QString &)>;

    ProgressLine(Writer writer, Clock clock, Columns columns);
    ~ProgressLine() override;

    void phaseStarted(ProgressPhase phase) override;
    void bytesReceived(qint64 received, qint64 total) override;
    void fileUnpacked() override;

    // Takes the line off the terminal and leaves the cursor at the start of the empty line,
    // where the next output begins. Nothing is written when no line is shown.
    void erase();

private:
    void redraw(bool always);

    const Writer m_write;
    const Clock m_now;
    const Columns m_columns;
    ProgressState m_state;
    qint64 m_rateStartMs = 0;
    qint64 m_rateStartBytes = 0;
    qint64 m_lastDrawMs = 0;
    QString m_shown;
    bool m_visible = false;
};

// The progress line on standard error for as long as it lives, when someone watches: standard
// error is a terminal able to redraw a line, and the report is neither quiet nor JSON.
// Otherwise it does nothing and the output stays byte for byte what it would be without it.
class TerminalProgress
{
public:
    TerminalProgress(bool quiet, bool json);
    ~TerminalProgress();
    TerminalProgress(const TerminalProgress &) = delete;
    TerminalProgress &operator=(const TerminalProgress &) = delete;

    // Removes the line; call it before anything else goes to the terminal.
    void finish();

private:
    std::unique_ptr<ProgressLine> m_line;
};
