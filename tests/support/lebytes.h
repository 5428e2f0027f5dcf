#pragma once

// Little-endian fields in the bytes of a file that a test builds or changes (PE images).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lebytes {

using Bytes = std::vector<unsigned char>;

inline void put16(Bytes &bytes, std::size_t offset, std::uint16_t value)
{
    bytes.at(offset) = value & 0xFF;
    bytes.at(offset + 1) = value >> 8;
}

inline void put32(Bytes &bytes, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = (value >> (8 * i)) & 0xFF;
}

inline std::uint32_t get32(const Bytes &bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | bytes.at(offset + i);
    return value;
}

} // namespace lebytes
