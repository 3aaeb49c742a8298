/*
 * Serves scripted HTTP or HTTPS responses on a local port from a thread of its own and records the
 * requests it gets. The listener makes one connection object per client, which reads a head,
 * records the request, waits while the route is held, asks the server object for the response and
 * pumps the body out. Tests call the server object from their thread while connections call it
 * from the listener's, so routes, requests and byte counts are shared under m_mutex. A path
 * without a scripted response is answered with 404.
 */
#include "HttpTestServer.h"

#include "ListenerThread.h"

#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

namespace {

const QByteArray HeaderEnd = QByteArrayLiteral("\r\n\r\n");
// A request head larger than this is not a test's request; the connection is dropped.
const int MaxHeadSize = 64 * 1024;
// Pieces of a generated body; the writer refills when less than two are queued.
const qint64 PumpPiece = 256 * 1024;
// Generated bytes run from 0 to 250 and repeat. The period does not divide 256, so data misplaced
// by 256 bytes differs by 5 at each position and shows up in a comparison.
const int GeneratedPeriod = 251;

// Statuses not listed, such as 408 or 416, go out with the word "Status"; clients decide by the
// number.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return QByteArrayLiteral("OK");
    case 206:
        return QByteArrayLiteral("Partial Content");
    case 301:
        return QByteArrayLiteral("Moved Permanently");
    case 302:
        return QByteArrayLiteral("Found");
    case 303:
        return QByteArrayLiteral("See Other");
    case 307:
        return QByteArrayLiteral("Temporary Redirect");
    case 308:
        return QByteArrayLiteral("Permanent Redirect");
    case 401:
        return QByteArrayLiteral("Unauthorized");
    case 403:
        return QByteArrayLiteral("Forbidden");
    case 404:
        return QByteArrayLiteral("Not Found");
    case 429:
        return QByteArrayLiteral("Too Many Requests");
    case 500:
        return QByteArrayLiteral("Internal Server Error");
    case 503:
        return QByteArrayLiteral("Service Unavailable");
    default:
        return QByteArrayLiteral("Status");
    }
}

// Built once on first use and then shared. It is one period longer than a piece, so a full piece
// can be cut from it at any starting phase: phase 250 plus 262144 bytes ends at 262394, within its
// 262395.
const QByteArray &generatedBlock()
{
    static const QByteArray block = [] {
        QByteArray bytes(int(PumpPiece) + GeneratedPeriod, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i % GeneratedPeriod);
        return bytes;
    }();
    return block;
}

// The path of a request target: origin form "/a/b?q" or absolute form "http://host/a/b?q".
QByteArray targetPath(const QByteArray &target)
{
    QByteArray path = target;
    if (!path.startsWith('/')) {
        const int schemeEnd = path.indexOf("://");
        const int slash = schemeEnd < 0 ? -1 : path.indexOf('/', schemeEnd + 3);
        path = slash < 0 ? QByteArrayLiteral("/") : path.mid(slash);
    }
    const int query = path.indexOf('?');
    return query < 0 ? path : path.left(query);
}

// Splitting at the line feed and trimming removes the carriage returns as well. Only the request
// line can make this fail, when it does not have exactly three parts; header lines without a name
// before a colon are skipped.
bool parseHead(const QByteArray &head, HttpTestRequest *request)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3)
        return false;
    request->method = requestLine.at(0);
    request->target = requestLine.at(1);
    request->path = targetPath(request->target);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            request->headers.append(
                qMakePair(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()));
    }
    return true;
}

} // namespace

// Names were lowered when the head was parsed, so lowering the key makes the lookup ignore case.
// The first of several equal headers wins, and an absent header looks like an empty one;
// hasHeader() tells them apart.
QByteArray HttpTestRequest::header(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    for (const auto &header : headers) {
        if (header.first == key)
            return header.second;
    }
    return {};
}

