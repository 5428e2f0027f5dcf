#include "peimage.h"

#include <algorithm>
#include <cstring>

namespace winsys {

const unsigned char kSpcPeImageDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                              0x82, 0x37, 0x02, 0x01, 0x0F};
const unsigned char kSpcIndirectDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                               0x82, 0x37, 0x02, 0x01, 0x04};

namespace {

constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint32_t kCertificateDirectoryIndex = 4;
constexpr std::uint16_t kWinCertRevision2 = 0x0200;
constexpr std::uint16_t kWinCertTypePkcsSignedData = 0x0002;

std::uint16_t readU16(const unsigned char *p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t readU32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// Whether [offset, offset + length) lies within [0, size), without overflowing.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size)
{
    return offset <= size && length <= size - offset;
}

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
        const std::size_t avail = m_size - m_pos;
        const unsigned char *p = m_data + m_pos;
        if (avail < 2 || p[0] != tag)
            return false;
        std::size_t length = 0;
        std::size_t header = 2;
        if (p[1] < 0x80) {
            length = p[1];
        } else {
            const std::size_t count = p[1] & 0x7F;
            if (count == 0 || count > 4 || avail < 2 + count)
                return false;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | p[2 + i];
            header += count;
        }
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

    // DOS header: "MZ", and at 0x3C the offset of the "PE\0\0" signature.
    if (!fits(0, 64, headSize) || head[0] != 'M' || head[1] != 'Z')
        return PeParseResult::NotPe;
    const std::uint64_t pe = readU32(head + 0x3C);
    if (!fits(pe, 24, headSize) || std::memcmp(head + pe, "PE\0\0", 4) != 0)
        return PeParseResult::NotPe;

    // The COFF header follows the signature; its SizeOfOptionalHeader bounds what comes next.
    const std::uint64_t optionalSize = readU16(head + pe + 4 + 16);
    const std::uint64_t optional = pe + 24;
    if (!fits(optional, optionalSize, headSize) || optional + optionalSize > UINT32_MAX)
        return PeParseResult::NotPe;
    if (optionalSize < 2)
        return PeParseResult::NotPe;

    std::uint64_t countOffset = 0;
    std::uint64_t directoryOffset = 0;
    switch (readU16(head + optional)) {
    case kPe32Magic:
        countOffset = 92;
        directoryOffset = 96;
        break;
    case kPe32PlusMagic:
        countOffset = 108;
        directoryOffset = 112;
        break;
    default:
        return PeParseResult::NotPe;
    }
    // The fixed part covers the checksum (at 64) and NumberOfRvaAndSizes.
    if (optionalSize < directoryOffset)
        return PeParseResult::NotPe;
    layout->checksumOffset = std::uint32_t(optional + 64);

    const std::uint32_t count = readU32(head + optional + countOffset);
    if (count <= kCertificateDirectoryIndex)
        return PeParseResult::Ok; // no certificate-table entry at all: unsigned
    const std::uint64_t entry = optional + directoryOffset + 8 * kCertificateDirectoryIndex;
    if (entry + 8 > optional + optionalSize)
        return PeParseResult::NotPe; // the directory claims more entries than the header holds
    layout->certEntryOffset = std::uint32_t(entry);

    // The entry's "virtual address" is a file offset: the table is not loaded into memory.
    const std::uint32_t tableOffset = readU32(head + entry);
    const std::uint32_t tableSize = readU32(head + entry + 4);
    if (tableSize == 0)
        return PeParseResult::Ok;
    if (tableOffset % 8 != 0 || tableSize < 8 || tableOffset < optional + optionalSize ||
        std::uint64_t(tableOffset) + tableSize != fileSize)
        return PeParseResult::BadCertificateTable;
    layout->certTableOffset = tableOffset;
    layout->certTableSize = tableSize;
    return PeParseResult::Ok;
}

bool findSignedData(const unsigned char *table, std::size_t tableSize, std::size_t *derOffset,
                    std::size_t *derSize)
{
    if (!table || !derOffset || !derSize || tableSize < 8)
        return false;
    const std::uint32_t length = readU32(table);
    if (readU16(table + 4) != kWinCertRevision2 || readU16(table + 6) != kWinCertTypePkcsSignedData)
        return false;
    // One entry, padded to 8 bytes, fills the whole table.
    if (length < 8 || length > tableSize ||
        ((std::uint64_t(length) + 7) & ~std::uint64_t(7)) != std::uint64_t(tableSize))
        return false;

    DerReader reader(table + 8, length - 8);
    const unsigned char *content = nullptr;
    std::size_t contentSize = 0;
    if (!reader.take(kTagSequence, &content, &contentSize))
        return false;
    const std::size_t total = std::size_t(content - (table + 8)) + contentSize;
    const std::size_t padding = tableSize - 8 - total;
    if (padding >= 8)
        return false;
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
    SpcIndirectData result;

    // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
    //                                       messageDigest DigestInfo }
    DerReader outer(der, size);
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
    std::vector<Gap> gaps = {{layout.checksumOffset, 4}};
    if (layout.certEntryOffset != 0)
        gaps.push_back({layout.certEntryOffset, 8});
    if (layout.certTableSize != 0)
        gaps.push_back({layout.certTableOffset, layout.certTableSize});
    std::sort(gaps.begin(), gaps.end(),
              [](const Gap &a, const Gap &b) { return a.offset < b.offset; });

    std::vector<ByteRange> ranges;
    std::uint64_t position = 0;
    for (const Gap &gap : gaps) {
        const std::uint64_t start = std::min(gap.offset, fileSize);
        if (start > position)
            ranges.push_back({position, start - position});
        position = std::max(position, std::min(fileSize, gap.offset + gap.size));
    }
    if (fileSize > position)
        ranges.push_back({position, fileSize - position});
    return ranges;
}

} // namespace winsys
