#include "instancelock.h"
#include "nativefiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using winsys::InstanceLock;

const std::wstring kPrefix = L"Vantor-Test-Updater";

void makeFolder(const std::wstring &path)
{
#ifdef _WIN32
    CreateDirectoryW(path.c_str(), nullptr);
#else
    ::mkdir(nativefiles::narrow(path).c_str(), 0700);
#endif
}

// A second holder from another thread: a Windows mutex is recursive for the thread that owns
// it, so only another thread (like another process) meets it taken.
InstanceLock::Result tryFromAnotherThread(const std::wstring &folder, int waitMs)
{
    InstanceLock::Result result = InstanceLock::Result::Failed;
    std::thread([&] {
        InstanceLock other;
        unsigned long error = 0;
        result = other.acquire(kPrefix, folder, waitMs, &error);
    }).join();
    return result;
}

class InstanceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = nativefiles::makeTempFolder(L"ilk");
        ASSERT_FALSE(m_dir.empty());
        makeFolder(m_dir + L"install");
        makeFolder(m_dir + L"other");
    }

    std::wstring m_dir;
};

TEST_F(InstanceLockTest, OneHolderPerFolder)
{
    InstanceLock lock;
    unsigned long error = 0;
    ASSERT_EQ(lock.acquire(kPrefix, m_dir + L"install", 0, &error), InstanceLock::Result::Acquired)
        << error;
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"install", 0), InstanceLock::Result::Busy);
    // The same folder reached by another spelling: a trailing separator, and here a link.
#ifdef _WIN32
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"install\\", 0), InstanceLock::Result::Busy);
#else
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"install/", 0), InstanceLock::Result::Busy);
    ASSERT_EQ(::symlink(nativefiles::narrow(m_dir + L"install").c_str(),
                        nativefiles::narrow(m_dir + L"link").c_str()),
              0);
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"link", 0), InstanceLock::Result::Busy);
#endif
    // Another installation has a lock of its own.
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"other", 0), InstanceLock::Result::Acquired);

    lock.release();
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"install", 0), InstanceLock::Result::Acquired);
}

TEST_F(InstanceLockTest, WaitEndsWhenTheHolderLetsGo)
{
    auto *lock = new InstanceLock;
    unsigned long error = 0;
    ASSERT_EQ(lock->acquire(kPrefix, m_dir + L"install", 0, &error),
              InstanceLock::Result::Acquired);
    InstanceLock::Result waited = InstanceLock::Result::Failed;
    std::thread waiter([&] {
        InstanceLock successor;
        unsigned long code = 0;
        waited = successor.acquire(kPrefix, m_dir + L"install", 20000, &code);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    delete lock;
    waiter.join();
    EXPECT_EQ(waited, InstanceLock::Result::Acquired);
}

#ifdef _WIN32
// A holder that ends without letting go (killed) leaves the mutex abandoned: the next one
// takes it.
TEST_F(InstanceLockTest, AbandonedLockIsTaken)
{
    std::thread([&] {
        auto *lock = new InstanceLock;
        unsigned long error = 0;
        ASSERT_EQ(lock->acquire(kPrefix, m_dir + L"install", 0, &error),
                  InstanceLock::Result::Acquired);
        // The thread ends still owning it; the handle stays open, as in a process killed
        // before its clean-up.
    }).join();
    EXPECT_EQ(tryFromAnotherThread(m_dir + L"install", 0), InstanceLock::Result::Acquired);
}
#endif

TEST_F(InstanceLockTest, FolderThatCannotBeOpenedFails)
{
    nativefiles::writeFile(m_dir + L"file", "not a folder");
    for (const std::wstring &folder : {m_dir + L"missing", m_dir + L"file"}) {
        InstanceLock lock;
        unsigned long error = 0;
        EXPECT_EQ(lock.acquire(kPrefix, folder, 0, &error), InstanceLock::Result::Failed);
        EXPECT_NE(error, 0ul);
    }
}

#ifdef _WIN32
// Only administrators and services create objects in the global namespace, which is what
// keeps a user from taking the name first.
TEST_F(InstanceLockTest, NameIsGlobal)
{
    unsigned long error = 0;
    const std::wstring name = InstanceLock::nameFor(kPrefix, m_dir + L"install", &error);
    EXPECT_EQ(name.rfind(L"Global\\" + kPrefix + L"-", 0), 0u);
}
#endif

} // namespace
