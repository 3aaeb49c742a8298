#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QNetworkReply>
#include <QtGlobal>

// Which failures are worth another try, and how long to wait before it. A failed request is
// retried only while the run's retry budget lasts; these functions only give the rules.

// How a try failed, as far as the decision to try again needs to know.
enum class FailureKind {
    Refused, // by the program's own rules: cancelled, too large, unwritable, encoded, a redirect
             // it does not follow, an address it does not request
    Status, // a final response with a status outside 200..299
    Connection, // the connection failed before a status arrived, or broke off during the body
    Stalled, // no data for the idle time-out
};

// The one rule for trying again: busy or restarting servers, stalled servers and connections
// that fail in ways a later try may not meet again. TLS and protocol failures stay until someone
// changes the server, and the program's own refusals would only be met again.
bool mayRetry(FailureKind kind, int status, QNetworkReply::NetworkError error);

// The pause before the next try after `failures` failed ones (1 for the first): doubling from a
// quarter of a second up to half a minute, each drawn at random from its upper half so that
// many machines behind one timer do not come back in step.
qint64 backoffDelayMs(int failures);

// A Retry-After value (seconds, or an HTTP date) as milliseconds from `now`; -1 when absent or
// unreadable. A date in the past gives 0.
qint64 retryAfterDelayMs(const QByteArray &value, const QDateTime &now);
