#pragma once

// How a finished reply ends a try: the program's faults for network errors and HTTP statuses,
// what the retry rules need to know of a failed try, the exit code of each fault, and the few
// words the request log and the waits give a network error.

#include "RetryPolicy.h"
#include "SourceFaults.h"
#include "core/ExitCode.h"

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>
#include <QStringList>
#include <QUrl>

inline bool isStatusIn(int status, int low, int high)
{
    return status >= low && status <= high;
}

// How a try failed: the fault the call ends with unless it is tried again, and what the retry
// rules and the wait before another try need to know of it.
struct TryFailure
{
    SourceFault fault = SourceFault::None;
    QStringList details; // what the fault names
    FailureKind kind = FailureKind::Refused;
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // what the reply ended with
    qint64 retryAfterMs = -1; // of a Status failure: the pause its Retry-After asks; -1: none
};

// How a reply finished, as far as the next step of the call depends on it.
struct ResponseEnd
{
    int status = 0; // 0: no status arrived
    QUrl redirectTarget;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray retryAfter;
    qint64 length = -1; // the announced length of the body; -1 when none was announced
    qint64 received = 0; // the bytes of the body that were read
};

// What a finished reply makes of its try.
struct ResponseVerdict
{
    enum class Kind { Redirect, Success, NotModified, Failure };

    Kind kind = Kind::Failure;
    TryFailure failure; // of a Failure
};

// In this order: a redirect status with a target leads there; a success that ended without an
// error is one, as long as it holds the rangeLength bytes its Content-Range named (-1: the
// request asked for no range); a "304 Not Modified" to a conditional request says the kept
// document still holds; anything else fails: as Unreachable when no status came, as broken off
// for a success with an error (a connection failure like any other), else as its HTTP status,
// with the pause its Retry-After asks for as from now.
ResponseVerdict judgeResponse(const ResponseEnd &end, qint64 rangeLength, bool conditional,
                              const QDateTime &now);

// How a call that ends with the fault ends the run.
ExitCode exitCodeOf(SourceFault fault);

// What the network layer reported, for the request log and the waits. Qt's own error texts may
// quote the address with its user info, so they are never passed on.
Outcome requestNoteOf(QNetworkReply::NetworkError error);

// The failure of a try in a few words, for the wait that follows it; status is the try's.
Outcome retryReason(const TryFailure &failure, int status);
