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

bool isFileInUse(unsigned long error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_LOCK_VIOLATION;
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

unsigned long moveFileDelayUntilReboot(const std::wstring &path)
{
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return GetLastError();
    return 0;
}

} // namespace winsys
