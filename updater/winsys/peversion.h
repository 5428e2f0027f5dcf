#pragma once

#include "peimage.h"

#include <cstddef>
#include <cstdint>

namespace winsys {

// Reads the file version of a Windows executable from its bytes, where Windows' own version
// functions find it: the version resource (type 16, id 1), found by the PE reader
// (peimage.h), and in it the fixed block (VS_FIXEDFILEINFO) of the root entry.

enum class PeVersionResult
{
    Found,
    NoVersionResource, // not a PE image, or one without a version resource
    InvalidFixedInfo,  // the version resource has no usable fixed block
};

// On Found, `version` holds major, minor, build and revision of the file version.
PeVersionResult readPeFileVersion(const PeByteSource &bytes, std::uint16_t version[4]);
PeVersionResult readPeFileVersion(const unsigned char *data, std::size_t size,
                                  std::uint16_t version[4]);

} // namespace winsys
