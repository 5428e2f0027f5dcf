#include "fileusers.h"

#include "handlepath_win32.h"

#include <windows.h>

#include <restartmanager.h>

#include <vector>

namespace winsys {

namespace {

// The Restart Manager's DLL is no KnownDLL: imported at start-up, an older Windows would look
// for it in the program's folder first, where someone could have planted one for the elevated
// updater. It is loaded from the system folder alone, on first use.
struct RestartManager
{
    decltype(&::RmStartSession) startSession = nullptr;
    decltype(&::RmRegisterResources) registerResources = nullptr;
    decltype(&::RmGetList) getList = nullptr;
    decltype(&::RmEndSession) endSession = nullptr;
    DWORD loadError = 0;
};

const RestartManager &restartManager()
{
    static const RestartManager api = [] {
        RestartManager loaded;
        HMODULE library = LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!library) {
            loaded.loadError = GetLastError();
            return loaded;
        }
        loaded.startSession = reinterpret_cast<decltype(&::RmStartSession)>(
            reinterpret_cast<void *>(GetProcAddress(library, "RmStartSession")));
        loaded.registerResources = reinterpret_cast<decltype(&::RmRegisterResources)>(
            reinterpret_cast<void *>(GetProcAddress(library, "RmRegisterResources")));
        loaded.getList = reinterpret_cast<decltype(&::RmGetList)>(
            reinterpret_cast<void *>(GetProcAddress(library, "RmGetList")));
        loaded.endSession = reinterpret_cast<decltype(&::RmEndSession)>(
            reinterpret_cast<void *>(GetProcAddress(library, "RmEndSession")));
        if (!loaded.startSession || !loaded.registerResources || !loaded.getList ||
            !loaded.endSession)
            loaded.loadError = ERROR_PROC_NOT_FOUND;
        return loaded;
    }();
    return api;
}

FileUsersStatus win32Error(unsigned long code)
{
    FileUsersStatus status;
    status.kind = FileUsersStatus::Win32Error;
    status.code = code;
    return status;
}

std::wstring fileNameOf(const std::wstring &path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Opens a file only to tell what it is; any sharing, so that a running program's image opens.
HANDLE openForIdentity(const std::wstring &path)
{
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The process the Restart Manager named, opened only if it is still that process: an id
// may have gone to another process since, but not with the same start time.
HANDLE openListedProcess(const RM_UNIQUE_PROCESS &listed)
{
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, listed.dwProcessId);
    if (process == nullptr)
        return nullptr;
    FILETIME created = {};
    FILETIME exited = {};
    FILETIME kernel = {};
    FILETIME user = {};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user) ||
        CompareFileTime(&created, &listed.ProcessStartTime) != 0) {
        CloseHandle(process);
        return nullptr;
    }
    return process;
}

std::wstring imageOf(HANDLE process)
{
    std::vector<wchar_t> buffer(32768);
    DWORD length = DWORD(buffer.size());
    if (!QueryFullProcessImageNameW(process, 0, buffer.data(), &length))
        return std::wstring();
    return std::wstring(buffer.data(), length);
}

// One Restart Manager session, ended on every path out.
class RmSession final
{
public:
    RmSession() = default;
    ~RmSession()
    {
        if (m_open)
            restartManager().endSession(m_handle);
    }
    RmSession(const RmSession &) = delete;
    RmSession &operator=(const RmSession &) = delete;

