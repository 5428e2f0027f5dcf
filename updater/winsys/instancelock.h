#pragma once

#include <string>

namespace winsys {

// One updater per installation on the whole machine, whoever starts it: another account, an
// administrator with another profile, a service. A named object of the system, not a file:
// a lock file would have to live in a folder someone can write, and whoever could write there
// could stop every update, or make the elevated updater act on a link of their choosing.
//
// The object is named after the installation folder's identity on its volume (volume serial
// and file index; device and inode here), not after its path, so that a second spelling of
// the same folder (a short name, a junction, a substituted drive) meets the same lock.
// Windows: a mutex in the global namespace, which only administrators and services can
// create, so no user can take the name first. Here: an abstract Unix socket, which the
// kernel releases with the process as Windows releases an abandoned mutex.
class InstanceLock final
{
public:
    enum class Result
    {
        Acquired,
        Busy,  // another process holds it for the whole wait
        Failed // the folder or the object could not be opened; *error says why
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock of the installation `folder` for objects named after `prefix`, waiting
    // up to waitMs for a holder to let go (0: not at all). Released by the destructor or
    // release(), on the thread that took it; never inherited by the processes started
    // meanwhile. *error: the system's error code on Failed.
    Result acquire(const std::wstring &prefix, const std::wstring &folder, int waitMs,
                   unsigned long *error);
    void release();

    // The object's name for that folder (empty and *error set when the folder cannot be
    // opened): for the log, and for tests that take it from outside.
    static std::wstring nameFor(const std::wstring &prefix, const std::wstring &folder,
                                unsigned long *error);

private:
#ifdef _WIN32
    void *m_mutex = nullptr;
#else
    int m_socket = -1;
#endif
};

} // namespace winsys
