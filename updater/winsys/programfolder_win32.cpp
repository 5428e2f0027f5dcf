/*
 * Asks Windows for the running program's full path, enlarging the buffer as needed, and cuts off
 * the file name.
 */
#include "programfolder.h"

#include <windows.h>

namespace winsys {

std::wstring programFolder(unsigned long *error)
{
    // Long paths are allowed to exceed MAX_PATH: grow until the name fits.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        if (length == 0) {
            if (error != nullptr)
                *error = GetLastError();
            return {};
        }
        // A cut name returns the full buffer size, so only a smaller length is complete.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        // Doubling from 260 reaches 33280 after seven steps, where a name that still does not fit
        // ends the loop.
        if (path.size() >= 32768) {
            if (error != nullptr)
                *error = ERROR_INSUFFICIENT_BUFFER;
            return {};
        }
        path.resize(path.size() * 2);
    }
    const std::wstring::size_type slash = path.find_last_of(L"\\/");
    if (error != nullptr)
        *error = 0;
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

} // namespace winsys
