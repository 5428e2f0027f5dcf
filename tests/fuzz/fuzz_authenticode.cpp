// A downloaded installer is parsed before anything about it is trusted: its headers, its
// certificate table and the signed content must give an answer for every byte sequence
// without reading outside the buffer, and the digest ranges must stay inside the file.
#include "peauthenticode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);

    winsys::PeImageLayout layout;
    const std::size_t head = size < winsys::kPeHeadBytes ? size : winsys::kPeHeadBytes;
    if (winsys::parsePeHeaders(bytes.data(), head, size, &layout) == winsys::PeParseResult::Ok) {
        std::uint64_t covered = 0;
        for (const winsys::ByteRange &range : winsys::imageDigestRanges(layout, size)) {
            if (range.offset + range.size > size || range.offset < covered)
                std::abort(); // outside the file, or out of order
            covered = range.offset + range.size;
        }
        if (layout.certTableSize > 0 &&
            layout.certTableOffset + std::uint64_t(layout.certTableSize) <= size) {
            std::size_t offset = 0;
            std::size_t length = 0;
            if (winsys::findSignedData(bytes.data() + layout.certTableOffset, layout.certTableSize,
                                       &offset, &length) &&
                offset + length > layout.certTableSize)
                std::abort();
        }
    }

    // The same bytes as a certificate table, and as the signed content itself.
    std::size_t offset = 0;
    std::size_t length = 0;
    if (winsys::findSignedData(bytes.data(), bytes.size(), &offset, &length) &&
        offset + length > size)
        std::abort();
    winsys::SpcIndirectData content;
    winsys::parseSpcIndirectData(bytes.data(), bytes.size(), &content);
    return 0;
}
