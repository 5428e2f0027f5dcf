#pragma once

// Links and files of another user, for the tests of code that must refuse them. Natively the
// POSIX calls make them. On Windows the Win32 calls do; Wine (8) makes neither kind of link
// (CreateSymbolicLinkW answers success and makes nothing, FSCTL_SET_REPARSE_POINT answers
// ERROR_NOT_SUPPORTED) and gives no file another owner (SetSecurityInfo answers success and
// keeps the owner). There the build machine's own ln and chown do it, started through Wine,
// which runs Unix programs too. Wine then shows a symbolic link as what it leads to (the
// handle has no reparse point; only the final path tells), and a file of another Unix user as
// owned by Anonymous (S-1-5-7).
//
// Each maker returns how it made the thing, for the test's messages, or an empty string when
// it could not (the caller skips: giving a file away takes root here). Remove what holds them
// with removeTree: Wine deletes what a link leads to.

#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <vector>
#else
#include <filesystem>
#include <system_error>
#include <unistd.h>
#endif

namespace filelinks {

#ifdef _WIN32

namespace detail {

inline std::wstring fullPath(const std::wstring &path)
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH * 4, buffer, nullptr);
    if (length == 0 || length >= MAX_PATH * 4)
        return path;
    return std::wstring(buffer, length);
}

// The Unix name of a Windows path under Wine; empty elsewhere.
inline std::string unixName(const std::wstring &path)
{
    using ToUnix = char *(CDECL *)(LPCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto toUnix = kernel ? reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
                                     GetProcAddress(kernel, "wine_get_unix_file_name")))
                               : nullptr;
    if (toUnix == nullptr)
        return std::string();
    char *name = toUnix(fullPath(path).c_str());
    if (name == nullptr)
        return std::string();
    std::string result = name;
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

// Starts a program of the build machine (under Wine only). Wine hands back a process that has
// ended at once, whatever the program does, and an exit code that means nothing: the caller
// waits for the program's effect instead (waitUntil).
inline bool runHostProgram(const wchar_t *program, const std::vector<std::string> &arguments)
{
    if (GetFileAttributesW(program) == INVALID_FILE_ATTRIBUTES)
        return false;
    std::wstring commandLine = program;
    for (const std::string &argument : arguments)
        commandLine += L" \"" + std::wstring(argument.begin(), argument.end()) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

template<typename Done> bool waitUntil(Done done)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (done())
            return true;
        Sleep(50);
    }
    return done();
}

