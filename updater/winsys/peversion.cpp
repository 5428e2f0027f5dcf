/*
 * Extracts the four numbers of a file version from a PE image. The overload for a plain buffer
 * wraps it in PeBytes and calls the other, which loads the image, looks up the version resource,
 * copies its leading bytes and lets readFixedBlock decode them. Failures up to the lookup report
 * NoVersionResource, and those after the resource is found to be listed report InvalidFixedInfo.
 * The version array is written only once every check has passed.
 */
#include "peversion.h"

#include <vector>

namespace winsys {

namespace {

constexpr std::uint32_t kVersionResourceType = 16; // RT_VERSION
constexpr std::uint32_t kVersionResourceId = 1;    // VS_VERSION_INFO
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
// The root block's length field has 16 bits, so nothing we need lies further in.
constexpr std::uint32_t kVersionBlockLimit = 0x10000;

PeVersionResult readFixedBlock(const PeBytes &block, std::uint16_t version[4])
{
    // The root entry: length, value length and type (16 bits each), then its key as a
    // zero-terminated UTF-16 text, then the value on a 32-bit boundary.
    std::uint16_t valueLength = 0;
    if (!block.holds(0, 6) || !block.u16(2, &valueLength))
        return PeVersionResult::InvalidFixedInfo;
    std::uint64_t offset = 6;
    // unit starts non-zero to enter the loop, and offset also steps over the terminator. A key
    // without one runs into the end of the block and fails.
    for (std::uint16_t unit = 1; unit != 0; offset += 2) {
        if (!block.u16(offset, &unit))
            return PeVersionResult::InvalidFixedInfo;
    }
    // Rounds up to a multiple of 4 from the block's start: a key of 15 characters ends at 6 + 32 =
    // 38, so the value is at 40.
    offset = (offset + 3) & ~std::uint64_t(3);
    std::uint32_t signature = 0;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (valueLength < kFixedInfoSize || !block.holds(offset, kFixedInfoSize) ||
        !block.u32(offset, &signature) || signature != kFixedInfoSignature ||
        !block.u32(offset + 8, &high) || !block.u32(offset + 12, &low))
        return PeVersionResult::InvalidFixedInfo;
    // Each word packs two numbers, the more significant in its upper half: 0x00020005 gives 2 and
    // 5.
    version[0] = std::uint16_t(high >> 16);
    version[1] = std::uint16_t(high & 0xFFFF);
    version[2] = std::uint16_t(low >> 16);
    version[3] = std::uint16_t(low & 0xFFFF);
    return PeVersionResult::Found;
}

} // namespace

PeVersionResult readPeFileVersion(const PeByteSource &bytes, std::uint16_t version[4])
{
    PeImage image;
    std::uint32_t dataRva = 0;
    std::uint32_t dataSize = 0;
    if (!image.load(bytes))
        return PeVersionResult::NoVersionResource;
    switch (findPeResource(image, kVersionResourceType, kVersionResourceId, &dataRva, &dataSize)) {
    case PeResourceResult::Found:
        break;
    case PeResourceResult::Missing:
        return PeVersionResult::NoVersionResource;
    case PeResourceResult::Broken:
        return PeVersionResult::InvalidFixedInfo;
    }
    // A larger claimed size is cut, not refused, which also bounds the allocation below.
    if (dataSize > kVersionBlockLimit)
        dataSize = kVersionBlockLimit;
    std::vector<unsigned char> block(dataSize);
    if (!image.readRva(dataRva, block.data(), block.size()))
        return PeVersionResult::InvalidFixedInfo;
    return readFixedBlock(PeBytes(block.data(), block.size()), version);
}

PeVersionResult readPeFileVersion(const unsigned char *data, std::size_t size,
                                  std::uint16_t version[4])
{
    return readPeFileVersion(PeBytes(data, size), version);
}

} // namespace winsys
