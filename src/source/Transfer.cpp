// The transfer of one fetch call: the state machine that makes each request, reads its reply
// within the caps, and takes the call to its next step.

#include "Transfer.h"

#include "FetchLimits.h"
#include "ReplyFaults.h"
#include "RequestFailureDetail.h"
#include "RequestHeaders.h"
#include "RequestLogEntry.h"
#include "SystemProxy.h"
#include "TransferPlan.h"
#include "TransferState.h"
#include "core/DisplayForms.h"
#include "core/Progress.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace {

const int CancelPollMs = 50;
const int MaxRedirects = 10;
// The reply holds at most this much; the rest waits in the socket, so a download into a file
// never accumulates in memory.
const qint64 ReadBufferSize = 1024 * 1024;
// Bodies are taken from the reply in blocks of this size and counted block by block, so that no
// more than the remaining cap and one block is ever read.
const qint64 ReadBlock = 64 * 1024;
// An error page or a redirect is read at most this far, enough for any message; a server that
// sends more gets its status taken as it is.
const qint64 ErrorPageCap = 64 * 1024;

using Step = TransferState::Step;

TryFailure refusal(SourceFault fault, FailureKind kind = FailureKind::Refused,
                   const QStringList &details = {})
{
    TryFailure failure;
    failure.fault = fault;
    failure.details = details;
    failure.kind = kind;
    return failure;
}

// One fetch call: the manager and the current address live for the whole call; each request has
// its own proxy, reply, loop, timers and byte counter. Where the call stands is m_state's alone.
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
    void followRedirect();
    void waitToRetry();
    bool pause(qint64 milliseconds);
    void chooseProxy();
    void answerAuthentication(QAuthenticator *authenticator) const;
    ResponseEnd request();
    void readChunk(QNetworkReply *reply);
    bool refuseEncodedReply(QNetworkReply *reply);
    bool refuseOtherRange(QNetworkReply *reply);
    bool isCutShort(QNetworkReply *reply) const;
    void failRequest(QNetworkReply *reply, const TryFailure &failure);
    void fail(const TryFailure &failure) { m_state.fail(failure); }
    FetchResult endResult() const;
    FailedRequest failedRequest() const;
    void logRequest(const ResponseEnd &end, qint64 elapsedMs) const;

    const FetchSettings &m_settings;
    const TransferPlan m_plan;
    const CancelCheck &m_cancelCheck;
    std::unique_ptr<QNetworkAccessManager> m_ownManager; // null where the connections are shared
    QNetworkAccessManager &m_manager;
    QMetaObject::Connection m_authentication;
    TransferState m_state;
    QUrl m_first;
    QUrl m_current;
    QUrl m_tokenOrigin; // empty: the token goes nowhere
    QNetworkProxy m_proxy; // of the current request
    QNetworkReply::NetworkError m_error = QNetworkReply::NoError; // what its reply ended with
    RequestFailure m_tlsFailure = RequestFailure::None; // what its certificate check refused
    FetchResult m_result; // of the current try; its fault is the state's, taken at the end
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
        switch (m_state.step()) {
        case Step::ToRequest:
            requestCurrent();
            break;
        case Step::Redirecting:
            followRedirect();
            break;
        case Step::WaitingToRetry:
            waitToRetry();
            break;
        case Step::Receiving: // left before requestCurrent returns
        case Step::ErrorPageCut:
        case Step::Done:
        case Step::Failed:
            return endResult();
        }
    }
}

FetchResult Transfer::endResult() const
{
    FetchResult result = m_result;
    if (m_state.step() == Step::Failed) {
        const TryFailure &failure = m_state.failure();
        result.code = exitCodeOf(failure.fault);
        result.fault = failure.fault;
        result.details = failure.details;
        result.failureDetail = requestFailureDetail(failedRequest());
    }
    return result;
}

FailedRequest Transfer::failedRequest() const
{
    FailedRequest failed;
    failed.method = m_plan.method;
    failed.address = m_current;
    failed.proxy = m_proxy;
    failed.fault = m_state.failure().fault;
    failed.status = m_result.httpStatus;
    failed.error = m_error;
    failed.tlsFailure = m_tlsFailure;
    failed.idleTimeoutMs = fetchIdleTimeoutMs(m_settings.timeoutMs);
    return failed;
}

