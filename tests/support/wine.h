#pragma once

// Whether this Windows program runs under Wine, for the few tests whose answer differs there;
// they say so by name and still run the Win32 path.

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN // no old winsock.h: the test may include winsock2.h after this
#endif
#include <windows.h>

inline bool runningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
inline bool runningUnderWine()
{
    return false;
}
#endif
