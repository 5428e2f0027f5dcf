// Our reader of the PE format reads files that anyone could have put in the client's place.
// A small image built here, with one field broken at a time, shows that every offset and
// length it follows is checked, and that only the fixed block of version resource 1 counts.
#include "peversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using winsys::PeVersionResult;

// A minimal image: headers, and one section ".rsrc" holding the resource tree (type 16, id 1,
// one language) and the version block, which ends the file. Each member below names the file
// offset of a field the cases break.
struct Image
{
    std::vector<unsigned char> bytes;
    std::size_t lfanew = 0x3C;
    std::size_t peSignature = 0x40;
    std::size_t sectionCount = 0;
    std::size_t optionalSize = 0;
    std::size_t magic = 0;
    std::size_t directoryCount = 0;
    std::size_t resourceRva = 0;
    std::size_t sectionVirtualSize = 0;
    std::size_t sectionRawSize = 0;
    std::size_t sectionRawPointer = 0;
    std::size_t rootIdCount = 0;
    std::size_t typeName = 0;
    std::size_t typeTarget = 0;
    std::size_t idName = 0;
    std::size_t languageTarget = 0;
    std::size_t dataRva = 0;
    std::size_t dataSize = 0;
    std::size_t valueLength = 0;
    std::size_t signature = 0;

    void put16(std::size_t at, std::uint32_t value)
    {
        bytes[at] = std::uint8_t(value);
        bytes[at + 1] = std::uint8_t(value >> 8);
    }
    void put32(std::size_t at, std::uint32_t value)
    {
        put16(at, value & 0xFFFF);
        put16(at + 2, value >> 16);
    }
};

Image buildImage(bool pe32plus)
{
    constexpr std::size_t kSectionFile = 0x200;
    constexpr std::uint32_t kSectionRva = 0x1000;
    constexpr std::size_t kBlock = 0x58; // the version block, within the section
    constexpr std::size_t kBlockSize = 92;
    Image image;
    image.bytes.assign(kSectionFile + kBlock + kBlockSize, 0);
    image.bytes[0] = 'M';
    image.bytes[1] = 'Z';
    image.put32(image.lfanew, 0x40);
    image.bytes[0x40] = 'P';
    image.bytes[0x41] = 'E';

    const std::size_t coff = 0x44;
    const std::size_t optional = coff + 20;
    const std::size_t optionalSize = pe32plus ? 240 : 224;
    const std::size_t directories = optional + (pe32plus ? 112 : 96);
    image.sectionCount = coff + 2;
    image.optionalSize = coff + 16;
    image.magic = optional;
    image.directoryCount = directories - 4;
    image.resourceRva = directories + 2 * 8;
    image.put16(coff, pe32plus ? 0x8664 : 0x14C);
    image.put16(image.sectionCount, 1);
    image.put16(image.optionalSize, std::uint32_t(optionalSize));
    image.put16(image.magic, pe32plus ? 0x20B : 0x10B);
    image.put32(image.directoryCount, 16);
    image.put32(image.resourceRva, kSectionRva);
    image.put32(image.resourceRva + 4, std::uint32_t(kBlock + kBlockSize));

    const std::size_t section = optional + optionalSize;
    image.sectionVirtualSize = section + 8;
    image.sectionRawSize = section + 16;
    image.sectionRawPointer = section + 20;
    const std::string name = ".rsrc";
    std::copy(name.begin(), name.end(), image.bytes.begin() + std::ptrdiff_t(section));
    image.put32(image.sectionVirtualSize, std::uint32_t(kBlock + kBlockSize));
    image.put32(section + 12, kSectionRva);
    image.put32(image.sectionRawSize, std::uint32_t(kBlock + kBlockSize));
    image.put32(image.sectionRawPointer, std::uint32_t(kSectionFile));

    // Three directory levels of one id entry each, then the data entry.
    const std::size_t root = kSectionFile;
    image.rootIdCount = root + 14;
    image.typeName = root + 16;
    image.typeTarget = root + 20;
    image.idName = root + 0x18 + 16;
    image.languageTarget = root + 0x30 + 20;
    image.dataRva = root + 0x48;
    image.dataSize = root + 0x4C;
    image.put16(image.rootIdCount, 1);
    image.put32(image.typeName, 16);
    image.put32(image.typeTarget, 0x80000018);
    image.put16(root + 0x18 + 14, 1);
    image.put32(image.idName, 1);
    image.put32(root + 0x18 + 20, 0x80000030);
    image.put16(root + 0x30 + 14, 1);
    image.put32(root + 0x30 + 16, 0x409);
    image.put32(image.languageTarget, 0x48);
    image.put32(image.dataRva, std::uint32_t(kSectionRva + kBlock));
    image.put32(image.dataSize, std::uint32_t(kBlockSize));

    // The root entry "VS_VERSION_INFO" and its fixed block: file version 1.2.3.4, product
    // version 9.9.9.9.
    const std::size_t block = root + kBlock;
    image.valueLength = block + 2;
    image.put16(block, std::uint32_t(kBlockSize));
    image.put16(image.valueLength, 52);
    const std::string key = "VS_VERSION_INFO";
    for (std::size_t i = 0; i < key.size(); ++i)
        image.put16(block + 6 + 2 * i, std::uint8_t(key[i]));
    const std::size_t fixed = block + 40;
    image.signature = fixed;
    image.put32(fixed, 0xFEEF04BD);
    image.put32(fixed + 4, 0x00010000);
    image.put32(fixed + 8, 0x00010002);
    image.put32(fixed + 12, 0x00030004);
    image.put32(fixed + 16, 0x00090009);
    image.put32(fixed + 20, 0x00090009);
    return image;
}

