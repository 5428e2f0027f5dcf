#include "fileops.h"

#include <io.h>
#include <windows.h>

namespace winsys {

unsigned long replaceFileAtomically(const std::wstring &from, const std::wstring &to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return GetLastError();
    return 0;
}

unsigned long copyPermissions(const std::wstring &, const std::wstring &)
{
    return 0;
}

unsigned long moveFile(const std::wstring &from, const std::wstring &to)
{
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        return GetLastError();
    return 0;
}

unsigned long flushFolder(const std::wstring &)
{
    return 0;
}

unsigned long flushFileToDisk(const std::wstring &path)
{
    // FlushFileBuffers needs a handle with write access; sharing everything keeps other
    // readers of the file (a virus scanner, say) from making the flush fail.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    unsigned long result = 0;
    if (!FlushFileBuffers(file))
        result = GetLastError();
    CloseHandle(file);
    return result;
}

unsigned long startWriteback(int, long long, long long)
{
    // Windows has no call that starts the write-out of a range without waiting for it; its
    // lazy writer already writes a file's dirty pages out within about a second, so the
    // FlushFileBuffers before the rename finds little left for a large file anyway.
    return 0;
}

unsigned long reserveFileSpace(int descriptor, long long length)
{
    const auto file = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (file == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    // Allocates the clusters now (ERROR_DISK_FULL when they are not there), without writing
    // them; the mapping then fills them. Extending a file that is not sparse, as the caller
    // has done, already allocates them on Windows' file systems; this asks for them plainly.
    // Wine does not implement the call (ERROR_CALL_NOT_IMPLEMENTED): the extension stands.
    FILE_ALLOCATION_INFO allocation = {};
    allocation.AllocationSize.QuadPart = length;
    if (!SetFileInformationByHandle(file, FileAllocationInfo, &allocation, sizeof allocation)) {
        const DWORD error = GetLastError();
        return error == ERROR_CALL_NOT_IMPLEMENTED ? 0 : error;
    }
    return 0;
}

bool isHeldByAnotherProgram(unsigned long code)
{
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

unsigned long heldByAnotherProgramCode()
{
    return ERROR_SHARING_VIOLATION;
}

namespace {

// The root of the volume that holds `path`: "C:\", or the folder a volume is mounted on.
unsigned long volumeRoot(const std::wstring &path, std::wstring *root)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(path.c_str(), buffer, MAX_PATH + 1))
        return GetLastError();
    *root = buffer;
    return 0;
}

} // namespace

unsigned long volumeFileSystem(const std::wstring &path, std::wstring *name)
{
    std::wstring root;
    const unsigned long code = volumeRoot(path, &root);
    if (code != 0)
        return code;
    wchar_t fileSystem[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fileSystem,
                               MAX_PATH + 1))
        return GetLastError();
    *name = fileSystem;
    return 0;
}

bool fileSystemNeedsVolumeFlush(const std::wstring &fileSystem)
{
    return CompareStringOrdinal(fileSystem.c_str(), -1, L"NTFS", -1, TRUE) != CSTR_EQUAL &&
           CompareStringOrdinal(fileSystem.c_str(), -1, L"ReFS", -1, TRUE) != CSTR_EQUAL;
}

unsigned long flushVolume(const std::wstring &path)
{
    std::wstring root;
    unsigned long code = volumeRoot(path, &root);
    if (code != 0)
        return code;
    // The volume's device: "\\.\C:" for a drive, else the volume's own name, both without
    // the root's trailing backslash (with it, CreateFileW would open the root folder).
    std::wstring device;
    if (root.size() == 3 && root[1] == L':') {
        device = L"\\\\.\\" + root.substr(0, 2);
    } else {
        wchar_t name[MAX_PATH + 1] = {};
        if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, MAX_PATH + 1))
            return GetLastError();
        device = name;
        if (!device.empty() && device.back() == L'\\')
            device.pop_back();
    }
    HANDLE volume = CreateFileW(device.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (volume == INVALID_HANDLE_VALUE)
        return GetLastError();
    if (!FlushFileBuffers(volume))
        code = GetLastError();
    CloseHandle(volume);
    return code;
}

unsigned long moveFileDelayUntilReboot(const std::wstring &path)
{
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return GetLastError();
    return 0;
}

} // namespace winsys
