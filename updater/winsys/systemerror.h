#pragma once

#include <string>

namespace winsys {

// The system's text for a Win32 error code as the system gives it (line break included), or
// an empty string when it has none. Here: the English texts of the codes this layer deals in.
std::wstring systemErrorMessage(unsigned long code);

} // namespace winsys
