#include "HttpFetcher.h"

#include "FetchLimits.h"
#include "RetryPolicy.h"
#include "SystemProxy.h"
#include "core/DisplayForms.h"
#include "core/ProgramInfo.h"
#include "core/Progress.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <memory>

namespace {

const int DefaultIdleTimeoutMs = 30000;
const int CancelPollMs = 50;
const int MaxRedirects = 10;
// The reply holds at most this much; the rest waits in the socket, so a download into a file
// never accumulates in memory.
const qint64 ReadBufferSize = 1024 * 1024;
// Bodies are taken from the reply in blocks of this size and counted block by block, so that no
// more than the remaining cap and one block is ever read.
const qint64 ReadBlock = 64 * 1024;
// A HEAD answer has no body; this only bounds what a broken server might send anyway.
const qint64 HeadCap = 64 * 1024;
// An error page or a redirect is read at most this far, enough for any message; a server that
// sends more gets its status taken as it is.
const qint64 ErrorPageCap = 64 * 1024;

enum class Method { Get, Head };

struct TransferPlan
{
    Method method = Method::Get;
    bool withToken = false;
    qint64 maxBytes = 0;
    DownloadSink *sink = nullptr;
    DocumentValidators validators; // a conditional request when not empty
    ByteSpan range; // a range request when its length is above 0
    QByteArray ifRange;
    FetchConnections *connections = nullptr; // null: the call has connections of its own
};

struct ResponseEnd
{
    QUrl redirectTarget;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray retryAfter;
    qint64 length = -1; // the announced length of the body; -1 when none was announced
};

bool isStatusIn(int status, int low, int high)
{
    return status >= low && status <= high;
}

struct NoteOfError
{
    QNetworkReply::NetworkError error;
    RequestNote note;
};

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

// What the network layer reported, for the request log and the waits. Qt's own error texts may
// quote the address with its user info, so they are never passed on.
Outcome requestNoteOf(QNetworkReply::NetworkError error)
{
    for (const NoteOfError &row : NotesOfErrors) {
        if (row.error == error)
            return requestOutcome(row.note);
    }
    return requestOutcome(RequestNote::OtherNetworkError, { QString::number(int(error)) });
}

// How a call that ends with the fault ends the run.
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
        return ExitCode::VerificationFailed;
    default:
        return ExitCode::NetworkError;
    }
}

// https keeps the token between the two ends, through a proxy's tunnel too. Plain http shows it
// to everything on the way, so it goes only straight to an address of this machine: a name such
// as localhost may resolve to another one, and a proxy is another machine on the way.
bool keepsTokenPrivate(const QUrl &address, const QNetworkProxy &proxy)
{
    if (address.scheme() == QLatin1String("https"))
        return true;
    const QHostAddress host(address.host());
    return proxy.type() == QNetworkProxy::NoProxy && !host.isNull() && host.isLoopback();
}

bool isSameOrigin(const QUrl &a, const QUrl &b)
{
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(defaultPort) == b.port(defaultPort);
}

// The address the request log names for the proxy, without its user info; empty for none.
QString proxyAddress(const QNetworkProxy &proxy)
{
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy:
        return QStringLiteral("http://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("socks5://%1:%2").arg(proxy.hostName()).arg(proxy.port());
    default:
        return QString();
    }
}

// Where one fetch call stands. Each request is made in Requesting; a redirect response passes
// through Redirecting to the request for its target, a failed try through WaitingToRetry back to
// the first address, while the retry rules and the budget allow.
enum class TransferState { Requesting, Redirecting, WaitingToRetry, Done, Failed };

// One fetch call: the manager and the current address live for the whole call; each request has
// its own proxy, reply, loop, timers and byte counter.
class Transfer
{
public:
    Transfer(const FetchSettings &settings, const TransferPlan &plan,
             const CancelCheck &cancelCheck)
        : m_settings(settings)
        , m_plan(plan)
        , m_cancelCheck(cancelCheck)
        , m_ownManager(plan.connections ? nullptr : std::make_unique<QNetworkAccessManager>())
        , m_manager(plan.connections ? plan.connections->manager() : *m_ownManager)
    { }
    ~Transfer() { QObject::disconnect(m_authentication); }

