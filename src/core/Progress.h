#pragma once

// What a running operation reports while it works: its phases, its progress and the lines of
// its request log, handed to the one sink the front end installs.

#include "Outcome.h"

#include <QString>
#include <QtGlobal>
#include <atomic>

// The steps of an update a person waits for, in the order they happen.
enum class ProgressPhase { ReleaseData, Download, Unpack, Swap };

enum class RequestMethod { Get, Head };

// One request of a transfer, for the request log: what was asked of whom, through what, and
// what came of it.
struct RequestRecord
{
    RequestMethod method = RequestMethod::Get;
    QString address; // display form
    QString range; // of a range request, as sent ("bytes=0-99"); empty for a whole body
    QString proxy; // the proxy's address, "http://host:port"; empty: the request went direct
    // How it ended: the transfer's fault when the program ended it, else its status; none when
    // no status arrived.
    Outcome ending;
    Outcome connectionError; // what the connection reported as well; none when nothing
    qint64 bytes = 0; // of the body, as far as it was read
    qint64 elapsedMs = 0;
};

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
    // A failed request is tried again after this many milliseconds more; reason is what the
    // request ran into (its status, or what the connection reported). 0 when the wait is over.
    virtual void retryWaiting(qint64 remainingMs, const Outcome &reason)
    {
        Q_UNUSED(remainingMs)
        Q_UNUSED(reason)
    }
    // The request log (--verbose): each request as it ends, and each decision to start the
    // transfer again after a wait of waitMs.
    virtual void requestEnded(const RequestRecord &record) { Q_UNUSED(record) }
    virtual void retryPlanned(qint64 waitMs) { Q_UNUSED(waitMs) }
    // Also in the request log: what a step chose or found that only the log shows (how the
    // archive was obtained, how many files were reused, why the cache is not used), as an
    // outcome of its layer that the front end words.
    virtual void noted(const Outcome &note) { Q_UNUSED(note) }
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

inline void reportRetryWait(qint64 remainingMs, const Outcome &reason)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->retryWaiting(remainingMs, reason);
}

inline void reportRequest(const RequestRecord &record)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->requestEnded(record);
}

inline void reportRetryPlanned(qint64 waitMs)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->retryPlanned(waitMs);
}

inline void reportNote(const Outcome &note)
{
    if (ProgressSink *sink = ProgressSinkSlot.load(std::memory_order_relaxed))
        sink->noted(note);
}
