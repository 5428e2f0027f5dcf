#include "instancelock.h"

#include <cwchar>

#include <windows.h>

namespace winsys {

std::wstring InstanceLock::nameFor(const std::wstring &prefix, const std::wstring &folder,
                                   unsigned long *error)
{
    *error = 0;
    // No access rights asked for: the identity alone is read, and a folder open for anything
    // else (a scanner, an Explorer window) does not stand in the way.
    HANDLE handle = CreateFileW(folder.c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return std::wstring();
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    const BOOL read = GetFileInformationByHandle(handle, &information);
    if (!read)
        *error = GetLastError();
    CloseHandle(handle);
    if (!read)
        return std::wstring();
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ERROR_DIRECTORY;
        return std::wstring();
    }
    wchar_t identity[64];
    std::swprintf(identity, sizeof identity / sizeof identity[0], L"-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(information.dwVolumeSerialNumber),
                  static_cast<unsigned long>(information.nFileIndexHigh),
                  static_cast<unsigned long>(information.nFileIndexLow));
    return L"Global\\" + prefix + identity;
}

InstanceLock::Result InstanceLock::acquire(const std::wstring &prefix,
                                           const std::wstring &folder, int waitMs,
                                           unsigned long *error)
{
    release();
    const std::wstring name = nameFor(prefix, folder, error);
    if (name.empty())
        return Result::Failed;
    // The default security of an elevated process's objects: administrators and the system.
    // A user who is neither can neither create the name first nor open it to hold it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex) {
        *error = GetLastError();
        return Result::Failed;
    }
    const DWORD waited = WaitForSingleObject(mutex, waitMs < 0 ? 0 : DWORD(waitMs));
    // Abandoned: its holder died without letting go (killed, or a power cut of its session);
    // the lock is ours, and what that updater left is for the recovery to judge.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        m_mutex = mutex;
        return Result::Acquired;
    }
    *error = waited == WAIT_TIMEOUT ? 0 : GetLastError();
    CloseHandle(mutex);
    return waited == WAIT_TIMEOUT ? Result::Busy : Result::Failed;
}

void InstanceLock::release()
{
    if (!m_mutex)
        return;
    ReleaseMutex(m_mutex);
    CloseHandle(m_mutex);
    m_mutex = nullptr;
}

InstanceLock::~InstanceLock()
{
    release();
}

} // namespace winsys
