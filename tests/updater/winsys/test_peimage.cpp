/*
 * Builds small PE images and DER structures in memory and checks how the header parser, the digest
 * ranges, the certificate table search and the indirect data parser answer them. The header tests
 * start from a valid image and mostly damage one thing in it, so a refusal can be traced to that
 * change. The signature tests nest DER objects from the inside out, which keeps the outer lengths
 * consistent unless a case breaks them on purpose. Offsets and sizes are worked out by hand in the
 * tests, so changing the image layout means recalculating the cases that rely on it.
 */
#include "lebytes.h"
#include "peauthenticode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace winsys;
using lebytes::Bytes;
using lebytes::put16;
using lebytes::put32;

namespace {

// A minimal image: DOS header, "PE\0\0" at 0x80, COFF header, optional header at 0x98 with 16
// directory entries, headers and body up to 0x400, then the certificate table if any.
struct Image
{
    bool pe32 = false;
    Bytes bytes;

    // The COFF header follows the 4-byte signature at 0x80 and takes 20 bytes: 0x80 + 4 + 20 =
    // 0x98. Moving the signature means moving this and the literal offsets 0x84, 0x86 and 0x94
    // too.
    static constexpr std::size_t kOptional = 0x98;
    // File offset where the certificate table begins when there is one. It is a multiple of 8,
    // which the table's alignment rule requires.
    static constexpr std::uint32_t kTable = 0x400;

    // The fixed part of the optional header is 96 bytes in PE32 and 112 in PE32+, because some of
    // its fields widen to 64 bits.
    std::size_t directory() const { return kOptional + (pe32 ? 96 : 112); }
    // The certificate table is directory entry number 4, counted from zero, and entries take 8
    // bytes. That puts it at 0x118 in PE32 and 0x128 in PE32+.
    std::size_t certEntry() const { return directory() + 4 * 8; }
    // The number of directory entries is the last 4-byte field before the directory itself.
    std::size_t count() const { return kOptional + (pe32 ? 92 : 108); }

    // Everything not set here stays zero, including the section count at 0x86, so the default
    // image has no section table. The table's bytes are zero as well: header parsing looks at
    // where the table lies, not at what it holds.
    Image(bool is32, std::uint32_t tableSize) : pe32(is32), bytes(kTable + tableSize, 0)
    {
        bytes[0] = 'M';
        bytes[1] = 'Z';
        put32(bytes, 0x3C, 0x80);
        std::memcpy(&bytes[0x80], "PE\0\0", 4);
        put16(bytes, 0x84, pe32 ? 0x14C : 0x8664);
        // Size of the optional header: the fixed part plus 16 entries of 8 bytes, so 96 + 128 =
        // 224 or 112 + 128 = 240. Cases that shrink it leave the count at 16, which makes the two
        // disagree.
        put16(bytes, 0x94, pe32 ? 224 : 240);
        put16(bytes, kOptional, pe32 ? 0x10B : 0x20B);
        put32(bytes, count(), 16);
        if (tableSize != 0) {
            // Unlike the other directory entries, this one holds a file offset, not an address in
            // the loaded image.
            put32(bytes, certEntry(), kTable);
            put32(bytes, certEntry() + 4, tableSize);
        }
    }

    PeParseResult parse(PeImageLayout *layout) const
    {
        // The first size is how many bytes may be read, the second how long the whole file is.
        // Here they are equal; HeadersNeedOnlyTheirOwnBytes passes them apart.
        return parsePeHeaders(bytes.data(), bytes.size(), bytes.size(), layout);
    }
};

struct HeaderCase
{
    std::string name;
    bool pe32;
    std::uint32_t tableSize;
    // Runs on the finished image and may also resize it, so any offset that depends on the file
    // size has to be taken from the image at that moment.
    std::function<void(Image &)> change;
    PeParseResult expected;
};

} // namespace

