#pragma once

// What an open file or folder is, asked of the handle rather than of a name that may lead
// elsewhere by the time it is used. Windows only: the layer's checks against junctions, links
// and swapped files share these.

#include <windows.h>

#include <string>

namespace winsys {

// ERROR_REPARSE_POINT_ENCOUNTERED, which mingw-w64's headers do not name.
constexpr DWORD kErrorReparsePointEncountered = 4395;

// Where the handle leads, normalized, with its drive letter (GetFinalPathNameByHandleW):
// "\\?\C:\..." or "\\?\UNC\server\share\...". Empty, with the error in `error`, when it cannot
// be told.
std::wstring finalPathOfHandle(HANDLE handle, DWORD *error);

// The same path in the form CreateProcess and the programs it starts know best: "C:\..." or
// "\\server\share\...".
std::wstring withoutLongPathPrefix(const std::wstring &path);

// Whether the two handles are one file or folder: the same volume and file id.
bool sameFileObject(HANDLE a, HANDLE b);

} // namespace winsys
