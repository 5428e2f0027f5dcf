#include "protectedlog.h"

#include "handlepath_win32.h"
#include "logobjectcheck.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace winsys {

namespace {

// Enough to examine a folder or file. Sharing everything but deletion keeps a held folder
// from being renamed or removed, so the path below it stays the one that was checked; none
// of these rights is one that other openers' sharing could refuse.
constexpr DWORD kExamineAccess = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr DWORD kHoldSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

class Handle final
{
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
    Handle(Handle &&other) noexcept : m_handle(other.m_handle)
    {
        other.m_handle = INVALID_HANDLE_VALUE;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    Handle &operator=(Handle &&) = delete;
    ~Handle()
    {
        if (valid())
            CloseHandle(m_handle);
    }

    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    void reset(HANDLE handle)
    {
        if (valid())
            CloseHandle(m_handle);
        m_handle = handle;
    }

private:
    HANDLE m_handle;
};

// A security descriptor made from SDDL, released with LocalFree.
class Descriptor final
{
public:
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (m_descriptor != nullptr)
            LocalFree(m_descriptor);
    }

    bool parse(const std::wstring &sddl)
    {
        return ConvertStringSecurityDescriptorToSecurityDescriptorW(
                   sddl.c_str(), SDDL_REVISION_1, &m_descriptor, nullptr) != FALSE;
    }
    PSECURITY_DESCRIPTOR get() const { return m_descriptor; }

private:
    PSECURITY_DESCRIPTOR m_descriptor = nullptr;
};

LogStatus failed(DWORD code, const std::wstring &what)
{
    LogStatus status;
    status.kind = LogStatus::Failed;
    status.code = code;
    status.reason = what + L" (Win32 " + std::to_wstring(code) + L")";
    return status;
}

LogStatus judged(LogObjectVerdict verdict, const std::wstring &path, const LogObjectFacts &facts)
{
    LogStatus status;
    if (verdict == LogObjectVerdict::WrongKind) {
        status.kind = LogStatus::Failed;
        status.code = facts.directory ? ERROR_ACCESS_DENIED : ERROR_DIRECTORY;
    } else {
        status.kind = LogStatus::Refused;
    }
    status.reason = describeLogObjectVerdict(verdict, path, facts);
    return status;
}

std::wstring sidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text))
        return std::wstring();
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring wellKnownSidText(WELL_KNOWN_SID_TYPE type)
{
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(type, nullptr, sid, &size))
        return std::wstring();
    return sidText(sid);
}

// Empty with the reason in `error` when it cannot be read.
std::wstring ownerOf(HANDLE handle, DWORD *error)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    *error = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &descriptor);
    if (*error != ERROR_SUCCESS)
        return std::wstring();
    std::wstring result = sidText(owner);
    LocalFree(descriptor);
    if (result.empty())
        *error = ERROR_INVALID_SID;
    return result;
}

std::wstring processUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    std::wstring result;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        result = sidText(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid);
    CloseHandle(token);
    return result;
}

// Whoever owns the system's own folder could replace the system itself: TrustedInstaller on
// Windows. Under Wine it is the prefix's one account, which Wine names as the owner of every
// file of the Unix user running it, this program's folders included.
std::wstring systemFolderOwner()
{
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return std::wstring();
    Handle handle(CreateFileW(folder, READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid())
        return std::wstring();
    DWORD error = 0;
    return ownerOf(handle.get(), &error);
}

struct Trust
{
    std::vector<std::wstring> owners;
    std::wstring user; // the process's user, for AdministratorsAndUser
};

bool trustFor(LogAccess access, Trust *trust, LogStatus *status)
{
    for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid})
        trust->owners.push_back(wellKnownSidText(type));
    const std::wstring system = systemFolderOwner();
    if (!system.empty())
        trust->owners.push_back(system);
    if (access == LogAccess::AdministratorsAndUser) {
        trust->user = processUserSid();
        if (trust->user.empty()) {
            *status = failed(GetLastError(), L"Cannot read the user this program runs as");
            return false;
        }
        trust->owners.push_back(trust->user);
    }
    return true;
}

// Full control for SYSTEM, the administrators and (for a user's log) the user, nothing
// inherited from above; what the folder holds inherits the same.
std::wstring protectedSddl(LogAccess access, const Trust &trust, bool folder)
{
    const std::wstring inherit = folder ? L"OICI" : L"";
    std::wstring sddl = access == LogAccess::Administrators ? L"O:BAD:P" : L"D:P";
    sddl += L"(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
    if (access == LogAccess::AdministratorsAndUser)
        sddl += L"(A;" + inherit + L";FA;;;" + trust.user + L")";
    return sddl;
}

// The final path of a volume's root ends in a separator already.
std::wstring childPath(const std::wstring &parent, const std::wstring &name)
{
    if (!parent.empty() && parent.back() == L'\\')
        return parent + name;
    return parent + L'\\' + name;
}

DWORD examine(HANDLE handle, bool withOwner, LogObjectFacts *facts)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(handle, &info))
        return GetLastError();
    facts->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts->nameCount = info.nNumberOfLinks;
    DWORD error = 0;
    facts->finalPath = finalPathOfHandle(handle, &error);
    if (facts->finalPath.empty())
        return error;
    if (withOwner) {
        facts->owner = ownerOf(handle, &error);
        if (facts->owner.empty())
            return error;
    }
    return ERROR_SUCCESS;
}

