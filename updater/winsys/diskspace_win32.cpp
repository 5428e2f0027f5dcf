#include "diskspace.h"

#include <windows.h>

namespace winsys {

unsigned long availableDiskSpace(const std::wstring &folder, unsigned long long *bytes)
{
    // The folder need not be the volume's root; a trailing separator is not required.
    ULARGE_INTEGER available = {};
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return GetLastError();
    *bytes = available.QuadPart;
    return 0;
}

} // namespace winsys
