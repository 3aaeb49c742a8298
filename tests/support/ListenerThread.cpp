/*
 * Starts a listener on a new thread and holds the creator back until listening has been tried;
 * destruction ends the event loop and joins the thread.
 */
#include "ListenerThread.h"

#include <QHostAddress>

ListenerThread::ListenerThread(ListenerFactory factory)
    : m_factory(std::move(factory))
{
    start();
    m_ready.acquire();
}

ListenerThread::~ListenerThread()
{
    quit();
    wait();
}

void ListenerThread::run()
{
    const std::unique_ptr<QTcpServer> listener = m_factory();
    if (listener->listen(QHostAddress::LocalHost, 0))
        m_port.store(listener->serverPort(), std::memory_order_release);
    // Released after a failed listen() too, otherwise the constructor would block forever.
    m_ready.release();
    exec();
}
