/*
 * Identifies open files and folders by their handles and rewrites the long-form paths the system
 * reports.
 */
#include "handlepath_win32.h"

namespace winsys {

std::wstring finalPathOfHandle(HANDLE handle, DWORD *error)
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle, &buffer[0], DWORD(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            *error = GetLastError();
            return std::wstring();
        }
        // A length that fits leaves out the terminator, so it is below the buffer's size. A path
        // of 300 characters first yields 301, and the second round has room for it.
        if (length < buffer.size()) {
            buffer.resize(length);
            *error = ERROR_SUCCESS;
            return buffer;
        }
        // Too small: the length asked for includes the terminator.
        buffer.assign(length, L'\0');
    }
    *error = ERROR_INSUFFICIENT_BUFFER;
    return std::wstring();
}

std::wstring withoutLongPathPrefix(const std::wstring &path)
{
    // Tested before the shorter prefix, which matches these paths too. Position 7 is the backslash
    // before the server, so \\?\UNC\server\share becomes \\server\share.
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        return L"\\" + path.substr(7);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
        return path.substr(4);
    return path;
}

bool sameFileObject(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION first = {};
    BY_HANDLE_FILE_INFORMATION second = {};
    // A file index is unique only within its volume, hence the serial number. A failed query
    // counts as different.
    return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

} // namespace winsys
