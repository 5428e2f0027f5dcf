// The client's executable is read as it lies on disk, and anyone could have put anything in
// its place: every byte sequence must give an answer without reading outside the buffer.
#include "peversion.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
    const std::vector<unsigned char> bytes(data, data + size);
    std::uint16_t version[4] = {};
    winsys::readPeFileVersion(bytes.data(), bytes.size(), version);
    return 0;
}