inline bool hostSymbolicLink(const std::wstring &link, const std::wstring &target)
{
    const std::string unixLink = unixName(link);
    const std::string unixTarget = unixName(target);
    if (unixLink.empty() || unixTarget.empty())
        return false;
    return runHostProgram(L"Z:\\bin\\ln", {"-s", "--", unixTarget, unixLink}) &&
           waitUntil([&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

inline bool isReparsePoint(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A mount point (junction): an empty folder whose reparse data names the target.
inline bool junction(const std::wstring &link, const std::wstring &target)
{
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return false;
    const std::wstring print = fullPath(target);
    const std::wstring substitute = L"\\??\\" + print;
    const std::size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const std::size_t printBytes = print.size() * sizeof(wchar_t);
    // Tag, data length, reserved; then the four name offsets and lengths; then both names,
    // each with its terminator.
    const std::size_t pathBytes = substituteBytes + printBytes + 2 * sizeof(wchar_t);
    std::vector<BYTE> buffer(8 + 8 + pathBytes, 0);
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const WORD dataLength = WORD(8 + pathBytes);
    const WORD names[4] = {0, WORD(substituteBytes), WORD(substituteBytes + sizeof(wchar_t)),
                           WORD(printBytes)};
    std::memcpy(&buffer[0], &tag, 4);
    std::memcpy(&buffer[4], &dataLength, 2);
    std::memcpy(&buffer[8], names, 8);
    std::memcpy(&buffer[16], substitute.c_str(), substituteBytes);
    std::memcpy(&buffer[16 + substituteBytes + sizeof(wchar_t)], print.c_str(), printBytes);
    HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    DWORD returned = 0;
    const BOOL set = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                     DWORD(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(folder);
    if (!set)
        RemoveDirectoryW(link.c_str());
    return set != FALSE;
}

inline bool symbolicLink(const std::wstring &link, const std::wstring &target, DWORD flags)
{
    // Without developer mode only an elevated process may; older Windows know no such flag.
    const DWORD unprivileged = 0x2; // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!CreateSymbolicLinkW(link.c_str(), fullPath(target).c_str(), flags | unprivileged) &&
        !CreateSymbolicLinkW(link.c_str(), fullPath(target).c_str(), flags))
        return false;
    // Wine's answers success without making anything.
    return isReparsePoint(link);
}

inline std::wstring ownerOf(const std::wstring &path)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::wstring();
    LPWSTR text = nullptr;
    std::wstring result;
    if (ConvertSidToStringSidW(owner, &text)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

// An administrator may make anyone the owner, with the restore privilege enabled.
inline bool giveToUsersGroup(const std::wstring &path)
{
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES privileges = {};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid))
            AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(token);
    }
    PSID users = nullptr;
    if (!ConvertStringSidToSidW(L"S-1-5-32-545", &users))
        return false;
    const DWORD result =
        SetNamedSecurityInfoW(const_cast<wchar_t *>(path.c_str()), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    LocalFree(users);
    // Wine answers success and keeps the owner.
    return result == ERROR_SUCCESS && ownerOf(path) == L"S-1-5-32-545";
}

inline bool removeTreeAsWindowsDoes(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return true;
    // A junction or symbolic link goes by itself, as its own kind of entry.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) != FALSE
                                                       : DeleteFileW(path.c_str()) != FALSE;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        return DeleteFileW(path.c_str()) != FALSE;
    }
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                removeTreeAsWindowsDoes(path + L"\\" + name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    return RemoveDirectoryW(path.c_str()) != FALSE;
}

} // namespace detail

// Removes a folder with what it holds, a link as a link, never what it leads to. Wine removes
// what a link leads to (RemoveDirectoryW and DeleteFileW follow it), so there the build
// machine's rm does it.
inline bool removeTree(const std::wstring &path)
{
    // Nothing to wait for, and an rm that ran late could take what is made there next.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return true;
    const std::string name = detail::unixName(path);
    if (!name.empty() && detail::runHostProgram(L"Z:\\bin\\rm", {"-rf", "--", name})) {
        return detail::waitUntil(
            [&] { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; });
    }
    return detail::removeTreeAsWindowsDoes(path);
}

// `link` a folder that leads to the folder `target`: a junction on Windows, as a standard user
// can make one.
inline std::wstring makeFolderLink(const std::wstring &link, const std::wstring &target)
{
    if (detail::junction(link, target))
        return L"junction";
    if (detail::symbolicLink(link, target, SYMBOLIC_LINK_FLAG_DIRECTORY))
        return L"symbolic link to a folder";
    if (detail::hostSymbolicLink(link, target))
        return L"symbolic link made by the host's ln (Wine)";
    return std::wstring();
}

inline std::wstring makeFileLink(const std::wstring &link, const std::wstring &target)
{
    if (detail::symbolicLink(link, target, 0))
        return L"symbolic link";
    if (detail::hostSymbolicLink(link, target))
        return L"symbolic link made by the host's ln (Wine)";
    return std::wstring();
}

inline std::wstring makeHardLink(const std::wstring &link, const std::wstring &target)
{
    if (CreateHardLinkW(link.c_str(), target.c_str(), nullptr))
        return L"hard link";
    return std::wstring();
}

inline std::wstring giveToAnotherUser(const std::wstring &path)
{
    const std::wstring before = detail::ownerOf(path);
    if (detail::giveToUsersGroup(path))
        return L"owned by the Users group";
    const std::string name = detail::unixName(path);
    if (name.empty() || !detail::runHostProgram(L"Z:\\bin\\chown", {"65534", name}))
        return std::wstring();
    std::wstring after;
    if (!detail::waitUntil([&] {
            after = detail::ownerOf(path);
            return !after.empty() && after != before;
        }))
        return std::wstring();
    return L"owned by the host's user 65534, to Wine " + after;
}

#else

namespace detail {

// The tests' paths are ASCII.
inline std::string narrow(const std::wstring &path)
{
    return std::string(path.begin(), path.end());
}

} // namespace detail

inline std::wstring makeFolderLink(const std::wstring &link, const std::wstring &target)
{
    if (::symlink(detail::narrow(target).c_str(), detail::narrow(link).c_str()) != 0)
        return std::wstring();
    return L"symbolic link";
}

inline std::wstring makeFileLink(const std::wstring &link, const std::wstring &target)
{
    return makeFolderLink(link, target);
}

inline std::wstring makeHardLink(const std::wstring &link, const std::wstring &target)
{
    if (::link(detail::narrow(target).c_str(), detail::narrow(link).c_str()) != 0)
        return std::wstring();
    return L"hard link";
}

// Removes a folder with what it holds; symbolic links are removed, not followed.
inline bool removeTree(const std::wstring &path)
{
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(detail::narrow(path)), error);
    return !error;
}

// Root only: the file goes to "nobody".
inline std::wstring giveToAnotherUser(const std::wstring &path)
{
    if (::chown(detail::narrow(path).c_str(), 65534, static_cast<gid_t>(-1)) != 0)
        return std::wstring();
    return L"owned by user 65534";
}

#endif

} // namespace filelinks
