/*
 * Decides whether a failed request deserves another try and computes the waits, either from the
 * count of failures or from the server's Retry-After value. The functions keep no state of their
 * own: counting failures, sleeping and holding to a budget are left to the caller.
 */
#include "RetryPolicy.h"

#include <QRandomGenerator>
#include <limits>

namespace {

const qint64 FirstDelayMs = 250;
const qint64 LongestDelayMs = 30000;

// Statuses that a busy or restarting server answers and that may succeed later.
bool isRetryableStatus(int status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

bool isTransientError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

} // namespace

// The kind selects which other argument counts: status is read only for Status, error only for
// Connection.
bool mayRetry(FailureKind kind, int status, QNetworkReply::NetworkError error)
{
    switch (kind) {
    case FailureKind::Refused:
        return false;
    case FailureKind::Status:
        return isRetryableStatus(status);
    case FailureKind::Connection:
        return isTransientError(error);
    case FailureKind::Stalled:
        return true;
    }
    return false;
}

qint64 backoffDelayMs(int failures)
{
    qint64 ceiling = FirstDelayMs;
    // Stopping at the cap keeps the doubling from overflowing however large the count. The eighth
    // failure reaches 32000, which is then cut to 30000.
    for (int i = 1; i < failures && ceiling < LongestDelayMs; ++i)
        ceiling *= 2;
    ceiling = qMin(ceiling, LongestDelayMs);
    const qint64 floor = ceiling / 2;
    // The bound is exclusive, hence the + 1: a first failure waits 125 to 250 ms, both ends
    // included.
    return floor + qint64(QRandomGenerator::global()->bounded(quint32(ceiling - floor + 1)));
}

qint64 retryAfterDelayMs(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return -1;
    bool isNumber = true;
    // Only plain digits count as seconds; "-5" goes on to the date parser, fails there and gives
    // -1.
    for (const char c : text)
        isNumber = isNumber && c >= '0' && c <= '9';
    if (isNumber) {
        bool ok = false;
        // Below 2^40 seconds the product with 1000 fits in 64 bits. The maximum returned otherwise
        // is meant for comparing; adding to it would overflow.
        const qint64 seconds = text.toLongLong(&ok);
        // A value too large to hold is longer than any budget anyway.
        return ok && seconds < qint64(1) << 40 ? seconds * 1000
                                               : std::numeric_limits<qint64>::max();
    }
    // HTTP dates are the RFC 1123 form of RFC 2822 dates: "Sun, 06 Nov 1994 08:49:37 GMT".
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(text), Qt::RFC2822Date);
    if (!when.isValid())
        return -1;
    return qMax<qint64>(0, now.msecsTo(when));
}