bool HttpTestRequest::hasHeader(const QByteArray &name) const
{
    const QByteArray key = name.toLower();
    return std::any_of(headers.cbegin(), headers.cend(),
                       [&key](const QPair<QByteArray, QByteArray> &h) { return h.first == key; });
}

// One client connection, living in the server thread: reads a request head, answers it and
// closes, or waits for the next request when the response keeps the connection.
class HttpTestConnection : public QObject
{
public:
    HttpTestConnection(HttpTestServer *server, QTcpSocket *socket, QObject *parent)
        : QObject(parent)
        , m_server(server)
        , m_socket(socket)
        , m_number(server->numberConnection())
    {
        // The socket becomes a child of the connection, so deleting the connection deletes both.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &HttpTestConnection::readHead);
        // Each time queued bytes have left the socket, the pump gets a chance to queue more.
        connect(socket, &QTcpSocket::bytesWritten, this, &HttpTestConnection::pump);
        // Deletion is deferred because abort() can emit disconnected while a method of this object
        // is still running.
        connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

private:
    void readHead();
    void takeRequest();
    void waitForRelease();
    void respond();
    void startBody(const HttpTestResponse &response);
    void pump();
    bool sendPiece(qint64 length);
    void finish();

    HttpTestServer *m_server;
    QTcpSocket *m_socket;
    const int m_number;
    QByteArray m_head; // received and not yet taken as a request
    HttpTestRequest m_request;
    // Set from the moment a request is taken until its response is complete; it keeps a second
    // request from being started in between.
    bool m_answered = false;
    bool m_keepAlive = false;
    // The body size the client was promised, or 0 for HEAD; a limit below it means the body is cut
    // off on purpose.
    qint64 m_total = 0;
    // Body state of the response being sent.
    QByteArray m_body;
    bool m_generated = false;
    bool m_paced = false;
    // True during the pause between two paced chunks.
    bool m_waiting = false;
    int m_chunkSize = 0;
    int m_chunkDelayMs = 0;
    qint64 m_sent = 0;
    // Where sending stops, counted from the start of the body like m_sent.
    qint64 m_limit = 0;
    bool m_sending = false;
};

void HttpTestConnection::readHead()
{
    // A head may arrive in several parts, so the bytes are collected until the blank line is
    // there.
    m_head += m_socket->readAll();
    if (m_head.size() > MaxHeadSize)
        m_socket->abort();
    else if (!m_answered) // a request sent meanwhile waits until the response is complete
        takeRequest();
}

void HttpTestConnection::takeRequest()
{
    const int end = m_head.indexOf(HeaderEnd);
    if (end < 0)
        return;
    m_answered = true;
    m_request = HttpTestRequest();
    m_request.connection = m_number;
    const bool parsed = parseHead(m_head.left(end), &m_request);
    // Only the taken head is removed; bytes of a following request stay for the next call.
    m_head.remove(0, end + HeaderEnd.size());
    if (!parsed) {
        m_socket->abort();
        return;
    }
    // Recorded before the hold is checked, so waitForRequest() can report a request whose answer
    // is still held back.
    m_server->recordRequest(m_request);
    waitForRelease();
}

void HttpTestConnection::waitForRelease()
{
    if (!m_server->isHeld(m_request.path)) {
        respond();
        return;
    }
    // A held route is checked a few times per 10 ms; releasing is rare and tests only need it
    // to take effect promptly, not at an exact moment.
    QTimer::singleShot(5, this, &HttpTestConnection::waitForRelease);
}

void HttpTestConnection::respond()
{
    HttpTestResponse response;
    // Taken after the hold has ended, so a response set while the request was waiting is the one
    // sent.
    if (!m_server->takeResponse(m_request, &response)) {
        response.status = 404;
        response.body = QByteArrayLiteral("Not found\n");
    }
    // The scripted response has already been taken here, so a request with missing or wrong
    // credentials also uses up a step of a sequence. The 401 replaces the response as a whole,
    // with its pacing and stall settings.
    if (!response.basicUser.isEmpty()) {
        const QByteArray credentials = response.basicUser + ':' + response.basicPassword;
        const QByteArray expected = "Basic " + credentials.toBase64();
        if (m_request.header("authorization") != expected) {
            response = HttpTestResponse();
            response.status = 401;
            response.headers.append(qMakePair(QByteArrayLiteral("WWW-Authenticate"),
                                              QByteArrayLiteral("Basic realm=\"kiv-test\"")));
        }
    }
    // A generated size of 0 or more takes precedence over the body, so 0 means an empty generated
    // body.
    const qint64 total
        = response.generatedSize >= 0 ? response.generatedSize : qint64(response.body.size());
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' '
        + reasonPhrase(response.status) + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!response.omitContentLength)
        head += "Content-Length: " + QByteArray::number(total) + "\r\n";
    m_keepAlive = response.keepAlive;
    head += m_keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    m_socket->write(head);
    // The connection stays open with nothing more to send. As m_answered remains set, later
    // requests on it are not answered either, and it ends when the client disconnects.
    if (response.stallAfterHeaders)
        return;
    // A HEAD reply has announced the full length above but carries no body, so it counts as
    // complete at 0 bytes.
    m_total = m_request.method == "HEAD" ? 0 : total;
    // With 300000 bytes and closeAfterBytes 150000 the limit is 150000. The header still promises
    // the full size, and finish() sees the gap and closes.
    m_limit = response.closeAfterBytes >= 0 ? std::min(m_total, response.closeAfterBytes) : m_total;
    if (m_request.method == "HEAD")
        return finish();
    startBody(response);
}

