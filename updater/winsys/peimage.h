#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace winsys {

// The one reader of the PE format: the headers, the data directory, the section table, the
// resource tree (for the version reader, peversion.h) and the certificate table (for the
// signature check). Everything here reads bytes from files we did not make, some of them
// straight from the network: every offset and length is checked against the bytes at hand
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
// of the PE format read here goes through this class or a PeByteSource (DER objects have a
// cursor of their own).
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

    // The file offset of the optional header's CheckSum field (4 bytes).
    std::uint32_t checksumOffset() const { return m_checksumOffset; }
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
    std::uint32_t m_checksumOffset = 0;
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

// The rest reads a signed executable as Authenticode sees it.

// File offsets of the parts of a PE image that the image digest treats specially.
struct PeImageLayout
{
    std::uint32_t checksumOffset = 0;  // the optional header's CheckSum field (4 bytes)
    std::uint32_t certEntryOffset = 0; // the data directory's certificate-table entry (8 bytes);
                                       // 0 when the image has no such entry
    std::uint32_t certTableOffset = 0; // the certificate table; offset and size 0: unsigned
    std::uint32_t certTableSize = 0;
};

enum class PeParseResult
{
    Ok,
    NotPe,               // not the headers of a PE image (or not within `head`)
    BadCertificateTable, // the table is misplaced: outside the file, not at its end, unaligned
};

// How many leading bytes of a file parsePeHeaders wants to see. The headers of real
// executables end within the first few hundred bytes; one that puts them further out is
// refused rather than read in pieces.
constexpr std::size_t kPeHeadBytes = 64 * 1024;

// Reads the headers (PeImage::load) and locates the certificate table. `head` holds the
// file's first headSize bytes (min(fileSize, kPeHeadBytes) is enough); fileSize is the size of
// the whole file, against which the certificate table is checked. The table must lie after
// the headers and end the file, as Windows requires: otherwise bytes after it would escape the
// digest.
PeParseResult parsePeHeaders(const unsigned char *head, std::size_t headSize,
                             std::uint64_t fileSize, PeImageLayout *layout);

// Whether the file at a (UTF-8) path is a Windows program image: its headers parse as above.
// The stand-ins of this machine decide by it what to run under Wine.
bool isPeImageFile(const std::string &path);

// Finds the one PKCS#7 SignedData blob in a certificate table (a single WIN_CERTIFICATE of
// revision 2.0 and type PKCS_SIGNED_DATA). Beyond the DER object only the zero padding up to
// the table's 8-byte alignment may follow, so nothing can hide unsigned in the table.
bool findSignedData(const unsigned char *table, std::size_t tableSize, std::size_t *derOffset,
                    std::size_t *derSize);

// The contents of Authenticode's SpcIndirectDataContent, as spans into the parsed buffer.
struct SpcIndirectData
{
    const unsigned char *dataType = nullptr; // OID content octets (no tag and length)
    std::size_t dataTypeSize = 0;
    const unsigned char *digestAlgorithm = nullptr; // OID content octets
    std::size_t digestAlgorithmSize = 0;
    const unsigned char *digest = nullptr; // the signed image digest
    std::size_t digestSize = 0;
    const unsigned char *signedContent = nullptr; // what the signer's messageDigest covers:
    std::size_t signedContentSize = 0;            // the SEQUENCE without its tag and length
};

// Parses the DER of an SpcIndirectDataContent (the whole SEQUENCE, tag included), which must
// fill the buffer exactly.
bool parseSpcIndirectData(const unsigned char *der, std::size_t size, SpcIndirectData *out);

// The OID of SpcPeImageData (1.3.6.1.4.1.311.2.1.15), the data type of a PE image's
// signature, as DER content octets.
extern const unsigned char kSpcPeImageDataOid[10];
// The OID of SpcIndirectDataContent (1.3.6.1.4.1.311.2.1.4), likewise.
extern const unsigned char kSpcIndirectDataOid[10];

struct ByteRange
{
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The parts of the file that the image digest covers, in file order: everything except the
// checksum, the certificate-table entry and the table itself. Empty ranges are left out.
std::vector<ByteRange> imageDigestRanges(const PeImageLayout &layout, std::uint64_t fileSize);

} // namespace winsys
