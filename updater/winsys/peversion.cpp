#include "peversion.h"

#include <cstring>
#include <vector>

namespace winsys {

namespace {

constexpr std::uint32_t kVersionResourceType = 16; // RT_VERSION
constexpr std::uint32_t kVersionResourceId = 1;    // VS_VERSION_INFO
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
// The root block's length field has 16 bits, so nothing we need lies further in.
constexpr std::uint32_t kVersionBlockLimit = 0x10000;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;

std::uint16_t le16(const unsigned char *p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t le32(const unsigned char *p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

struct Section
{
    std::uint32_t virtualAddress = 0;
    std::uint32_t extent = 0; // bytes of the section that the file holds
    std::uint32_t fileOffset = 0;
};

class PeImage
{
public:
    explicit PeImage(const PeByteSource &bytes) : m_bytes(bytes) {}

    // Reads the headers and the section table; false when this is no PE image we can read.
    bool load(std::uint32_t *resourceRva)
    {
        unsigned char dos[64];
        if (!m_bytes.read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
            return false;
        const std::uint64_t pe = le32(dos + 0x3C);

        unsigned char header[24];
        if (!m_bytes.read(pe, header, sizeof header) || std::memcmp(header, "PE\0\0", 4) != 0)
            return false;
        const std::uint16_t sectionCount = le16(header + 6);
        const std::uint16_t optionalSize = le16(header + 20);
        const std::uint64_t optional = pe + sizeof header;

        std::vector<unsigned char> opt(optionalSize);
        if (optionalSize < 2 || !m_bytes.read(optional, opt.data(), opt.size()))
            return false;
        std::size_t countField = 0;
        switch (le16(opt.data())) {
        case 0x10B: // PE32
            countField = 92;
            break;
        case 0x20B: // PE32+
            countField = 108;
            break;
        default:
            return false;
        }
        const std::size_t directories = countField + 4;
        constexpr std::size_t kResourceDirectory = 2;
        const std::size_t resourceEntry = directories + kResourceDirectory * 8;
        if (resourceEntry + 8 > opt.size() || le32(opt.data() + countField) <= kResourceDirectory)
            return false;
        *resourceRva = le32(opt.data() + resourceEntry);

        std::vector<unsigned char> table(std::size_t(sectionCount) * 40);
        if (!m_bytes.read(optional + optionalSize, table.data(), table.size()))
            return false;
        for (std::size_t i = 0; i < sectionCount; ++i) {
            const unsigned char *entry = table.data() + i * 40;
            Section section;
            const std::uint32_t virtualSize = le32(entry + 8);
            section.virtualAddress = le32(entry + 12);
            section.extent = le32(entry + 16);
            section.fileOffset = le32(entry + 20);
            // Beyond its virtual size a section is not part of the image, even where the
            // file has bytes for it.
            if (virtualSize != 0 && virtualSize < section.extent)
                section.extent = virtualSize;
            m_sections.push_back(section);
        }
        return true;
    }

    // Reads `length` bytes at an address of the loaded image; false unless the file holds
    // all of them in one section.
    bool readRva(std::uint32_t rva, void *buffer, std::size_t length) const
    {
        for (const Section &section : m_sections) {
            if (rva < section.virtualAddress)
                continue;
            const std::uint64_t into = std::uint64_t(rva) - section.virtualAddress;
            if (into >= section.extent || length > section.extent - into)
                continue;
            return m_bytes.read(std::uint64_t(section.fileOffset) + into, buffer, length);
        }
        return false;
    }

private:
    const PeByteSource &m_bytes;
    std::vector<Section> m_sections;
};

struct DirectoryEntry
{
    std::uint32_t name = 0;
    std::uint32_t target = 0;
};

// The id entries of the resource directory at `rva` (named entries come first and are
// skipped: the version resource is found by number).
bool readIdEntries(const PeImage &image, std::uint32_t rva, std::vector<DirectoryEntry> *entries)
{
    unsigned char header[16];
    if (!image.readRva(rva, header, sizeof header))
        return false;
    const std::uint32_t named = le16(header + 12);
    const std::uint32_t ids = le16(header + 14);
    std::vector<unsigned char> raw(std::size_t(ids) * 8);
    const std::uint64_t first = std::uint64_t(rva) + sizeof header + std::uint64_t(named) * 8;
    if (first > 0xFFFFFFFFu || !image.readRva(std::uint32_t(first), raw.data(), raw.size()))
        return false;
    entries->clear();
    for (std::size_t i = 0; i < ids; ++i)
        entries->push_back({le32(raw.data() + i * 8), le32(raw.data() + i * 8 + 4)});
    return true;
}

// The address of what a directory entry points at; offsets count from the resource root.
bool entryTarget(std::uint32_t root, std::uint32_t target, bool wantDirectory, std::uint32_t *rva)
{
    const bool isDirectory = (target & kSubdirectoryFlag) != 0;
    if (isDirectory != wantDirectory)
        return false;
    const std::uint64_t address = std::uint64_t(root) + (target & ~kSubdirectoryFlag);
    if (address > 0xFFFFFFFFu)
        return false;
    *rva = std::uint32_t(address);
    return true;
}

bool findSubdirectory(const PeImage &image, std::uint32_t root, std::uint32_t directory,
                      std::uint32_t id, std::uint32_t *rva)
{
    std::vector<DirectoryEntry> entries;
    if (!readIdEntries(image, directory, &entries))
        return false;
    for (const DirectoryEntry &entry : entries) {
        if (entry.name == id)
            return entryTarget(root, entry.target, true, rva);
    }
    return false;
}

PeVersionResult readFixedBlock(const unsigned char *block, std::size_t size,
                               std::uint16_t version[4])
{
    // The root entry: length, value length and type (16 bits each), then its key as a
    // zero-terminated UTF-16 text, then the value on a 32-bit boundary.
    if (size < 6)
        return PeVersionResult::InvalidFixedInfo;
    const std::size_t valueLength = le16(block + 2);
    std::size_t offset = 6;
    while (true) {
        if (offset + 2 > size)
            return PeVersionResult::InvalidFixedInfo;
        const bool end = le16(block + offset) == 0;
        offset += 2;
        if (end)
            break;
    }
    offset = (offset + 3) & ~std::size_t(3);
    if (valueLength < kFixedInfoSize || offset + kFixedInfoSize > size)
        return PeVersionResult::InvalidFixedInfo;
    const unsigned char *fixed = block + offset;
    if (le32(fixed) != kFixedInfoSignature)
        return PeVersionResult::InvalidFixedInfo;
    const std::uint32_t high = le32(fixed + 8);
    const std::uint32_t low = le32(fixed + 12);
    version[0] = std::uint16_t(high >> 16);
    version[1] = std::uint16_t(high & 0xFFFF);
    version[2] = std::uint16_t(low >> 16);
    version[3] = std::uint16_t(low & 0xFFFF);
    return PeVersionResult::Found;
}

class BufferSource final : public PeByteSource
{
public:
    BufferSource(const unsigned char *data, std::size_t size) : m_data(data), m_size(size) {}

    bool read(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        if (offset > m_size || length > m_size - offset)
            return false;
        if (length != 0)
            std::memcpy(buffer, m_data + offset, length);
        return true;
    }

private:
    const unsigned char *m_data;
    std::size_t m_size;
};

} // namespace

PeVersionResult readPeFileVersion(const PeByteSource &bytes, std::uint16_t version[4])
{
    PeImage image(bytes);
    std::uint32_t root = 0;
    if (!image.load(&root) || root == 0)
        return PeVersionResult::NoVersionResource;

    std::uint32_t byId = 0;
    std::uint32_t byLanguage = 0;
    if (!findSubdirectory(image, root, root, kVersionResourceType, &byId) ||
        !findSubdirectory(image, root, byId, kVersionResourceId, &byLanguage))
        return PeVersionResult::NoVersionResource;

    // One resource per language; the language-neutral one if there is one, else the first.
    std::vector<DirectoryEntry> languages;
    if (!readIdEntries(image, byLanguage, &languages) || languages.empty())
        return PeVersionResult::NoVersionResource;
    const DirectoryEntry *chosen = &languages.front();
    for (const DirectoryEntry &language : languages) {
        if (language.name == 0) {
            chosen = &language;
            break;
        }
    }

    // From here on the resource exists, and what is wrong is wrong with its content.
    std::uint32_t dataEntry = 0;
    unsigned char data[8];
    if (!entryTarget(root, chosen->target, false, &dataEntry) ||
        !image.readRva(dataEntry, data, sizeof data))
        return PeVersionResult::InvalidFixedInfo;
    const std::uint32_t dataRva = le32(data);
    std::uint32_t dataSize = le32(data + 4);
    if (dataSize > kVersionBlockLimit)
        dataSize = kVersionBlockLimit;
    std::vector<unsigned char> block(dataSize);
    if (!image.readRva(dataRva, block.data(), block.size()))
        return PeVersionResult::InvalidFixedInfo;
    return readFixedBlock(block.data(), block.size(), version);
}

PeVersionResult readPeFileVersion(const unsigned char *data, std::size_t size,
                                  std::uint16_t version[4])
{
    return readPeFileVersion(BufferSource(data, size), version);
}

} // namespace winsys
