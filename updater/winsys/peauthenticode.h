#pragma once

#include "peimage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winsys {

// A signed executable as Authenticode reads it, on top of the PE reader (peimage.h): where
// its certificate table and the fields the image digest skips lie, the one SignedData blob in
// the table, the SpcIndirectDataContent it signs, and the ranges the digest covers. The same
// care as the PE reader's: every length is checked before it is followed, and DER objects are
// read by a cursor that never passes their end.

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

// Reads the headers (PeImage::load) and locates the certificate table. `head` holds the
// file's first headSize bytes (min(fileSize, kPeHeadBytes) is enough); fileSize is the size of
// the whole file, against which the certificate table is checked. The table must lie after
// the headers and end the file, as Windows requires: otherwise bytes after it would escape the
// digest.
PeParseResult parsePeHeaders(const unsigned char *head, std::size_t headSize,
                             std::uint64_t fileSize, PeImageLayout *layout);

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
