// Starting a program with the token of the desktop's shell, the Windows way: the choice of
// the shell against made-up desktops (another user's session, which Wine cannot show), then
// the real calls as far as Wine has them.
#include "desktopprocess.h"
#include "shelltokensearch.h"
#include "systemerror.h"

#include "fixtures.h"
#include "shellwindow.h"
#include "standinshell.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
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
    const wchar_t *name; // never asked: a shell is not known by its name
    unsigned long session;
    bool sessionKnown = true; // ProcessIdToSessionId works for it
    bool opens = true;        // OpenProcess works
    bool tokenOpens = true;   // OpenProcessToken works
};

// A desktop with processes and, perhaps, a shell window; handles are only numbers, and the
// desktop remembers which are open.
class FakeDesktop final : public winsys::ShellWindowCalls
{
public:
    std::vector<FakeProcess> processes;
    // The shell window's owner at each look, 0 for none; the last one stays.
    std::vector<unsigned long> shellOwners;
    std::set<void *> openHandles;
    std::vector<unsigned long> openedProcesses;
    std::map<void *, unsigned long> tokens; // token handle -> process id

    bool shellWindow(void **window, unsigned long *processId) override
    {
        const unsigned long owner =
            shellOwners.empty() ? 0 : shellOwners[std::min(m_looks, shellOwners.size() - 1)];
        ++m_looks;
        if (owner == 0)
            return false;
        // A new shell makes a new window.
        *window = reinterpret_cast<void *>(std::uintptr_t(0x10000 + owner));
        *processId = owner;
        return true;
    }

    bool sessionOfProcess(unsigned long processId, unsigned long *sessionId) override
    {
        const FakeProcess &process = find(processId);
        if (!process.sessionKnown)
            return false;
        *sessionId = process.session;
        return true;
    }

    void *openProcess(unsigned long processId) override
    {
        openedProcesses.push_back(processId);
        if (!find(processId).opens)
            return nullptr;
        void *handle = issue();
        m_processOf[handle] = processId;
        return handle;
    }

    bool openProcessToken(void *process, winsys::TokenHandle *token) override
    {
        EXPECT_EQ(openHandles.count(process), 1u) << "token asked of a handle not open";
        const unsigned long processId = m_processOf[process];
        if (!find(processId).tokenOpens)
            return false;
        *token = issue();
        tokens[*token] = processId;
        return true;
    }

    void closeHandle(void *handle) override
    {
        EXPECT_EQ(openHandles.erase(handle), 1u) << "closed a handle that was not open";
    }

private:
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

    std::size_t m_looks = 0;
    std::uintptr_t m_handles = 0;
    std::map<void *, unsigned long> m_processOf;
};

constexpr unsigned long kSession = 1;
constexpr unsigned long kOtherSession = 2;

// Every desktop below has decoys: processes named like the shell that are not it.
const std::vector<FakeProcess> kDesktop = {
    {4, L"svchost.exe", kSession},
    {11, L"explorer.exe", kOtherSession}, // the shell of another signed-in user
    {12, L"explorer.exe", kSession},      // started by hand, or by a program that hides
    {13, L"EXPLORER.EXE", kSession},      // another user's, run in this session
    {14, L"explorer.exe", kSession},      // the shell
    {15, L"cmd.exe", kSession},
};

FakeProcess withChange(unsigned long processId, bool sessionKnown, bool opens, bool tokenOpens)
{
    for (const FakeProcess &process : kDesktop) {
        if (process.processId == processId)
            return {processId, process.name, process.session, sessionKnown, opens, tokenOpens};
    }
    return {};
}

std::vector<FakeProcess> desktopWith(const FakeProcess &changed)
{
    std::vector<FakeProcess> processes = kDesktop;
    for (FakeProcess &process : processes) {
        if (process.processId == changed.processId)
            process = changed;
    }
    return processes;
}

struct ShellCase
{
    const char *label;
    std::vector<FakeProcess> processes;
    std::vector<unsigned long> shellOwners;
    DesktopStartStatus::Kind kind;
    unsigned long chosenProcess;                // whose token comes back; 0 for none
    std::vector<unsigned long> openedProcesses; // the only processes ever opened
};

