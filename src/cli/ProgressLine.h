#pragma once

// Front end: the command line, the run's reports, and every sentence a user reads.

#include "core/Cancel.h"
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
    qint64 waitMs = -1; // a failed request is tried again after this long; negative: no wait
    QString waitReason; // the failure, in a few words
};

// "512 B", "1.5 KiB", "40.0 MiB": whole bytes below one KiB, one decimal above.
QString byteSizeText(qint64 bytes);

// The line for a state, e.g. "Download: 12.0 MiB of 40.0 MiB (30%), 1.0 MiB/s", or during a
// wait before a retry "Waiting 8 s before trying again (HTTP 429)".
QString progressText(const ProgressState &state);

// Cut to fit in one row of a terminal this wide, leaving the last column free so that the
// cursor stays on the line's row and every redraw starts from its beginning.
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
    void retryWaiting(qint64 remainingMs, const Outcome &reason) override;

    // Writes the text (whole lines, each ending with a line feed) where the line is, and draws
    // the line again below it, so that the two never share a row.
    void writeAbove(const QString &text);

    // The terminal showed this many columns after the line that the line did not write, such as
    // the "^C" it echoes for Ctrl+C; they are taken off with the line.
    void addEchoedColumns(int columns);

    // Takes the line off the terminal and leaves the cursor at the start of the empty line,
    // where the next output begins. Nothing is written when no line is shown.
    void erase();

private:
    void redraw(bool always);
    int rowsTaken() const;

    const Writer m_write;
    const Clock m_now;
    const Columns m_columns;
    ProgressState m_state;
    qint64 m_rateStartMs = 0;
    qint64 m_rateStartBytes = 0;
    qint64 m_lastDrawMs = 0;
    QString m_shown;
    int m_echoed = 0; // columns the terminal showed after m_shown
    bool m_visible = false;
};

// What the run shows on standard error while it works: the progress line when someone watches
// (standard error is a terminal able to redraw a line, and the report is neither quiet nor
// JSON), and the request log when asked for, above the line. Installed as the run's progress
// sink for as long as it lives and has something to show; otherwise nothing is written and the
// output stays byte for byte what it would be without it.
class RunConsole : public ProgressSink
{
public:
    RunConsole(bool quiet, bool json, bool verbose, CancelCheck cancelCheck);
    ~RunConsole() override;
    RunConsole(const RunConsole &) = delete;
    RunConsole &operator=(const RunConsole &) = delete;

    // Removes the line; call it before anything else goes to the terminal.
    void finish();

    void phaseStarted(ProgressPhase phase) override;
    void bytesReceived(qint64 received, qint64 total) override;
    void fileUnpacked() override;
    void retryWaiting(qint64 remainingMs, const Outcome &reason) override;
    void requestEnded(const RequestRecord &record) override;
    void retryPlanned(qint64 waitMs) override;
    void noted(const Outcome &note) override;

private:
    void noticeInterrupt();
    void writeLogLine(const QString &text);

    std::unique_ptr<ProgressLine> m_line;
    const CancelCheck m_cancelCheck;
    const bool m_verbose;
    bool m_installed = false;
    bool m_interruptNoticed = false;
};
