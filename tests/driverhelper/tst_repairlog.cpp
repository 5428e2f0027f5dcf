// The repair log: where it goes, what a line looks like byte for byte, the path helpers it is
// built from, and what becomes of a run whose log is refused.

#include "fakerepairsystem.h"
#include "repairlog.h"
#include "repairmodes.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

using namespace driverhelper;

namespace {

std::wstring units(std::initializer_list<unsigned> codeUnits)
{
    std::wstring text;
    for (unsigned unit : codeUnits)
        text += static_cast<wchar_t>(unit);
    return text;
}

// The trailing space belongs to the timestamp, so a message can follow it directly. Each field is
// padded to a fixed width, the year to four digits: year 987 gives "0987-07-04 12:30:00 ".
TEST(RepairLog, TimestampIsZeroPaddedLocalTimeAndASpace)
{
    struct Case
    {
        LocalTime time;
        std::wstring expected;
    };
    const Case cases[] = {
        {{2025, 1, 31, 9, 5, 3}, L"2025-01-31 09:05:03 "},
        {{1999, 12, 9, 23, 59, 59}, L"1999-12-09 23:59:59 "},
        {{2030, 10, 1, 0, 0, 0}, L"2030-10-01 00:00:00 "},
        {{987, 7, 4, 12, 30, 0}, L"0987-07-04 12:30:00 "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatLogTimestamp(c.time), c.expected);
}

TEST(RepairLog, LinesAreAppendedAsUtf8WithCrLfAndNoBom)
{
    // The fake starts with its clock at 2025-01-31 09:05:03, which the first expected line relies
    // on.
    FakeRepairSystem fake;
    // A path with Chinese folder names, as the helper's folder may well have.
    writeRepairLog(fake, L"INF missing path=C:\\\u9A71\u52A8\\a.inf");
    // Moving the clock between the two writes shows that the time is read anew for each line and
    // that the second line is added behind the first.
    fake.now = {2025, 2, 1, 10, 0, 0};
    writeRepairLog(fake, L"repair completed reboot=0");

    EXPECT_EQ(fake.writtenFiles[FakeRepairSystem::kDefaultLog],
              "2025-01-31 09:05:03 INF missing path=C:\\\xE9\xA9\xB1\xE5\x8A\xA8\\a.inf\r\n"
              "2025-02-01 10:00:00 repair completed reboot=0\r\n");
}

// A valid pair becomes one four-byte sequence: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600. A half without its partner becomes U+FFFD, bytes EF BF BD, and the character
// beside it must survive.
TEST(RepairLog, Utf8MatchesWindowsConversion)
{
    struct Case
    {
        const char *name;
        std::wstring text;
        std::string expected;
    };
    // The expected text of highSurrogateAlone is split into two literals because a hex escape
    // takes every hex digit after it: "\xBDA" would be read as one escape.
    std::vector<Case> cases = {
        {"ascii", L"stage success", "stage success"},
        {"latin", units({0xE9}), "\xC3\xA9"},
        {"chinese", units({0x9A71, 0x52A8}), "\xE9\xA9\xB1\xE5\x8A\xA8"},
        {"surrogatePair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
        {"highSurrogateAlone", units({0xD83D, 'A'}),
         "\xEF\xBF\xBD"
         "A"},
        {"lowSurrogateAlone", units({'A', 0xDE00}), "A\xEF\xBF\xBD"},
        {"highSurrogateAtEnd", units({'A', 0xD83D}), "A\xEF\xBF\xBD"},
        {"reversedPair", units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"lastBmpCharacter", units({0xFFFF}), "\xEF\xBF\xBF"},
    };
#if WCHAR_MAX > 0xFFFF
    // Where wchar_t holds whole code points (not on Windows).
    cases.push_back({"wideCodePoint", units({0x1F600}), "\xF0\x9F\x98\x80"});
    // 0x110000 is the first value past the last Unicode code point, 0x10FFFF, so it is replaced
    // just like a lone surrogate.
    cases.push_back({"beyondUnicode", units({0x110000}), "\xEF\xBF\xBD"});
#endif
    for (const Case &c : cases)
        EXPECT_EQ(toUtf8(c.text), c.expected) << c.name;
}

TEST(RepairLog, PathFallsBackFromProgramDataToOwnFolderToRelative)
{
    struct Case
    {
        const char *name;
        // A null pointer leaves the variable out of the environment altogether, which is not the
        // same as setting it to an empty text.
        const wchar_t *programData; // nullptr: unset
        std::wstring moduleName;
        std::wstring folder;
    };
    const Case cases[] = {
        {"programData", L"D:\\Data", L"C:\\Vantor\\Vantor-Driver-Helper.exe",
         L"D:\\Data\\Tessaron\\Vantor\\DriverRepair"},
        {"ownFolder", nullptr, L"C:\\Vantor\\Vantor-Driver-Helper.exe",
         L"C:\\Vantor\\Tessaron\\Vantor\\DriverRepair"},
        {"relative", nullptr, L"", L"Tessaron\\Vantor\\DriverRepair"},
        // Separators are taken as they come; Windows reads a doubled one as a single one.
        {"programDataWithTrailingSeparator", L"D:\\Data\\", L"C:\\Vantor\\x.exe",
         L"D:\\Data\\\\Tessaron\\Vantor\\DriverRepair"},
    };
    for (const Case &c : cases) {
        FakeRepairSystem fake;
        // Drops the variables the fake starts with; otherwise the two fallback cases would still
        // find a ProgramData folder.
        fake.environment.clear();
        if (c.programData)
            fake.environment[L"ProgramData"] = c.programData;
        fake.moduleName = c.moduleName;

        EXPECT_EQ(repairLogPath(fake), c.folder + L"\\driver-repair.log") << c.name;
        // The path that is reported and the place that is written to must agree, so one line is
        // really written: one folder asked for, one file made in it.
        writeRepairLog(fake, L"repair start mode=--repair-samba");
        EXPECT_EQ(fake.logFolders, std::vector<std::wstring>{c.folder}) << c.name;
        EXPECT_EQ(fake.writtenFiles.size(), 1u) << c.name;
        EXPECT_EQ(fake.writtenFiles.count(c.folder + L"\\driver-repair.log"), 1u) << c.name;
    }
}

// A refused log (its folder a junction, its file someone else's) is a log that cannot be
// written: every run ends as it would have, and each line goes to the debugger instead,
// with the reason.
TEST(RepairLog, RefusedLogChangesNoRunAndTellsTheDebugger)
{
    struct Case
    {
        const char *name;
        std::vector<std::wstring> arguments; // after the program's name
        bool packagesPresent;
        int exitCode;
        // The bare messages in order, without timestamp or the debugger's prefix.
        std::vector<std::wstring> lines;
    };
    const Case cases[] = {
        {"noArgument", {}, true, 2, {L"invalid command line"}},
        {"unknownSwitch",
         {L"--REPAIR-ACE1"},
         true,
         3,
         {L"repair start mode=--REPAIR-ACE1", L"unsupported mode=--REPAIR-ACE1"}},
        {"infMissing",
         {L"--repair-samba"},
         false,
         11,
         {L"repair start mode=--repair-samba",
          L"INF missing path=C:\\Vantor\\Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf"}},
        {"repaired",
         {L"--repair-samba"},
         true,
         0,
         {L"repair start mode=--repair-samba",
          L"stage success inf=C:\\Vantor\\Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf "
          L"destination=C:\\Windows\\INF\\oem9.inf",
          L"repair success hardware=USB\\VID_03EB&PID_6124 reboot=0",
          L"repair completed reboot=0"}},
    };
    const std::wstring reason =
        L"C:\\ProgramData\\Tessaron\\Vantor\\DriverRepair is a link (a junction or symbolic link)";
    for (const Case &c : cases) {
        // The accepted log runs first as the yardstick: the same exit code must come out with and
        // without the refusal.
        for (const bool refused : {false, true}) {
            FakeRepairSystem fake;
            fake.arguments.insert(fake.arguments.end(), c.arguments.begin(), c.arguments.end());
            if (c.packagesPresent)
                fake.files = {L"C:\\Vantor\\Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf"};
            // Queued for every case, though just "repaired" gets as far as staging; its oem9.inf
            // is the destination in the expected line.
            fake.storeAnswers.push_back({true, L"C:\\Windows\\INF\\oem9.inf", 0});
            if (refused)
                fake.logRefusal = reason;

            EXPECT_EQ(runHelper(fake), c.exitCode) << c.name << (refused ? " refused" : "");
            // The debugger gets the reason in brackets and then the message, as in "repair log
            // refused (... is a link ...): invalid command line".
            std::vector<std::wstring> told;
            for (const std::wstring &line : c.lines)
                told.push_back(L"repair log refused (" + reason + L"): " + line);
            if (refused) {
                EXPECT_TRUE(fake.writtenFiles.empty()) << c.name;
                EXPECT_EQ(fake.debugMessages, told) << c.name;
            } else {
                // Counting is enough here, as the refused run compares the text of the same lines.
                EXPECT_EQ(fake.logMessages().size(), c.lines.size()) << c.name;
                EXPECT_TRUE(fake.debugMessages.empty()) << c.name;
            }
            // Every line was offered to the log, refused or not.
            EXPECT_EQ(fake.logFolders.size(), c.lines.size()) << c.name;
        }
    }
}

// Whichever separator comes last decides, so "C:\Vantor/tools\helper.exe" gives "C:\Vantor/tools".
// A name without a separator gives an empty folder, which callers must take as unknown.
TEST(RepairLog, ExecutableDirectoryCutsAtLastSeparatorOfEitherKind)
{
    struct Case
    {
        std::wstring moduleName;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\Program Files (x86)\\Vantor\\Vantor-Driver-Helper.exe",
         L"C:\\Program Files (x86)\\Vantor"},
        {L"C:/Vantor/helper.exe", L"C:/Vantor"},
        {L"C:\\Vantor/tools\\helper.exe", L"C:\\Vantor/tools"},
        {L"\\\\server\\share\\helper.exe", L"\\\\server\\share"},
        {L"helper.exe", L""},
        {L"", L""},
    };
    for (const Case &c : cases) {
        FakeRepairSystem fake;
        fake.moduleName = c.moduleName;
        EXPECT_EQ(executableDirectory(fake), c.expected);
    }
}

// With an empty base, a backslash in front would turn a relative path into one from the root of
// the current drive. A separator that already ends the base is kept, hence the doubled one in the
// last line.
TEST(RepairLog, JoinPathAddsOneBackslashUnlessBaseIsEmpty)
{
    EXPECT_EQ(joinPath(L"C:\\Vantor", L"Drivers\\a.inf"), L"C:\\Vantor\\Drivers\\a.inf");
    EXPECT_EQ(joinPath(L"", L"Drivers\\a.inf"), L"Drivers\\a.inf");
    EXPECT_EQ(joinPath(L"C:\\", L"a.inf"), L"C:\\\\a.inf");
}

} // namespace
