// The shipped program itself, started the way its caller starts it: in a folder of its own
// with a Drivers tree beside it, a command line and an environment, judged by exit code and
// log file. Under Wine the driver store really copies INF files; the device installer is a
// stub that reports success without a restart, so the other answers are covered by the
// logic's own tests.

#include "filelinks.h"
#include "helpersandbox.h"
#include "repairlog.h"

#include <cstdio>

#include <string>
#include <vector>

namespace {

using namespace helpertest;

class DriverHelperExe : public HelperSandbox
{
};

// --- Command line ----------------------------------------------------------------------------

TEST_F(DriverHelperExe, RefusesBadCommandLines)
{
    struct Case
    {
        std::wstring arguments;
        DWORD exitCode;
        std::vector<std::wstring> log;
    };
    const Case cases[] = {
        {L"", 2, {L"invalid command line"}},
        {L"--repair-ace1 --repair-samba", 2, {L"invalid command line"}},
        {L"--REPAIR-ACE1",
         3,
         {L"repair start mode=--REPAIR-ACE1", L"unsupported mode=--REPAIR-ACE1"}},
    };
    layAllPackages();
    for (const Case &c : cases) {
        fs::remove(sandboxLog());
        EXPECT_EQ(run(c.arguments), c.exitCode) << narrow(c.arguments);
        EXPECT_EQ(logMessages(sandboxLog()), c.log) << narrow(c.arguments);
    }
}

// --- The three modes -------------------------------------------------------------------------

struct ModeRun
{
    const char *name;
    std::wstring mode;
    std::vector<std::pair<std::wstring, std::wstring>> steps; // INF, hardware id
};

class DriverHelperMode : public DriverHelperExe, public testing::WithParamInterface<ModeRun>
{
};

TEST_P(DriverHelperMode, StagesAndInstallsEveryStep)
{
    const ModeRun &c = GetParam();
    layAllPackages();

    EXPECT_EQ(run(c.mode), 0u);

    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 2 * c.steps.size() + 2);
    EXPECT_EQ(log.front(), L"repair start mode=" + c.mode);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        expectStaged(log[1 + 2 * i], c.steps[i].first);
        EXPECT_EQ(log[2 + 2 * i], L"repair success hardware=" + c.steps[i].second + L" reboot=0");
    }
    EXPECT_EQ(log.back(), L"repair completed reboot=0");
}

INSTANTIATE_TEST_SUITE_P(
    AllSwitches, DriverHelperMode,
    testing::Values(ModeRun{"Ace1",
                            L"--repair-ace1",
                            {{kWinUsbInf, L"USB\\VID_2B3E&PID_ACE1&MI_00"},
                             {kCdcInf, L"USB\\VID_2B3E&PID_ACE1&MI_01"}}},
                    ModeRun{"Ace2",
                            L"--repair-ace2",
                            {{kWinUsbInf, L"USB\\VID_2B3E&PID_ACE2&MI_00"},
                             {kCdcInf, L"USB\\VID_2B3E&PID_ACE2&MI_01"}}},
                    ModeRun{"Samba", L"--repair-samba", {{kSambaInf, L"USB\\VID_03EB&PID_6124"}}}),
    [](const testing::TestParamInfo<ModeRun> &info) { return std::string(info.param.name); });

// --- Packages that are not there or not usable -----------------------------------------------

TEST_F(DriverHelperExe, MissingSecondPackageStopsAfterFirstStep)
{
    layPackage(kWinUsbInf);

    EXPECT_EQ(run(L"--repair-ace2"), 11u);

    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 4u);
    expectStaged(log[1], kWinUsbInf);
    EXPECT_EQ(log[2], L"repair success hardware=USB\\VID_2B3E&PID_ACE2&MI_00 reboot=0");
    EXPECT_EQ(log[3], L"INF missing path=" + infPath(kCdcInf));
}

