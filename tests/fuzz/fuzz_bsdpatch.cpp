// A patch is only as trustworthy as the server it came from, and its digests are checked
// only after it is applied: every byte sequence must be applied or refused without reading
// or writing outside the old and new files.
#include "bsdpatch.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The old file is fixed; the new file's size is the one the header claims, when it is
    // small, so that the records are reached. Copies of exactly their sizes, so that
    // AddressSanitizer sees any access past either end.
    static const std::vector<std::uint8_t> old = [] {
        std::vector<std::uint8_t> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = std::uint8_t(i * 31 + (i >> 7));
        return bytes;
    }();
    const std::vector<std::uint8_t> patch(data, data + size);
    bsdpatch::Header header;
    std::size_t newSize = 0;
    if (bsdpatch::readHeader(patch.data(), patch.size(), &header).empty() &&
        header.newSize <= (std::uint64_t(1) << 20))
        newSize = std::size_t(header.newSize);
    std::vector<std::uint8_t> out(newSize);
    bsdpatch::apply(old.data(), old.size(), patch.data(), patch.size(), out.data(), out.size());
    return 0;
}
