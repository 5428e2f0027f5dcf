#pragma once

#include "fileversion.h"
#include "peversion.h"

#include <cstdint>

namespace winsys {

// What version.dll answers for what our PE reader found: the version, or the Win32 code it
// gives for the same case. `readFailed`: the disk failed under the reader, which is not the
// file's fault.
FileVersionResult fileVersionResultOf(PeVersionResult found, const std::uint16_t version[4],
                                      bool readFailed);

} // namespace winsys
