/*
 * Compares winsys::currentThreadId() with an id fetched through a separate system call, first on
 * the test's own thread and then on four threads that are alive together. Each worker stores both
 * ids and waits for the others, and the test thread compares the results after joining them.
 */
#include "threadid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

unsigned long idFromAnotherRoute()
{
#ifdef _WIN32
    return static_cast<unsigned long>(GetThreadId(GetCurrentThread()));
#else
    return static_cast<unsigned long>(::syscall(SYS_gettid));
#endif
}

} // namespace

TEST(ThreadId, IsTheOperatingSystemsIdOfTheCallingThread)
{
    EXPECT_NE(winsys::currentThreadId(), 0ul);
    EXPECT_EQ(winsys::currentThreadId(), idFromAnotherRoute());
    EXPECT_EQ(winsys::currentThreadId(), winsys::currentThreadId());
}

TEST(ThreadId, DiffersBetweenThreadsThatRunTogether)
{
    constexpr int kThreads = 4;
    std::vector<unsigned long> ids(kThreads);
    std::vector<unsigned long> checks(kThreads);
    std::vector<std::thread> threads;
    // All threads stay alive until every one has read its id, so no id can be reused.
    std::atomic<int> arrived{0};
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing i. Each thread writes
        // just its own elements, so the vectors need no lock.
        threads.emplace_back([&, i] {
            ids[i] = winsys::currentThreadId();
            checks[i] = idFromAnotherRoute();
            ++arrived;
            while (arrived.load() < kThreads)
                std::this_thread::yield();
        });
    }
    for (auto &t : threads)
        t.join();

    std::set<unsigned long> distinct(ids.begin(), ids.end());
    // The test's own thread is the fifth: 4 workers + 1 = 5 distinct ids.
    distinct.insert(winsys::currentThreadId());
    EXPECT_EQ(distinct.size(), size_t(kThreads + 1));
    EXPECT_EQ(ids, checks);
}
