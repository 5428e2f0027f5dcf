#pragma once

#include <string>

namespace winsys {

// The folder that holds the running program, without a trailing separator, known before any
// application object exists: GetModuleFileNameW on Windows, /proc/self/exe here. Empty when
// the system cannot tell; `error` then holds its error code (a Win32 code, or errno here).
std::wstring programFolder(unsigned long *error = nullptr);

} // namespace winsys
