#pragma once

#include <QSemaphore>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

// Runs a loopback listener on a thread of its own with its own event loop, so that a test may
// block (waiting for a process, or inside the program's own event loop) while it answers. The
// listener is made, used and destroyed on that thread; its connections go with it.
class ListenerThread : public QThread
{
public:
    using ListenerFactory = std::function<std::unique_ptr<QTcpServer>()>;

    // Starts the thread and returns once the listener is bound to an ephemeral port on
    // 127.0.0.1 (port() stays 0 when binding failed).
    explicit ListenerThread(ListenerFactory factory);
    ~ListenerThread() override;

    quint16 port() const { return m_port.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    ListenerFactory m_factory;
    QSemaphore m_ready;
    // Written before m_ready is released, read only after it was acquired. Atomic all the same:
    // the semaphore lives in Qt, whose synchronisation a thread sanitizer does not see.
    std::atomic<quint16> m_port { 0 };
};
