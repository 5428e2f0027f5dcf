#include "heldfile.h"

#include <windows.h>

namespace winsys {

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
    // only read, still get in; writers, deleters and renamers get a sharing violation.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return GetLastError();
    d->handle = handle;
    d->path = path;
    return 0;
}

const std::wstring &HeldFile::path() const
{
    return d->path;
}

bool HeldFile::isHeld() const
{
    return d->handle != INVALID_HANDLE_VALUE;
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
