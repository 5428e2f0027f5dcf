// cmake/set-load-config.py, the post-link step that points a Windows program's
// load-configuration directory at the structure of cmake/loadconfig.c, run on copies of small
// programs that carry the structure (i686 and x86-64) and read back with the updater's own PE
// reader. What the loader then does with the flags cannot be seen here: Wine (8) ignores them.

#include "lebytes.h"
#include "peimage.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using lebytes::Bytes;
using lebytes::get32;
using lebytes::put16;
using lebytes::put32;

namespace {

constexpr std::uint32_t kLoadConfigDirectory = 10;
constexpr std::uint16_t kSearchSystem32 = 0x800; // LOAD_LIBRARY_SEARCH_SYSTEM32

Bytes readBytes(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path &file, const Bytes &bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The PE checksum as the linker computes it: the file's 16-bit words, the checksum field
// counted as zero, added with end-around carry, plus the file's length.
std::uint32_t peChecksum(const Bytes &bytes, std::size_t field)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        if (i >= field && i < field + 4)
            continue;
        sum += bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum + std::uint32_t(bytes.size());
}

struct Program
{
    const char *name;
    std::uint32_t size;      // Size: up to and including SecurityCookie
    std::size_t flagsOffset; // DependentLoadFlags
};

const Program kPrograms[] = {{"i686", 64, 54}, {"x86_64", 96, 78}};

// The structure as loadconfig.c writes it.
Bytes expectedStructure(const Program &program)
{
    Bytes structure(program.size, 0);
    put32(structure, 0, program.size);
    put16(structure, program.flagsOffset, kSearchSystem32);
    return structure;
}

struct StepResult
{
    int status = -1;
    std::string output;
};

// A copy of the program in a fresh folder of the test's own, and the step run on it.
class LoadConfig : public ::testing::TestWithParam<Program>
{
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/loadconfig-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        m_image = m_folder / "program.exe";
        m_original =
            readBytes(fs::path(LOAD_CONFIG_FIXTURES) / (GetParam().name + std::string(".exe")));
        ASSERT_GT(m_original.size(), 1024u);
        writeBytes(m_image, m_original);
    }

    void TearDown() override { fs::remove_all(m_folder); }

    StepResult run() const
    {
        const fs::path output = m_folder / "output.txt";
        const std::string command = std::string("'") + PYTHON3 + "' '" + SET_LOAD_CONFIG + "' '" +
                                    m_image.string() + "' >'" + output.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        const Bytes text = readBytes(output);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                std::string(text.begin(), text.end())};
    }

    // Where the structure lies in the file: the one place that holds it.
    std::size_t structureOffset() const
    {
        const Bytes structure = expectedStructure(GetParam());
        const auto found =
            std::search(m_original.begin(), m_original.end(), structure.begin(), structure.end());
        if (found == m_original.end()) {
            ADD_FAILURE() << "the program holds no load configuration to change";
            return 0;
        }
        EXPECT_EQ(std::search(found + 1, m_original.end(), structure.begin(), structure.end()),
                  m_original.end());
        return std::size_t(found - m_original.begin());
    }

    fs::path m_folder;
    fs::path m_image;
    Bytes m_original;
};

} // namespace

TEST_P(LoadConfig, PointsTheDirectoryAtTheStructureOnce)
{
    const Program &program = GetParam();
    const StepResult first = run();
    ASSERT_EQ(first.status, 0) << first.output;
    const Bytes after = readBytes(m_image);

    winsys::PeBytes bytes(after.data(), after.size());
    winsys::PeImage image;
    ASSERT_TRUE(image.load(bytes));
    winsys::PeDirectoryEntry entry;
    ASSERT_TRUE(image.directory(kLoadConfigDirectory, &entry));
    EXPECT_EQ(entry.size, program.size);
    // Held by the file within one section: what the loader maps is what it reads.
    Bytes structure(program.size);
    ASSERT_TRUE(image.readRva(entry.address, structure.data(), structure.size()));
    EXPECT_EQ(structure, expectedStructure(program));

    // Nothing else changed but the entry and the checksum.
    ASSERT_EQ(after.size(), m_original.size());
    const std::size_t checksum = image.optionalHeaderOffset() + 64;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const bool written = (i >= entry.entryOffset && i < entry.entryOffset + 8u) ||
                             (i >= checksum && i < checksum + 4);
        if (!written) {
            ASSERT_EQ(after[i], m_original[i]) << "byte " << i;
        }
    }
    // The linker's checksum was true of the file, and is again.
    ASSERT_EQ(get32(m_original, checksum), peChecksum(m_original, checksum));
    EXPECT_EQ(get32(after, checksum), peChecksum(after, checksum));

    // A rebuild that runs the step again, or a second run, leaves the image as it is.
    const StepResult second = run();
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(readBytes(m_image), after);
}

