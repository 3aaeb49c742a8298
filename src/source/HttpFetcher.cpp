#include "HttpFetcher.h"

#include "FetchLimits.h"
#include "core/DisplayForms.h"
#include "core/ProgramInfo.h"
#include "core/Progress.h"

#include <QAuthenticator>
#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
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

struct ResponseEnd
{
    QUrl redirectTarget;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

// One fetchUrl call: the manager and the current address live for the whole call; each request
// has its own reply, loop, timers and byte counter.
class Transfer
{
public:
    Transfer(const UpdateOptions &options, qint64 maxBytes, const CancelCheck &cancelCheck,
             QIODevice *sink)
        : m_options(options)
        , m_maxBytes(maxBytes)
        , m_cancelCheck(cancelCheck)
        , m_sink(sink)
    { }

    FetchResult run(const QString &address);

private:
    bool requestNext();
    void chooseProxy();
    void answerAuthentication(QAuthenticator *authenticator) const;
    ResponseEnd request();
    void readChunk(QNetworkReply *reply);
    void failRequest(QNetworkReply *reply, ExitCode code, const QString &message);
    bool failCall(ExitCode code, const QString &message);
    bool followRedirect(const QUrl &target);

    const UpdateOptions &m_options;
    const qint64 m_maxBytes;
    const CancelCheck &m_cancelCheck;
    QIODevice *const m_sink;
    QNetworkAccessManager m_manager;
    QUrl m_current;
    FetchResult m_result;
    qint64 m_received = 0;
    int m_redirects = 0;
};

FetchResult Transfer::run(const QString &address)
{
    m_current = QUrl(address, QUrl::TolerantMode);
    chooseProxy();
    QObject::connect(&m_manager, &QNetworkAccessManager::authenticationRequired,
                     [this](QNetworkReply *, QAuthenticator *authenticator) {
                         answerAuthentication(authenticator);
                     });
    while (requestNext()) { }
    return m_result;
}

// One request of the chain; true when a redirect target is to be requested next.
bool Transfer::requestNext()
{
    if (isCancelled(m_cancelCheck))
        return failCall(ExitCode::Cancelled, QStringLiteral("Cancelled"));
    if (!isHttpAddress(m_current))
        return failCall(ExitCode::InvalidArgument,
                        QStringLiteral("Not an http or https address: ")
                            + displayAddress(m_current.toString()));
    const ResponseEnd end = request();
    const int status = m_result.httpStatus;
    if (m_result.code != ExitCode::Ok)
        return false;
    if (!end.redirectTarget.isEmpty() && status >= 300 && status <= 399)
        return followRedirect(end.redirectTarget);
    if (end.error == QNetworkReply::NoError && status >= 200 && status <= 299)
        return false;
    return failCall(ExitCode::NetworkError,
                    status != 0 ? QStringLiteral("The update server returned HTTP %1").arg(status)
                                : QStringLiteral("Cannot reach the update server"));
}

// The proxy is settled once, for the address the caller asked for; redirects reuse it.
void Transfer::chooseProxy()
{
    if (m_options.noProxy) {
        m_manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QList<QNetworkProxy> proxies
        = QNetworkProxyFactory::systemProxyForQuery(QNetworkProxyQuery(m_current));
    if (!proxies.isEmpty())
        m_manager.setProxy(proxies.first());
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
    QNetworkRequest request(m_current);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader(QByteArrayLiteral("User-Agent"),
                         "kiv-update/" + ProgramVersion.toLatin1() + " QtNetwork");
    request.setRawHeader(QByteArrayLiteral("Accept"),
                         QByteArrayLiteral("application/vnd.github+json, */*"));
    // Declared before the reply, so that the reply (whose handlers use them) goes first.
    QEventLoop loop;
    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    idleTimer.setInterval(fetchIdleTimeoutMs(m_options.timeoutMs));
    QTimer pollTimer;
    pollTimer.setInterval(CancelPollMs);
    m_received = 0;
    m_result.body.clear();

    std::unique_ptr<QNetworkReply> reply(m_manager.get(request));
    reply->setReadBufferSize(ReadBufferSize);

    QNetworkReply *current = reply.get();
    QObject::connect(current, &QNetworkReply::readyRead, [this, current, &idleTimer] {
        if (m_result.code == ExitCode::Ok && current->bytesAvailable() > 0)
            idleTimer.start();
        readChunk(current);
    });
    QObject::connect(current, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idleTimer, &QTimer::timeout, [this, current] {
        failRequest(current, ExitCode::NetworkError, QStringLiteral("The update server timed out"));
    });
    QObject::connect(&pollTimer, &QTimer::timeout, [this, current] {
        if (isCancelled(m_cancelCheck))
            failRequest(current, ExitCode::Cancelled, QStringLiteral("Cancelled"));
    });
    idleTimer.start();
    pollTimer.start();
    if (!reply->isFinished())
        loop.exec();
    if (m_result.code == ExitCode::Ok)
        readChunk(current);
    idleTimer.stop();
    pollTimer.stop();

    m_result.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    ResponseEnd end;
    end.redirectTarget = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    end.error = reply->error();
    return end;
}

void Transfer::readChunk(QNetworkReply *reply)
{
    if (m_result.code != ExitCode::Ok)
        return;
    const QByteArray chunk = reply->readAll();
    if (chunk.isEmpty())
        return;
    m_received += chunk.size();
    reportTransfer(m_received, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    if (m_received > m_maxBytes) {
        failRequest(reply, ExitCode::VerificationFailed,
                    QStringLiteral("The download exceeds the permitted size"));
        return;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300 && status <= 399)
        return; // a redirect's body is counted but never kept
    if (!m_sink) {
        m_result.body += chunk;
        return;
    }
    if (m_sink->write(chunk) != chunk.size())
        failRequest(reply, ExitCode::DatabaseError,
                    QStringLiteral("Cannot write the downloaded database"));
}

void Transfer::failRequest(QNetworkReply *reply, ExitCode code, const QString &message)
{
    if (m_result.code != ExitCode::Ok)
        return;
    failCall(code, message);
    reply->abort(); // reports the reply's end, which leaves the loop
}

// Always false, so that a failing step can end the chain in one statement.
bool Transfer::failCall(ExitCode code, const QString &message)
{
    m_result.code = code;
    m_result.message = message;
    return false;
}

// Returns true when the target is to be requested next.
bool Transfer::followRedirect(const QUrl &target)
{
    const QUrl resolved = m_current.resolved(target);
    if (m_current.scheme() == QLatin1String("https") && resolved.scheme() != QLatin1String("https"))
        return failCall(ExitCode::NetworkError,
                        QStringLiteral("Refusing an insecure download redirect"));
    m_current = resolved;
    if (++m_redirects > MaxRedirects)
        return failCall(ExitCode::NetworkError, QStringLiteral("Too many download redirects"));
    return true;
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

FetchResult fetchUrl(const UpdateOptions &options, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, QIODevice *sink)
{
    Transfer transfer(options, maxBytes, cancelCheck, sink);
    return transfer.run(address);
}