TEST(PeImage, Headers)
{
    // In PE32+ the optional header ends at 0x98 + 240 = 0x188, and section headers of 40 bytes
    // follow. Three of them end at 0x200, well before the table. Seventeen end at 0x430, inside
    // the 0x440-byte file but over the table at 0x400, so the answer is a bad table and not NotPe.
    // An optional header of 112 + 5 * 8 bytes has room for the certificate entry, yet not for the
    // 16 entries claimed.
    const std::vector<HeaderCase> cases = {
        {"unsigned PE32+", false, 0, [](Image &) {}, PeParseResult::Ok},
        {"unsigned PE32", true, 0, [](Image &) {}, PeParseResult::Ok},
        {"signed PE32+", false, 16, [](Image &) {}, PeParseResult::Ok},
        {"signed PE32", true, 16, [](Image &) {}, PeParseResult::Ok},
        {"four directory entries: no certificate entry", false, 0,
         [](Image &i) { put32(i.bytes, i.count(), 4); }, PeParseResult::Ok},
        {"shorter than a DOS header", false, 0, [](Image &i) { i.bytes.resize(63); },
         PeParseResult::NotPe},
        {"no MZ", false, 0, [](Image &i) { i.bytes[0] = 'Z'; }, PeParseResult::NotPe},
        {"PE header offset past the end", false, 0,
         [](Image &i) { put32(i.bytes, 0x3C, std::uint32_t(i.bytes.size()) - 10); },
         PeParseResult::NotPe},
        {"PE header offset that wraps around", false, 0,
         [](Image &i) { put32(i.bytes, 0x3C, 0xFFFFFFF0u); }, PeParseResult::NotPe},
        {"no PE signature", false, 0, [](Image &i) { i.bytes[0x82] = 'X'; }, PeParseResult::NotPe},
        {"unknown optional header magic", false, 0,
         [](Image &i) { put16(i.bytes, Image::kOptional, 0x107); }, PeParseResult::NotPe},
        {"optional header too small for its fixed part", false, 0,
         [](Image &i) { put16(i.bytes, 0x94, 100); }, PeParseResult::NotPe},
        {"optional header past the end", false, 0, [](Image &i) { put16(i.bytes, 0x94, 0xFFFF); },
         PeParseResult::NotPe},
        {"directory count beyond the optional header", false, 0,
         [](Image &i) { put16(i.bytes, 0x94, 112 + 3 * 8); }, PeParseResult::NotPe},
        // The version reader's answers, now that both read the same headers: a directory
        // that claims entries the header lacks, even past the certificate entry, and a
        // section table that is not all there make no image.
        {"directory count beyond the optional header, certificate entry within it", false, 16,
         [](Image &i) { put16(i.bytes, 0x94, 112 + 5 * 8); }, PeParseResult::NotPe},
        {"section table past the end", false, 16, [](Image &i) { put16(i.bytes, 0x86, 0xFFFF); },
         PeParseResult::NotPe},
        {"section table within the headers", false, 16, [](Image &i) { put16(i.bytes, 0x86, 3); },
         PeParseResult::Ok},
        {"table over the section table", false, 64, [](Image &i) { put16(i.bytes, 0x86, 17); },
         PeParseResult::BadCertificateTable},
        {"table past the end", false, 16, [](Image &i) { put32(i.bytes, i.certEntry() + 4, 24); },
         PeParseResult::BadCertificateTable},
        {"data after the table", false, 16, [](Image &i) { i.bytes.resize(i.bytes.size() + 8); },
         PeParseResult::BadCertificateTable},
        {"table offset and size that wrap around", false, 16,
         [](Image &i) {
             // In 32 bits, 0xFFFFFFF8 + 0x418 gives 0x410, exactly the file's size. A check that
             // adds the two without widening would take the table as ending at the end of the
             // file.
             put32(i.bytes, i.certEntry(), 0xFFFFFFF8u);
             put32(i.bytes, i.certEntry() + 4, 0x418);
         },
         PeParseResult::BadCertificateTable},
        {"table not 8-byte aligned", false, 16,
         [](Image &i) {
             // Growing the file by 4 keeps the table ending at its end, 0x404 + 16 = 0x414, so
             // that only the alignment is wrong.
             i.bytes.resize(i.bytes.size() + 4);
             put32(i.bytes, i.certEntry(), Image::kTable + 4);
         },
         PeParseResult::BadCertificateTable},
        {"table over the headers", false, 16,
         [](Image &i) {
             // Starting at 0 and covering the whole file, the table is aligned and ends where the
             // file ends; only its overlap with the headers is left to refuse.
             put32(i.bytes, i.certEntry(), 0);
             put32(i.bytes, i.certEntry() + 4, std::uint32_t(i.bytes.size()));
         },
         PeParseResult::BadCertificateTable},
        {"table smaller than its header", false, 16,
         [](Image &i) {
             // The file is cut along with the size, so the table still ends at the file's end and
             // only falls short of the 8-byte certificate header.
             i.bytes.resize(Image::kTable + 4);
             put32(i.bytes, i.certEntry() + 4, 4);
         },
         PeParseResult::BadCertificateTable},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.pe32, c.tableSize);
        c.change(image);
        PeImageLayout layout;
        EXPECT_EQ(image.parse(&layout), c.expected);
        // The layout is compared only after a successful parse; a refusal promises nothing about
        // its contents.
        if (c.expected != PeParseResult::Ok)
            continue;
        EXPECT_EQ(layout.checksumOffset, Image::kOptional + 64);
        // The low byte of the count is enough, as the accepted cases have 16 or 4 entries. With 4,
        // the last entry is number 3, so there is no certificate entry and its offset must be 0.
        const bool hasEntry = image.bytes[image.count()] > 4;
        EXPECT_EQ(layout.certEntryOffset, hasEntry ? image.certEntry() : 0u);
        EXPECT_EQ(layout.certTableOffset, c.tableSize ? Image::kTable : 0u);
        EXPECT_EQ(layout.certTableSize, c.tableSize);
    }
}

