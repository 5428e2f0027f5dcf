#pragma once

// Where the executables built for these tests lie: in the folder "pefixtures" beside the test
// program. Windows (or Wine) finds it from the running program, which keeps the path in its
// own form there; natively the build passes it in.

#include <string>

#ifdef _WIN32
#include <windows.h>

inline std::wstring fixturePath(const std::wstring &name)
{
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + L"pefixtures\\" + name;
}
#else
inline std::wstring fixturePath(const std::wstring &name)
{
    return std::wstring(PE_FIXTURES) + name;
}
#endif
