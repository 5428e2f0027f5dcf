#include "threadhandover.h"

#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>

namespace {

// A thread whose worker is busy until released, as a comparison hashing a large file is,
// and flags that tell when each object has been destroyed.
struct BusyThread
{
    QThread *thread = new QThread;
    QObject *worker = new QObject;
    QSemaphore gate;
    std::atomic<int> threadDeleted{0};
    std::atomic<int> workerDeleted{0};
    std::atomic<bool> ended{false};
    std::shared_ptr<ThreadHandover> handle;

    BusyThread()
    {
        worker->moveToThread(thread);
        handle = ThreadHandover::attach(thread, worker);
        QObject::connect(thread, &QObject::destroyed, [this] { ++threadDeleted; });
        QObject::connect(worker, &QObject::destroyed, [this] { ++workerDeleted; });
        QObject::connect(
            thread, &QThread::started, worker, [this] { gate.acquire(); }, Qt::DirectConnection);
        // Connected after the handle's own slot, so it runs after the handle has seen it.
        QObject::connect(
            thread, &QThread::finished, thread, [this] { ended = true; }, Qt::DirectConnection);
        thread->start();
    }

    // The thread's last handler writes `ended`; wait for it before this object goes.
    ~BusyThread()
    {
        release(); // a spare permit does no harm
        QTRY_VERIFY(ended);
    }

    void release() { gate.release(); }
    bool bothDeletedOnce() const { return threadDeleted == 1 && workerDeleted == 1; }
    bool noneDeleted() const { return threadDeleted == 0 && workerDeleted == 0; }
};

} // namespace

// A thread must never be deleted while it runs (Qt aborts), and thread and worker must be
// deleted exactly once, whichever of owner and thread comes last.
class TestThreadHandover : public QObject
{
    Q_OBJECT

private slots:
    void finishAfterTheWorkDeletesAtOnce()
    {
        BusyThread busy;
        busy.release();
        busy.handle->finish(5000);
        QVERIFY(busy.bothDeletedOnce());
    }

    void finishThatTimesOutLeavesItToTheThread()
    {
        BusyThread busy;
        busy.handle->finish(50);
        QVERIFY(busy.noneDeleted());
        busy.release();
        QTRY_VERIFY(busy.bothDeletedOnce());
    }

    void abandonWhileRunning()
    {
        BusyThread busy;
        busy.handle->abandon();
        QVERIFY(busy.noneDeleted());
        busy.release();
        QTRY_VERIFY(busy.bothDeletedOnce());
    }

    // The thread's end came and went before the owner let go: nothing else would release.
    void abandonAfterTheEnd()
    {
        BusyThread busy;
        busy.thread->quit();
        busy.release();
        QTRY_VERIFY(busy.ended);
        QVERIFY(busy.noneDeleted());
        busy.handle->abandon();
        QVERIFY(busy.bothDeletedOnce());
    }

    // A stop, then a late result: the owner's finish must not delete a second time.
    void finishAfterAbandon()
    {
        BusyThread busy;
        busy.handle->abandon();
        busy.release();
        busy.handle->finish(5000);
        QTRY_VERIFY(busy.bothDeletedOnce());
        busy.handle->finish(5000);
        busy.handle->abandon();
        QCoreApplication::processEvents();
        QVERIFY(busy.bothDeletedOnce());
    }

    // The owner (the download manager) is gone before the thread ends.
    void ownerGoneBeforeTheEnd()
    {
        BusyThread busy;
        busy.handle->abandon();
        busy.handle.reset();
        busy.release();
        QTRY_VERIFY(busy.bothDeletedOnce());
    }
};

QTEST_GUILESS_MAIN(TestThreadHandover)
#include "tst_threadhandover.moc"