const ShellCase kShellCases[] = {
    {"the_shell_windows_owner", kDesktop, {14}, DesktopStartStatus::Ok, 14, {14}},
    // Whatever the shell's program is called, it is the shell; the explorer.exe beside it is not.
    {"a_shell_by_another_name", kDesktop, {15}, DesktopStartStatus::Ok, 15, {15}},
    {"no_shell_window_only_names", kDesktop, {0}, DesktopStartStatus::NoShellToken, 0, {}},
    {"the_shell_of_another_session", kDesktop, {11}, DesktopStartStatus::NoShellToken, 0, {}},
    {"the_shells_session_unknown",
     desktopWith(withChange(14, false, true, true)),
     {14},
     DesktopStartStatus::NoShellToken,
     0,
     {}},
    {"the_shell_cannot_be_opened",
     desktopWith(withChange(14, true, false, true)),
     {14},
     DesktopStartStatus::NoShellToken,
     0,
     {14}},
    {"the_shells_token_cannot_be_opened",
     desktopWith(withChange(14, true, true, false)),
     {14},
     DesktopStartStatus::NoShellToken,
     0,
     {14}},
    // Between the look and the open the shell ended and its id may have gone to any process.
    {"the_shell_ended_before_it_was_opened",
     kDesktop,
     {14, 0},
     DesktopStartStatus::NoShellToken,
     0,
     {14}},
    {"another_shell_took_over_before_the_open",
     kDesktop,
     {14, 15},
     DesktopStartStatus::NoShellToken,
     0,
     {14}},
};

class ShellWindowOwner : public ::testing::TestWithParam<ShellCase>
{
};

TEST_P(ShellWindowOwner, LendsTheTokenOnlyWhenItIsTheSessionsShell)
{
    const ShellCase &c = GetParam();
    FakeDesktop desktop;
    desktop.processes = c.processes;
    desktop.shellOwners = c.shellOwners;

    DesktopStartStatus status;
    status.kind = DesktopStartStatus::LocalError; // must be overwritten
    winsys::TokenHandle token = winsys::findShellUserToken(kSession, &status, desktop);

    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.code, 0ul);
    EXPECT_EQ(desktop.openedProcesses, c.openedProcesses);
    if (c.chosenProcess == 0) {
        EXPECT_EQ(token, nullptr);
        EXPECT_TRUE(desktop.openHandles.empty()) << desktop.openHandles.size() << " left open";
    } else {
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(desktop.tokens[token], c.chosenProcess);
        // The token is the caller's; everything else is closed.
        EXPECT_EQ(desktop.openHandles, std::set<void *>{token});
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShellWindowOwner, ::testing::ValuesIn(kShellCases),
                         [](const ::testing::TestParamInfo<ShellCase> &info) {
                             return std::string(info.param.label);
                         });

// --- The real calls, under Wine or Windows.

// The processes named explorer.exe in a session.
std::vector<DWORD> explorersOfSession(DWORD session)
{
    std::vector<DWORD> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        DWORD processSession = 0;
        if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0 &&
            ProcessIdToSessionId(entry.th32ProcessID, &processSession) && processSession == session)
            found.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

// Which token object a handle names; 0 when it cannot tell.
unsigned long long tokenId(HANDLE token)
{
    TOKEN_STATISTICS statistics = {};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &size))
        return 0;
    return (static_cast<unsigned long long>(statistics.TokenId.HighPart) << 32) |
           statistics.TokenId.LowPart;
}

unsigned long long tokenIdOfProcess(DWORD processId)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr)
        return 0;
    HANDLE token = nullptr;
    unsigned long long id = 0;
    if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
        id = tokenId(token);
        CloseHandle(token);
    }
    CloseHandle(process);
    return id;
}

// Wine's explorer.exe runs the desktop in this very session, yet declares no shell window:
// there it is the decoy that a search by name would take.
TEST(ShellToken, NoShellWindowIsRefusedWhateverRunsUnderTheShellsName)
{
    if (GetShellWindow() != nullptr)
        GTEST_SKIP() << "this desktop has a shell window";
    unsigned long session = 0;
    ASSERT_EQ(winsys::currentSessionId(&session).kind, DesktopStartStatus::Ok);
    if (runningUnderWine()) {
        // Wine starts its desktop with the first call that needs the desktop window: a test
        // that runs first, on a Wine server of its own, would otherwise find no decoy yet.
        GetDesktopWindow();
        EXPECT_FALSE(explorersOfSession(session).empty()) << "Wine's desktop is not running";
    }

    DesktopStartStatus status;
    EXPECT_EQ(winsys::findShellUserToken(session, &status), nullptr);
    EXPECT_EQ(status.kind, DesktopStartStatus::NoShellToken);
}

