/*
 * Finds the running program's folder by reading the /proc/self/exe link and cutting off the file
 * name.
 */
#include "programfolder.h"

#include "utf8text.h"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace winsys {

std::wstring programFolder(unsigned long *error)
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    // readlink cuts a long target silently, so a full buffer counts as too long.
    if (length <= 0 || std::size_t(length) >= sizeof path) {
        if (error != nullptr)
            *error = length < 0 ? static_cast<unsigned long>(errno) : ENAMETOOLONG;
        return {};
    }
    const std::string file(path, std::size_t(length));
    const std::string::size_type slash = file.rfind('/');
    if (error != nullptr)
        *error = 0;
    // For /app the slash is at 0, and the root itself is returned.
    return fromUtf8(slash == 0 ? std::string("/") : file.substr(0, slash));
}

} // namespace winsys
