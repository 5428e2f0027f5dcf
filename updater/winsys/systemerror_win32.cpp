/*
 * Fetches the text of an error code from Windows and copies it into a string.
 */
#include "systemerror.h"

#include <windows.h>

namespace winsys {

std::wstring systemErrorMessage(unsigned long code)
{
    wchar_t *buffer = nullptr;
    // The system allocates the buffer, hence the pointer's address and LocalFree below. Without
    // IGNORE_INSERTS, messages holding %1 would need arguments.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer != nullptr)
        text.assign(buffer, length);
    if (buffer != nullptr)
        LocalFree(buffer);
    return text;
}

} // namespace winsys