PeVersionResult read(const Image &image, std::string *version = nullptr)
{
    std::uint16_t parts[4] = {};
    const PeVersionResult result =
        winsys::readPeFileVersion(image.bytes.data(), image.bytes.size(), parts);
    if (version)
        *version = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                   std::to_string(parts[2]) + "." + std::to_string(parts[3]);
    return result;
}

TEST(PeVersion, ReadsTheFileVersionOfBothImageKinds)
{
    for (const bool pe32plus : {false, true}) {
        SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
        std::string version;
        EXPECT_EQ(read(buildImage(pe32plus), &version), PeVersionResult::Found);
        EXPECT_EQ(version, "1.2.3.4");
    }
}

struct Breakage
{
    const char *label;
    std::size_t Image::*field;
    int width; // 16 or 32 bits
    std::uint32_t value;
    PeVersionResult expected;
};

constexpr auto kNone = PeVersionResult::NoVersionResource;
constexpr auto kInvalid = PeVersionResult::InvalidFixedInfo;

const Breakage kBreakages[] = {
    // The headers: what does not lead to a resource section means no version resource.
    {"not_mz", nullptr, 16, 0x5A58, kNone},
    {"pe_header_beyond_the_file", &Image::lfanew, 32, 0x400, kNone},
    {"pe_header_offset_wraps", &Image::lfanew, 32, 0xFFFFFFFE, kNone},
    {"no_pe_signature", &Image::peSignature, 16, 0x5150, kNone},
    {"unknown_optional_header", &Image::magic, 16, 0x107, kNone},
    {"too_few_data_directories", &Image::directoryCount, 32, 2, kNone},
    // A directory that claims more entries than the optional header holds is no image,
    // whichever entry is wanted (the signature check's answer, before the readers were one).
    {"more_data_directories_than_the_header_holds", &Image::directoryCount, 32, 17, kNone},
    {"optional_header_too_short", &Image::optionalSize, 16, 100, kNone},
    {"section_table_beyond_the_file", &Image::sectionCount, 16, 0xFFFF, kNone},
    {"no_resource_directory", &Image::resourceRva, 32, 0, kNone},
    {"resources_outside_every_section", &Image::resourceRva, 32, 0x5000, kNone},
    {"section_cut_short_by_virtual_size", &Image::sectionVirtualSize, 32, 0x10, kNone},
    {"section_data_beyond_the_file", &Image::sectionRawPointer, 32, 0xFFFFFF00, kNone},
    // The resource tree: version resource 1 must be reached through two directories.
    {"no_version_type", &Image::typeName, 32, 6, kNone},
    {"version_resource_not_id_1", &Image::idName, 32, 2, kNone},
    {"type_entry_not_a_directory", &Image::typeTarget, 32, 0x18, kNone},
    {"more_entries_than_the_section_holds", &Image::rootIdCount, 16, 0xFFFF, kNone},
    {"directory_offset_out_of_range", &Image::typeTarget, 32, 0xFFFFFFFF, kNone},
    // The resource exists; what is wrong is its content.
    {"language_entry_points_back_at_the_root", &Image::languageTarget, 32, 0x80000000, kInvalid},
    {"data_outside_every_section", &Image::dataRva, 32, 0x9000, kInvalid},
    {"data_size_huge", &Image::dataSize, 32, 0xFFFFFFFF, kInvalid},
    {"data_shorter_than_a_block_header", &Image::dataSize, 32, 4, kInvalid},
    {"data_ends_inside_the_key", &Image::dataSize, 32, 30, kInvalid},
    {"data_ends_inside_the_fixed_block", &Image::dataSize, 32, 80, kInvalid},
    {"fixed_block_shorter_than_52_bytes", &Image::valueLength, 16, 40, kInvalid},
    {"wrong_signature", &Image::signature, 32, 0x12345678, kInvalid},
};

