#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <memory>

class ListenerThread;

// A plain HTTP forward proxy on 127.0.0.1 (ephemeral port) for tests, serving from a thread of
// its own. It takes absolute-form requests ("GET http://kiv-test.invalid/db.zip HTTP/1.1"),
// records their request lines and forwards every one of them to a single upstream port on
// 127.0.0.1 whatever host it names, so that host names which do not resolve can be used.
// CONNECT requests (https through a proxy) are recorded and answered with 502.
//
//     HttpTestServer upstream;
//     LoopbackProxy proxy(upstream.port());
//     qputenv("http_proxy", proxy.url().toUtf8());
//     ... fetch http://kiv-test.invalid/db.zip: upstream sees /db.zip ...
//     QCOMPARE(proxy.requestLines().size(), 1);
class LoopbackProxy
{
public:
    explicit LoopbackProxy(quint16 upstreamPort);
    ~LoopbackProxy();
    LoopbackProxy(const LoopbackProxy &) = delete;
    LoopbackProxy &operator=(const LoopbackProxy &) = delete;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>", the form http_proxy expects.
    QString url() const;
    // The first line of every request received, in arrival order.
    QList<QByteArray> requestLines() const;

private:
    friend class LoopbackProxyConnection;
    void record(const QByteArray &requestLine);

    mutable QMutex m_mutex;
    QList<QByteArray> m_requestLines;
    std::unique_ptr<ListenerThread> m_thread; // last: stops before the state it serves goes
};
