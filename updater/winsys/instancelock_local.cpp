#include "instancelock.h"

#include "utf8text.h"

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace winsys {

std::wstring InstanceLock::nameFor(const std::wstring &prefix, const std::wstring &folder,
                                   unsigned long *error)
{
    *error = 0;
    struct stat information = {};
    if (::stat(toUtf8(folder).c_str(), &information) != 0) {
        *error = errno;
        return std::wstring();
    }
    if (!S_ISDIR(information.st_mode)) {
        *error = ENOTDIR;
        return std::wstring();
    }
    char identity[64];
    std::snprintf(identity, sizeof identity, "-%llx-%llx",
                  static_cast<unsigned long long>(information.st_dev),
                  static_cast<unsigned long long>(information.st_ino));
    return prefix + fromUtf8(identity);
}

InstanceLock::Result InstanceLock::acquire(const std::wstring &prefix,
                                           const std::wstring &folder, int waitMs,
                                           unsigned long *error)
{
    release();
    const std::string name = toUtf8(nameFor(prefix, folder, error));
    if (name.empty())
        return Result::Failed;
    // The abstract namespace: no file to create, link or delete, and the name is free again
    // the moment its holder ends, however it ends.
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof address.sun_path) {
        *error = ENAMETOOLONG;
        return Result::Failed;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // Close-on-exec: the client the updater starts must not hold the lock after it ends.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *error = errno;
            return Result::Failed;
        }
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0) {
            m_socket = fd;
            return Result::Acquired;
        }
        const int failure = errno;
        ::close(fd);
        if (failure != EADDRINUSE) {
            *error = static_cast<unsigned long>(failure);
            return Result::Failed;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Result::Busy;
        // Windows' wait wakes the moment the mutex is free; a short poll comes near enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void InstanceLock::release()
{
    if (m_socket < 0)
        return;
    ::close(m_socket);
    m_socket = -1;
}

InstanceLock::~InstanceLock()
{
    release();
}

} // namespace winsys