void HttpTestConnection::startBody(const HttpTestResponse &response)
{
    m_body = response.body;
    m_generated = response.generatedSize >= 0;
    m_chunkSize = response.chunkSize;
    m_chunkDelayMs = response.chunkDelayMs;
    m_paced = m_chunkSize > 0;
    m_sending = true;
    pump();
}

void HttpTestConnection::pump()
{
    // bytesWritten also arrives for the head, after the body is complete and during a pause; none
    // of these may send a piece.
    if (!m_sending || m_waiting)
        return;
    if (m_paced) {
        // The end is noticed only after the pause that follows the last chunk: 10 bytes in chunks
        // of 4 go out as 4, 4 and 2, and then one more delay passes before finish().
        if (m_sent >= m_limit)
            return finish();
        if (!sendPiece(std::min<qint64>(m_chunkSize, m_limit - m_sent)))
            return;
        m_waiting = true;
        // With this object as context, the timer does nothing if the connection has been deleted
        // meanwhile.
        QTimer::singleShot(m_chunkDelayMs, this, [this] {
            m_waiting = false;
            pump();
        });
        return;
    }
    // At most about three pieces are queued at a time, so a huge generated body needs little
    // memory. The loop resumes through bytesWritten when the client has read on.
    while (m_sent < m_limit && m_socket->bytesToWrite() < 2 * PumpPiece) {
        if (!sendPiece(std::min(PumpPiece, m_limit - m_sent)))
            return;
    }
    if (m_sent >= m_limit)
        finish();
}

// False once the client has gone: the rest of the body is then never produced.
bool HttpTestConnection::sendPiece(qint64 length)
{
    const qint64 written = m_socket->state() != QAbstractSocket::ConnectedState ? -1
        : m_generated ? m_socket->write(HttpTestServer::generatedBytes(m_sent, length))
                      : m_socket->write(m_body.constData() + m_sent, length);
    if (written != length) {
        m_sending = false;
        return false;
    }
    m_sent += length;
    // Counts bytes handed to the socket, which can be ahead of what the client has received.
    m_server->countBodyBytes(m_request.path, length);
    return true;
}