    FetchResult run(const QString &address);

private:
    void requestCurrent();
    void settleResponse(const ResponseEnd &end);
    void failResponse(const ResponseEnd &end);
    void followRedirect();
    void waitToRetry();
    bool pause(qint64 milliseconds);
    Outcome failureReason() const;
    void chooseProxy();
    void answerAuthentication(QAuthenticator *authenticator) const;
    QNetworkRequest buildRequest();
    ResponseEnd request();
    void readChunk(QNetworkReply *reply);
    bool refuseEncodedReply(QNetworkReply *reply);
    bool refuseOtherRange(QNetworkReply *reply);
    bool isRangeRequest() const { return m_plan.range.length > 0; }
    bool isCutShort(QNetworkReply *reply) const;
    void failRequest(QNetworkReply *reply, SourceFault fault,
                     FailureKind kind = FailureKind::Refused, const QStringList &details = {});
    void fail(SourceFault fault, FailureKind kind = FailureKind::Refused,
              const QStringList &details = {});
    void logRequest(const ResponseEnd &end, qint64 elapsedMs) const;

    const FetchSettings &m_settings;
    const TransferPlan m_plan;
    const CancelCheck &m_cancelCheck;
    std::unique_ptr<QNetworkAccessManager> m_ownManager; // null where the connections are shared
    QNetworkAccessManager &m_manager;
    QMetaObject::Connection m_authentication;
    TransferState m_state = TransferState::Requesting;
    QUrl m_first;
    QUrl m_current;
    QUrl m_redirectTarget; // of the response that led to Redirecting
    QUrl m_tokenOrigin; // empty: the token goes nowhere
    QNetworkProxy m_proxy; // of the current request
    FetchResult m_result;
    qint64 m_received = 0;
    int m_redirects = 0;
    bool m_validatorsSent = false; // the current request is conditional
    bool m_errorPageCut = false; // the request was ended past ErrorPageCap, on purpose
    // Of the last failed try, for the retry rules and the wait.
    FailureKind m_failure = FailureKind::Refused;
    QNetworkReply::NetworkError m_error = QNetworkReply::NoError;
    qint64 m_retryAfterMs = -1;
    int m_failures = 0;
    QElapsedTimer m_sinceFirstFailure;
};

FetchResult Transfer::run(const QString &address)
{
    m_first = QUrl(address, QUrl::TolerantMode);
    if (m_plan.withToken && !m_settings.apiToken.isEmpty())
        m_tokenOrigin = m_first;
    m_current = m_first;
    m_authentication = QObject::connect(&m_manager, &QNetworkAccessManager::authenticationRequired,
                                        [this](QNetworkReply *, QAuthenticator *authenticator) {
                                            answerAuthentication(authenticator);
                                        });
    for (;;) {
        switch (m_state) {
        case TransferState::Requesting:
            requestCurrent();
            break;
        case TransferState::Redirecting:
            followRedirect();
            break;
        case TransferState::WaitingToRetry:
            waitToRetry();
            break;
        case TransferState::Done:
        case TransferState::Failed:
            return m_result;
        }
    }
}

// One request of the chain. A try that failed is tried again only where the retry rules allow
// it, and only in a call with a retry budget; this is the one place that decides.
void Transfer::requestCurrent()
{
    if (isCancelled(m_cancelCheck))
        return fail(SourceFault::Cancelled);
    if (!isHttpAddress(m_current))
        return fail(SourceFault::NotHttpAddress, FailureKind::Refused,
                    { displayAddress(m_current.toString()) });
    QElapsedTimer clock;
    clock.start();
    const ResponseEnd end = request();
    if (m_settings.verbose)
        logRequest(end, clock.elapsed());
    if (m_state == TransferState::Requesting)
        settleResponse(end);
    if (m_state == TransferState::Failed && m_settings.retryForMs > 0
        && mayRetry(m_failure, m_result.httpStatus, m_error))
        m_state = TransferState::WaitingToRetry;
}

