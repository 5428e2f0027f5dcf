/*
 * Finds the parts of a PE file that matter to its Authenticode signature, working on bytes the
 * caller has already read. parsePeHeaders() locates the checksum, the certificate entry and the
 * table; findSignedData() finds the DER signature inside that table, and parseSpcIndirectData()
 * splits up the signed statement about the image. imageDigestRanges() turns the layout into the
 * file ranges to hash. Nothing here computes a hash or verifies a signature.
 */
#include "peauthenticode.h"

#include <algorithm>

namespace winsys {

const unsigned char kSpcPeImageDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                              0x82, 0x37, 0x02, 0x01, 0x0F};
const unsigned char kSpcIndirectDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                               0x82, 0x37, 0x02, 0x01, 0x04};

namespace {

// The optional header's CheckSum field, at the same place in PE32 and PE32+ headers.
constexpr std::uint32_t kChecksumField = 64;
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;

// A cursor over DER bytes that hands out one object at a time and never reads past its end.
class DerReader
{
public:
    DerReader(const unsigned char *data, std::size_t size) : m_data(data), m_size(size) {}

    bool atEnd() const { return m_pos == m_size; }

    // Takes the next object, which must carry `tag`; content and contentSize receive its
    // content octets. Only single-byte tags and definite lengths occur in what we read.
    bool take(unsigned char tag, const unsigned char **content, std::size_t *contentSize)
    {
        // Cannot wrap: m_pos moves only by amounts already checked against the bytes left, so it
        // never passes m_size.
        const std::size_t avail = m_size - m_pos;
        const unsigned char *p = m_data + m_pos;
        if (avail < 2 || p[0] != tag)
            return false;
        std::size_t length = 0;
        std::size_t header = 2;
        if (p[1] < 0x80) {
            length = p[1];
        } else {
            // Long form: the low seven bits count the length bytes that follow, high byte first.
            // 82 01 0F gives count 2, length 271 and a header of 4 bytes. Count 0 would be the
            // indefinite form, and more than 4 bytes is refused.
            const std::size_t count = p[1] & 0x7F;
            if (count == 0 || count > 4 || avail < 2 + count)
                return false;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | p[2 + i];
            header += count;
        }
        // Compared by subtraction, since header is known to fit in avail, whereas header + length
        // could overflow where size_t has 32 bits.
        if (length > avail - header)
            return false;
        *content = p + header;
        *contentSize = length;
        m_pos += header + length;
        return true;
    }