// One request of the chain. A try that failed is tried again only where the retry rules allow
// it, and only in a call with a retry budget; this is the one place that decides.
void Transfer::requestCurrent()
{
    if (isCancelled(m_cancelCheck))
        return fail(refusal(SourceFault::Cancelled));
    if (!isHttpAddress(m_current))
        return fail(refusal(SourceFault::NotHttpAddress, FailureKind::Refused,
                            { displayAddress(m_current.toString()) }));
    QElapsedTimer clock;
    clock.start();
    const ResponseEnd end = request();
    if (m_settings.verbose)
        logRequest(end, clock.elapsed());
    if (m_state.awaitsVerdict())
        settleResponse(end);
    const TryFailure &failure = m_state.failure();
    if (m_state.step() == Step::Failed && m_settings.retryForMs > 0
        && mayRetry(failure.kind, m_result.httpStatus, failure.error))
        m_state.planRetry();
}

void Transfer::settleResponse(const ResponseEnd &end)
{
    const qint64 rangeLength = m_plan.isRangeRequest() && !m_state.takesWholeFile()
        ? m_result.contentRange.length()
        : -1;
    const ResponseVerdict verdict
        = judgeResponse(end, rangeLength, m_state.isConditional(), QDateTime::currentDateTimeUtc());
    switch (verdict.kind) {
    case ResponseVerdict::Kind::Redirect:
        m_state.redirect(end.redirectTarget);
        break;
    case ResponseVerdict::Kind::Success:
        m_state.succeed();
        break;
    case ResponseVerdict::Kind::NotModified:
        m_result.notModified = true;
        m_state.succeed();
        break;
    case ResponseVerdict::Kind::Failure:
        fail(verdict.failure);
        break;
    }
}

void Transfer::followRedirect()
{
    const QUrl resolved = m_current.resolved(m_state.redirectTarget());
    if (m_current.scheme() == QLatin1String("https") && resolved.scheme() != QLatin1String("https"))
        return fail(refusal(SourceFault::InsecureRedirect));
    m_current = resolved;
    m_state.followRedirect();
    if (m_state.redirects() > MaxRedirects)
        fail(refusal(SourceFault::TooManyRedirects));
}

// Waits before the call starts again from its first address; the call ends here instead, with
// the last error, when the budget is spent, or with the cancellation that came during the wait.
void Transfer::waitToRetry()
{
    const int retries = m_state.countRetry();
    const qint64 left = m_settings.retryForMs - m_state.sinceFirstRetryMs();
    const qint64 retryAfterMs = m_state.failure().retryAfterMs;
    // A server that names a longer pause than the budget allows will not be ready in time, so
    // the call ends now rather than later. A shorter one than the back-off is not believed: a
    // server answering "Retry-After: 0" to every request would otherwise get them back to back.
    if (left <= 0 || retryAfterMs > left)
        return m_state.giveUp();
    const qint64 wait = qMin(qMax(retryAfterMs, backoffDelayMs(retries)), left);
    if (m_settings.verbose)
        reportRetryPlanned(wait);
    if (!pause(wait))
        return fail(refusal(SourceFault::Cancelled));
    DownloadSink *const written = m_result.wholeFile ? m_plan.wholeFile.sink : m_plan.sink;
    if (written && !written->restart())
        return fail(refusal(SourceFault::CannotWriteDownload));
    m_result = FetchResult();
    m_current = m_first;
    m_state.startOver();
}