    DWORD start()
    {
        // The key is only for other processes joining the session; none does.
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        const RestartManager &api = restartManager();
        if (api.loadError != 0)
            return api.loadError;
        const DWORD result = api.startSession(&m_handle, 0, key);
        m_open = result == ERROR_SUCCESS;
        return result;
    }
    DWORD registerFiles(const std::vector<std::wstring> &files)
    {
        std::vector<LPCWSTR> names;
        names.reserve(files.size());
        for (const std::wstring &file : files)
            names.push_back(file.c_str());
        return restartManager().registerResources(m_handle, UINT(names.size()), names.data(), 0,
                                                  nullptr, 0, nullptr);
    }
    // The list may grow between the call that sizes it and the one that fills it.
    DWORD list(std::vector<RM_PROCESS_INFO> *processes)
    {
        processes->clear();
        for (int attempt = 0; attempt < 5; ++attempt) {
            UINT needed = 0;
            UINT count = UINT(processes->size());
            DWORD reasons = 0;
            const DWORD result = restartManager().getList(
                m_handle, &needed, &count, processes->empty() ? nullptr : processes->data(),
                &reasons);
            if (result == ERROR_SUCCESS) {
                processes->resize(count);
                return result;
            }
            if (result != ERROR_MORE_DATA)
                return result;
            processes->resize(needed + 4);
        }
        return ERROR_MORE_DATA;
    }

private:
    DWORD m_handle = 0;
    bool m_open = false;
};

DWORD listUsers(const std::vector<std::wstring> &files, std::vector<RM_PROCESS_INFO> *processes)
{
    processes->clear();
    if (files.empty())
        return ERROR_SUCCESS;
    RmSession session;
    DWORD result = session.start();
    if (result == ERROR_SUCCESS)
        result = session.registerFiles(files);
    if (result == ERROR_SUCCESS)
        result = session.list(processes);
    return result;
}

struct WindowSearch
{
    DWORD processId = 0;
    std::vector<HWND> visible;
    std::vector<HWND> hidden;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM context)
{
    auto *search = reinterpret_cast<WindowSearch *>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Owned windows (dialogs, tool windows) close with their owner.
    if (owner != search->processId || GetWindow(window, GW_OWNER) != nullptr)
        return TRUE;
    if (IsWindowVisible(window))
        search->visible.push_back(window);
    else
        search->hidden.push_back(window);
    return TRUE;
}

} // namespace

FileUsersStatus findFileUsers(const std::vector<std::wstring> &files,
                              const std::wstring &clientProgram, std::vector<FileUser> *users)
{
    users->clear();
    std::vector<RM_PROCESS_INFO> processes;
    const DWORD result = listUsers(files, &processes);
    if (result != ERROR_SUCCESS)
        return win32Error(result);

    HANDLE client = clientProgram.empty() ? INVALID_HANDLE_VALUE : openForIdentity(clientProgram);
    const DWORD self = GetCurrentProcessId();
    for (const RM_PROCESS_INFO &info : processes) {
        if (info.Process.dwProcessId == self)
            continue;
        FileUser user;
        user.processId = info.Process.dwProcessId;
        user.name = info.strAppName;
        HANDLE process = openListedProcess(info.Process);
        if (process != nullptr) {
            user.program = imageOf(process);
            CloseHandle(process);
        }
        if (user.name.empty())
            user.name = fileNameOf(user.program);
        if (client != INVALID_HANDLE_VALUE && !user.program.empty()) {
            HANDLE image = openForIdentity(user.program);
            if (image != INVALID_HANDLE_VALUE) {
                user.isClient = sameFileObject(image, client);
                CloseHandle(image);
            }
        }
        users->push_back(user);
    }
    if (client != INVALID_HANDLE_VALUE)
        CloseHandle(client);
    return {};
}

// WM_CLOSE rather than RmShutdown: RmShutdown returns only once the applications have ended
// or its own time has run out, on the thread that calls it, and the updater's window must go
// on showing what it waits for. A window's close is the request a user's click makes; the
// program may ask to save first, or refuse. A program without a window of its own (a console
// program) is not asked; the wait for it ends at its limit.
FileUsersStatus askProcessesToClose(const std::vector<FileUser> &users)
{
    for (const FileUser &user : users) {
        WindowSearch search;
        search.processId = DWORD(user.processId);
        EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
        // A program whose only windows are hidden (one that lives in the notification area)
        // still closes when they are closed.
        const std::vector<HWND> &windows = search.visible.empty() ? search.hidden : search.visible;
        for (HWND window : windows)
            PostMessageW(window, WM_CLOSE, 0, 0);
    }
    return {};
}

} // namespace winsys