void HttpTestConnection::finish()
{
    m_sending = false;
    // A body cut short has to end in a close even with keep-alive, as the client would otherwise
    // wait for the rest.
    if (!m_keepAlive || m_limit < m_total) {
        m_socket->disconnectFromHost(); // flushes what is queued, then closes
        return;
    }
    // Resets what startBody() does not set, then looks for a request that arrived during the
    // response. For such a request no further readyRead may come.
    m_answered = false;
    m_sent = 0;
    takeRequest();
}

// Accepts connections in the server thread; TLS when a certificate was given.
class HttpTestListener : public QTcpServer
{
public:
    HttpTestListener(HttpTestServer *server, const QSslCertificate &certificate, const QSslKey &key)
        : m_server(server)
        , m_certificate(certificate)
        , m_key(key)
    { }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket *socket = nullptr;
        if (m_certificate.isNull()) {
            socket = new QTcpSocket;
            socket->setSocketDescriptor(descriptor);
        } else {
            // The socket needs its descriptor before encryption can start, and certificate and key
            // before the handshake runs.
            auto *ssl = new QSslSocket;
            ssl->setSocketDescriptor(descriptor);
            ssl->setLocalCertificate(m_certificate);
            ssl->setPrivateKey(m_key);
            ssl->startServerEncryption();
            socket = ssl;
        }
        new HttpTestConnection(m_server, socket, this); // owned by this listener
    }

private:
    HttpTestServer *m_server;
    QSslCertificate m_certificate;
    QSslKey m_key;
};

HttpTestServer::HttpTestServer()
    : HttpTestServer(QSslCertificate(), QSslKey())
{ }

// An empty certificate selects plain HTTP, both for the listener and for the scheme in url(). The
// factory keeps its own copies of certificate and key, since it may not rely on the caller's
// references.
HttpTestServer::HttpTestServer(const QSslCertificate &certificate, const QSslKey &key)
{
    m_tls = !certificate.isNull();
    m_thread = std::make_unique<ListenerThread>([this, certificate, key] {
        return std::make_unique<HttpTestListener>(this, certificate, key);
    });
}

HttpTestServer::~HttpTestServer()
{
    m_thread.reset(); // the listener's thread uses this object until it has stopped
}

bool HttpTestServer::isListening() const
{
    return m_thread->port() != 0;
}

quint16 HttpTestServer::port() const
{
    return m_thread->port();
}

bool HttpTestServer::isTls() const
{
    return m_tls;
}

QString HttpTestServer::url(const QString &path) const
{
    return urlWithHost(QStringLiteral("127.0.0.1"), path);
}

QString HttpTestServer::urlWithHost(const QString &host, const QString &path) const
{
    const QString scheme = m_tls ? QStringLiteral("https") : QStringLiteral("http");
    return scheme + QStringLiteral("://") + host + QLatin1Char(':') + QString::number(port())
        + path;
}

// Replaces what is left of an earlier sequence but keeps a hold on the route. A connection already
// sending works on its own copy and is not affected.
void HttpTestServer::setResponse(const QString &path, const HttpTestResponse &response)
{
    QMutexLocker lock(&m_mutex);
    Route &route = m_routes[path.toUtf8()];
    route.response = response;
    route.following.clear();
    route.scripted = true;
}

void HttpTestServer::setReply(const QString &path, int status, const QByteArray &body,
                              const QList<QPair<QByteArray, QByteArray>> &headers)
{
    HttpTestResponse response;
    response.status = status;
    response.body = body;
    response.headers = headers;
    setResponse(path, response);
}

void HttpTestServer::setRedirect(const QString &path, const QString &location, int status)
{
    setReply(path, status, QByteArrayLiteral("Moved\n"), { { "Location", location.toUtf8() } });
}

void HttpTestServer::setGeneratedBody(const QString &path, qint64 size)
{
    HttpTestResponse response;
    response.generatedSize = size;
    setResponse(path, response);
}

