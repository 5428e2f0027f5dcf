#include "threadhandover.h"

#include <QObject>
#include <QThread>

std::shared_ptr<ThreadHandover> ThreadHandover::attach(QThread *thread, QObject *worker)
{
    std::shared_ptr<ThreadHandover> handle(new ThreadHandover(thread, worker));
    // Direct, so that the decision is taken on the ending thread itself, without needing an
    // event loop on the owner's side, and so that it cannot race with abandon: the state
    // changes only by compare-and-swap. The connection keeps the handle alive as long as
    // the thread object exists.
    QObject::connect(
        thread, &QThread::finished, thread, [handle] { handle->onThreadFinished(); },
        Qt::DirectConnection);
    return handle;
}

void ThreadHandover::finish(unsigned long waitMs)
{
    const int state = m_state.load();
    if (state == Abandoned || state == Released)
        return;
    m_thread->quit();
    if (!m_thread->wait(waitMs)) {
        // Still running: deleting it now would be fatal. Its own end will do it.
        abandon();
        return;
    }
    releaseEnded();
}

void ThreadHandover::abandon()
{
    const int state = m_state.load();
    if (state == Abandoned || state == Released)
        return;
    // An idle event loop would otherwise keep the thread, and so both objects, forever.
    m_thread->quit();
    int expected = Owned;
    if (m_state.compare_exchange_strong(expected, Abandoned))
        return;
    if (expected != Ended)
        return;
    // finished has already been emitted and will not come again: release here. The thread
    // may still be in its last few steps after the signal, so wait for those.
    m_thread->wait();
    releaseEnded();
}

void ThreadHandover::releaseEnded()
{
    // Deleting the thread drops its connection, which may hold the last reference to this
    // handle: take what is needed first.
    QThread *const thread = m_thread;
    QObject *const worker = m_worker;
    m_state.store(Released);
    delete thread;
    delete worker;
}

void ThreadHandover::onThreadFinished()
{
    int expected = Owned;
    if (m_state.compare_exchange_strong(expected, Ended))
        return;
    if (expected != Abandoned)
        return;
    m_state.store(Released);
    // The worker belongs to this thread, which is ending: delete it here. The thread object
    // belongs to the owner's thread; QThread's destructor waits for the end of this signal.
    delete m_worker;
    m_thread->deleteLater();
}
