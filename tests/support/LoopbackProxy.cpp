/*
 * Relays loopback connections to one upstream port from a ListenerThread. The listener wraps each
 * incoming descriptor in a connection object, which collects the request head, reports its first
 * line through record(), and then either refuses a CONNECT or passes bytes on in both directions.
 * Sockets and connections stay on the listener's thread; the recorded lines are shared with the
 * caller's thread, so record() and requestLines() both take the mutex.
 */
#include "LoopbackProxy.h"

#include "ListenerThread.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>

// One client: reads its request head, rewrites the absolute target to origin form, and then
// copies bytes both ways between the client and the upstream server until either side closes.
class LoopbackProxyConnection : public QObject
{
public:
    LoopbackProxyConnection(LoopbackProxy *proxy, QTcpSocket *client, quint16 upstreamPort,
                            QObject *parent)
        : QObject(parent)
        , m_proxy(proxy)
        , m_client(client)
        , m_upstream(new QTcpSocket(this))
        , m_upstreamPort(upstreamPort)
    {
        // As a child, the client socket is freed together with this object when close() schedules
        // its deletion.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, &LoopbackProxyConnection::readClient);
        connect(client, &QTcpSocket::disconnected, this, &LoopbackProxyConnection::close);
        connect(m_upstream, &QTcpSocket::readyRead, this,
                [this] { m_client->write(m_upstream->readAll()); });
        connect(m_upstream, &QTcpSocket::disconnected, this,
                [this] { m_client->disconnectFromHost(); });
        // A refused connection never emits disconnected(), so without this handler the client
        // would be left waiting.
        connect(m_upstream, &QTcpSocket::errorOccurred, this, [this] {
            if (m_upstream->state() != QAbstractSocket::ConnectedState)
                m_client->disconnectFromHost();
        });
    }

private:
    void readClient()
    {
        if (m_forwarding) {
            m_upstream->write(m_client->readAll());
            return;
        }
        // The head may arrive in several pieces; it is kept here until the blank line that ends it
        // shows up.
        m_head += m_client->readAll();
        const int end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const int lineEnd = m_head.indexOf("\r\n");
        const QByteArray requestLine = m_head.left(lineEnd);
        m_proxy->record(requestLine);
        if (requestLine.startsWith("CONNECT ")) {
            m_client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
            m_client->disconnectFromHost();
            return;
        }
        m_forwarding = true;
        m_upstream->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        // Written before the connection is up: the socket buffers the bytes and sends them once
        // connected. mid(lineEnd) begins with the CR LF that ends the request line and includes
        // any body bytes that came along with the head.
        m_upstream->write(originForm(requestLine) + m_head.mid(lineEnd));
    }

    static QByteArray originForm(const QByteArray &requestLine)
    {
        const QList<QByteArray> parts = requestLine.split(' ');
        QByteArray target = parts.value(1);
        const int schemeEnd = target.indexOf("://");
        if (schemeEnd >= 0) {
            const int slash = target.indexOf('/', schemeEnd + 3);
            target = slash < 0 ? QByteArrayLiteral("/") : target.mid(slash);
        }
        return parts.value(0) + ' ' + target + ' ' + parts.value(2);
    }

    void close()
    {
        m_upstream->abort();
        // Deferred because close() runs inside a signal of the client socket, which this object
        // owns.
        deleteLater();
    }

    LoopbackProxy *m_proxy;
    QTcpSocket *m_client;
    QTcpSocket *m_upstream;
    quint16 m_upstreamPort;
    QByteArray m_head;
    bool m_forwarding = false;
};

class LoopbackProxyListener : public QTcpServer
{
public:
    LoopbackProxyListener(LoopbackProxy *proxy, quint16 upstreamPort)
        : m_proxy(proxy)
        , m_upstreamPort(upstreamPort)
    { }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QTcpSocket;
        socket->setSocketDescriptor(descriptor);
        new LoopbackProxyConnection(m_proxy, socket, m_upstreamPort, this); // owned by this
    }

private:
    LoopbackProxy *m_proxy;
    quint16 m_upstreamPort;
};

// Creating the thread starts the listener at once, so record() may be called before this
// constructor returns. The mutex and the list are declared ahead of m_thread and therefore exist
// by then.
LoopbackProxy::LoopbackProxy(quint16 upstreamPort)
    : m_thread(std::make_unique<ListenerThread>([this, upstreamPort] {
        return std::make_unique<LoopbackProxyListener>(this, upstreamPort);
    }))
{ }

LoopbackProxy::~LoopbackProxy()
{
    m_thread.reset(); // the listener's thread uses this object until it has stopped
}

bool LoopbackProxy::isListening() const
{
    return m_thread->port() != 0;
}

quint16 LoopbackProxy::port() const
{
    return m_thread->port();
}

QString LoopbackProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port());
}

QList<QByteArray> LoopbackProxy::requestLines() const
{
    QMutexLocker lock(&m_mutex);
    return m_requestLines;
}

void LoopbackProxy::record(const QByteArray &requestLine)
{
    QMutexLocker lock(&m_mutex);
    m_requestLines.append(requestLine);
}