class PeVersionBroken : public ::testing::TestWithParam<Breakage>
{
};

TEST_P(PeVersionBroken, IsRefusedWithoutReadingOutOfBounds)
{
    const Breakage &b = GetParam();
    for (const bool pe32plus : {false, true}) {
        SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
        Image image = buildImage(pe32plus);
        const std::size_t at = b.field ? image.*b.field : 0;
        if (b.width == 16)
            image.put16(at, b.value);
        else
            image.put32(at, b.value);
        EXPECT_EQ(read(image), b.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, PeVersionBroken, ::testing::ValuesIn(kBreakages),
                         [](const ::testing::TestParamInfo<Breakage> &info) {
                             return std::string(info.param.label);
                         });

// The image of buildImage, its headers moved to `headers` in a file as large as that takes:
// the DOS header points there, and the bytes from the PE signature on are served there again.
class MovedHeaders final : public winsys::PeByteSource
{
public:
    MovedHeaders(Image image, std::uint32_t headers) : m_image(std::move(image)), m_headers(headers)
    {
        m_image.put32(m_image.lfanew, headers);
    }

    bool read(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        const std::vector<unsigned char> &bytes = m_image.bytes;
        const std::uint64_t at = offset >= m_headers ? offset - m_headers + 0x40 : offset;
        if (at > bytes.size() || length > bytes.size() - at)
            return false;
        std::copy_n(bytes.begin() + std::ptrdiff_t(at), length,
                    static_cast<unsigned char *>(buffer));
        return true;
    }

private:
    Image m_image;
    std::uint64_t m_headers;
};

TEST(PeVersion, HeadersEndWithinFourGibibytes)
{
    // The headers' offsets are 32-bit fields of the format; headers that reach past them are
    // no image, even in a file that holds bytes there (the signature check's answer, before
    // the readers were one).
    const struct
    {
        std::uint32_t headers;
        PeVersionResult expected;
    } cases[] = {
        {0x10000, PeVersionResult::Found},
        {0xFFFFFF00, PeVersionResult::NoVersionResource},
        {0xFFFFFFF8, PeVersionResult::NoVersionResource},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        std::uint16_t parts[4] = {};
        EXPECT_EQ(winsys::readPeFileVersion(MovedHeaders(buildImage(false), c.headers), parts),
                  c.expected);
    }
}

TEST(PeVersion, NoTruncatedImageYieldsAVersion)
{
    // The version block ends the file, so every shorter prefix lacks something needed.
    const Image image = buildImage(false);
    for (std::size_t size = 0; size < image.bytes.size(); ++size) {
        std::uint16_t parts[4] = {};
        const std::vector<unsigned char> prefix(image.bytes.begin(),
                                                image.bytes.begin() + std::ptrdiff_t(size));
        ASSERT_NE(winsys::readPeFileVersion(prefix.data(), prefix.size(), parts),
                  PeVersionResult::Found)
            << "at " << size << " bytes";
    }
}

} // namespace
