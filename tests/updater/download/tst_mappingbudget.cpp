// The address space that patches may map at once is one budget for the whole process:
// reservations beyond it wait for others to end, a stop ends the wait, and a reservation
// that could never fit is refused at once so that its worker takes the whole file.
#include "mappingbudget.h"

#include <QtTest>

#include <thread>

class TestMappingBudget : public QObject
{
    Q_OBJECT

private slots:
    void reservationsBeyondTheBudget_data()
    {
        QTest::addColumn<qint64>("held");   // already reserved by another worker
        QTest::addColumn<qint64>("wanted"); // by this one
        QTest::addColumn<bool>("waits");    // until the other releases
        QTest::addColumn<bool>("granted");
        QTest::newRow("fits beside the other") << qint64(40) << qint64(60) << false << true;
        QTest::newRow("waits for the other") << qint64(40) << qint64(61) << true << true;
        QTest::newRow("the whole budget, once free") << qint64(1) << qint64(100) << true << true;
        QTest::newRow("more than the whole budget") << qint64(0) << qint64(101) << false << false;
    }
    void reservationsBeyondTheBudget()
    {
        QFETCH(qint64, held);
        QFETCH(qint64, wanted);
        QFETCH(bool, waits);
        QFETCH(bool, granted);
        MappingBudget budget(100);
        const std::atomic<int> running{0};
        QVERIFY(budget.acquire(held, running));

        std::atomic<int> state{0}; // 1: acquire returned true, 2: false
        std::thread other([&] { state = budget.acquire(wanted, running) ? 1 : 2; });
        if (waits) {
            // Still waiting while the budget is held; a later release lets it through.
            QTest::qWait(150);
            QCOMPARE(state.load(), 0);
        }
        budget.release(held);
        other.join();
        QCOMPARE(state.load(), granted ? 1 : 2);
        QCOMPARE(budget.inUse(), granted ? wanted : qint64(0));
    }

    void stopEndsTheWait()
    {
        MappingBudget budget(100);
        const std::atomic<int> running{0};
        MappingReservation first(budget, 80, running);
        QVERIFY(first.held());
        std::atomic<int> stop{0};
        std::atomic<int> state{0};
        std::thread waiting([&] {
            MappingReservation second(budget, 50, stop);
            state = second.held() ? 1 : 2;
        });
        QTest::qWait(100);
        QCOMPARE(state.load(), 0);
        stop = 1;
        waiting.join();
        QCOMPARE(state.load(), 2);
        QCOMPARE(budget.inUse(), qint64(80)); // a refused reservation releases nothing
    }

    // Many workers at once never hold more than the budget together.
    void neverMoreThanTheBudget()
    {
        MappingBudget budget(100);
        const std::atomic<int> running{0};
        std::atomic<qint64> together{0};
        std::atomic<qint64> most{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 5; ++w) {
            workers.emplace_back([&, w] {
                for (int i = 0; i < 50; ++i) {
                    const qint64 bytes = 30 + 10 * w;
                    MappingReservation reservation(budget, bytes, running);
                    if (!reservation.held())
                        continue;
                    const qint64 now = together += bytes;
                    qint64 seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::yield();
                    together -= bytes;
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QVERIFY2(most.load() <= 100, qPrintable(QString::number(most.load())));
        QCOMPARE(budget.inUse(), qint64(0));
    }

    void theProcessBudget()
    {
        // A 32-bit process shares what one large patch was allowed before; a 64-bit one
        // has room for any patch an update may list.
        const qint64 capacity = MappingBudget::process().capacity();
        if (sizeof(void *) > 4)
            QVERIFY(capacity >= qint64(3) * 512 * 1024 * 1024);
        else
            QCOMPARE(capacity, qint64(768) * 1024 * 1024);
    }
};

QTEST_GUILESS_MAIN(TestMappingBudget)
#include "tst_mappingbudget.moc"
