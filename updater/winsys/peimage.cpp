#include "peimage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

namespace winsys {

const unsigned char kSpcPeImageDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                              0x82, 0x37, 0x02, 0x01, 0x0F};
const unsigned char kSpcIndirectDataOid[10] = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                               0x82, 0x37, 0x02, 0x01, 0x04};

namespace {

constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kPeHeaderSize = 24; // "PE\0\0" and the COFF header
constexpr std::size_t kSectionEntrySize = 40;
constexpr std::size_t kDirectoryEntrySize = 8;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;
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

struct ResourceEntry
{
    std::uint32_t name = 0;
    std::uint32_t target = 0;
};

// The id entries of the resource directory at `rva` (named entries come first and are
// skipped: what we look for is found by number).
bool readIdEntries(const PeImage &image, std::uint32_t rva, std::vector<ResourceEntry> *entries)
{
    unsigned char header[16];
    std::uint16_t named = 0;
    std::uint16_t ids = 0;
    const PeBytes fields(header, sizeof header);
    if (!image.readRva(rva, header, sizeof header) || !fields.u16(12, &named) ||
        !fields.u16(14, &ids))
        return false;
    std::vector<unsigned char> raw(std::size_t(ids) * 8);
    const std::uint64_t first = std::uint64_t(rva) + sizeof header + std::uint64_t(named) * 8;
    if (first > UINT32_MAX || !image.readRva(std::uint32_t(first), raw.data(), raw.size()))
        return false;
    const PeBytes list(raw.data(), raw.size());
    entries->assign(ids, ResourceEntry());
    for (std::size_t i = 0; i < ids; ++i) {
        if (!list.u32(i * 8, &(*entries)[i].name) || !list.u32(i * 8 + 4, &(*entries)[i].target))
            return false;
    }
    return true;
}

// The address of what a directory entry points at; offsets count from the resource root.
bool entryTarget(std::uint32_t root, std::uint32_t target, bool wantDirectory, std::uint32_t *rva)
{
    const bool isDirectory = (target & kSubdirectoryFlag) != 0;
    if (isDirectory != wantDirectory)
        return false;
    const std::uint64_t address = std::uint64_t(root) + (target & ~kSubdirectoryFlag);
    if (address > UINT32_MAX)
        return false;
    *rva = std::uint32_t(address);
    return true;
}

bool findSubdirectory(const PeImage &image, std::uint32_t root, std::uint32_t directory,
                      std::uint32_t id, std::uint32_t *rva)
{
    std::vector<ResourceEntry> entries;
    if (!readIdEntries(image, directory, &entries))
        return false;
    for (const ResourceEntry &entry : entries) {
        if (entry.name == id)
            return entryTarget(root, entry.target, true, rva);
    }
    return false;
}

} // namespace

bool PeBytes::read(std::uint64_t offset, void *buffer, std::size_t length) const
{
    if (!holds(offset, length))
        return false;
    if (length != 0)
        std::memcpy(buffer, m_data + offset, length);
    return true;
}

bool PeBytes::u16(std::uint64_t offset, std::uint16_t *value) const
{
    if (!holds(offset, 2))
        return false;
    const unsigned char *p = m_data + offset;
    *value = std::uint16_t(p[0] | (p[1] << 8));
    return true;
}

bool PeBytes::u32(std::uint64_t offset, std::uint32_t *value) const
{
    if (!holds(offset, 4))
        return false;
    const unsigned char *p = m_data + offset;
    *value = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
             (std::uint32_t(p[3]) << 24);
    return true;
}