// What the stand-ins run under Wine: files whose headers parse, not any file that begins
// with "MZ".
TEST(PeImage, IsPeImageFile)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("test_peimage-" + std::to_string(std::random_device{}()));
    // Fails if the folder already exists, which ends the test before the clean-up below could
    // delete a folder it did not make.
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const auto write = [&](const std::string &name, const Bytes &bytes) {
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before its name is returned.
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        return (folder / name).u8string();
    };
    const std::string text = "MZ, and nothing that runs\n";
    EXPECT_TRUE(isPeImageFile(write("program.exe", Image(false, 0).bytes)));
    EXPECT_TRUE(isPeImageFile(write("program32.exe", Image(true, 0).bytes)));
    EXPECT_FALSE(isPeImageFile(write("text.exe", Bytes(text.begin(), text.end()))));
    EXPECT_FALSE(isPeImageFile(write("empty.exe", Bytes())));
    EXPECT_FALSE(isPeImageFile((folder / "missing.exe").u8string()));
    EXPECT_FALSE(isPeImageFile(folder.u8string()));
    std::filesystem::remove_all(folder);
}

TEST(PeImage, HeadersNeedOnlyTheirOwnBytes)
{
    // The caller passes the start of a large file; the headers must lie within it.
    Image image(false, 16);
    PeImageLayout layout;
    EXPECT_EQ(parsePeHeaders(image.bytes.data(), 0x200, image.bytes.size(), &layout),
              PeParseResult::Ok);
    // 0x100 falls inside the optional header, which runs from 0x98 to 0x188, while 0x200 above
    // lies beyond it.
    EXPECT_EQ(parsePeHeaders(image.bytes.data(), 0x100, image.bytes.size(), &layout),
              PeParseResult::NotPe);

    // Every cut through the headers is refused without reading past the cut (the sanitizer
    // trees see any overread of the exact-size copies).
    for (std::size_t size = 0; size < Image::kOptional + 240; ++size) {
        const Bytes head(image.bytes.begin(), image.bytes.begin() + std::ptrdiff_t(size));
        EXPECT_EQ(parsePeHeaders(head.data(), head.size(), image.bytes.size(), &layout),
                  PeParseResult::NotPe)
            << size;
    }
}

