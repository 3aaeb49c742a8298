// The mapping of finished replies to the program's faults, and of faults and network errors to
// exit codes and request notes.

#include "ReplyFaults.h"

namespace {

// Turns the end of a reply into a verdict, and faults and network errors into exit codes and short
// notes. judgeResponse tests status, target, error and byte counts in a fixed order where the
// first match decides, and its failures carry the fault, kind and network error that retryReason
// reads later. exitCodeOf works from the fault alone, while requestNoteOf looks the network error
// up in a constant table. Nothing here keeps state between calls.
struct NoteOfError
{
    QNetworkReply::NetworkError error;
    RequestNote note;
};

// An error without a row still reaches the log through requestNoteOf, as OtherNetworkError with
// its number.
constexpr NoteOfError NotesOfErrors[] = {
    { QNetworkReply::ConnectionRefusedError, RequestNote::ConnectionRefused },
    { QNetworkReply::RemoteHostClosedError, RequestNote::ClosedByServer },
    { QNetworkReply::HostNotFoundError, RequestNote::HostNotFound },
    { QNetworkReply::TimeoutError, RequestNote::TimedOut },
    { QNetworkReply::SslHandshakeFailedError, RequestNote::TlsHandshakeFailed },
    { QNetworkReply::TemporaryNetworkFailureError, RequestNote::NetworkUnavailable },
    { QNetworkReply::NetworkSessionFailedError, RequestNote::NetworkUnavailable },
    { QNetworkReply::ProxyConnectionRefusedError, RequestNote::ProxyRefused },
    { QNetworkReply::ProxyConnectionClosedError, RequestNote::ProxyClosed },
    { QNetworkReply::ProxyNotFoundError, RequestNote::ProxyNotFound },
    { QNetworkReply::ProxyTimeoutError, RequestNote::ProxyTimedOut },
    { QNetworkReply::ProxyAuthenticationRequiredError, RequestNote::ProxyAuthenticationRequired },
};

// The verdict's kind stays at its default, Failure, and retryAfterMs at -1 until a caller that
// knows a pause sets it.
ResponseVerdict failure(SourceFault fault, FailureKind kind, const ResponseEnd &end,
                        const QStringList &details)
{
    ResponseVerdict verdict;
    verdict.failure.fault = fault;
    verdict.failure.details = details;
    verdict.failure.kind = kind;
    verdict.failure.error = end.error;
    return verdict;
}

ResponseVerdict verdictOf(ResponseVerdict::Kind kind)
{
    ResponseVerdict verdict;
    verdict.kind = kind;
    return verdict;
}

} // namespace

ResponseVerdict judgeResponse(const ResponseEnd &end, qint64 rangeLength, bool conditional,
                              const QDateTime &now)
{
    const int status = end.status;
    // A 3xx without a target falls through: a conditional 304 becomes NotModified, the rest end as
    // HttpStatus.
    if (!end.redirectTarget.isEmpty() && isStatusIn(status, 300, 399))
        return verdictOf(ResponseVerdict::Kind::Redirect);
    // A 2xx with a network error skips this block and ends as broken off below. With a rangeLength
    // of 500, both 499 and 501 received bytes are refused; with -1 the count is not compared.
    if (end.error == QNetworkReply::NoError && isStatusIn(status, 200, 299)) {
        // A range answer that ends early without a length to show it is still short.
        if (rangeLength >= 0 && end.received != rangeLength)
            return failure(SourceFault::RangeMismatch, FailureKind::Refused, end,
                           { QString::number(end.received) });
        return verdictOf(ResponseVerdict::Kind::Success);
    }
    // A 304 to an unconditional request has no kept document to stand for, so it goes on to fail
    // as HttpStatus.
    if (status == 304 && conditional)
        return verdictOf(ResponseVerdict::Kind::NotModified);
    if (status == 0)
        return failure(SourceFault::Unreachable, FailureKind::Connection, end, {});
    // A body broken off after a success status is a connection failure like any other.
    if (isStatusIn(status, 200, 299) && end.length >= 0)
        return failure(SourceFault::BrokeOff, FailureKind::Connection, end,
                       { QString::number(end.received), QString::number(end.length) });
    if (isStatusIn(status, 200, 299))
        return failure(SourceFault::BrokeOffWithoutLength, FailureKind::Connection, end,
                       { QString::number(end.received) });
    ResponseVerdict verdict
        = failure(SourceFault::HttpStatus, FailureKind::Status, end, { QString::number(status) });
    verdict.failure.retryAfterMs = retryAfterDelayMs(end.retryAfter, now);
    return verdict;
}

// A fault without a case of its own becomes NetworkError, so a new one that is not about the
// network must be listed here.
ExitCode exitCodeOf(SourceFault fault)
{
    switch (fault) {
    case SourceFault::None:
        return ExitCode::Ok;
    case SourceFault::Cancelled:
        return ExitCode::Cancelled;
    case SourceFault::NotHttpAddress:
        return ExitCode::InvalidArgument;
    case SourceFault::TooLarge:
        return ExitCode::VerificationFailed;
    case SourceFault::CannotWriteDownload:
        return ExitCode::DatabaseError;
    case SourceFault::RangeIgnored:
    case SourceFault::RangeMismatch:
    case SourceFault::RangeMultipart:
        return ExitCode::VerificationFailed;
    default:
        return ExitCode::NetworkError;
    }
}

Outcome requestNoteOf(QNetworkReply::NetworkError error)
{
    for (const NoteOfError &row : NotesOfErrors) {
        if (row.error == error)
            return requestOutcome(row.note);
    }
    return requestOutcome(RequestNote::OtherNetworkError, { QString::number(int(error)) });
}

// The kind chooses where the words come from. A stall is noted as a timeout whatever error the
// reply recorded, and a Refused try is described by its fault and details, since the answer itself
// was the problem.
Outcome retryReason(const TryFailure &failure, int status)
{
    switch (failure.kind) {
    case FailureKind::Status:
        return requestOutcome(RequestNote::HttpStatus, { QString::number(status) });
    case FailureKind::Stalled:
        return requestNoteOf(QNetworkReply::TimeoutError);
    case FailureKind::Connection:
        return requestNoteOf(failure.error);
    case FailureKind::Refused:
        break;
    }
    return sourceOutcome(failure.fault, failure.details);
}