void Transfer::settleResponse(const ResponseEnd &end)
{
    const int status = m_result.httpStatus;
    if (!end.redirectTarget.isEmpty() && isStatusIn(status, 300, 399)) {
        m_redirectTarget = end.redirectTarget;
        m_state = TransferState::Redirecting;
    } else if (end.error == QNetworkReply::NoError && isStatusIn(status, 200, 299)) {
        // A range answer that ends early without a length to show it is still short.
        if (isRangeRequest() && m_received != m_result.contentRange.length())
            return fail(SourceFault::RangeMismatch, FailureKind::Refused,
                        { QString::number(m_received) });
        m_state = TransferState::Done;
    } else if (status == 304 && m_validatorsSent) {
        m_result.notModified = true;
        m_state = TransferState::Done;
    } else {
        failResponse(end);
    }
}

void Transfer::failResponse(const ResponseEnd &end)
{
    const int status = m_result.httpStatus;
    m_error = end.error;
    if (status == 0)
        return fail(SourceFault::Unreachable, FailureKind::Connection);
    // A body broken off after a success status is a connection failure like any other.
    if (isStatusIn(status, 200, 299) && end.length >= 0)
        return fail(SourceFault::BrokeOff, FailureKind::Connection,
                    { QString::number(m_received), QString::number(end.length) });
    if (isStatusIn(status, 200, 299))
        return fail(SourceFault::BrokeOffWithoutLength, FailureKind::Connection,
                    { QString::number(m_received) });
    m_retryAfterMs = retryAfterDelayMs(end.retryAfter, QDateTime::currentDateTimeUtc());
    fail(SourceFault::HttpStatus, FailureKind::Status, { QString::number(status) });
}

void Transfer::followRedirect()
{
    const QUrl resolved = m_current.resolved(m_redirectTarget);
    if (m_current.scheme() == QLatin1String("https") && resolved.scheme() != QLatin1String("https"))
        return fail(SourceFault::InsecureRedirect);
    m_current = resolved;
    if (++m_redirects > MaxRedirects)
        return fail(SourceFault::TooManyRedirects);
    m_state = TransferState::Requesting;
}

// Waits before the call starts again from its first address; the call ends here instead, with
// the last error, when the budget is spent, or with the cancellation that came during the wait.
void Transfer::waitToRetry()
{
    if (!m_sinceFirstFailure.isValid())
        m_sinceFirstFailure.start();
    ++m_failures;
    const qint64 left = m_settings.retryForMs - m_sinceFirstFailure.elapsed();
    // A server that names a longer pause than the budget allows will not be ready in time, so
    // the call ends now rather than later. A shorter one than the back-off is not believed: a
    // server answering "Retry-After: 0" to every request would otherwise get them back to back.
    if (left <= 0 || m_retryAfterMs > left) {
        m_state = TransferState::Failed;
        return;
    }
    const qint64 wait = qMin(qMax(m_retryAfterMs, backoffDelayMs(m_failures)), left);
    if (m_settings.verbose)
        reportRetryPlanned(wait);
    if (!pause(wait))
        return fail(SourceFault::Cancelled);
    if (m_plan.sink && !m_plan.sink->restart())
        return fail(SourceFault::CannotWriteDownload);
    m_result = FetchResult();
    m_current = m_first;
    m_redirects = 0;
    m_retryAfterMs = -1;
    m_state = TransferState::Requesting;
}

// Sleeps in short steps so that Ctrl+C ends the wait at once, and shows the wait meanwhile;
// false when it was cancelled.
bool Transfer::pause(qint64 milliseconds)
{
    const Outcome reason = failureReason();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (isCancelled(m_cancelCheck))
            return false;
        const qint64 left = milliseconds - clock.elapsed();
        reportRetryWait(qMax<qint64>(left, 0), reason);
        if (left <= 0)
            return true;
        QThread::msleep(ulong(qMin<qint64>(left, CancelPollMs)));
    }
}

// The failure of the last try in a few words, for the wait that follows it.
Outcome Transfer::failureReason() const
{
    switch (m_failure) {
    case FailureKind::Status:
        return requestOutcome(RequestNote::HttpStatus, { QString::number(m_result.httpStatus) });
    case FailureKind::Stalled:
        return requestNoteOf(QNetworkReply::TimeoutError);
    case FailureKind::Connection:
        return requestNoteOf(m_error);
    case FailureKind::Refused:
        break;
    }
    return m_result.outcome();
}