// Sleeps in short steps so that Ctrl+C ends the wait at once, and shows the wait meanwhile;
// false when it was cancelled.
bool Transfer::pause(qint64 milliseconds)
{
    const Outcome reason = retryReason(m_state.failure(), m_result.httpStatus);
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

ResponseEnd Transfer::request()
{
    chooseProxy();
    m_result.tokenSent = mayCarryToken(m_current, m_tokenOrigin, m_proxy);
    const bool conditional = validatorsApply(m_plan.validators, m_current);
    const QNetworkRequest request = buildRequest(
        m_current, m_plan, m_result.tokenSent ? m_settings.apiToken : QByteArray(), conditional);
    // Declared before the reply, so that the reply (whose handlers use them) goes first.
    QEventLoop loop;
    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(fetchIdleTimeoutMs(m_settings.timeoutMs));
    QTimer pollTimer;
    pollTimer.setInterval(CancelPollMs);
    m_state.beginRequest(conditional);
    m_result.body.clear();

    std::unique_ptr<QNetworkReply> reply(
        m_plan.method == RequestMethod::Head ? m_manager.head(request) : m_manager.get(request));
    reply->setReadBufferSize(ReadBufferSize);

    QNetworkReply *current = reply.get();
    m_tlsFailure = RequestFailure::None;
    QObject::connect(current, &QNetworkReply::sslErrors, [this](const QList<QSslError> &errors) {
        m_tlsFailure = tlsFailureOf(errors); // never ignored: the handshake fails after this
    });
    QObject::connect(current, &QNetworkReply::metaDataChanged, [this, current] {
        if (!refuseEncodedReply(current))
            refuseOtherRange(current);
    });
    QObject::connect(current, &QNetworkReply::readyRead, [this, current, &idleTimer] {
        if (m_state.isReceiving() && current->bytesAvailable() > 0)
            idleTimer.start();
        readChunk(current);
    });
    QObject::connect(current, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idleTimer, &QTimer::timeout, [this, current] {
        failRequest(current, refusal(SourceFault::TimedOut, FailureKind::Stalled));
    });
    QObject::connect(&pollTimer, &QTimer::timeout, [this, current] {
        if (isCancelled(m_cancelCheck))
            failRequest(current, refusal(SourceFault::Cancelled));
    });
    idleTimer.start();
    pollTimer.start();
    if (!reply->isFinished())
        loop.exec();
    if (m_state.step() != Step::ErrorPageCut)
        readChunk(current);
    idleTimer.stop();
    pollTimer.stop();

    m_result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_result.finalAddress = m_current.toString(QUrl::FullyEncoded);
    ResponseEnd end;
    end.status = m_result.httpStatus;
    end.redirectTarget = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    end.error = reply->error();
    end.retryAfter = reply->rawHeader(QByteArrayLiteral("Retry-After"));
    m_result.etag = reply->rawHeader(QByteArrayLiteral("ETag")).trimmed();
    m_result.lastModified = strongLastModified(*current);
    m_result.modifiedTime = modifiedTimeOf(*current);
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        end.length = length.toLongLong();
    end.received = m_state.received();
    // Qt quietly sends a request again when the connection closes in the middle of a body, and
    // may then end the reply with a part of it and no error. A body of another length than the
    // announced one is a broken transfer.
    if (end.error == QNetworkReply::NoError && isCutShort(current))
        end.error = QNetworkReply::RemoteHostClosedError;
    m_error = end.error;
    return end;
}

// A success whose body is encoded is refused outright: inflating it is what the caps guard
// against. Error pages and redirects keep whatever they carry; their bodies are never used.
bool Transfer::refuseEncodedReply(QNetworkReply *reply)
{
    if (!m_state.isReceiving())
        return true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray encoding = reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed();
    if (!isStatusIn(status, 200, 299) || encoding.isEmpty()
        || encoding.compare("identity", Qt::CaseInsensitive) == 0)
        return false;
    failRequest(reply,
                refusal(SourceFault::EncodedReply, FailureKind::Refused,
                        { printableText(QString::fromLatin1(encoding)) }));
    return true;
}

bool Transfer::isCutShort(QNetworkReply *reply) const
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return m_state.isReceiving() && m_plan.method != RequestMethod::Head
        && isStatusIn(m_result.httpStatus, 200, 299) && length.isValid()
        && length.toLongLong() != m_state.received();
}

