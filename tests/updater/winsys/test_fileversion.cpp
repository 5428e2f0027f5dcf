// The file version of real executables, read the way the updater reads it: with version.dll
// on Windows (and under Wine), with our own PE reader here. Both must give the same answers.
#include "fileversion.h"

#include "fixtures.h"
#include "heldfile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using winsys::FileVersionResult;

struct Case
{
    const char *label;
    const wchar_t *file;
    FileVersionResult::Kind kind;
    unsigned long error;
    unsigned short version[4];
};

// Wine's version.dll answers 1812 (ERROR_RESOURCE_DATA_NOT_FOUND) for every file it finds no
// version resource in, programs and other files alike; the stand-in answers the same.
const Case kCases[] = {
    {"old", L"v1.4.0.9.exe", FileVersionResult::Ok, 0, {1, 4, 0, 9}},
    {"two_digit_revision", L"v1.4.0.99.exe", FileVersionResult::Ok, 0, {1, 4, 0, 99}},
    {"older_minor", L"v1.3.9.9.exe", FileVersionResult::Ok, 0, {1, 3, 9, 9}},
    {"baseline_pe32plus", L"v1.4.1.0.exe", FileVersionResult::Ok, 0, {1, 4, 1, 0}},
    {"two_digit_minor", L"v1.10.0.0.exe", FileVersionResult::Ok, 0, {1, 10, 0, 0}},
    {"next_major", L"v2.0.0.0.exe", FileVersionResult::Ok, 0, {2, 0, 0, 0}},
    {"product_version_differs", L"product_differs.exe", FileVersionResult::Ok, 0, {1, 3, 9, 9}},
    {"no_resources", L"no_resources.exe", FileVersionResult::Unavailable, 1812, {}},
    {"resources_without_version", L"no_version.exe", FileVersionResult::Unavailable, 1812, {}},
    {"not_a_program", L"text.exe", FileVersionResult::Unavailable, 1812, {}},
    {"short_fixed_block", L"short_fixed_block.exe", FileVersionResult::InvalidFixedInfo, 0, {}},
    {"wrong_signature", L"wrong_signature.exe", FileVersionResult::InvalidFixedInfo, 0, {}},
    {"missing_file", L"Vantor.exe", FileVersionResult::Unavailable, 2, {}},
    {"missing_folder", L"gone/Vantor.exe", FileVersionResult::Unavailable, 3, {}},
    {"folder", L"folder.exe", FileVersionResult::Unavailable, 5, {}},
};

std::string text(const unsigned short (&version)[4])
{
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

class FileVersion : public ::testing::TestWithParam<Case>
{
};

TEST_P(FileVersion, ReadsTheFixedFileVersionOrSaysWhyNot)
{
    const Case &c = GetParam();
    const FileVersionResult result = winsys::readFixedFileVersion(fixturePath(c.file));
    EXPECT_EQ(result.kind, c.kind);
    if (c.kind == FileVersionResult::Ok) {
        EXPECT_EQ(text(result.version), text(c.version));
    } else {
        EXPECT_EQ(result.error, c.error);
    }
}

// The installer's version is read through its hold, by our own PE reader on both systems; it
// must answer as the reader by name does (version.dll on Windows), for every file that can be
// held at all.
TEST_P(FileVersion, ReadThroughAHoldAnswersTheSame)
{
    const Case &c = GetParam();
    winsys::HeldFile held;
    if (held.hold(fixturePath(c.file)) != 0) {
        EXPECT_EQ(c.kind, FileVersionResult::Unavailable) << "only a missing file or a folder";
        return;
    }
    const FileVersionResult byPath = winsys::readFixedFileVersion(fixturePath(c.file));
    const FileVersionResult byHold = winsys::readFixedFileVersion(held);
    EXPECT_EQ(byHold.kind, byPath.kind);
    EXPECT_EQ(byHold.error, byPath.error);
    EXPECT_EQ(text(byHold.version), text(byPath.version));
}

INSTANTIATE_TEST_SUITE_P(Executables, FileVersion, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.label);
                         });

} // namespace