TEST(ShellToken, IsTheShellWindowOwnersInItsOwnSessionOnly)
{
    ScopedShellWindow shell;
    const DWORD shellProcess = shell.ownerProcess();
    if (shellProcess == 0)
        GTEST_SKIP() << "no shell window, and none can be made here (Wine draws windows only "
                        "on a display)";
    unsigned long session = 0;
    ASSERT_EQ(winsys::currentSessionId(&session).kind, DesktopStartStatus::Ok);

    DesktopStartStatus status;
    EXPECT_EQ(winsys::findShellUserToken(session + 1000, &status), nullptr);
    EXPECT_EQ(status.kind, DesktopStartStatus::NoShellToken);

    winsys::TokenHandle token = winsys::findShellUserToken(session, &status);
    ASSERT_NE(token, nullptr) << "Win32 error " << status.code;
    const unsigned long long borrowed = tokenId(token);
    winsys::closeTokenHandle(token);
    EXPECT_NE(borrowed, 0ull);
    EXPECT_EQ(borrowed, tokenIdOfProcess(shellProcess));
    // Where the shell is ours, Wine's explorer.exe runs beside it in the session: not taken.
    for (const DWORD explorer : explorersOfSession(session)) {
        if (explorer != shellProcess) {
            EXPECT_NE(borrowed, tokenIdOfProcess(explorer)) << "explorer.exe " << explorer;
        }
    }
}

// The stand-in shell of the Windows runs under Wine, in a process of its own as a real shell
// is: the token is that process's, not the caller's; once it ends there is no desktop user.
TEST(ShellToken, IsTheStandInShellsWhileItRuns)
{
    if (GetShellWindow() != nullptr)
        GTEST_SKIP() << "this desktop has a shell window";
    StandInShell shell;
    ASSERT_TRUE(shell.start(SHELL_STANDIN)) << shell.output();
    DWORD owner = 0;
    GetWindowThreadProcessId(GetShellWindow(), &owner);
    ASSERT_EQ(owner, shell.processId());
    unsigned long session = 0;
    ASSERT_EQ(winsys::currentSessionId(&session).kind, DesktopStartStatus::Ok);

    DesktopStartStatus status;
    winsys::TokenHandle token = winsys::findShellUserToken(session, &status);
    ASSERT_NE(token, nullptr) << "Win32 error " << status.code;
    const unsigned long long borrowed = tokenId(token);
    winsys::closeTokenHandle(token);
    EXPECT_EQ(borrowed, tokenIdOfProcess(shell.processId()));
    EXPECT_NE(borrowed, tokenIdOfProcess(GetCurrentProcessId()));

    shell.stop();
    for (int attempt = 0; attempt < 200 && GetShellWindow() != nullptr; ++attempt)
        Sleep(50);
    EXPECT_EQ(winsys::findShellUserToken(session, &status), nullptr);
    EXPECT_EQ(status.kind, DesktopStartStatus::NoShellToken);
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
    ScopedShellWindow shell;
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
        GTEST_SKIP() << "no shell window in this session to borrow a token from";
    ASSERT_EQ(status.kind, DesktopStartStatus::Ok) << "Win32 error " << status.code;

    const std::wstring record = waitForStartRecord(client + L".started");
    EXPECT_EQ(record, L"cwd=" + work + L"\ttag=\tcmdline=\"" + client + L"\"");
}

TEST(DesktopStart, FailsWithTheSystemsCodeAndStartsNothing)
{
    ScopedShellWindow shell;
    TemporaryFolder root;
    const std::wstring client = root.path() + L"\\Vantor.exe";

    DesktopStartStatus status = winsys::startProcessAsDesktopUser(client, root.path());
    if (status.kind == DesktopStartStatus::NoShellToken)
        GTEST_SKIP() << "no shell window in this session to borrow a token from";
    EXPECT_EQ(status.kind, DesktopStartStatus::Win32Error);
    EXPECT_EQ(status.code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));

    ASSERT_TRUE(CopyFileW(fixturePath(L"v1.4.1.0.exe").c_str(), client.c_str(), TRUE));
    status = winsys::startProcessAsDesktopUser(client, root.path() + L"\\no such folder");
    EXPECT_EQ(status.kind, DesktopStartStatus::Win32Error);
    EXPECT_EQ(status.code, static_cast<unsigned long>(ERROR_DIRECTORY));
}

} // namespace