// Only the bytes asked for are taken: one that answers another range, or several in one answer,
// would put its bytes in the wrong place. Both are refused when their headers arrive, before any
// byte of the body is taken. A server that ignores the range sends the whole file: where the
// caller can take that as a download of it, it does so, since asking again would cost the file
// twice; elsewhere it is refused as well.
bool Transfer::refuseOtherRange(QNetworkReply *reply)
{
    if (!m_state.isReceiving() || !m_plan.isRangeRequest() || m_state.takesWholeFile())
        return false;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!isStatusIn(status, 200, 299))
        return false;
    if (status == 200 && m_plan.wholeFile.sink && m_state.received() == 0) {
        m_state.takeWholeFile();
        m_result.wholeFile = true;
        if (m_plan.wholeFile.sink->restart())
            return false;
        failRequest(reply, refusal(SourceFault::CannotWriteDownload));
        return true;
    }
    if (status != 206) {
        failRequest(
            reply,
            refusal(SourceFault::RangeIgnored, FailureKind::Refused, { QString::number(status) }));
        return true;
    }
    const QByteArray type = reply->rawHeader(QByteArrayLiteral("Content-Type")).trimmed();
    if (type.toLower().startsWith("multipart/byteranges")) {
        failRequest(reply,
                    refusal(SourceFault::RangeMultipart, FailureKind::Refused,
                            { printableText(QString::fromLatin1(type)) }));
        return true;
    }
    const QByteArray header = reply->rawHeader(QByteArrayLiteral("Content-Range")).trimmed();
    m_result.contentRange = parseContentRange(header);
    if (isRangeAnswered(m_plan.range, m_result.contentRange))
        return false;
    // A partial answer that does not say which bytes it holds is named for that, not for an empty
    // range.
    const QString shown = header.isEmpty() ? QStringLiteral("no Content-Range")
                                           : printableText(QString::fromLatin1(header));
    failRequest(reply, refusal(SourceFault::RangeMismatch, FailureKind::Refused, { shown }));
    return true;
}

void Transfer::readChunk(QNetworkReply *reply)
{
    if (refuseEncodedReply(reply) || refuseOtherRange(reply))
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool isDocument = isStatusIn(status, 200, 299);
    const bool wholeFile = m_state.takesWholeFile();
    DownloadSink *const sink = wholeFile ? m_plan.wholeFile.sink : m_plan.sink;
    // The cap of a range request is the span's length, which says nothing about its error pages:
    // those are held to the error page's own bound, and their status decides.
    const qint64 cap = wholeFile                 ? m_plan.wholeFile.maxBytes
        : isDocument || !m_plan.isRangeRequest() ? m_plan.maxBytes
                                                 : ErrorPageCap;
    while (m_state.isReceiving() && reply->bytesAvailable() > 0) {
        // One byte past the cap is enough to tell that an error page goes on.
        const qint64 wanted
            = isDocument ? ReadBlock : qMin(ReadBlock, ErrorPageCap + 1 - m_state.received());
        const QByteArray block = reply->read(wanted);
        if (block.isEmpty())
            return;
        m_state.addReceived(block.size());
        const qint64 received = m_state.received();
        if (!isDocument && received > ErrorPageCap) {
            // What the server meant is in the status, which decides as for a page that ended.
            m_state.cutErrorPage();
            reply->abort();
            return;
        }
        // Error pages and redirects are no progress of the document asked for.
        if (isDocument)
            reportTransfer(received,
                           reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        if (received > cap) {
            failRequest(reply, refusal(SourceFault::TooLarge));
            return;
        }
        if (!sink) {
            if (!isStatusIn(status, 300, 399)) // a redirect's body is counted but never kept
                m_result.body += block;
        } else if (isDocument && !sink->write(block)) {
            failRequest(reply, refusal(SourceFault::CannotWriteDownload));
        }
    }
}

// A handler's failure ends the request at once; later events of the reply find the state
// changed and do nothing.
void Transfer::failRequest(QNetworkReply *reply, const TryFailure &failure)
{
    if (!m_state.isReceiving())
        return;
    fail(failure);
    reply->abort(); // reports the reply's end, which leaves the loop
}

// One record per request: what was asked of whom, through what, and what came of it.
void Transfer::logRequest(const ResponseEnd &end, qint64 elapsedMs) const
{
    EndedRequest ended;
    ended.method = m_plan.method;
    ended.address = m_current;
    ended.range = m_plan.range;
    ended.proxy = m_proxy;
    if (m_state.step() == Step::Failed) {
        ended.fault = m_state.failure().fault;
        ended.details = m_state.failure().details;
    }
    ended.status = m_result.httpStatus;
    ended.error = end.error;
    ended.bytes = m_state.received();
    ended.elapsedMs = elapsedMs;
    reportRequest(requestRecordOf(ended));
}

} // namespace

FetchResult runTransfer(const FetchSettings &settings, const TransferPlan &plan,
                        const QString &address, const CancelCheck &cancelCheck)
{
    Transfer transfer(settings, plan, cancelCheck);
    return transfer.run(address);
}