TEST(PeImage, DigestRangesLeaveOutChecksumEntryAndTable)
{
    Image image(true, 16);
    PeImageLayout layout;
    ASSERT_EQ(image.parse(&layout), PeParseResult::Ok);
    // For this PE32 image the ranges are 0 to 0xD8, 0xDC to 0x118 and 0x120 to 0x400. Signing a
    // file changes the checksum and the certificate entry and adds the table, so a digest covering
    // them could not match afterwards. The table reaches the file's end, which is why no fourth
    // range follows.
    const auto ranges = imageDigestRanges(layout, image.bytes.size());
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].size, layout.checksumOffset);
    EXPECT_EQ(ranges[1].offset, layout.checksumOffset + 4);
    EXPECT_EQ(ranges[1].size, layout.certEntryOffset - layout.checksumOffset - 4);
    EXPECT_EQ(ranges[2].offset, layout.certEntryOffset + 8);
    EXPECT_EQ(ranges[2].size, layout.certTableOffset - layout.certEntryOffset - 8);
}

namespace {

// Wraps content in a tag and the shortest DER length: one byte below 0x80, else 0x81 or 0x82
// followed by one or two length bytes. 300 bytes become 0x82 0x01 0x2C, a 4-byte header. Content
// must stay below 0x10000 bytes, as no longer form is written.
Bytes der(unsigned char tag, const Bytes &content)
{
    Bytes out = {tag};
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8),
                               static_cast<unsigned char>(n & 0xFF)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A WIN_CERTIFICATE of `length` (header included) holding `content`, then `padding` bytes.
Bytes certificate(std::uint32_t length, std::uint16_t revision, std::uint16_t type,
                  const Bytes &content, const Bytes &padding)
{
    // Sized by what is really stored, never by `length`, so that a case can claim more or less
    // than the table holds.
    Bytes table(8 + content.size() + padding.size());
    put32(table, 0, length);
    put16(table, 4, revision);
    put16(table, 6, type);
    std::copy(content.begin(), content.end(), table.begin() + 8);
    std::copy(padding.begin(), padding.end(), table.begin() + 8 + std::ptrdiff_t(content.size()));
    return table;
}

struct TableCase
{
    std::string name;
    Bytes table;
    bool found;
};

} // namespace

TEST(PeImage, CertificateTable)
{
    const Bytes blob = der(0x30, Bytes(19, 0x05)); // 21 bytes of DER
    const Bytes big = der(0x30, Bytes(300, 0x05)); // long-form length
    // The 21-byte blob makes an entry of 8 + 21 = 29 bytes, padded to 32. With 11 zero bytes
    // behind it the table is 40 long, and the 8 left after rounding 29 up to 32 count as a second
    // entry even though they are zero. The five-byte DER length spells the value 1, which would
    // fit; it is refused for its form.
    const std::vector<TableCase> cases = {
        {"one entry, padded", certificate(29, 0x200, 2, blob, {0, 0, 0}), true},
        {"one entry, length covering the padding", certificate(32, 0x200, 2, blob, {0, 0, 0}),
         true},
        {"long-form DER length", certificate(8 + 304, 0x200, 2, big, {}), true},
        {"revision 1.0", certificate(29, 0x100, 2, blob, {0, 0, 0}), false},
        {"X.509 entry instead of PKCS#7", certificate(29, 0x200, 1, blob, {0, 0, 0}), false},
        {"length beyond the table", certificate(40, 0x200, 2, blob, {0, 0, 0}), false},
        {"length below its own header", certificate(4, 0x200, 2, blob, {0, 0, 0}), false},
        {"a second entry after the first", certificate(29, 0x200, 2, blob, Bytes(11, 0)), false},
        {"data hidden in the padding", certificate(29, 0x200, 2, blob, {0, 7, 0}), false},
        {"data hidden after the DER object", certificate(32, 0x200, 2, blob, {1, 2, 3}), false},
        {"DER length beyond the entry",
         certificate(24, 0x200, 2, Bytes(blob.begin(), blob.begin() + 16), {}), false},
        {"indefinite DER length",
         certificate(16, 0x200, 2, {0x30, 0x80, 0x05, 0x00, 0x00, 0x00, 0, 0}, {}), false},
        {"DER length of five bytes", certificate(16, 0x200, 2, {0x30, 0x85, 0, 0, 0, 0, 1, 0}, {}),
         false},
        {"not a SEQUENCE", certificate(29, 0x200, 2, der(0x31, Bytes(19, 5)), {0, 0, 0}), false},
        {"shorter than a header", Bytes{29, 0, 0, 2}, false},
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Start values that match no expected result, so an output left unwritten on success is
        // noticed.
        std::size_t offset = 99;
        std::size_t size = 99;
        EXPECT_EQ(findSignedData(c.table.data(), c.table.size(), &offset, &size), c.found);
        if (c.found) {
            EXPECT_EQ(offset, 8u);
            // The case's name picks the expected size: "long" in it means the 304-byte object,
            // otherwise the 21-byte one. Renaming an accepted case can therefore change what is
            // expected of it.
            EXPECT_EQ(size, c.name.find("long") != std::string::npos ? big.size() : blob.size());
        }
    }
}