// Chosen for each address: a redirect may lead to a host that no_proxy names, or away from one.
void Transfer::chooseProxy()
{
    m_proxy
        = m_settings.noProxy ? QNetworkProxy(QNetworkProxy::NoProxy) : systemProxyFor(m_current);
    m_manager.setProxy(m_proxy);
}

// Only servers are answered (proxy authentication is never connected), always with the user
// info of the address being requested.
void Transfer::answerAuthentication(QAuthenticator *authenticator) const
{
    authenticator->setUser(m_current.userName(QUrl::FullyDecoded));
    authenticator->setPassword(m_current.password(QUrl::FullyDecoded));
}

QNetworkRequest Transfer::buildRequest()
{
    QNetworkRequest request(m_current);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("User-Agent"),
                         "kiv-update/" + ProgramVersion.toLatin1() + " QtNetwork");
    request.setRawHeader(QByteArrayLiteral("Accept"),
                         QByteArrayLiteral("application/vnd.github+json, */*"));
    // Naming an encoding also stops the HTTP layer from asking for gzip and inflating replies
    // on its own, which would let a small compressed body grow past every cap in memory.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    m_result.tokenSent = !m_tokenOrigin.isEmpty() && isSameOrigin(m_current, m_tokenOrigin)
        && keepsTokenPrivate(m_current, m_proxy);
    if (m_result.tokenSent)
        request.setRawHeader(QByteArrayLiteral("Authorization"), "Bearer " + m_settings.apiToken);
    // Validators vouch only for the document of the address that gave them.
    m_validatorsSent = !m_plan.validators.isEmpty()
        && m_current == QUrl(m_plan.validators.address, QUrl::TolerantMode);
    if (m_validatorsSent && !m_plan.validators.etag.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-None-Match"), m_plan.validators.etag);
    if (m_validatorsSent && !m_plan.validators.lastModified.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-Modified-Since"),
                             m_plan.validators.lastModified);
    if (isRangeRequest())
        request.setRawHeader(QByteArrayLiteral("Range"), rangeHeader(m_plan.range));
    if (isRangeRequest() && !m_plan.ifRange.isEmpty())
        request.setRawHeader(QByteArrayLiteral("If-Range"), m_plan.ifRange);
    return request;
}

// A Last-Modified time tells a changed document from the old one only when the document had
// kept it a while before it was served: a file changed twice within one second keeps the time.
// A minute before the answer's Date counts as strong (RFC 7232, 2.2.2); anything else is not
// kept, so that a later request never gets a wrong "304 Not Modified".
QByteArray strongLastModified(QNetworkReply *reply)
{
    const QByteArray text = reply->rawHeader(QByteArrayLiteral("Last-Modified")).trimmed();
    const QDateTime modified = reply->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    const QDateTime served = QDateTime::fromString(
        QString::fromLatin1(reply->rawHeader(QByteArrayLiteral("Date")).trimmed()),
        Qt::RFC2822Date);
    if (text.isEmpty() || !modified.isValid() || !served.isValid() || modified.secsTo(served) < 60)
        return QByteArray();
    return text;
}

