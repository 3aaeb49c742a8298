#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>

// The steps of an update a person waits for, in the order they happen.
enum class ProgressPhase { ReleaseData, Download, Unpack, Swap };

// Receives the progress of the one running operation, and the lines of its request log. The
// front end installs one when someone watches or asked for the log; every call happens on the
// thread that runs the operation. The lower layers never write to the terminal themselves.
class ProgressSink
{
public:
    virtual ~ProgressSink() = default;
    virtual void phaseStarted(ProgressPhase phase) = 0;
    // Bytes of the current request's body so far; total is 0 or less when the server gave none.
    virtual void bytesReceived(qint64 received, qint64 total) = 0;
    virtual void fileUnpacked() = 0;
    // A failed request is tried again after this many milliseconds more; reason names the
    // failure briefly ("HTTP 429", "Connection refused"). 0 when the wait is over.
    virtual void retryWaiting(qint64 remainingMs, const QString &reason)
    {
        Q_UNUSED(remainingMs)
        Q_UNUSED(reason)
    }
    // A line of the request log (--verbose), without the program's name before it.
    virtual void logLine(const QString &text) { Q_UNUSED(text) }
};

// The installed sink, or null: nobody watches. Installed and read on the operation's thread
// only, so relaxed loads suffice; the reports below cost one load when it is null.
extern std::atomic<ProgressSink *> ProgressSinkSlot;

// Installs the sink for the rest of the run; null removes it. The caller keeps it alive while it
// is installed.
void installProgressSink(ProgressSink *sink);

inline void reportPhase(ProgressPhase phase)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->phaseStarted(phase);
}

inline void reportTransfer(qint64 received, qint64 total)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->bytesReceived(received, total);
}

// One more file of the database written to the staging folder.
inline void reportFileUnpacked()
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->fileUnpacked();
}

inline void reportRetryWait(qint64 remainingMs, const QString &reason)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->retryWaiting(remainingMs, reason);
}

inline void reportLogLine(const QString &text)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->logLine(text);
}