TEST(PeImage, SpcIndirectData)
{
    const Bytes peImageOid(kSpcPeImageDataOid, kSpcPeImageDataOid + sizeof kSpcPeImageDataOid);
    const Bytes sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
    const Bytes digest(32, 0xAB);
    const Bytes attribute = der(0x30, cat({der(0x06, peImageOid), der(0x30, {0x03, 0x01, 0})}));
    const Bytes algorithm = der(0x30, cat({der(0x06, sha256), Bytes{0x05, 0x00}}));
    // Kept without its outer SEQUENCE because the signed content is compared with exactly these
    // bytes further down.
    const Bytes body = cat({attribute, der(0x30, cat({algorithm, der(0x04, digest)}))});
    const Bytes valid = der(0x30, body);

    SpcIndirectData parsed;
    ASSERT_TRUE(parseSpcIndirectData(valid.data(), valid.size(), &parsed));
    EXPECT_EQ(Bytes(parsed.dataType, parsed.dataType + parsed.dataTypeSize), peImageOid);
    EXPECT_EQ(Bytes(parsed.digestAlgorithm, parsed.digestAlgorithm + parsed.digestAlgorithmSize),
              sha256);
    EXPECT_EQ(Bytes(parsed.digest, parsed.digest + parsed.digestSize), digest);
    // The signer's digest covers the SEQUENCE's content, not its tag and length.
    EXPECT_EQ(Bytes(parsed.signedContent, parsed.signedContent + parsed.signedContentSize), body);

    // Every cut is refused without reading past it.
    for (std::size_t size = 0; size < valid.size(); ++size) {
        const Bytes cut(valid.begin(), valid.begin() + std::ptrdiff_t(size));
        EXPECT_FALSE(parseSpcIndirectData(cut.data(), cut.size(), &parsed)) << size;
    }

    const struct
    {
        const char *name;
        // Hides the function of the same name only inside this struct; the initializers below
        // still call the function.
        Bytes der;
    } malformed[] = {
        {"trailing byte", cat({valid, Bytes{0}})},
        {"no digest", der(0x30, cat({attribute, der(0x30, algorithm)}))},
        {"empty digest", der(0x30, cat({attribute, der(0x30, cat({algorithm, der(0x04, {})}))}))},
        {"digest not an OCTET STRING",
         der(0x30, cat({attribute, der(0x30, cat({algorithm, der(0x03, digest)}))}))},
        {"a third member", der(0x30, cat({body, der(0x05, {})}))},
        {"no data type",
         der(0x30, cat({der(0x30, {}), der(0x30, cat({algorithm, der(0x04, digest)}))}))},
    };
    // Apart from the trailing byte, which lies outside the outer SEQUENCE, these are well-formed
    // DER with correct lengths. They must be refused for their structure, which the cuts above do
    // not test.
    for (const auto &c : malformed) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parseSpcIndirectData(c.der.data(), c.der.size(), &parsed));
    }
}