// Ok when the object may be used; `finalPath` is then where it lies.
LogStatus check(HANDLE handle, const std::wstring &path, bool directory, bool withOwner,
                const Trust &trust, std::wstring *finalPath)
{
    LogObjectFacts facts;
    const DWORD error = examine(handle, withOwner, &facts);
    if (error != ERROR_SUCCESS)
        return failed(error, L"Cannot examine " + path);
    LogObjectRules rules;
    rules.directory = directory;
    rules.expectedPath = path;
    rules.caseInsensitivePaths = true;
    if (withOwner)
        rules.trustedOwners = trust.owners;
    const LogObjectVerdict verdict = checkLogObject(facts, rules);
    if (verdict != LogObjectVerdict::Usable)
        return judged(verdict, path, facts);
    *finalPath = facts.finalPath;
    return LogStatus();
}

HANDLE openFolderAsItself(const std::wstring &path)
{
    return CreateFileW(path.c_str(), kExamineAccess, kHoldSharing, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Opens the base and each folder below it in turn, each through the checked final path of
// the one above; the handles stay in `held` until the caller is done. `folderPath` is the
// final path of the log's own folder.
LogStatus openFolders(const LogLocation &location, LogAccess access, LogFolderCreation creation,
                      const Trust &trust, std::vector<Handle> *held, std::wstring *folderPath)
{
    const std::wstring base = location.base.empty() ? std::wstring(L".") : location.base;
    Handle baseHandle(CreateFileW(base.c_str(), kExamineAccess,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!baseHandle.valid())
        return failed(GetLastError(), L"Cannot open " + base);
    LogObjectFacts facts;
    DWORD error = examine(baseHandle.get(), false, &facts);
    if (error != ERROR_SUCCESS)
        return failed(error, L"Cannot examine " + base);
    if (!facts.directory)
        return failed(ERROR_DIRECTORY, base + L" is not a folder");
    std::wstring current = facts.finalPath;
    held->push_back(std::move(baseHandle));

    Descriptor descriptor;
    for (std::size_t i = 0; i < location.folders.size(); ++i) {
        const bool own = i + 1 == location.folders.size();
        const std::wstring path = childPath(current, location.folders[i]);
        Handle folder(openFolderAsItself(path));
        if (!folder.valid()) {
            error = GetLastError();
            const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
            if (!missing || creation != LogFolderCreation::CreateMissing)
                return failed(error, L"Cannot open " + path);
            // The product's folders above the log's own are plain ones: the client keeps
            // its own files there.
            SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
            if (own) {
                if (!descriptor.parse(protectedSddl(access, trust, true)))
                    return failed(GetLastError(), L"Cannot make a security descriptor");
                attributes.lpSecurityDescriptor = descriptor.get();
            }
            if (!CreateDirectoryW(path.c_str(), own ? &attributes : nullptr)) {
                error = GetLastError();
                if (error != ERROR_ALREADY_EXISTS)
                    return failed(error, L"Cannot create " + path);
            }
            folder.reset(openFolderAsItself(path));
            if (!folder.valid())
                return failed(GetLastError(), L"Cannot open " + path);
        }
        const LogStatus status = check(folder.get(), path, true, own, trust, &current);
        if (status.kind != LogStatus::Ok)
            return status;
        held->push_back(std::move(folder));
    }
    *folderPath = current;
    return LogStatus();
}

} // namespace

LogStatus prepareLogFolder(const LogLocation &location, LogAccess access,
                           LogFolderCreation creation)
{
    Trust trust;
    LogStatus status;
    if (!trustFor(access, &trust, &status))
        return status;
    std::vector<Handle> held;
    std::wstring folder;
    return openFolders(location, access, creation, trust, &held, &folder);
}

LogStatus appendToLog(const LogLocation &location, LogAccess access, LogFolderCreation creation,
                      const std::string &bytes)
{
    if (bytes.size() > MAXDWORD)
        return failed(ERROR_INVALID_PARAMETER,
                      L"A log line of " + std::to_wstring(bytes.size()) + L" bytes");
    Trust trust;
    LogStatus status;
    if (!trustFor(access, &trust, &status))
        return status;
    std::vector<Handle> held;
    std::wstring folder;
    status = openFolders(location, access, creation, trust, &held, &folder);
    if (status.kind != LogStatus::Ok)
        return status;

    Descriptor descriptor;
    if (!descriptor.parse(protectedSddl(access, trust, false)))
        return failed(GetLastError(), L"Cannot make a security descriptor");
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
    const std::wstring path = childPath(folder, location.fileName);
    // Append access alone puts every write at the end of the file, so lines of writers side
    // by side stay whole. Opened as itself: a link in the file's place is examined, not
    // followed, and nothing is written before the checks.
    Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | kExamineAccess,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid())
        return failed(GetLastError(), L"Cannot open " + path);
    std::wstring finalPath;
    status = check(file.get(), path, false, true, trust, &finalPath);
    if (status.kind != LogStatus::Ok)
        return status;
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr))
        return failed(GetLastError(), L"Cannot write to " + path);
    return LogStatus();
}

} // namespace winsys