// The first entry is the next answer and the rest queue behind it; takeResponse() moves them up
// one per request. An empty list changes nothing.
void HttpTestServer::setResponseSequence(const QString &path,
                                         const QList<HttpTestResponse> &responses)
{
    if (responses.isEmpty())
        return;
    QMutexLocker lock(&m_mutex);
    Route &route = m_routes[path.toUtf8()];
    route.response = responses.first();
    route.following = responses.mid(1);
    route.scripted = true;
}

// A handler takes precedence over a response set for the same path. Its call index starts again at
// 0.
void HttpTestServer::setHandler(const QString &path, const HttpTestHandler &handler)
{
    QMutexLocker lock(&m_mutex);
    Route &route = m_routes[path.toUtf8()];
    route.handler = handler;
    route.handled = 0;
    route.scripted = true;
}

namespace {

// One span of "bytes=a-b", "bytes=a-" or "bytes=-n" within a file of size bytes; false for
// anything else, several spans included.
bool parseByteRange(const QByteArray &header, qint64 size, qint64 *first, qint64 *last)
{
    if (!header.startsWith("bytes=") || header.contains(','))
        return false;
    const QByteArray span = header.mid(6).trimmed();
    const int dash = span.indexOf('-');
    if (dash < 0)
        return false;
    bool ok = true;
    if (dash == 0) {
        // The last n bytes: of 100 bytes, "bytes=-20" gives 80 to 99, and "bytes=-500" starts at 0
        // and gives the whole file.
        const qint64 suffix = span.mid(1).toLongLong(&ok);
        *first = qMax<qint64>(0, size - suffix);
        *last = size - 1;
        return ok && suffix > 0 && size > 0;
    }
    *first = span.left(dash).toLongLong(&ok);
    if (!ok)
        return false;
    *last = dash + 1 == span.size() ? size - 1 : span.mid(dash + 1).toLongLong(&ok);
    *last = qMin(*last, size - 1);
    // An end beyond the file is cut to its last byte, so "bytes=10-500" of 100 bytes is 10 to 99.
    // A start beyond the file fails: "bytes=100-" compares 100 with 99.
    return ok && *first <= *last;
}

} // namespace

// Answers as a file server with range support: the whole file, one span with 206, or 416 with the
// size when the span cannot be used.
HttpTestResponse HttpTestServer::fileResponse(const QByteArray &file, const QByteArray &etag,
                                              const HttpTestRequest &request)
{
    HttpTestResponse response;
    if (!etag.isEmpty())
        response.headers.append(qMakePair(QByteArrayLiteral("ETag"), etag));
    response.headers.append(
        qMakePair(QByteArrayLiteral("Accept-Ranges"), QByteArrayLiteral("bytes")));
    response.keepAlive = true;
    const QByteArray range = request.header("range");
    const QByteArray ifRange = request.header("if-range");
    // An If-Range that differs from the current tag means the client's part belongs to another
    // file, so it gets the whole one instead of a span.
    if (range.isEmpty() || (!ifRange.isEmpty() && ifRange != etag)) {
        response.body = file;
        return response;
    }
    qint64 first = 0;
    qint64 last = 0;
    if (!parseByteRange(range, file.size(), &first, &last)) {
        response.status = 416;
        response.headers.append(qMakePair(QByteArrayLiteral("Content-Range"),
                                          "bytes */" + QByteArray::number(file.size())));
        return response;
    }
    response.status = 206;
    response.headers.append(qMakePair(QByteArrayLiteral("Content-Range"),
                                      "bytes " + QByteArray::number(first) + '-'
                                          + QByteArray::number(last) + '/'
                                          + QByteArray::number(file.size())));
    // Both ends are included: 10 to 19 is ten bytes.
    response.body = file.mid(int(first), int(last - first + 1));
    return response;
}

void HttpTestServer::removeRoute(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_routes.remove(path.toUtf8());
}

void HttpTestServer::holdRoute(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // Creates the route if needed but leaves it unscripted, so a path that is only held is
    // answered with 404 once released.
    m_routes[path.toUtf8()].held = true;
}

