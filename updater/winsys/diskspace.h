#pragma once

#include <string>

namespace winsys {

// The bytes the calling user may still write on the volume that holds `folder`
// (GetDiskFreeSpaceExW's "available to caller", which honours quotas). 0 on success or the
// system's error code.
unsigned long availableDiskSpace(const std::wstring &folder, unsigned long long *bytes);

} // namespace winsys