TEST_F(DriverHelperExe, FolderInPlaceOfPackageCountsAsMissing)
{
    fs::create_directories(infPath(kSambaInf));

    EXPECT_EQ(run(L"--repair-samba"), 11u);
    EXPECT_EQ(logMessages(sandboxLog()),
              (std::vector<std::wstring>{L"repair start mode=--repair-samba",
                                         L"INF missing path=" + infPath(kSambaInf)}));
}

TEST_F(DriverHelperExe, PackageTheDriverStoreRejectsFailsStaging)
{
    writeBytes(infPath(kSambaInf), "this is no INF file\r\n");

    EXPECT_EQ(run(L"--repair-samba"), 20u);
    // SetupAPI's "expected a section name" (0xE0000000): its codes are written unsigned.
    EXPECT_EQ(logMessages(sandboxLog()),
              (std::vector<std::wstring>{L"repair start mode=--repair-samba",
                                         L"stage failed inf=" + infPath(kSambaInf) +
                                             L" error=3758096384"}));
}

// --- The log ---------------------------------------------------------------------------------

TEST_F(DriverHelperExe, WithoutProgramDataLogsBesideTheHelper)
{
    EXPECT_EQ(run(L"--unknown", ProgramData::Unset), 3u);

    EXPECT_EQ(
        logMessages(appDir_ / L"Tessaron" / L"Vantor" / L"DriverRepair" / L"driver-repair.log"),
        (std::vector<std::wstring>{L"repair start mode=--unknown", L"unsupported mode=--unknown"}));
    EXPECT_FALSE(fs::exists(sandboxLog()));
}

TEST_F(DriverHelperExe, ChineseFolderNameIsLoggedAsUtf8)
{
    // 驱动修复, "driver repair"
    placeHelperIn(root_ / L"\u9A71\u52A8\u4FEE\u590D");
    layAllPackages();

    EXPECT_EQ(run(L"--repair-samba"), 0u);

    const std::string folderInUtf8 = "\\\xE9\xA9\xB1\xE5\x8A\xA8\xE4\xBF\xAE\xE5\xA4\x8D\\Drivers";
    EXPECT_NE(
        readBytes(sandboxLog()).find("stage success inf=" + narrow(root_.wstring()) + folderInUtf8),
        std::string::npos);
    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 4u);
    expectStaged(log[1], kSambaInf);
}

