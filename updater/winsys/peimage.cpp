/*
 * Turns the headers of a PE image into a checked snapshot and answers lookups by image address
 * from it. PeImage::load has to succeed first: it walks the headers in file order, each one giving
 * the place or size of the next, and fills the members only at the end. readRva then maps an image
 * address to a file offset through the stored sections, and findPeResource descends the resource
 * tree (type, id, language) by reading each level through readRva. PeBytes decodes the multi-byte
 * fields on the way, so a short buffer ends in a false result.
 */
#include "peimage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

namespace winsys {

namespace {

constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kPeHeaderSize = 24; // "PE\0\0" and the COFF header
constexpr std::size_t kSectionEntrySize = 40;
constexpr std::size_t kDirectoryEntrySize = 8;
// The top bit of an entry's target marks a subdirectory and the other 31 bits are the offset:
// 0x80000018 is a subdirectory 0x18 bytes past the resource root.
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000;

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
    // PeBytes keeps only a pointer, so this view can be made before readRva fills the buffer; the
    // || chain below makes sure that no field is decoded unless that read succeeded.
    const PeBytes fields(header, sizeof header);
    if (!image.readRva(rva, header, sizeof header) || !fields.u16(12, &named) ||
        !fields.u16(14, &ids))
        return false;
    std::vector<unsigned char> raw(std::size_t(ids) * 8);
    // Summed in 64 bits so that an address near the top is caught by the next check instead of
    // wrapping. With rva 0x1000 and two named entries, the id entries start at 0x1000 + 16 + 16 =
    // 0x1020.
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
        // The first entry with this id decides: if it points at data instead of a directory, the
        // search fails without trying a later duplicate.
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
    // An empty buffer may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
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
    // The bytes are widened to unsigned before shifting, because a byte of 0x80 or more shifted
    // left by 24 does not fit a signed int.
    const unsigned char *p = m_data + offset;
    *value = std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
             (std::uint32_t(p[3]) << 24);
    return true;
}

// Resetting first and storing last means that a failed load, even on an object that was loaded
// before, leaves an image whose directory and readRva return false.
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
    // With the signature at 0x80, an optional header of 0xF0 bytes and 3 sections, these come to
    // 0x98, 0x188 and 0x200.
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
    // The count lies 16 bytes further in PE32+, where the four stack and heap sizes are 64-bit.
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
    // This must precede the allocation below: count is any 32-bit number from the file, and holds
    // limits it to what fits in an optional header of at most 65535 bytes.
    if (!fields.u32(countField, &count) ||
        !fields.holds(entries, std::uint64_t(count) * kDirectoryEntrySize))
        return false;
    std::vector<PeDirectoryEntry> directory(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = entries + std::uint64_t(i) * kDirectoryEntrySize;
        // The cast loses nothing, since the entry lies before headersEnd, which was checked to fit
        // 32 bits.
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
        // A virtual size of 0 leaves the raw size as the extent. Otherwise the smaller one counts:
        // 0x1234 against 0x1400 raw bytes gives 0x1234, while 0x3000 against 0x1400 stays 0x1400.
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
    m_optionalHeaderOffset = std::uint32_t(optional);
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
    // The first section that holds the whole range serves it; a range running from one section
    // into the next is not pieced together.
    for (const Section &section : m_sections) {
        if (rva < section.virtualAddress)
            continue;
        const std::uint64_t into = std::uint64_t(rva) - section.virtualAddress;
        // The first test keeps the subtraction in the second from wrapping. It also refuses an
        // empty read that starts exactly at a section's end.
        if (into >= section.extent || length > section.extent - into)
            continue;
        // The section's file offset has not been checked against the file, so the byte source has
        // the last word here. For a section at address 0x2000 and file offset 0x600, rva 0x2010
        // reads from 0x610.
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
    // root goes in twice at first, as the base of all offsets and as the directory to search; only
    // the latter changes on the next level. An unreadable directory counts as Missing too.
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
    // A language entry that leads to yet another directory is Broken. The data's address is handed
    // on unchecked, so the caller finds out through readRva whether the bytes are there.
    if (!entryTarget(root, chosen->target, false, &dataEntry) ||
        !image.readRva(dataEntry, data, sizeof data) || !fields.u32(0, dataRva) ||
        !fields.u32(4, dataSize))
        return PeResourceResult::Broken;
    return PeResourceResult::Found;
}

bool isPeImageFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return false;
    // The file was opened at its end, so the position is its size; a failed tellg gives -1 and is
    // refused together with an empty file.
    const std::streamoff size = file.tellg();
    if (size <= 0 || !file.seekg(0))
        return false;
    std::vector<unsigned char> head(std::min<std::size_t>(std::size_t(size), kPeHeadBytes));
    if (!file.read(reinterpret_cast<char *>(head.data()), std::streamsize(head.size())))
        return false;
    const PeBytes bytes(head.data(), head.size());
    PeImage image;
    return image.load(bytes);
}

} // namespace winsys
