#pragma once

// File helpers for the Qt-free platform-layer tests, natively and under Wine. Paths are wide
// strings as the layer takes them; the tests use ASCII names only, so narrowing is a copy.

#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#include <unistd.h>
#endif

namespace nativefiles {

inline std::string narrow(const std::wstring &text)
{
    return std::string(text.begin(), text.end());
}

// A fresh folder below the temporary folder (the test sandbox sets TMP/TMPDIR), with a
// separator at the end; empty when it cannot be made.
inline std::wstring makeTempFolder(const wchar_t *prefix)
{
#ifdef _WIN32
    wchar_t base[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, base) == 0 || GetTempFileNameW(base, prefix, 0, name) == 0)
        return {};
    DeleteFileW(name);
    if (!CreateDirectoryW(name, nullptr))
        return {};
    return std::wstring(name) + L"\\";
#else
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + narrow(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return std::wstring(pattern.begin(), pattern.end()) + L"/";
#endif
}

inline void writeFile(const std::wstring &file, const std::string &content)
{
    std::ofstream out(narrow(file), std::ios::binary | std::ios::trunc);
    out << content;
}

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string readFile(const std::wstring &file)
{
    std::ifstream in(narrow(file), std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace nativefiles