TEST_F(DriverHelperExe, RunsAppendLinesStampedWithLocalTime)
{
    const std::string before = localTimeText();
    EXPECT_EQ(run(L"--first"), 3u);
    EXPECT_EQ(run(L"--second"), 3u);
    const std::string after = localTimeText();

    const std::vector<LogLine> lines = readLog(sandboxLog());
    std::vector<std::wstring> messages;
    for (const LogLine &line : lines) {
        messages.push_back(line.message);
        const std::string stamp = line.stamp.substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
    EXPECT_EQ(messages, (std::vector<std::wstring>{
                            L"repair start mode=--first", L"unsupported mode=--first",
                            L"repair start mode=--second", L"unsupported mode=--second"}));
}

// --- The DLL search --------------------------------------------------------------------------

// Windows looks for a DLL in the program's folder first, and an installation outside Program
// Files may let any user write there. A DLL planted under the name of one that the helper
// loads (newdev for the device installation; the others Windows' device installer may load)
// must not be loaded by the elevated helper. Wine, unlike Windows, prefers its own DLLs to
// those beside a program: the test's environment asks it for the ones the search finds first
// (WINEDLLOVERRIDES), which the first half shows to work.
TEST_F(DriverHelperExe, NeverLoadsLibrariesPlantedBesideIt)
{
    // The names are those the test's environment asks Wine to look for first
    // (WINEDLLOVERRIDES). Not version.dll: Wine's own setupapi imports it, and Wine resolves
    // the imports of its system DLLs by the program's search order, which puts the program's
    // folder first; Windows takes the dependencies of a KnownDLL from the system folder.
    const std::vector<std::wstring> names = {L"newdev.dll", L"cfgmgr32.dll", L"devobj.dll",
                                             L"wintrust.dll"};
    // The planted DLLs for the helper's machine, and one for this test's own.
    const fs::path planted = builtHelperPath(L"VANTOR_PLANTED_DLL");
    const fs::path plantedHere = builtHelperPath(L"VANTOR_PLANTED_DLL_TEST");
    ASSERT_FALSE(planted.empty() || plantedHere.empty());
    for (const std::wstring &name : names)
        fs::copy_file(planted, appDir_ / name);

    // A search that includes a folder with one of them planted finds it.
    const auto notLoaded = std::find_if(names.begin(), names.end(), [](const std::wstring &name) {
        return GetModuleHandleW(name.c_str()) == nullptr;
    });
    ASSERT_NE(notLoaded, names.end());
    const fs::path control = root_ / L"control";
    fs::create_directories(control);
    fs::copy_file(plantedHere, control / *notLoaded);
    ASSERT_TRUE(SetDllDirectoryW(control.c_str()));
    EXPECT_EQ(LoadLibraryW(notLoaded->c_str()), nullptr);
    SetDllDirectoryW(nullptr);
    ASSERT_TRUE(fs::exists(control / (*notLoaded + L".loaded"))) << narrow(*notLoaded);

    layAllPackages();
    EXPECT_EQ(run(L"--repair-samba"), 0u);
    for (const std::wstring &name : names)
        EXPECT_FALSE(fs::exists(appDir_ / (name + L".loaded"))) << narrow(name);
    EXPECT_EQ(logMessages(sandboxLog()).back(), L"repair completed reboot=0");
}

// Any user may make folders in ProgramData, so the log's place may hold a trap before the
// helper first runs: its folder a junction to where the user wants a file, or someone else's
// folder. The helper writes nothing through it and ends the run as it would with a log that
// cannot be written. A hard link in the log's place can only be made in the helper's own
// folder, which on Windows only the administrators can write to; under Wine the test can.
TEST_F(DriverHelperExe, WritesNothingThroughATrapInTheLogsPlace)
{
    struct Case
    {
        const char *name;
        // The trap is laid in the folder that a first run of the helper made.
        bool afterFirstRun;
        std::wstring (*arrange)(const fs::path &logFolder, const fs::path &precious);
    };
    const Case cases[] = {
        {"log folder leads elsewhere", false,
         [](const fs::path &folder, const fs::path &precious) {
             fs::create_directories(folder.parent_path());
             return filelinks::makeFolderLink(folder.wstring(), precious.parent_path().wstring());
         }},
        {"log folder of another user", false,
         [](const fs::path &folder, const fs::path &) {
             fs::create_directories(folder);
             return filelinks::giveToAnotherUser(folder.wstring());
         }},
        {"log file linked to another file", true,
         [](const fs::path &folder, const fs::path &precious) {
             fs::remove(folder / L"driver-repair.log");
             return filelinks::makeHardLink((folder / L"driver-repair.log").wstring(),
                                            precious.wstring());
         }},
    };
    layAllPackages();
    const fs::path logFolder = sandboxLog().parent_path();
    const fs::path elsewhere = root_ / L"elsewhere";
    const fs::path precious = elsewhere / L"precious.txt";
    for (const Case &c : cases) {
        // Wine removes what a link leads to; this removes the link.
        filelinks::removeTree((programData_ / L"Tessaron").wstring());
        filelinks::removeTree(elsewhere.wstring());
        writeBytes(precious, "precious\r\n");
        if (c.afterFirstRun) {
            EXPECT_EQ(run(L"--first"), 3u) << c.name;
        }
        const std::wstring how = c.arrange(logFolder, precious);
        if (how.empty()) {
            std::printf("skipped \"%s\": this machine cannot lay the trap out\n", c.name);
            continue;
        }

        EXPECT_EQ(run(L"--repair-samba"), 0u) << c.name << ", " << narrow(how);

        EXPECT_EQ(readBytes(precious), "precious\r\n") << c.name << ", " << narrow(how);
        std::vector<fs::path> found;
        for (const auto &entry : fs::directory_iterator(elsewhere))
            found.push_back(entry.path().filename());
        EXPECT_EQ(found, std::vector<fs::path>{L"precious.txt"}) << c.name << ", " << narrow(how);
    }
    filelinks::removeTree((programData_ / L"Tessaron").wstring());
}

// --- The program file ------------------------------------------------------------------------

std::wstring versionString(const std::vector<char> &block, const wchar_t *name)
{
    void *value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0)
        return std::wstring();
    return std::wstring(static_cast<const wchar_t *>(value));
}