bool PeImage::load(const PeByteSource &bytes)
{
    *this = PeImage();

    // DOS header: "MZ", and at 0x3C the offset of the "PE\0\0" signature.
    unsigned char dos[kDosHeaderSize];
    std::uint32_t pe = 0;
    if (!bytes.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z' ||
        !PeBytes(dos, sizeof dos).u32(0x3C, &pe))
        return false;

    // The COFF header follows the signature; its SizeOfOptionalHeader bounds what comes next,
    // and the section table follows the optional header.
    unsigned char coff[kPeHeaderSize];
    const PeBytes coffFields(coff, sizeof coff);
    std::uint16_t sectionCount = 0;
    std::uint16_t optionalSize = 0;
    if (!bytes.read(pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0 ||
        !coffFields.u16(6, &sectionCount) || !coffFields.u16(20, &optionalSize))
        return false;
    const std::uint64_t optional = std::uint64_t(pe) + sizeof coff;
    const std::uint64_t sectionTable = optional + optionalSize;
    const std::uint64_t headersEnd = sectionTable + std::uint64_t(sectionCount) * kSectionEntrySize;
    // The headers' offsets are kept in 32 bits, as the format's own fields do.
    if (headersEnd > UINT32_MAX)
        return false;

    std::vector<unsigned char> header(optionalSize);
    const PeBytes fields(header.data(), header.size());
    std::uint16_t magic = 0;
    if (!bytes.read(optional, header.data(), header.size()) || !fields.u16(0, &magic))
        return false;
    std::uint64_t countField = 0;
    switch (magic) {
    case kPe32Magic:
        countField = 92;
        break;
    case kPe32PlusMagic:
        countField = 108;
        break;
    default:
        return false;
    }
    // The fixed part covers the checksum (at 64) and NumberOfRvaAndSizes; the entries that
    // the count claims must all be there.
    std::uint32_t count = 0;
    const std::uint64_t entries = countField + 4;
    if (!fields.u32(countField, &count) ||
        !fields.holds(entries, std::uint64_t(count) * kDirectoryEntrySize))
        return false;
    std::vector<PeDirectoryEntry> directory(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = entries + std::uint64_t(i) * kDirectoryEntrySize;
        directory[i].entryOffset = std::uint32_t(optional + at);
        if (!fields.u32(at, &directory[i].address) || !fields.u32(at + 4, &directory[i].size))
            return false;
    }

    std::vector<unsigned char> table(std::size_t(sectionCount) * kSectionEntrySize);
    const PeBytes tableFields(table.data(), table.size());
    if (!bytes.read(sectionTable, table.data(), table.size()))
        return false;
    std::vector<Section> sections(sectionCount);
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint64_t at = i * kSectionEntrySize;
        std::uint32_t virtualSize = 0;
        Section &section = sections[i];
        if (!tableFields.u32(at + 8, &virtualSize) ||
            !tableFields.u32(at + 12, &section.virtualAddress) ||
            !tableFields.u32(at + 16, &section.extent) ||
            !tableFields.u32(at + 20, &section.fileOffset))
            return false;
        // Beyond its virtual size a section is not part of the image, even where the file
        // has bytes for it.
        if (virtualSize != 0 && virtualSize < section.extent)
            section.extent = virtualSize;
    }

    m_bytes = &bytes;
    m_checksumOffset = std::uint32_t(optional + 64);
    m_headersEnd = headersEnd;
    m_directory = std::move(directory);
    m_sections = std::move(sections);
    return true;
}

bool PeImage::directory(std::uint32_t index, PeDirectoryEntry *entry) const
{
    if (index >= m_directory.size())
        return false;
    *entry = m_directory[index];
    return true;
}

bool PeImage::readRva(std::uint32_t rva, void *buffer, std::size_t length) const
{
    if (!m_bytes)
        return false;
    for (const Section &section : m_sections) {
        if (rva < section.virtualAddress)
            continue;
        const std::uint64_t into = std::uint64_t(rva) - section.virtualAddress;
        if (into >= section.extent || length > section.extent - into)
            continue;
        return m_bytes->read(std::uint64_t(section.fileOffset) + into, buffer, length);
    }
    return false;
}

PeResourceResult findPeResource(const PeImage &image, std::uint32_t type, std::uint32_t id,
                                std::uint32_t *dataRva, std::uint32_t *dataSize)
{
    PeDirectoryEntry resources;
    if (!image.directory(kPeResourceDirectory, &resources) || resources.address == 0)
        return PeResourceResult::Missing;
    const std::uint32_t root = resources.address;

    std::uint32_t byId = 0;
    std::uint32_t byLanguage = 0;
    std::vector<ResourceEntry> languages;
    if (!findSubdirectory(image, root, root, type, &byId) ||
        !findSubdirectory(image, root, byId, id, &byLanguage) ||
        !readIdEntries(image, byLanguage, &languages) || languages.empty())
        return PeResourceResult::Missing;
    const ResourceEntry *chosen = &languages.front();
    for (const ResourceEntry &language : languages) {
        if (language.name == 0) {
            chosen = &language;
            break;
        }
    }

    // From here on the resource exists, and what is wrong is wrong with its content.
    std::uint32_t dataEntry = 0;
    unsigned char data[8];
    const PeBytes fields(data, sizeof data);
    if (!entryTarget(root, chosen->target, false, &dataEntry) ||
        !image.readRva(dataEntry, data, sizeof data) || !fields.u32(0, dataRva) ||
        !fields.u32(4, dataSize))
        return PeResourceResult::Broken;
    return PeResourceResult::Found;
}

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
    layout->checksumOffset = image.checksumOffset();

    PeDirectoryEntry entry;
    if (!image.directory(kPeCertificateDirectory, &entry))
        return PeParseResult::Ok; // no certificate-table entry at all: unsigned
    layout->certEntryOffset = entry.entryOffset;

    // The entry's "virtual address" is a file offset: the table is not loaded into memory.
    if (entry.size == 0)
        return PeParseResult::Ok;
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

bool isPeImageFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return false;
    const std::streamoff size = file.tellg();
    if (size <= 0 || !file.seekg(0))
        return false;
    std::vector<unsigned char> head(std::min<std::size_t>(std::size_t(size), kPeHeadBytes));
    if (!file.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size())))
        return false;
    PeImageLayout layout;
    return parsePeHeaders(head.data(), head.size(), std::uint64_t(size), &layout) !=
           PeParseResult::NotPe;
}

} // namespace winsys
