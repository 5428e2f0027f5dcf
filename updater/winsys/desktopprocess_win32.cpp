#include "desktopprocess.h"
#include "shelltokensearch.h"

#include <windows.h>

#include <userenv.h>

#include <vector>

namespace winsys {

namespace {

DesktopStartStatus win32Error(unsigned long code)
{
    DesktopStartStatus status;
    status.kind = DesktopStartStatus::Win32Error;
    status.code = code;
    return status;
}

class SystemShellWindow final : public ShellWindowCalls
{
public:
    bool shellWindow(void **window, unsigned long *processId) override
    {
        HWND shell = GetShellWindow();
        if (shell == nullptr)
            return false;
        DWORD owner = 0;
        if (GetWindowThreadProcessId(shell, &owner) == 0 || owner == 0)
            return false;
        *window = shell;
        *processId = owner;
        return true;
    }

    bool sessionOfProcess(unsigned long processId, unsigned long *sessionId) override
    {
        DWORD session = 0;
        if (!ProcessIdToSessionId(processId, &session))
            return false;
        *sessionId = session;
        return true;
    }

    void *openProcess(unsigned long processId) override
    {
        return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    }

    bool openProcessToken(void *process, TokenHandle *token) override
    {
        HANDLE opened = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                              &opened))
            return false;
        *token = opened;
        return true;
    }

    void closeHandle(void *handle) override { CloseHandle(handle); }
};

} // namespace

DesktopStartStatus currentSessionId(unsigned long *sessionId)
{
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return win32Error(GetLastError());
    *sessionId = session;
    return {};
}

// The desktop user is whoever runs the desktop's shell: the process that owns the shell
// window. A process is not the shell for being named explorer.exe; anyone can start a program
// of that name, in any session.
TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status,
                               ShellWindowCalls &calls)
{
    DesktopStartStatus result;
    result.kind = DesktopStartStatus::NoShellToken;
    TokenHandle token = nullptr;

    void *window = nullptr;
    unsigned long owner = 0;
    unsigned long ownerSession = 0;
    // Only the shell of the updater's own session: a shell of another session belongs to
    // another signed-in user, whose desktop the client must not appear on.
    if (calls.shellWindow(&window, &owner) && calls.sessionOfProcess(owner, &ownerSession) &&
        ownerSession == sessionId) {
        void *process = calls.openProcess(owner);
        if (process != nullptr) {
            // The shell may have ended between the look at its window and the open, and its
            // id gone to another process. A window ends with its process: while the same
            // window still names the same owner, the handle just opened is the shell's.
            void *windowNow = nullptr;
            unsigned long ownerNow = 0;
            const bool stillShell = calls.shellWindow(&windowNow, &ownerNow) &&
                                    windowNow == window && ownerNow == owner;
            TokenHandle opened = nullptr;
            if (stillShell && calls.openProcessToken(process, &opened))
                token = opened;
            calls.closeHandle(process);
        }
    }

    if (token != nullptr)
        result.kind = DesktopStartStatus::Ok;
    if (status)
        *status = result;
    return token;
}

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status)
{
    SystemShellWindow calls;
    return findShellUserToken(sessionId, status, calls);
}

void closeTokenHandle(TokenHandle token)
{
    if (token != nullptr)
        CloseHandle(token);
}

DesktopStartStatus startProcessAsDesktopUser(const std::wstring &application,
                                             const std::wstring &workingFolder)
{
    unsigned long sessionId = 0;
    DesktopStartStatus status = currentSessionId(&sessionId);
    if (status.kind != DesktopStartStatus::Ok)
        return status;

    TokenHandle token = findShellUserToken(sessionId, &status);
    if (token == nullptr)
        return status;

    // CreateProcessWithTokenW needs a primary token; the shell's may be usable only for
    // impersonation.
    HANDLE primary = nullptr;
    const BOOL duplicated = DuplicateTokenEx(token, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                             TokenPrimary, &primary);
    const DWORD duplicateError = GetLastError();
    CloseHandle(token);
    if (!duplicated)
        return win32Error(duplicateError);

    // The user's own environment, not the updater's: the client must see the user's
    // profile folders, not the administrator's. Without it the process still starts.
    void *environment = nullptr;
    DWORD creationFlags = 0;
    if (CreateEnvironmentBlock(&environment, primary, FALSE))
        creationFlags = CREATE_UNICODE_ENVIRONMENT;
    else
        environment = nullptr;

    // The path alone, quoted, is the whole command line; the call may write into it.
    const std::wstring quoted = L"\"" + application + L"\"";
    std::vector<wchar_t> commandLine(quoted.begin(), quoted.end());
    commandLine.push_back(L'\0');

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created = {};
    const BOOL started = CreateProcessWithTokenW(primary, LOGON_WITH_PROFILE, application.c_str(),
                                                 commandLine.data(), creationFlags, environment,
                                                 workingFolder.c_str(), &startup, &created);
    const DWORD startError = started ? 0 : GetLastError();

    if (environment != nullptr)
        DestroyEnvironmentBlock(environment);
    CloseHandle(primary);

    if (!started)
        return win32Error(startError);
    CloseHandle(created.hThread);
    CloseHandle(created.hProcess);
    return {};
}

} // namespace winsys