ResponseEnd Transfer::request()
{
    chooseProxy();
    const QNetworkRequest request = buildRequest();
    // Declared before the reply, so that the reply (whose handlers use them) goes first.
    QEventLoop loop;
    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(fetchIdleTimeoutMs(m_settings.timeoutMs));
    QTimer pollTimer;
    pollTimer.setInterval(CancelPollMs);
    m_received = 0;
    m_errorPageCut = false;
    m_result.body.clear();

    std::unique_ptr<QNetworkReply> reply(m_plan.method == Method::Head ? m_manager.head(request)
                                                                       : m_manager.get(request));
    reply->setReadBufferSize(ReadBufferSize);

    QNetworkReply *current = reply.get();
    QObject::connect(current, &QNetworkReply::metaDataChanged, [this, current] {
        if (!refuseEncodedReply(current))
            refuseOtherRange(current);
    });
    QObject::connect(current, &QNetworkReply::readyRead, [this, current, &idleTimer] {
        if (m_state == TransferState::Requesting && current->bytesAvailable() > 0)
            idleTimer.start();
        readChunk(current);
    });
    QObject::connect(current, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idleTimer, &QTimer::timeout, [this, current] {
        failRequest(current, SourceFault::TimedOut, FailureKind::Stalled);
    });
    QObject::connect(&pollTimer, &QTimer::timeout, [this, current] {
        if (isCancelled(m_cancelCheck))
            failRequest(current, SourceFault::Cancelled);
    });
    idleTimer.start();
    pollTimer.start();
    if (!reply->isFinished())
        loop.exec();
    if (!m_errorPageCut)
        readChunk(current);
    idleTimer.stop();
    pollTimer.stop();

    m_result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_result.finalAddress = m_current.toString(QUrl::FullyEncoded);
    ResponseEnd end;
    end.redirectTarget = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    end.error = reply->error();
    end.retryAfter = reply->rawHeader(QByteArrayLiteral("Retry-After"));
    m_result.etag = reply->rawHeader(QByteArrayLiteral("ETag")).trimmed();
    m_result.lastModified = strongLastModified(current);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        end.length = length.toLongLong();
    // Qt quietly sends a request again when the connection closes in the middle of a body, and
    // may then end the reply with a part of it and no error. A body of another length than the
    // announced one is a broken transfer.
    if (end.error == QNetworkReply::NoError && isCutShort(current))
        end.error = QNetworkReply::RemoteHostClosedError;
    return end;
}

// A success whose body is encoded is refused outright: inflating it is what the caps guard
// against. Error pages and redirects keep whatever they carry; their bodies are never used.
bool Transfer::refuseEncodedReply(QNetworkReply *reply)
{
    if (m_state != TransferState::Requesting)
        return true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray encoding = reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed();
    if (!isStatusIn(status, 200, 299) || encoding.isEmpty()
        || encoding.compare("identity", Qt::CaseInsensitive) == 0)
        return false;
    failRequest(reply, SourceFault::EncodedReply, FailureKind::Refused,
                { printableText(QString::fromLatin1(encoding)) });
    return true;
}

bool Transfer::isCutShort(QNetworkReply *reply) const
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return m_state == TransferState::Requesting && m_plan.method != Method::Head
        && isStatusIn(m_result.httpStatus, 200, 299) && length.isValid()
        && length.toLongLong() != m_received;
}

// Only the bytes asked for are taken: a server that ignores the range would send the whole file,
// one that answers another range would put its bytes in the wrong place. Both are refused when
// their headers arrive, before any byte of the body is taken.
bool Transfer::refuseOtherRange(QNetworkReply *reply)
{
    if (m_state != TransferState::Requesting || !isRangeRequest())
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!isStatusIn(status, 200, 299))
        return false;
    if (status != 206) {
        failRequest(reply, SourceFault::RangeIgnored, FailureKind::Refused,
                    { QString::number(status) });
        return true;
    }
    const QByteArray header = reply->rawHeader(QByteArrayLiteral("Content-Range")).trimmed();
    m_result.contentRange = parseContentRange(header);
    if (isRangeAnswered(m_plan.range, m_result.contentRange))
        return false;
    failRequest(reply, SourceFault::RangeMismatch, FailureKind::Refused,
                { printableText(QString::fromLatin1(header)) });
    return true;
}

