#include "privatefolder.h"

#include "handlepath_win32.h"

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

namespace winsys {

std::wstring machineDataFolder(unsigned long *error)
{
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
    std::wstring path;
    if (SUCCEEDED(result) && folder)
        path = folder;
    CoTaskMemFree(folder);
    if (error)
        *error = path.empty() ? static_cast<unsigned long>(result) : 0;
    return path;
}

const unsigned long kReparsePointRefused = kErrorReparsePointEncountered;
const unsigned long kFolderChanged = ERROR_FILE_INVALID;

namespace {

// Owner Administrators; full control for SYSTEM and Administrators, passed on to what is made
// inside; protected, so that nothing is inherited from the folders above (ProgramData lets
// every user add folders and gives their creator full control of them).
constexpr wchar_t kProtectedDescriptor[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class Descriptor
{
public:
    Descriptor()
    {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedDescriptor,
                                                                  SDDL_REVISION_1, &m_sd, nullptr))
            m_error = GetLastError();
    }
    ~Descriptor()
    {
        if (m_sd)
            LocalFree(m_sd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    unsigned long error() const { return m_error; }
    SECURITY_ATTRIBUTES *attributes()
    {
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = m_sd;
        m_attributes.bInheritHandle = FALSE;
        return &m_attributes;
    }
    // Sets owner and protected DACL on an open folder, whatever its creation gave it (an
    // existing owner default, say).
    unsigned long applyTo(HANDLE folder) const
    {
        PSID owner = nullptr;
        PACL dacl = nullptr;
        BOOL defaulted = FALSE;
        BOOL present = FALSE;
        if (!GetSecurityDescriptorOwner(m_sd, &owner, &defaulted) ||
            !GetSecurityDescriptorDacl(m_sd, &present, &dacl, &defaulted))
            return GetLastError();
        return SetSecurityInfo(folder, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    }

private:
    PSECURITY_DESCRIPTOR m_sd = nullptr;
    SECURITY_ATTRIBUTES m_attributes = {};
    unsigned long m_error = 0;
};

void closeQuietly(HANDLE handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

// The folder itself, never what a reparse point in its place leads to.
HANDLE openFolder(const std::wstring &path, DWORD access, DWORD share)
{
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Where the handle leads, in the form the paths given to us have.
std::wstring finalPathOf(HANDLE handle, unsigned long *error)
{
    return withoutLongPathPrefix(finalPathOfHandle(handle, error));
}

bool samePathIgnoringCase(const std::wstring &a, const std::wstring &b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// A real folder, reached as `expected` says: its attributes by path (Wine shows a symbolic
// link of its host only there) and by handle name no reparse point, and the handle leads to
// `expected` (a junction or link anywhere on the way would lead elsewhere).
unsigned long checkRealFolder(HANDLE handle, const std::wstring &path, const std::wstring &expected)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return GetLastError();
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kReparsePointRefused;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return GetLastError();
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kReparsePointRefused;
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    unsigned long error = 0;
    const std::wstring final = finalPathOf(handle, &error);
    if (error != 0)
        return error;
    return samePathIgnoringCase(final, expected) ? 0 : kReparsePointRefused;
}

std::vector<std::wstring> partsOf(const std::wstring &subfolder)
{
    std::vector<std::wstring> parts;
    std::wstring part;
    for (const wchar_t c : subfolder + L"\\") {
        if (c == L'\\' || c == L'/') {
            if (!part.empty() && part != L".")
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

std::wstring randomName(const std::wstring &prefix, unsigned long *error)
{
    static const wchar_t kDigits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12] = {};
    const NTSTATUS status =
        BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        *error = ERROR_GEN_FAILURE;
        return {};
    }
    std::wstring name = prefix;
    for (const unsigned char b : bytes)
        name += kDigits[b % (sizeof kDigits / sizeof kDigits[0] - 1)];
    *error = 0;
    return name;
}

// Removes everything inside `folder`; a reparse point goes as what it is, never what it leads
// to. 0 or the first error (a file still in use, say).
unsigned long emptyFolder(const std::wstring &folder)
{
    WIN32_FIND_DATAW entry = {};
    HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : GetLastError();
    unsigned long result = 0;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = folder + L"\\" + name;
        unsigned long error = 0;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                error = emptyFolder(path);
            if (error == 0 && !RemoveDirectoryW(path.c_str()))
                error = GetLastError();
        } else {
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(path.c_str()))
                error = GetLastError();
        }
        if (result == 0)
            result = error;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return result;
}

} // namespace

struct PrivateFolder::Private
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
};

PrivateFolder::PrivateFolder() : d(new Private) {}

PrivateFolder::~PrivateFolder()
{
    release();
}

unsigned long PrivateFolder::create(const std::wstring &root, const std::wstring &subfolder,
                                    const std::wstring &prefix)
{
    release();
    Descriptor descriptor;
    if (descriptor.error() != 0)
        return descriptor.error();

    // Each level is checked against the way the root's own final path leads there: a
    // junction on the way leads elsewhere.
    HANDLE level = openFolder(root, FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (level == INVALID_HANDLE_VALUE)
        return GetLastError();
    unsigned long error = 0;
    std::wstring expected = finalPathOf(level, &error);
    closeQuietly(level);
    if (error != 0)
        return error;
    std::wstring path = root;
    while (!path.empty() && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    while (!expected.empty() && expected.back() == L'\\')
        expected.pop_back();

    for (const std::wstring &part : partsOf(subfolder)) {
        path += L"\\" + part;
        expected += L"\\" + part;
        if (!CreateDirectoryW(path.c_str(), descriptor.attributes()) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return GetLastError();
        level = openFolder(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (level == INVALID_HANDLE_VALUE)
            return GetLastError();
        error = checkRealFolder(level, path, expected);
        closeQuietly(level);
        if (error != 0)
            return error;
    }

    // CreateDirectoryW fails on any name that exists, a junction included: the folder is new.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::wstring name = randomName(prefix, &error);
        if (error != 0)
            return error;
        const std::wstring folder = path + L"\\" + name;
        if (!CreateDirectoryW(folder.c_str(), descriptor.attributes())) {
            if (GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return GetLastError();
        }
        // Held without delete sharing: nobody renames or removes it while it is held (a rename
        // opens it for DELETE, which the share mode refuses).
        HANDLE handle = openFolder(folder,
                                   FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES |
                                       READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (handle == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            RemoveDirectoryW(folder.c_str());
            return error;
        }
        error = descriptor.applyTo(handle);
        if (error == 0)
            error = checkRealFolder(handle, folder, expected + L"\\" + name);
        if (error != 0) {
            CloseHandle(handle);
            RemoveDirectoryW(folder.c_str());
            return error;
        }
        d->handle = handle;
        d->path = folder;
        return 0;
    }
    return ERROR_ALREADY_EXISTS;
}

const std::wstring &PrivateFolder::path() const
{
    return d->path;
}

bool PrivateFolder::isHeld() const
{
    return d->handle != INVALID_HANDLE_VALUE;
}

unsigned long PrivateFolder::confirm() const
{
    if (d->handle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    const DWORD attributes = GetFileAttributesW(d->path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return kFolderChanged;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return kReparsePointRefused;
    HANDLE now = openFolder(d->path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (now == INVALID_HANDLE_VALUE)
        return kFolderChanged;
    const bool same = sameFileObject(now, d->handle);
    CloseHandle(now);
    return same ? 0 : kFolderChanged;
}

unsigned long PrivateFolder::remove()
{
    if (d->handle == INVALID_HANDLE_VALUE)
        return 0;
    unsigned long result = confirm();
    if (result == 0)
        result = emptyFolder(d->path);
    const std::wstring path = d->path;
    // The hold keeps out deleters, this program's own RemoveDirectoryW included. Whatever
    // could take the name in between: a junction goes as itself, another folder only empty.
    release();
    if (result == 0 && !RemoveDirectoryW(path.c_str()))
        result = GetLastError();
    return result;
}

void PrivateFolder::release()
{
    closeQuietly(d->handle);
    d->handle = INVALID_HANDLE_VALUE;
    d->path.clear();
}

} // namespace winsys
