#include "desktopprocess.h"
#include "shelltokensearch.h"

#include <windows.h>

#include <tlhelp32.h>
#include <userenv.h>

#include <cwchar>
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

class SystemProcessList final : public ProcessListCalls
{
public:
    void *createSnapshot() override
    {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE)
            return nullptr;
        return snapshot;
    }

    bool firstProcess(void *snapshot, Entry *entry) override
    {
        m_entry = {};
        m_entry.dwSize = sizeof m_entry;
        if (!Process32FirstW(snapshot, &m_entry))
            return false;
        copyEntry(entry);
        return true;
    }

    bool nextProcess(void *snapshot, Entry *entry) override
    {
        if (!Process32NextW(snapshot, &m_entry))
            return false;
        copyEntry(entry);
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

    unsigned long lastError() override { return GetLastError(); }

private:
    void copyEntry(Entry *entry) const
    {
        entry->processId = m_entry.th32ProcessID;
        // szExeFile is zero-terminated within its array; wcsnlen keeps a broken entry from
        // reading past it.
        entry->exeFile.assign(
            m_entry.szExeFile,
            wcsnlen(m_entry.szExeFile, sizeof m_entry.szExeFile / sizeof m_entry.szExeFile[0]));
    }

    PROCESSENTRY32W m_entry = {};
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

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status,
                               ProcessListCalls &calls)
{
    DesktopStartStatus result;
    void *snapshot = calls.createSnapshot();
    if (snapshot == nullptr) {
        if (status)
            *status = win32Error(calls.lastError());
        return nullptr;
    }

    TokenHandle token = nullptr;
    ProcessListCalls::Entry entry;
    bool more = calls.firstProcess(snapshot, &entry);
    if (!more)
        result = win32Error(calls.lastError());
    while (more && token == nullptr) {
        unsigned long processSession = 0;
        // Only the shell of the updater's own session: a shell of another session belongs
        // to another signed-in user, whose desktop the client must not appear on.
        if (_wcsicmp(entry.exeFile.c_str(), L"explorer.exe") == 0 &&
            calls.sessionOfProcess(entry.processId, &processSession) &&
            processSession == sessionId) {
            void *process = calls.openProcess(entry.processId);
            if (process != nullptr) {
                TokenHandle opened = nullptr;
                const bool gotToken = calls.openProcessToken(process, &opened);
                calls.closeHandle(process);
                if (gotToken)
                    token = opened;
            }
        }
        if (token == nullptr)
            more = calls.nextProcess(snapshot, &entry);
    }
    calls.closeHandle(snapshot);

    if (token == nullptr && result.kind == DesktopStartStatus::Ok)
        result.kind = DesktopStartStatus::NoShellToken;
    if (status)
        *status = result;
    return token;
}

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status)
{
    SystemProcessList calls;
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
