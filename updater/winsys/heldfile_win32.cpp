#include "heldfile.h"

#include "handlepath_win32.h"

#include <windows.h>

namespace winsys {

const unsigned long kHeldFileChanged = ERROR_FILE_INVALID;

struct HeldFile::Private
{
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring path;
};

HeldFile::HeldFile() : d(new Private) {}

HeldFile::~HeldFile()
{
    release();
}

unsigned long HeldFile::hold(const std::wstring &path)
{
    release();
    // FILE_SHARE_READ alone: WinVerifyTrust, the version functions and CreateProcess, which
    // only read, still get in; writers, deleters and renamers get a sharing violation. A
    // reparse point in the file's place is opened as itself and refused below, never followed.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        return error;
    }
    if (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY ? ERROR_ACCESS_DENIED
                                                             : kErrorReparsePointEncountered;
    }
    d->handle = handle;
    d->path = path;
    return 0;
}

unsigned long HeldFile::holdInPlace(const std::wstring &path)
{
    // What hold() keeps cannot change on Windows, wherever it lies.
    return hold(path);
}

const std::wstring &HeldFile::path() const
{
    return d->path;
}

bool HeldFile::isHeld() const
{
    return d->handle != INVALID_HANDLE_VALUE;
}

unsigned long HeldFile::readAt(std::uint64_t offset, void *buffer, std::size_t size,
                               std::size_t *got) const
{
    *got = 0;
    if (d->handle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    // A positioned read: the handle's own file pointer is left alone.
    OVERLAPPED at = {};
    at.Offset = DWORD(offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD read = 0;
    const DWORD ask = size > 0x40000000u ? 0x40000000u : DWORD(size);
    if (!ReadFile(d->handle, buffer, ask, &read, &at)) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? 0 : error;
    }
    *got = read;
    return 0;
}

std::uint64_t HeldFile::size() const
{
    LARGE_INTEGER size = {};
    if (d->handle == INVALID_HANDLE_VALUE || !GetFileSizeEx(d->handle, &size))
        return 0;
    return std::uint64_t(size.QuadPart);
}

std::intptr_t HeldFile::nativeHandle() const
{
    return reinterpret_cast<std::intptr_t>(d->handle);
}

std::wstring HeldFile::finalPath(unsigned long *error) const
{
    if (d->handle == INVALID_HANDLE_VALUE) {
        *error = ERROR_INVALID_HANDLE;
        return {};
    }
    // CreateProcess and the installers it starts know drive and UNC paths better than
    // "\\?\" ones.
    return withoutLongPathPrefix(finalPathOfHandle(d->handle, error));
}

unsigned long HeldFile::confirmPath(const std::wstring &path) const
{
    if (d->handle == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    // Attributes only: that much is allowed beside the hold's share mode.
    HANDLE named = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? kHeldFileChanged
                                                                              : error;
    }
    BY_HANDLE_FILE_INFORMATION held = {};
    BY_HANDLE_FILE_INFORMATION now = {};
    unsigned long result = 0;
    if (!GetFileInformationByHandle(d->handle, &held) || !GetFileInformationByHandle(named, &now))
        result = GetLastError();
    else if ((now.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
             now.dwVolumeSerialNumber != held.dwVolumeSerialNumber ||
             now.nFileIndexHigh != held.nFileIndexHigh || now.nFileIndexLow != held.nFileIndexLow)
        result = kHeldFileChanged;
    CloseHandle(named);
    return result;
}

void HeldFile::release()
{
    if (d->handle != INVALID_HANDLE_VALUE)
        CloseHandle(d->handle);
    d->handle = INVALID_HANDLE_VALUE;
    d->path.clear();
}

void HeldFile::keepCopy() {}

} // namespace winsys