// Each helper the build made: the one under test, and in the i686 tree also the shipped i686
// one (VANTOR_DRIVER_HELPER_I686). Each names itself in its version resource.
TEST(DriverHelperProgram, CarriesVersionAndAdministratorManifest)
{
    std::vector<std::wstring> helpers = {builtHelperPath()};
    if (!builtHelperPath(L"VANTOR_DRIVER_HELPER_I686").empty())
        helpers.push_back(builtHelperPath(L"VANTOR_DRIVER_HELPER_I686"));
    for (const std::wstring &helper : helpers) {
        SCOPED_TRACE(narrow(helper));
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(helper.c_str(), &ignored);
        ASSERT_GT(size, 0u);
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(helper.c_str(), 0, size, block.data()));

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT fixedLength = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed),
                                   &fixedLength));
        EXPECT_EQ(fixed->dwFileVersionMS, DWORD(0x00010004));
        EXPECT_EQ(fixed->dwFileVersionLS, DWORD(0x00010000));
        EXPECT_EQ(fixed->dwProductVersionMS, DWORD(0x00010004));
        EXPECT_EQ(fixed->dwProductVersionLS, DWORD(0x00010000));

        const std::pair<const wchar_t *, std::wstring> strings[] = {
            {L"FileVersion", L"1.4.1.0"},
            {L"ProductVersion", L"1.4.1.0"},
            {L"CompanyName", L"Tessaron"},
            {L"FileDescription", L"Vantor Device Driver Repair Helper"},
            {L"ProductName", L"Vantor Driver Helper"},
            {L"OriginalFilename", fs::path(helper).filename().wstring()},
        };
        for (const auto &entry : strings)
            EXPECT_EQ(versionString(block, entry.first), entry.second) << narrow(entry.first);

        HMODULE image = LoadLibraryExW(helper.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(image, nullptr);
        HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
        ASSERT_NE(resource, nullptr) << "no application manifest";
        HGLOBAL loaded = LoadResource(image, resource);
        const std::string manifest(static_cast<const char *>(LockResource(loaded)),
                                   SizeofResource(image, resource));
        FreeLibrary(image);
        EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos) << manifest;
    }
}

// --- The log's encoding against Windows' own -------------------------------------------------

TEST(DriverHelperUtf8, AgreesWithWideCharToMultiByte)
{
    const std::wstring cases[] = {
        L"INF missing path=C:\\Program Files (x86)\\Vantor\\Drivers",
        L"C:\\\u9A71\u52A8\u4FEE\u590D\\\u00E9\u00DF",
        std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'},
        std::wstring{L'a', wchar_t(0xD83D), L'b'},
        std::wstring{L'a', wchar_t(0xDE00)},
        std::wstring{wchar_t(0xD83D)},
        std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)},
        std::wstring{wchar_t(0xFFFE), wchar_t(0xFFFF), wchar_t(0x7FF), wchar_t(0x800)},
    };
    for (const std::wstring &text : cases)
        EXPECT_EQ(driverhelper::toUtf8(text), narrow(text));
}

} // namespace