void HttpTestServer::releaseRoute(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    // Looks the route up without creating it, so releasing an unknown path leaves no entry behind.
    auto route = m_routes.find(path.toUtf8());
    if (route != m_routes.end())
        route->held = false;
}

QList<HttpTestRequest> HttpTestServer::requests() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<HttpTestRequest> HttpTestServer::requestsFor(const QString &path) const
{
    const QByteArray key = path.toUtf8();
    QList<HttpTestRequest> matching;
    // Works on the copy from requests(), so the lock is not kept while filtering.
    for (const HttpTestRequest &request : requests()) {
        if (request.path == key)
            matching.append(request);
    }
    return matching;
}

int HttpTestServer::requestCount(const QString &path) const
{
    return requestsFor(path).size();
}

void HttpTestServer::clearRequests()
{
    QMutexLocker lock(&m_mutex);
    m_requests.clear();
}

// Requests that arrived before the call count too, back to the last clearRequests(). Returns false
// when the time runs out first.
bool HttpTestServer::waitForRequest(const QString &path, int timeoutMs, int count) const
{
    const QByteArray key = path.toUtf8();
    // One deadline covers the whole call, so wake-ups for other paths do not extend it.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    for (;;) {
        const auto found
            = std::count_if(m_requests.cbegin(), m_requests.cend(),
                            [&key](const HttpTestRequest &r) { return r.path == key; });
        if (found >= count)
            return true;
        // The mutex is released while waiting and held again afterwards, so recordRequest() can
        // add its entry and the next count sees it.
        if (!m_requestArrived.wait(&m_mutex, deadline))
            return false;
    }
}

// The result depends only on the position in the body, so a test can compute the expected bytes of
// any span without the server.
QByteArray HttpTestServer::generatedBytes(qint64 offset, qint64 length)
{
    QByteArray bytes;
    bytes.reserve(int(length));
    while (length > 0) {
        const qint64 piece = std::min(length, PumpPiece);
        // The offset is reduced to its phase in the pattern: a second piece at 262144 starts at
        // index 100 of the block.
        bytes += generatedBlock().mid(int(offset % GeneratedPeriod), int(piece));
        offset += piece;
        length -= piece;
    }
    return bytes;
}

void HttpTestServer::clearProxyEnvironment()
{
    // Both spellings are cleared because variable names are case-sensitive on Unix.
    for (const char *name : { "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY" })
        qunsetenv(name);
}

bool HttpTestServer::takeResponse(const HttpTestRequest &request, HttpTestResponse *response)
{
    QMutexLocker lock(&m_mutex);
    const auto found = m_routes.find(request.path);
    // An entry made only by holdRoute() counts as no response.
    if (found == m_routes.end() || !found->scripted)
        return false;
    if (found->handler) {
        // The handler is copied and its index taken under the lock, then it runs without the lock,
        // so it may call methods here that lock. The route must not be touched after the unlock,
        // as another thread may have changed it.
        const HttpTestHandler handler = found->handler;
        const int index = found->handled++;
        lock.unlock();
        *response = handler(request, index);
        return true;
    }
    *response = found->response;
    // The last response stays in place and repeats: A, B gives A, B, B and so on.
    if (!found->following.isEmpty())
        found->response = found->following.takeFirst();
    return true;
}

bool HttpTestServer::isHeld(const QByteArray &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_routes.value(path).held;
}

qint64 HttpTestServer::bodyBytesSent(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return m_bodyBytesSent.value(path.toUtf8());
}

void HttpTestServer::countBodyBytes(const QByteArray &path, qint64 count)
{
    QMutexLocker lock(&m_mutex);
    m_bodyBytesSent[path] += count;
}

int HttpTestServer::numberConnection()
{
    QMutexLocker lock(&m_mutex);
    return ++m_connections;
}

void HttpTestServer::recordRequest(const HttpTestRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
    // Wakes every waiting thread, since each may wait for another path or count and has to check
    // for itself.
    m_requestArrived.wakeAll();
}
