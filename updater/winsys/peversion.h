#pragma once

#include <cstddef>
#include <cstdint>

namespace winsys {

// Reads the file version of a Windows executable from its bytes, where Windows' own version
// functions find it: the version resource (type 16, id 1) in the resource section, and in it
// the fixed block (VS_FIXEDFILEINFO) of the root entry. The bytes come from files we did not
// make, so every offset and length is checked before it is used.

// Random access to the bytes being read. read fails when the range is not wholly inside.
class PeByteSource
{
public:
    virtual ~PeByteSource() = default;
    virtual bool read(std::uint64_t offset, void *buffer, std::size_t length) const = 0;
};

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
