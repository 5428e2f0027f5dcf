#include "diskspace.h"

#include "utf8text.h"

#include <cerrno>
#include <cstdlib>
#include <sys/statvfs.h>

namespace winsys {

unsigned long availableDiskSpace(const std::wstring &folder, unsigned long long *bytes)
{
    // A full disk cannot be made on demand here: tests name the free space instead. Only this
    // stand-in reads the variable; the Windows build never does.
    if (const char *fake = std::getenv("VANTOR_FAKE_FREE_BYTES")) {
        char *end = nullptr;
        const unsigned long long value = std::strtoull(fake, &end, 10);
        if (end != fake && *end == '\0') {
            *bytes = value;
            return 0;
        }
    }
    struct statvfs info = {};
    if (::statvfs(toUtf8(folder).c_str(), &info) != 0)
        return errno;
    // f_bavail: the blocks an unprivileged user may take, as Windows' "available to caller".
    *bytes = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    return 0;
}

} // namespace winsys