    // Skips one object of any single-byte tag.
    bool skip()
    {
        if (m_pos >= m_size)
            return false;
        const unsigned char *content = nullptr;
        std::size_t size = 0;
        // Passes the tag found there as the expected one, so only a bad length can make it fail.
        return take(m_data[m_pos], &content, &size);
    }

private:
    const unsigned char *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

constexpr unsigned char kTagSequence = 0x30;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagOctetString = 0x04;

} // namespace

PeParseResult parsePeHeaders(const unsigned char *head, std::size_t headSize,
                             std::uint64_t fileSize, PeImageLayout *layout)
{
    if (!layout)
        return PeParseResult::NotPe;
    *layout = PeImageLayout();
    if (!head || headSize > fileSize)
        return PeParseResult::NotPe;
    const PeBytes bytes(head, headSize);
    PeImage image;
    if (!image.load(bytes))
        return PeParseResult::NotPe;
    layout->checksumOffset = image.optionalHeaderOffset() + kChecksumField;

    PeDirectoryEntry entry;
    if (!image.directory(kPeCertificateDirectory, &entry))
        return PeParseResult::Ok; // no certificate-table entry at all: unsigned
    // Recorded even when the entry is empty, because the digest leaves out these 8 bytes in an
    // unsigned image too.
    layout->certEntryOffset = entry.entryOffset;

    // The entry's "virtual address" is a file offset: the table is not loaded into memory.
    if (entry.size == 0)
        return PeParseResult::Ok;
    // The table must be 8-byte aligned, hold at least its 8-byte header, start after the PE
    // headers and end exactly at the end of the file: in a file of 10000 bytes, offset 9000 needs
    // size 1000. The sum is taken in 64 bits so that a large offset cannot wrap around to a match.
    if (entry.address % 8 != 0 || entry.size < 8 || entry.address < image.headersEnd() ||
        std::uint64_t(entry.address) + entry.size != fileSize)
        return PeParseResult::BadCertificateTable;
    layout->certTableOffset = entry.address;
    layout->certTableSize = entry.size;
    return PeParseResult::Ok;
}

bool findSignedData(const unsigned char *table, std::size_t tableSize, std::size_t *derOffset,
                    std::size_t *derSize)
{
    if (!table || !derOffset || !derSize)
        return false;
    const PeBytes fields(table, tableSize);
    std::uint32_t length = 0;
    std::uint16_t revision = 0;
    std::uint16_t type = 0;
    if (!fields.u32(0, &length) || !fields.u16(4, &revision) || !fields.u16(6, &type) ||
        revision != kWinCertRevision2 || type != kWinCertTypePkcsSignedData)
        return false;
    // One entry, padded to 8 bytes, fills the whole table.
    if (length < 8 || length > tableSize ||
        ((std::uint64_t(length) + 7) & ~std::uint64_t(7)) != std::uint64_t(tableSize))
        return false;

    // The DER data starts after the 8-byte header of length, revision and type. The output offsets
    // are written only on success.
    DerReader reader(table + 8, length - 8);
    const unsigned char *content = nullptr;
    std::size_t contentSize = 0;
    if (!reader.take(kTagSequence, &content, &contentSize))
        return false;
    const std::size_t total = std::size_t(content - (table + 8)) + contentSize;
    // Counted from the end of the DER object, not from the length field, so it does not matter
    // whether that field includes the padding. With a table of 1008 bytes and 997 bytes of DER, 3
    // bytes remain. It cannot go negative, because the reader was limited to length - 8 bytes.
    const std::size_t padding = tableSize - 8 - total;
    if (padding >= 8)
        return false;
    // Nonzero bytes here would be data that neither the image digest nor the DER object covers.
    for (std::size_t i = 8 + total; i < tableSize; ++i) {
        if (table[i] != 0)
            return false;
    }
    *derOffset = 8;
    *derSize = total;
    return true;
}

bool parseSpcIndirectData(const unsigned char *der, std::size_t size, SpcIndirectData *out)
{
    if (!der || !out)
        return false;
    *out = SpcIndirectData();
    // Filled on the side, so a failure halfway leaves *out empty. Its pointers lead into der,
    // which must outlive the result.
    SpcIndirectData result;

    // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
    //                                       messageDigest DigestInfo }
    DerReader outer(der, size);
    // signedContent is the content of the outer sequence, without its tag and length. Nothing may
    // follow that sequence.
    if (!outer.take(kTagSequence, &result.signedContent, &result.signedContentSize) ||
        !outer.atEnd())
        return false;
    DerReader body(result.signedContent, result.signedContentSize);

    // SpcAttributeTypeAndOptionalValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY OPTIONAL }
    const unsigned char *attribute = nullptr;
    std::size_t attributeSize = 0;
    if (!body.take(kTagSequence, &attribute, &attributeSize))
        return false;
    DerReader attributeReader(attribute, attributeSize);
    if (!attributeReader.take(kTagOid, &result.dataType, &result.dataTypeSize))
        return false;
    // The value is optional and not interpreted here: either nothing follows the type, or exactly
    // one well-formed object.
    if (!attributeReader.atEnd() && (!attributeReader.skip() || !attributeReader.atEnd()))
        return false;

    // DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier, digest OCTET STRING }
    const unsigned char *digestInfo = nullptr;
    std::size_t digestInfoSize = 0;
    if (!body.take(kTagSequence, &digestInfo, &digestInfoSize) || !body.atEnd())
        return false;
    DerReader digestReader(digestInfo, digestInfoSize);
    const unsigned char *algorithm = nullptr;
    std::size_t algorithmSize = 0;
    if (!digestReader.take(kTagSequence, &algorithm, &algorithmSize))
        return false;
    DerReader algorithmReader(algorithm, algorithmSize);
    if (!algorithmReader.take(kTagOid, &result.digestAlgorithm, &result.digestAlgorithmSize))
        return false;
    // The same rule for the algorithm's parameters, which may be absent or one object such as
    // NULL.
    if (!algorithmReader.atEnd() && (!algorithmReader.skip() || !algorithmReader.atEnd()))
        return false;
    if (!digestReader.take(kTagOctetString, &result.digest, &result.digestSize) ||
        !digestReader.atEnd() || result.digestSize == 0)
        return false;

    *out = result;
    return true;
}

std::vector<ByteRange> imageDigestRanges(const PeImageLayout &layout, std::uint64_t fileSize)
{
    struct Gap
    {
        std::uint64_t offset;
        std::uint64_t size;
    };
    // The fields left out are those that change when a file is signed: the checksum, the
    // certificate entry and the table itself. An offset or size of 0 in the layout means that the
    // part is absent.
    std::vector<Gap> gaps = {{layout.checksumOffset, 4}};
    if (layout.certEntryOffset != 0)
        gaps.push_back({layout.certEntryOffset, 8});
    if (layout.certTableSize != 0)
        gaps.push_back({layout.certTableOffset, layout.certTableSize});
    std::sort(gaps.begin(), gaps.end(),
              [](const Gap &a, const Gap &b) { return a.offset < b.offset; });

    std::vector<ByteRange> ranges;
    std::uint64_t position = 0;
    // Collects what lies between the gaps. With the checksum at 216, the entry at 280 and a table
    // of 1000 bytes at 9000 in a file of 10000, the ranges are 0 to 216, 220 to 280 and 288 to
    // 9000.
    for (const Gap &gap : gaps) {
        const std::uint64_t start = std::min(gap.offset, fileSize);
        if (start > position)
            ranges.push_back({position, start - position});
        // Clamped to the file size, and never moved back, so overlapping gaps cannot cause bytes
        // to be hashed twice.
        position = std::max(position, std::min(fileSize, gap.offset + gap.size));
    }
    // The rest of the file; in an unsigned image, everything after the last skipped field.
    if (fileSize > position)
        ranges.push_back({position, fileSize - position});
    return ranges;
}

} // namespace winsys
