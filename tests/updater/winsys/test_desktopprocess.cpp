// Starting a program with the token of the desktop's shell, the Windows way: the choice of
// shell process against made-up process lists, then the real calls as far as Wine has them.
#include "desktopprocess.h"
#include "shelltokensearch.h"
#include "systemerror.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using winsys::DesktopStartStatus;

struct FakeProcess
{
    unsigned long processId;
    const wchar_t *name;
    unsigned long session;
    bool sessionKnown = true; // ProcessIdToSessionId works for it
    bool opens = true;        // OpenProcess works
    bool tokenOpens = true;   // OpenProcessToken works
};

// A process list with handles that are only numbers; it remembers which are open.
class FakeProcessList final : public winsys::ProcessListCalls
{
public:
    std::vector<FakeProcess> processes;
    bool snapshotFails = false;
    std::set<void *> openHandles;
    std::vector<unsigned long> openedProcesses;
    std::map<void *, unsigned long> tokens; // token handle -> process id

    void *createSnapshot() override
    {
        if (snapshotFails) {
            m_lastError = ERROR_NOT_ENOUGH_MEMORY;
            return nullptr;
        }
        return issue();
    }

    bool firstProcess(void *, Entry *entry) override
    {
        m_next = 0;
        return emit(entry);
    }

    bool nextProcess(void *, Entry *entry) override { return emit(entry); }

    bool sessionOfProcess(unsigned long processId, unsigned long *sessionId) override
    {
        const FakeProcess &process = find(processId);
        if (!process.sessionKnown) {
            m_lastError = ERROR_INVALID_PARAMETER;
            return false;
        }
        *sessionId = process.session;
        return true;
    }

    void *openProcess(unsigned long processId) override
    {
        openedProcesses.push_back(processId);
        if (!find(processId).opens) {
            m_lastError = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        void *handle = issue();
        m_processOf[handle] = processId;
        return handle;
    }

    bool openProcessToken(void *process, winsys::TokenHandle *token) override
    {
        EXPECT_EQ(openHandles.count(process), 1u) << "token asked of a handle not open";
        const unsigned long processId = m_processOf[process];
        if (!find(processId).tokenOpens) {
            m_lastError = ERROR_ACCESS_DENIED;
            return false;
        }
        *token = issue();
        tokens[*token] = processId;
        return true;
    }

    void closeHandle(void *handle) override
    {
        EXPECT_EQ(openHandles.erase(handle), 1u) << "closed a handle that was not open";
    }

    unsigned long lastError() override { return m_lastError; }

private:
    bool emit(Entry *entry)
    {
        if (m_next >= processes.size()) {
            m_lastError = ERROR_NO_MORE_FILES;
            return false;
        }
        entry->processId = processes[m_next].processId;
        entry->exeFile = processes[m_next].name;
        ++m_next;
        return true;
    }

    const FakeProcess &find(unsigned long processId) const
    {
        for (const FakeProcess &process : processes) {
            if (process.processId == processId)
                return process;
        }
        ADD_FAILURE() << "asked about process " << processId << ", which is not listed";
        return processes.front();
    }

    void *issue()
    {
        void *handle = reinterpret_cast<void *>(std::uintptr_t(++m_handles * 4));
        openHandles.insert(handle);
        return handle;
    }

    std::size_t m_next = 0;
    std::uintptr_t m_handles = 0;
    unsigned long m_lastError = 0;
    std::map<void *, unsigned long> m_processOf;
};

constexpr unsigned long kSession = 1;
constexpr unsigned long kOtherSession = 2;

struct WalkCase
{
    const char *label;
    std::vector<FakeProcess> processes;
    bool snapshotFails;
    DesktopStartStatus::Kind kind;
    unsigned long code;
    unsigned long chosenProcess; // whose token comes back; 0 for none
};

const WalkCase kWalkCases[] = {
    {"first_usable_shell_of_the_session",
     {{4, L"svchost.exe", kSession},
      {11, L"explorer.exe", kOtherSession},
      {12, L"explorer.exe", kSession, true, false},
      {13, L"EXPLORER.EXE", kSession, true, true, false},
      {14, L"Explorer.EXE", kSession},
      {15, L"explorer.exe", kSession}},
     false,
     DesktopStartStatus::Ok,
     0,
     14},
    {"shell_of_another_session_only",
     {{4, L"svchost.exe", kSession}, {11, L"explorer.exe", kOtherSession}},
     false,
     DesktopStartStatus::NoShellToken,
     0,
     0},
    {"names_that_only_resemble_the_shell",
     {{20, L"explorer.exe.bak", kSession},
      {21, L"myexplorer.exe", kSession},
      {22, L"explorer", kSession}},
     false,
     DesktopStartStatus::NoShellToken,
     0,
     0},
    {"session_unknown_or_no_token",
     {{30, L"explorer.exe", kSession, false}, {31, L"explorer.exe", kSession, true, true, false}},
     false,
     DesktopStartStatus::NoShellToken,
     0,
     0},
    {"empty_process_list", {}, false, DesktopStartStatus::Win32Error, ERROR_NO_MORE_FILES, 0},
    {"snapshot_fails", {}, true, DesktopStartStatus::Win32Error, ERROR_NOT_ENOUGH_MEMORY, 0},
};

class ShellTokenWalk : public ::testing::TestWithParam<WalkCase>
{
};

TEST_P(ShellTokenWalk, ChoosesOnlyTheSessionsShellAndClosesEverythingElse)
{
    const WalkCase &c = GetParam();
    FakeProcessList list;
    list.processes = c.processes;
    list.snapshotFails = c.snapshotFails;

    DesktopStartStatus status;
    status.kind = DesktopStartStatus::LocalError; // must be overwritten
    winsys::TokenHandle token = winsys::findShellUserToken(kSession, &status, list);

    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.code, c.code);
    if (c.chosenProcess == 0) {
        EXPECT_EQ(token, nullptr);
        EXPECT_TRUE(list.openHandles.empty()) << list.openHandles.size() << " left open";
    } else {
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(list.tokens[token], c.chosenProcess);
        // The token is the caller's; everything else is closed.
        EXPECT_EQ(list.openHandles, std::set<void *>{token});
    }
    for (const FakeProcess &process : c.processes) {
        if (process.session != kSession) {
            for (const unsigned long opened : list.openedProcesses)
                EXPECT_NE(opened, process.processId) << "opened a shell of another session";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ProcessLists, ShellTokenWalk, ::testing::ValuesIn(kWalkCases),
                         [](const ::testing::TestParamInfo<WalkCase> &info) {
                             return std::string(info.param.label);
                         });

// --- The real calls, under Wine or Windows.

TEST(ShellToken, IsFoundForOwnSessionOnlyWhereAShellRuns)
{
    unsigned long session = 0;
    ASSERT_EQ(winsys::currentSessionId(&session).kind, DesktopStartStatus::Ok);

    DesktopStartStatus status;
    EXPECT_EQ(winsys::findShellUserToken(session + 1000, &status), nullptr);
    EXPECT_EQ(status.kind, DesktopStartStatus::NoShellToken);

    winsys::TokenHandle token = winsys::findShellUserToken(session, &status);
    if (token == nullptr && status.kind == DesktopStartStatus::NoShellToken)
        GTEST_SKIP() << "no explorer.exe runs in session " << session << " of this system";
    ASSERT_NE(token, nullptr) << "Win32 error " << status.code;
    winsys::closeTokenHandle(token);
}

TEST(SystemErrorMessage, HasTheSystemsTextOrNothing)
{
    EXPECT_FALSE(winsys::systemErrorMessage(ERROR_ACCESS_DENIED).empty());
    EXPECT_TRUE(winsys::systemErrorMessage(0x7FFFFFFF).empty());
}

// A folder of its own in the temporary folder, removed with what is in it.
class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        m_path =
            std::wstring(base) + L"vantor desktop start " + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~TemporaryFolder() { removeTree(m_path); }

    const std::wstring &path() const { return m_path; }

private:
    static void removeTree(const std::wstring &folder)
    {
        WIN32_FIND_DATAW found = {};
        HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring path = folder + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    removeTree(path);
                else
                    DeleteFileW(path.c_str());
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        RemoveDirectoryW(folder.c_str());
    }

    std::wstring m_path;
};

std::wstring readUtf8File(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::wstring();
    std::string bytes(GetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    ReadFile(file, bytes.data(), DWORD(bytes.size()), &read, nullptr);
    CloseHandle(file);
    bytes.resize(read);
    std::wstring text(bytes.size(), L'\0');
    text.resize(std::size_t(MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()),
                                                text.data(), int(text.size()))));
    return text;
}

