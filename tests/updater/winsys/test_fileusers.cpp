#include "fileusers.h"
#include "nativefiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

using namespace winsys;
using nativefiles::narrow;
using nativefiles::writeFile;

namespace {

std::vector<unsigned long> idsOf(const std::vector<FileUser> &users)
{
    std::vector<unsigned long> ids;
    for (const FileUser &user : users)
        ids.push_back(user.processId);
    std::sort(ids.begin(), ids.end());
    return ids;
}

const FileUser *userWithId(const std::vector<FileUser> &users, unsigned long id)
{
    for (const FileUser &user : users) {
        if (user.processId == id)
            return &user;
    }
    return nullptr;
}

#ifndef _WIN32

// A fileholder process (tests/support/fileholder/fileholder.c), ended with SIGKILL at the end
// of the test whatever it answered.
class Holder
{
public:
    Holder(const std::string &program, const std::string &how, const std::string &reaction,
           const std::wstring &file = std::wstring())
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string path = narrow(file);
        std::vector<char *> argv = {const_cast<char *>(program.c_str()),
                                    const_cast<char *>(how.c_str()),
                                    const_cast<char *>(reaction.c_str())};
        if (!file.empty())
            argv.push_back(const_cast<char *>(path.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // "ready" once it holds the file; end of file when it failed.
        char line[16] = {};
        const ssize_t got = ::read(out[0], line, sizeof line - 1);
        m_ready = m_pid > 0 && got > 0 && std::string(line) == "ready\n";
        ::close(out[0]);
    }
    ~Holder()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    bool ready() const { return m_ready; }
    unsigned long id() const { return static_cast<unsigned long>(m_pid); }
    // Whether it ends within the limit (a generous one: nothing here measures speed).
    bool endsWithin(int seconds)
    {
        for (int i = 0; i < seconds * 20 && !m_ended; ++i) {
            m_ended = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            if (!m_ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return m_ended;
    }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
    bool m_ended = false;
};

class FileUsersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = nativefiles::makeTempFolder(L"fu");
        ASSERT_FALSE(m_dir.empty());
        // A program of the installation, run from there: found by its program file.
        m_client = m_dir + L"Client.bin";
        ASSERT_EQ(std::system(
                      ("cp '" + std::string(FILE_HOLDER) + "' '" + narrow(m_client) + "'").c_str()),
                  0);
        for (const wchar_t *name : {L"open.dll", L"mapped.dll", L"other.dat", L"free.dll"})
            writeFile(m_dir + name, "content of a file that a program uses");
    }
    void TearDown() override { std::system(("rm -rf '" + narrow(m_dir) + "'").c_str()); }

    std::wstring m_dir;
    std::wstring m_client;
};

// Each way a process uses a file finds it, and only it: the unrelated holder, the test itself
// and a file no one uses show nothing.
TEST_F(FileUsersTest, FindsEachWayOfUseAndNothingElse)
{
    Holder byProgram(narrow(m_client), "none", "closes");
    Holder byDescriptor(FILE_HOLDER, "open", "closes", m_dir + L"open.dll");
    Holder byMapping(FILE_HOLDER, "map", "closes", m_dir + L"mapped.dll");
    Holder unrelated(FILE_HOLDER, "open", "closes", m_dir + L"other.dat");
    ASSERT_TRUE(byProgram.ready() && byDescriptor.ready() && byMapping.ready() &&
                unrelated.ready());

    const struct
    {
        std::vector<std::wstring> files;
        std::vector<unsigned long> expected;
    } rows[] = {
        {{m_client}, {byProgram.id()}},
        {{m_dir + L"open.dll"}, {byDescriptor.id()}},
        {{m_dir + L"mapped.dll"}, {byMapping.id()}},
        {{m_dir + L"free.dll"}, {}},
        {{m_dir + L"missing.dll"}, {}},
        {{}, {}},
        {{m_client, m_dir + L"open.dll", m_dir + L"mapped.dll", m_dir + L"missing.dll"},
         {byProgram.id(), byDescriptor.id(), byMapping.id()}},
    };
    for (const auto &row : rows) {
        std::vector<FileUser> users;
        const FileUsersStatus status = findFileUsers(row.files, std::wstring(), &users);
        ASSERT_EQ(status.kind, FileUsersStatus::Ok) << narrow(status.reason);
        std::vector<unsigned long> expected = row.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(idsOf(users), expected) << (row.files.empty() ? "" : narrow(row.files[0]));
    }

    std::vector<FileUser> users;
    ASSERT_EQ(findFileUsers({m_client, m_dir + L"open.dll"}, std::wstring(), &users).kind,
              FileUsersStatus::Ok);
    ASSERT_NE(userWithId(users, byProgram.id()), nullptr);
    EXPECT_EQ(narrow(userWithId(users, byProgram.id())->name), "Client.bin");
    EXPECT_EQ(userWithId(users, byProgram.id())->program, m_client);
    EXPECT_EQ(narrow(userWithId(users, byDescriptor.id())->name), "fileholder");
}

// The switch moves an installed file aside before the new one takes its name: the process
// that maps it still uses it under its new name, and not the new file under the old one.
TEST_F(FileUsersTest, FileMovedAsideIsStillInUse)
{
    Holder holder(FILE_HOLDER, "map", "closes", m_dir + L"mapped.dll");
    ASSERT_TRUE(holder.ready());
    ASSERT_EQ(std::rename(narrow(m_dir + L"mapped.dll").c_str(),
                          narrow(m_dir + L"mapped.dll_Old").c_str()),
              0);
    writeFile(m_dir + L"mapped.dll", "the new release's file");

    std::vector<FileUser> users;
    ASSERT_EQ(findFileUsers({m_dir + L"mapped.dll_Old"}, std::wstring(), &users).kind,
              FileUsersStatus::Ok);
    EXPECT_EQ(idsOf(users), std::vector<unsigned long>{holder.id()});
    ASSERT_EQ(findFileUsers({m_dir + L"mapped.dll"}, std::wstring(), &users).kind,
              FileUsersStatus::Ok);
    EXPECT_TRUE(users.empty());
}

// The client is the process that runs the client's program: as its own program here, or
// mapped with code as Wine runs a Windows program. Reading it does not make a process the
// client.
TEST_F(FileUsersTest, MarksTheProcessesThatRunTheClient)
{
    Holder running(narrow(m_client), "none", "closes");
    Holder underWine(FILE_HOLDER, "run", "closes", m_client);
    Holder reading(FILE_HOLDER, "map", "closes", m_client);
    ASSERT_TRUE(running.ready() && underWine.ready() && reading.ready());

    std::vector<FileUser> users;
    ASSERT_EQ(findFileUsers({m_client}, m_client, &users).kind, FileUsersStatus::Ok);
    ASSERT_EQ(users.size(), 3u);
    EXPECT_TRUE(userWithId(users, running.id())->isClient);
    EXPECT_TRUE(userWithId(users, underWine.id())->isClient);
    EXPECT_FALSE(userWithId(users, reading.id())->isClient);
}

// The request is the polite one: a program that closes on it ends, one that ignores it runs
// on; both were asked, an unrelated one was not.
TEST_F(FileUsersTest, AsksToCloseAndNeverForces)
{
    Holder closes(FILE_HOLDER, "map", "closes", m_dir + L"mapped.dll");
    Holder refuses(FILE_HOLDER, "open", "refuses", m_dir + L"open.dll");
    Holder unrelated(FILE_HOLDER, "open", "closes", m_dir + L"other.dat");
    ASSERT_TRUE(closes.ready() && refuses.ready() && unrelated.ready());

    std::vector<FileUser> asked;
    const FileUsersStatus status =
        askFileUsersToClose({m_dir + L"mapped.dll", m_dir + L"open.dll"}, &asked);
    ASSERT_EQ(status.kind, FileUsersStatus::Ok) << narrow(status.reason);
    std::vector<unsigned long> expected = {closes.id(), refuses.id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(idsOf(asked), expected);
    EXPECT_TRUE(closes.endsWithin(30));

    std::vector<FileUser> users;
    ASSERT_EQ(
        findFileUsers({m_dir + L"open.dll", m_dir + L"other.dat"}, std::wstring(), &users).kind,
        FileUsersStatus::Ok);
    expected = {refuses.id(), unrelated.id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(idsOf(users), expected);
}

#else

bool runsUnderWine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The stand-in client (tests/support/fileholder/fileholder_win32.c) with a library of the
// installation loaded and a window; ended with TerminateProcess at the end of the test.
class Holder
{
public:
    Holder(const std::wstring &library, const wchar_t *reaction)
    {
        std::wstring command =
            L"\"" + std::wstring(FILE_HOLDER_WIN32) + L"\" \"" + library + L"\" " + reaction;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &created))
            return;
        CloseHandle(created.hThread);
        m_process = created.hProcess;
        m_id = created.dwProcessId;
        // It marks the library once it has loaded it and made its window.
        const std::string marker = narrow(library) + ".loaded";
        for (int i = 0; i < 1200 && !m_ready; ++i) {
            m_ready = GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (!m_ready && WaitForSingleObject(m_process, 100) == WAIT_OBJECT_0)
                break;
        }
    }
    ~Holder()
    {
        if (m_process != nullptr) {
            TerminateProcess(m_process, 1);
            WaitForSingleObject(m_process, 30000);
            CloseHandle(m_process);
        }
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    bool ready() const { return m_ready; }
    unsigned long id() const { return m_id; }
    bool endsWithin(int seconds)
    {
        return WaitForSingleObject(m_process, DWORD(seconds) * 1000) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_process = nullptr;
    unsigned long m_id = 0;
    bool m_ready = false;
};

class FileUsersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = nativefiles::makeTempFolder(L"fu");
        ASSERT_FALSE(m_dir.empty());
        // Any image loads as a library; the holder's own will do.
        for (const wchar_t *name : {L"core.dll", L"net.dll"})
            ASSERT_TRUE(CopyFileW(FILE_HOLDER_WIN32, (m_dir + name).c_str(), FALSE));
    }

    std::wstring m_dir;
};

// What the Restart Manager reports for a library that a running program has loaded: that
// program, on Windows. Wine's Restart Manager is a stub that answers every call with success
// and lists no process, so under Wine nothing is found (and nothing waited for).
TEST_F(FileUsersTest, RestartManagerListsTheProgramThatLoadedALibrary)
{
    Holder holder(m_dir + L"core.dll", L"closes");
    ASSERT_TRUE(holder.ready());

    std::vector<FileUser> users;
    const FileUsersStatus status =
        findFileUsers({m_dir + L"core.dll", m_dir + L"missing.dll"}, FILE_HOLDER_WIN32, &users);
    ASSERT_EQ(status.kind, FileUsersStatus::Ok) << status.code;
    if (runsUnderWine()) {
        EXPECT_TRUE(users.empty()) << "Wine's RmGetList now lists processes: see what it says";
        return;
    }
    ASSERT_EQ(idsOf(users), std::vector<unsigned long>{holder.id()});
    EXPECT_TRUE(userWithId(users, holder.id())->isClient);
    EXPECT_FALSE(userWithId(users, holder.id())->name.empty());

    ASSERT_EQ(findFileUsers({m_dir + L"net.dll"}, std::wstring(), &users).kind,
              FileUsersStatus::Ok);
    EXPECT_TRUE(users.empty());
}

// The request is a window's close: a program that closes on it ends, one that refuses runs on.
TEST_F(FileUsersTest, AsksToCloseByClosingTheWindowAndNeverForces)
{
    Holder closes(m_dir + L"core.dll", L"closes");
    Holder refuses(m_dir + L"net.dll", L"refuses");
    ASSERT_TRUE(closes.ready() && refuses.ready());

    FileUser first;
    first.processId = closes.id();
    FileUser second;
    second.processId = refuses.id();
    ASSERT_EQ(askProcessesToClose({first, second}).kind, FileUsersStatus::Ok);
    EXPECT_TRUE(closes.endsWithin(30));
    EXPECT_FALSE(refuses.endsWithin(2));
}

#endif

} // namespace