struct Refusal
{
    const char *name;
    const char *reason; // part of the message expected
    std::function<void(Bytes &, const winsys::PeImage &, std::size_t structure, const Program &)>
        change;
};

const Refusal kRefusals[] = {
    {"another_load_configuration", "already has a load configuration",
     [](Bytes &bytes, const winsys::PeImage &image, std::size_t, const Program &program) {
         winsys::PeDirectoryEntry entry;
         ASSERT_TRUE(image.directory(kLoadConfigDirectory, &entry));
         put32(bytes, entry.entryOffset, 0x1000);
         put32(bytes, entry.entryOffset + 4, program.size);
     }},
    {"other_dependent_load_flags", "not the expected one",
     [](Bytes &bytes, const winsys::PeImage &, std::size_t structure, const Program &program) {
         put16(bytes, structure + program.flagsOffset, 0x1000); // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
     }},
    // On i686 a Size that reaches the handler table would declare an empty SafeSEH table.
    {"size_reaching_the_handler_table", "not the expected one",
     [](Bytes &bytes, const winsys::PeImage &, std::size_t structure, const Program &program) {
         put32(bytes, structure, program.size + 8);
     }},
    {"other_fields_set", "not the expected one",
     [](Bytes &bytes, const winsys::PeImage &, std::size_t structure, const Program &) {
         put32(bytes, structure + 4, 0x12345678); // TimeDateStamp
     }},
    {"no_structure_section", "0 sections .loadcfg",
     [](Bytes &bytes, const winsys::PeImage &image, std::size_t, const Program &) {
         const char name[] = ".loadcfg";
         const auto headersEnd = bytes.begin() + std::ptrdiff_t(image.headersEnd());
         const auto found = std::search(bytes.begin(), headersEnd, name, name + 8);
         ASSERT_NE(found, headersEnd);
         *(found + 7) = 'x';
     }},
    {"signed", "signed",
     [](Bytes &bytes, const winsys::PeImage &image, std::size_t, const Program &) {
         winsys::PeDirectoryEntry entry;
         ASSERT_TRUE(image.directory(winsys::kPeCertificateDirectory, &entry));
         put32(bytes, entry.entryOffset, std::uint32_t(bytes.size()));
         put32(bytes, entry.entryOffset + 4, 8);
         bytes.resize(bytes.size() + 8, 0);
     }},
    {"not_a_program", "not a Windows program image",
     [](Bytes &bytes, const winsys::PeImage &, std::size_t, const Program &) {
         const std::string text = "MZ, but nothing more of a program\n";
         bytes.assign(text.begin(), text.end());
     }},
    {"truncated_headers", "broken headers",
     [](Bytes &bytes, const winsys::PeImage &image, std::size_t, const Program &) {
         bytes.resize(image.optionalHeaderOffset() + 100);
     }},
};

// Each refusal fails the build with its reason and leaves the image untouched.
TEST_P(LoadConfig, RefusesWhatItCannotVouchFor)
{
    winsys::PeBytes original(m_original.data(), m_original.size());
    winsys::PeImage image;
    ASSERT_TRUE(image.load(original));
    const std::size_t structure = structureOffset();
    for (const Refusal &refusal : kRefusals) {
        SCOPED_TRACE(refusal.name);
        Bytes changed = m_original;
        refusal.change(changed, image, structure, GetParam());
        writeBytes(m_image, changed);
        const StepResult result = run();
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_NE(result.output.find(refusal.reason), std::string::npos) << result.output;
        EXPECT_EQ(readBytes(m_image), changed);
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, LoadConfig, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) {
                             return std::string(info.param.name);
                         });