// The test client's record of its first start, once the line is complete.
std::wstring waitForStartRecord(const std::wstring &marker)
{
    for (int attempt = 0; attempt < 1200; ++attempt) {
        const std::wstring text = readUtf8File(marker);
        if (!text.empty() && text.back() == L'\n')
            return text.substr(0, text.find(L'\n'));
        Sleep(50);
    }
    return std::wstring();
}

TEST(DesktopStart, StartsTheProgramQuotedInItsWorkingFolderWithTheUsersEnvironment)
{
    TemporaryFolder root;
    const std::wstring install = root.path() + L"\\install folder";
    const std::wstring work = root.path() + L"\\working folder";
    const std::wstring client = install + L"\\Vantor.exe";
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(fixturePath(L"v1.4.1.0.exe").c_str(), client.c_str(), TRUE));
    // Only the updater has this variable; the user's environment block does not.
    SetEnvironmentVariableW(L"VANTOR_TESTCLIENT_TAG", L"updater");

    const DesktopStartStatus status = winsys::startProcessAsDesktopUser(client, work);
    SetEnvironmentVariableW(L"VANTOR_TESTCLIENT_TAG", nullptr);
    if (status.kind == DesktopStartStatus::NoShellToken)
        GTEST_SKIP() << "no explorer.exe runs in this session to borrow a token from";
    ASSERT_EQ(status.kind, DesktopStartStatus::Ok) << "Win32 error " << status.code;

    const std::wstring record = waitForStartRecord(client + L".started");
    EXPECT_EQ(record, L"cwd=" + work + L"\ttag=\tcmdline=\"" + client + L"\"");
}

TEST(DesktopStart, FailsWithTheSystemsCodeAndStartsNothing)
{
    TemporaryFolder root;
    const std::wstring client = root.path() + L"\\Vantor.exe";

    DesktopStartStatus status = winsys::startProcessAsDesktopUser(client, root.path());
    if (status.kind == DesktopStartStatus::NoShellToken)
        GTEST_SKIP() << "no explorer.exe runs in this session to borrow a token from";
    EXPECT_EQ(status.kind, DesktopStartStatus::Win32Error);
    EXPECT_EQ(status.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(CopyFileW(fixturePath(L"v1.4.1.0.exe").c_str(), client.c_str(), TRUE));
    status = winsys::startProcessAsDesktopUser(client, root.path() + L"\\no such folder");
    EXPECT_EQ(status.kind, DesktopStartStatus::Win32Error);
    EXPECT_EQ(status.code, static_cast<unsigned long>(ERROR_DIRECTORY));
}

} // namespace