void Transfer::readChunk(QNetworkReply *reply)
{
    if (refuseEncodedReply(reply) || refuseOtherRange(reply))
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool isDocument = isStatusIn(status, 200, 299);
    while (m_state == TransferState::Requesting && !m_errorPageCut && reply->bytesAvailable() > 0) {
        // One byte past the cap is enough to tell that an error page goes on.
        const qint64 wanted
            = isDocument ? ReadBlock : qMin(ReadBlock, ErrorPageCap + 1 - m_received);
        const QByteArray block = reply->read(wanted);
        if (block.isEmpty())
            return;
        m_received += block.size();
        if (!isDocument && m_received > ErrorPageCap) {
            // What the server meant is in the status, which decides as for a page that ended.
            m_errorPageCut = true;
            reply->abort();
            return;
        }
        // Error pages and redirects are no progress of the document asked for.
        if (isDocument)
            reportTransfer(m_received,
                           reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        if (m_received > m_plan.maxBytes) {
            failRequest(reply, SourceFault::TooLarge);
            return;
        }
        if (!m_plan.sink) {
            if (!isStatusIn(status, 300, 399)) // a redirect's body is counted but never kept
                m_result.body += block;
        } else if (isDocument && !m_plan.sink->write(block)) {
            failRequest(reply, SourceFault::CannotWriteDownload);
        }
    }
}

// A handler's failure ends the request at once; later events of the reply find the state
// changed and do nothing.
void Transfer::failRequest(QNetworkReply *reply, SourceFault fault, FailureKind kind,
                           const QStringList &details)
{
    if (m_state != TransferState::Requesting)
        return;
    fail(fault, kind, details);
    reply->abort(); // reports the reply's end, which leaves the loop
}

void Transfer::fail(SourceFault fault, FailureKind kind, const QStringList &details)
{
    m_result.code = exitCodeOf(fault);
    m_result.fault = fault;
    m_result.details = details;
    m_failure = kind;
    m_state = TransferState::Failed;
}

// One record per request: what was asked of whom, through what, and what came of it.
void Transfer::logRequest(const ResponseEnd &end, qint64 elapsedMs) const
{
    const int status = m_result.httpStatus;
    RequestRecord record;
    record.method = m_plan.method == Method::Head ? RequestMethod::Head : RequestMethod::Get;
    record.address = displayAddress(m_current.toString());
    if (isRangeRequest())
        record.range = QString::fromLatin1(rangeHeader(m_plan.range));
    record.proxy = proxyAddress(m_proxy);
    if (m_result.code != ExitCode::Ok)
        record.ending = m_result.outcome();
    else if (status != 0)
        record.ending = requestOutcome(RequestNote::HttpStatus, { QString::number(status) });
    if (end.error != QNetworkReply::NoError && end.error != QNetworkReply::OperationCanceledError
        && (status == 0 || isStatusIn(status, 200, 299)))
        record.connectionError = requestNoteOf(end.error);
    record.bytes = m_received;
    record.elapsedMs = elapsedMs;
    reportRequest(record);
}

FetchResult runTransfer(const FetchSettings &settings, const TransferPlan &plan,
                        const QString &address, const CancelCheck &cancelCheck)
{
    Transfer transfer(settings, plan, cancelCheck);
    return transfer.run(address);
}

} // namespace

bool isHttpAddress(const QUrl &url)
{
    const QString scheme = url.scheme();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

int fetchIdleTimeoutMs(quint32 configuredMs)
{
    if (configuredMs == 0)
        return DefaultIdleTimeoutMs;
    return int(qMin<quint32>(configuredMs, quint32(std::numeric_limits<int>::max())));
}

FetchResult fetchUrl(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, DownloadSink *sink)
{
    TransferPlan plan;
    plan.maxBytes = maxBytes;
    plan.sink = sink;
    return runTransfer(settings, plan, address, cancelCheck);
}

FetchResult fetchApiDocument(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                             const CancelCheck &cancelCheck, const DocumentValidators &validators)
{
    TransferPlan plan;
    plan.maxBytes = maxBytes;
    plan.withToken = true;
    plan.validators = validators;
    return runTransfer(settings, plan, address, cancelCheck);
}

FetchConnections::FetchConnections()
    : m_manager(std::make_unique<QNetworkAccessManager>())
{ }

FetchConnections::~FetchConnections() = default;

FetchResult fetchRange(const FetchSettings &settings, const QString &address, const ByteSpan &span,
                       const QByteArray &ifRange, const CancelCheck &cancelCheck,
                       DownloadSink *sink, FetchConnections *connections)
{
    TransferPlan plan;
    plan.maxBytes = span.length;
    plan.sink = sink;
    plan.range = span;
    plan.ifRange = ifRange;
    plan.connections = connections;
    return runTransfer(settings, plan, address, cancelCheck);
}

FetchResult fetchHeaders(const FetchSettings &settings, const QString &address,
                         const CancelCheck &cancelCheck)
{
    TransferPlan plan;
    plan.method = Method::Head;
    plan.maxBytes = HeadCap;
    return runTransfer(settings, plan, address, cancelCheck);
}
