#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QtGlobal>

// Which failures are worth another try, and how long to wait before it. A failed request is
// retried only while the run's retry budget lasts; these functions only give the rules.

// Statuses that a busy or restarting server answers and that may succeed later.
bool isRetryableStatus(int status);

// The pause before the next try after `failures` failed ones (1 for the first): doubling from a
// quarter of a second up to half a minute, each drawn at random from its upper half so that
// many machines behind one timer do not come back in step.
qint64 backoffDelayMs(int failures);

// A Retry-After value (seconds, or an HTTP date) as milliseconds from `now`; -1 when absent or
// unreadable. A date in the past gives 0.
qint64 retryAfterDelayMs(const QByteArray &value, const QDateTime &now);
