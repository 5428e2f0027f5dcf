#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// The one reader of the PE format: the headers, the data directory, the section table and the
// resource tree (for the version reader, peversion.h); peauthenticode.h reads a signed image's
// certificate table on top of it. Everything here reads bytes from files we did not make, some of
// them straight from the network: every offset and length is checked against the bytes at hand
// before it is followed, and nothing is read outside them. No I/O but through the byte source
// and no allocation beyond the vectors below, so that a fuzzer can call it directly.

// Random access to the bytes being read. read fails when the range is not wholly inside.
class PeByteSource
{
public:
    virtual ~PeByteSource() = default;
    virtual bool read(std::uint64_t offset, void *buffer, std::size_t length) const = 0;
};

// Bytes in memory, and the bounds-checked reading of their little-endian fields. Every field
// of the PE format read here goes through this class or a PeByteSource.
class PeBytes final : public PeByteSource
{
public:
    PeBytes(const unsigned char *data, std::size_t size) : m_data(data), m_size(size) {}

    // Whether [offset, offset + length) lies within the bytes, without overflowing.
    bool holds(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= m_size && length <= m_size - offset;
    }
    bool read(std::uint64_t offset, void *buffer, std::size_t length) const override;
    // The field at `offset`; false, and *value untouched, where the bytes do not hold it.
    bool u16(std::uint64_t offset, std::uint16_t *value) const;
    bool u32(std::uint64_t offset, std::uint32_t *value) const;

private:
    const unsigned char *m_data;
    std::size_t m_size;
};

// An entry of the data directory.
struct PeDirectoryEntry
{
    std::uint32_t entryOffset = 0; // the file offset of the 8-byte entry itself
    std::uint32_t address = 0;     // an RVA; for the certificate table, a file offset
    std::uint32_t size = 0;
};

constexpr std::uint32_t kPeResourceDirectory = 2;
constexpr std::uint32_t kPeCertificateDirectory = 4;

class PeImage
{
public:
    // Reads the DOS, COFF and optional headers, the data directory and the section table;
    // false when the bytes hold no PE image we can read. The source must outlive the image.
    bool load(const PeByteSource &bytes);

    // The file offset of the optional header.
    std::uint32_t optionalHeaderOffset() const { return m_optionalHeaderOffset; }
    // Where the headers end: after the section table, which follows the optional header.
    std::uint64_t headersEnd() const { return m_headersEnd; }
    // Entry `index` of the data directory; false when the directory is not that long.
    bool directory(std::uint32_t index, PeDirectoryEntry *entry) const;
    // Reads `length` bytes at an address of the loaded image; false unless the file holds all
    // of them in one section.
    bool readRva(std::uint32_t rva, void *buffer, std::size_t length) const;

private:
    struct Section
    {
        std::uint32_t virtualAddress = 0;
        std::uint32_t extent = 0; // bytes of the section that the file holds
        std::uint32_t fileOffset = 0;
    };

    const PeByteSource *m_bytes = nullptr;
    std::uint32_t m_optionalHeaderOffset = 0;
    std::uint64_t m_headersEnd = 0;
    std::vector<PeDirectoryEntry> m_directory;
    std::vector<Section> m_sections;
};

enum class PeResourceResult
{
    Found,
    Missing, // no resource tree, or nothing of that type and id in it
    Broken,  // the resource is listed, but its data entry cannot be read
};

// Finds the resource of numeric `type` and `id`: the language-neutral one if there is one,
// else the first language. On Found, dataRva and dataSize tell where its data lies.
PeResourceResult findPeResource(const PeImage &image, std::uint32_t type, std::uint32_t id,
                                std::uint32_t *dataRva, std::uint32_t *dataSize);

// How many leading bytes of a file the readers of its headers want to see. The headers of real
// executables end within the first few hundred bytes; one that puts them further out is
// refused rather than read in pieces.
constexpr std::size_t kPeHeadBytes = 64 * 1024;

// Whether the file at a (UTF-8) path is a Windows program image: its headers load (PeImage::load).
// The stand-ins of this machine decide by it what to run under Wine.
bool isPeImageFile(const std::string &path);

} // namespace winsys
