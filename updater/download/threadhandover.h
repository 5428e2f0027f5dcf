#pragma once

#include <atomic>
#include <memory>

class QObject;
class QThread;

// A thread and the worker living on it, released exactly once and never while the thread
// runs. The owner either ends the thread and deletes both itself (finish), or lets go
// (abandon) and the thread's own finished signal releases both when it comes. Whichever
// way and in whatever order the calls and the thread's end meet, nothing leaks and
// nothing is deleted twice.
//
// finish and abandon belong to the owner's thread, which must also be the thread of the
// QThread object (its deferred deletion runs there).
class ThreadHandover final
{
public:
    // Takes both; call before the thread starts. The returned handle may outlive both.
    static std::shared_ptr<ThreadHandover> attach(QThread *thread, QObject *worker);

    ThreadHandover(const ThreadHandover &) = delete;
    ThreadHandover &operator=(const ThreadHandover &) = delete;

    // Asks the thread to quit and waits up to waitMs. If it has ended, deletes the thread
    // and then the worker; if not, lets go as abandon does. Nothing once let go.
    void finish(unsigned long waitMs);
    // Lets go: asks the thread to quit; its end releases both, or this call does if it has
    // already ended. Nothing when already let go or released.
    void abandon();

private:
    ThreadHandover(QThread *thread, QObject *worker) : m_thread(thread), m_worker(worker) {}
    // On the ending thread, from inside its finished signal.
    void onThreadFinished();
    void releaseEnded();

    enum State
    {
        Owned,     // the owner will release
        Ended,     // finished was emitted while owned; the owner will release
        Abandoned, // the thread's end will release
        Released,
    };

    QThread *const m_thread;
    QObject *const m_worker;
    std::atomic<int> m_state{Owned};
};
