// The helper's decisions, driven through a scripted stand-in for Windows: which packages it
// stages and installs for which switch, how it reads the driver store's and the device
// installer's answers, and the exit code and log lines that the caller sees.

#include "fakerepairsystem.h"
#include "repairmodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using driverhelper::HandOver;
using driverhelper::runHelper;
using Store = FakeRepairSystem::StoreAnswer;
using Install = FakeRepairSystem::InstallAnswer;
using Program = FakeRepairSystem::ProgramAnswer;

namespace {

// These paths must equal what the helper itself puts together from its own folder, C:\Vantor, and
// the package folders, because the fake finds files by their full path.
const std::wstring kWinUsbInf = L"C:\\Vantor\\Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf";
const std::wstring kCdcInf = L"C:\\Vantor\\Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf";
const std::wstring kSambaInf = L"C:\\Vantor\\Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf";
// The same paths as narrow text, since the fake hands its log messages back narrow. Change them
// together with the wide ones above.
const std::string kWinUsbInfText = "C:\\Vantor\\Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf";
const std::string kCdcInfText = "C:\\Vantor\\Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf";

const std::string kAce1Interface0 = "USB\\VID_2B3E&PID_ACE1&MI_00";
const std::string kAce1Interface1 = "USB\\VID_2B3E&PID_ACE1&MI_01";

// A helper installed in C:\Vantor with every package beside it, started with one switch.
FakeRepairSystem installedHelper(const std::wstring &mode)
{
    // What is not set here keeps the fake's defaults: a program in C:\Vantor, no WOW64, and calls
    // that succeed without a restart when no answer is queued.
    FakeRepairSystem fake;
    fake.files = {kWinUsbInf, kCdcInf, kSambaInf};
    // The fake already holds the program's name as its first argument, so the switch becomes the
    // second.
    fake.arguments.push_back(mode);
    return fake;
}

// Takes the list by value so that it can put the start line in front: mode "--repair-ace1" with
// one line gives "repair start mode=--repair-ace1" and then that line.
std::vector<std::string> withStartLine(const std::string &mode, std::vector<std::string> rest)
{
    rest.insert(rest.begin(), "repair start mode=" + mode);
    return rest;
}

// --- What the driver store and the device installer answer ----------------------------------

struct DriverAnswers
{
    // Becomes the last part of the test's name, so it must be unique in its table and hold no
    // spaces.
    const char *name;
    // One answer for each staging call, in the order of the calls: whether the package was stored,
    // the path of the stored copy, and the error code.
    std::vector<Store> store;
    // One answer for each install call: success, restart wanted, error code. An empty list or an
    // empty answer stands for success without a restart.
    std::vector<Install> install;
    int exitCode;
    std::vector<std::string> log; // after the start line
};

class DriverAnswerTest : public testing::TestWithParam<DriverAnswers>
{
};

// Both answer queues are filled before the run and used up step by step. The whole log is
// compared, so a line too many after a failure that should stop the run fails the test as well.
TEST_P(DriverAnswerTest, GiveExitCodeAndLogLines)
{
    const DriverAnswers &c = GetParam();
    FakeRepairSystem fake = installedHelper(L"--repair-ace1");
    fake.storeAnswers.assign(c.store.begin(), c.store.end());
    fake.installAnswers.assign(c.install.begin(), c.install.end());

    EXPECT_EQ(runHelper(fake), c.exitCode);
    EXPECT_EQ(fake.logMessages(), withStartLine("--repair-ace1", c.log));
}

// Two different destinations, so that a log line naming the wrong step's stored copy would show.
const Store kStoredAsOem7{true, L"C:\\Windows\\INF\\oem7.inf", 0};
const Store kStoredAsOem8{true, L"C:\\Windows\\INF\\oem8.inf", 0};

// Each step stages its package and then installs it, and the first real failure ends the run: 20
// from staging, 30 from installing, with no "repair completed" line. A package already in the
// store (80) or a device that is not there (0xE000020B, 1168) is no failure. A restart wanted by
// any step is remembered: reboot=1 and then reboot=0 end with reboot=1 and exit code 1, unless a
// later step fails. Read as signed, 0xE000022F would be logged as -536870353 instead of
// 3758096943.
INSTANTIATE_TEST_SUITE_P(
    RepairAce1, DriverAnswerTest,
    testing::Values(
        DriverAnswers{
            "BothStoredAndInstalled",
            {kStoredAsOem7, kStoredAsOem8},
            {},
            0,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair success hardware=" + kAce1Interface0 + " reboot=0",
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair success hardware=" + kAce1Interface1 + " reboot=0",
             "repair completed reboot=0"}},
        DriverAnswers{
            "AlreadyInStoreContinues",
            {{false, L"", 80}, kStoredAsOem8},
            {},
            0,
            {"stage existing inf=" + kWinUsbInfText,
             "repair success hardware=" + kAce1Interface0 + " reboot=0",
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair success hardware=" + kAce1Interface1 + " reboot=0",
             "repair completed reboot=0"}},
        DriverAnswers{"AccessDeniedOnStagingStops",
                      {{false, L"", 5}},
                      {},
                      20,
                      {"stage failed inf=" + kWinUsbInfText + " error=5"}},
        // SetupAPI's own codes have the top bit set and must not come out negative.
        DriverAnswers{
            "SetupApiCodeWrittenUnsigned",
            {kStoredAsOem7, {false, L"", 0xE000022F}},
            {},
            20,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair success hardware=" + kAce1Interface0 + " reboot=0",
             "stage failed inf=" + kCdcInfText + " error=3758096943"}},
        // The first answer also raises the restart flag: a failed call's flag means nothing.
        DriverAnswers{
            "NoDeviceInstanceIsSuccessWithoutRestart",
            {kStoredAsOem7, kStoredAsOem8},
            {{false, true, 0xE000020B}, {false, false, 0xE000020B}},
            0,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair staged without present device hardware=" + kAce1Interface0,
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair staged without present device hardware=" + kAce1Interface1,
             "repair completed reboot=0"}},
        DriverAnswers{
            "NotFoundIsSuccessWithoutRestart",
            {kStoredAsOem7, kStoredAsOem8},
            {{false, false, 1168}, {}},
            0,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair staged without present device hardware=" + kAce1Interface0,
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair success hardware=" + kAce1Interface1 + " reboot=0",
             "repair completed reboot=0"}},
        DriverAnswers{
            "InstallFailureStops",
            {kStoredAsOem7},
            {{false, false, 87}},
            30,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair failed hardware=" + kAce1Interface0 + " error=87"}},
        DriverAnswers{
            "RestartOnFirstStepOnlyStillRestarts",
            {kStoredAsOem7, kStoredAsOem8},
            {{true, true, 0}, {true, false, 0}},
            1,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair success hardware=" + kAce1Interface0 + " reboot=1",
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair success hardware=" + kAce1Interface1 + " reboot=0",
             "repair completed reboot=1"}},
        DriverAnswers{
            "FailureAfterRestartRequestIsFailure",
            {kStoredAsOem7, kStoredAsOem8},
            {{true, true, 0}, {false, false, 5}},
            30,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair success hardware=" + kAce1Interface0 + " reboot=1",
             "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
             "repair failed hardware=" + kAce1Interface1 + " error=5"}}),
    [](const testing::TestParamInfo<DriverAnswers> &info) { return std::string(info.param.name); });

// --- The 32-bit helper on a 64-bit Windows ---------------------------------------------------

struct HandOverCase
{
    const char *name;
    // What the program under test may do: ToNativeHelper for the 32-bit helper, Never for the
    // 64-bit one.
    HandOver handOver;
    // What the fake says when asked whether this process runs under WOW64, set apart from the
    // driver calls' answers so that the two signals can disagree.
    bool wow64;
    std::vector<Store> store;
    std::vector<Install> install;
    // Whether the program started, the exit code it ended with, and the error if it did not start:
    // {true, 11, 0} is a run that ended with 11, {false, 0, 2} a start that failed with error 2.
    Program nativeHelper;
    int exitCode;
    // Also true where the start fails, because the fake records the attempt: the missing helper
    // was asked for, once.
    bool nativeHelperRuns;
    std::vector<std::string> log; // after the start line
};

class HandOverTest : public testing::TestWithParam<HandOverCase>
{
};

// Checks the answer from three sides: the exit code, the full log, and the start of the other
// program with its path and switch.
TEST_P(HandOverTest, GivesTheWorkToTheNativeHelperOnlyUnderWow64)
{
    const HandOverCase &c = GetParam();
    FakeRepairSystem fake = installedHelper(L"--repair-ace1");
    fake.wow64 = c.wow64;
    fake.storeAnswers.assign(c.store.begin(), c.store.end());
    fake.installAnswers.assign(c.install.begin(), c.install.end());
    // Set for every case; where no hand-over is expected it is not used, and the empty programRuns
    // below shows that.
    fake.programAnswer = c.nativeHelper;

    EXPECT_EQ(runHelper(fake, c.handOver), c.exitCode);
    EXPECT_EQ(fake.logMessages(), withStartLine("--repair-ace1", c.log));
    if (c.nativeHelperRuns) {
        // Must stop the test when it fails, because the next lines read the first entry. One run
        // exactly: a second start would repeat the repair.
        ASSERT_EQ(fake.programRuns.size(), 1u);
        // The native helper is looked for in the helper's own folder, by full path, and gets the
        // switch unchanged, so it begins with the first step even if this process had already done
        // a part.
        EXPECT_EQ(fake.programRuns[0].program, L"C:\\Vantor\\Vantor-Driver-Helper-x64.exe");
        EXPECT_EQ(fake.programRuns[0].argument, L"--repair-ace1");
    } else {
        EXPECT_TRUE(fake.programRuns.empty());
    }
}

// These texts are built when the program starts, in the order they are declared, so the path has
// to stand before the two messages made from it.
const std::string kNativeHelper = "C:\\Vantor\\Vantor-Driver-Helper-x64.exe";
const std::string kHandedOver = "repair handed over to 64-bit helper path=" + kNativeHelper;
const std::string kHandOverFailed = "repair hand-over failed path=" + kNativeHelper;
// The full log of a repair done in this process, with its closing line, shared by the cases in
// which no other program is started.
const std::string kBothStepsDone[] = {
    "stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
    "repair success hardware=" + kAce1Interface0 + " reboot=0",
    "stage success inf=" + kCdcInfText + " destination=C:\\Windows\\INF\\oem8.inf",
    "repair success hardware=" + kAce1Interface1 + " reboot=0", "repair completed reboot=0"};
// The code Windows gives a 32-bit caller for driver work on a 64-bit system. It appears in the log
// as 3758096949, its unsigned value.
const Store kInWow64OnStaging{false, L"", 0xE0000235};
const Install kInWow64OnInstall{false, false, 0xE0000235};

// Two signals lead to a hand-over. If the process is known to run under WOW64, it happens before
// any step, so the log holds no staging line. Otherwise 0xE0000235 from staging or installing
// triggers it, after that call's failure has been logged. The other program's exit code is then
// the result, even 0xC0000005, which is negative as an int but logged as 3221225477. If it cannot
// be started the result is 30. With HandOver::Never both signals are ignored, and 0xE0000235 is an
// ordinary failure with 30.
INSTANTIATE_TEST_SUITE_P(
    RepairAce1, HandOverTest,
    testing::Values(
        // Nothing is staged by the 32-bit process; the native helper's code is the answer.
        HandOverCase{"Wow64HandsOverAndPassesTheExitCodeOn",
                     HandOver::ToNativeHelper,
                     true,
                     {},
                     {},
                     {true, 1, 0},
                     1,
                     true,
                     {kHandedOver + " exit=1"}},
        HandOverCase{"Wow64PassesAFailureOn",
                     HandOver::ToNativeHelper,
                     true,
                     {},
                     {},
                     {true, 11, 0},
                     11,
                     true,
                     {kHandedOver + " exit=11"}},
        // A crash of the native helper ends it with an NTSTATUS: no success either.
        HandOverCase{"CrashedNativeHelperIsNoSuccess",
                     HandOver::ToNativeHelper,
                     true,
                     {},
                     {},
                     {true, 0xC0000005, 0},
                     int(0xC0000005),
                     true,
                     {kHandedOver + " exit=3221225477"}},
        HandOverCase{"NativeHelperMissingIsInstallFailure",
                     HandOver::ToNativeHelper,
                     true,
                     {},
                     {},
                     {false, 0, 2},
                     30,
                     true,
                     {kHandOverFailed + " error=2"}},
        HandOverCase{"NativeHelperThatCannotStartIsInstallFailure",
                     HandOver::ToNativeHelper,
                     true,
                     {},
                     {},
                     {false, 0, 193},
                     30,
                     true,
                     {kHandOverFailed + " error=193"}},
        HandOverCase{"ThirtyTwoBitSystemRepairsItself",
                     HandOver::ToNativeHelper,
                     false,
                     {kStoredAsOem7, kStoredAsOem8},
                     {},
                     {},
                     0,
                     false,
                     {std::begin(kBothStepsDone), std::end(kBothStepsDone)}},
        // Windows' answer to the calls is the signal too, should IsWow64Process not tell.
        HandOverCase{
            "InWow64FromInstallHandsOver",
            HandOver::ToNativeHelper,
            false,
            {kStoredAsOem7},
            {kInWow64OnInstall},
            {true, 0, 0},
            0,
            true,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair failed hardware=" + kAce1Interface0 + " error=3758096949",
             kHandedOver + " exit=0"}},
        HandOverCase{
            "InWow64FromStagingHandsOver",
            HandOver::ToNativeHelper,
            false,
            {kInWow64OnStaging},
            {},
            {true, 0, 0},
            0,
            true,
            {"stage failed inf=" + kWinUsbInfText + " error=3758096949", kHandedOver + " exit=0"}},
        // The native helper itself never starts another, whatever it is told.
        HandOverCase{"NativeHelperIgnoresWow64",
                     HandOver::Never,
                     true,
                     {kStoredAsOem7, kStoredAsOem8},
                     {},
                     {},
                     0,
                     false,
                     {std::begin(kBothStepsDone), std::end(kBothStepsDone)}},
        HandOverCase{
            "NativeHelperFailsOnInWow64",
            HandOver::Never,
            false,
            {kStoredAsOem7},
            {kInWow64OnInstall},
            {},
            30,
            false,
            {"stage success inf=" + kWinUsbInfText + " destination=C:\\Windows\\INF\\oem7.inf",
             "repair failed hardware=" + kAce1Interface0 + " error=3758096949"}}),
    [](const testing::TestParamInfo<HandOverCase> &info) { return std::string(info.param.name); });

// The other helper's path is made from the own folder, so a module name without a folder must end
// the run with 10 before any program is started, even under WOW64.
TEST(HandOver, NeedsTheOwnFolderFirst)
{
    FakeRepairSystem fake = installedHelper(L"--repair-samba");
    fake.moduleName = L"Vantor-Driver-Helper.exe";
    fake.wow64 = true;

    EXPECT_EQ(runHelper(fake, HandOver::ToNativeHelper), 10);
    EXPECT_TRUE(fake.programRuns.empty());
}

// The switch is checked before the hand-over, so an unknown or empty one ends with 3 in this
// process and starts no second program.
TEST(HandOver, BadCommandLinesAreAnsweredWithoutIt)
{
    for (const wchar_t *argument : {L"--repair-ace3", L""}) {
        FakeRepairSystem fake = installedHelper(argument);
        fake.wow64 = true;
        EXPECT_EQ(runHelper(fake, HandOver::ToNativeHelper), 3);
        EXPECT_TRUE(fake.programRuns.empty());
    }
}

// --- Command line ----------------------------------------------------------------------------

struct CommandLine
{
    const char *name;
    // False makes the fake's splitting of the command line fail, whatever the arguments are.
    bool splitSucceeds;
    std::vector<std::wstring> arguments; // after the program name
    int exitCode;
    // The whole log this time, start line included, because the runs that end with 2 do not write
    // one.
    std::vector<std::string> log;
};

class CommandLineTest : public testing::TestWithParam<CommandLine>
{
};

TEST_P(CommandLineTest, IsRefusedBeforeAnyWork)
{
    const CommandLine &c = GetParam();
    // The switch given here is a placeholder; the resize below cuts it off again and leaves just
    // the program's name in front of the case's arguments.
    FakeRepairSystem fake = installedHelper(L"unused");
    fake.splitSucceeds = c.splitSucceeds;
    fake.arguments.resize(1);
    fake.arguments.insert(fake.arguments.end(), c.arguments.begin(), c.arguments.end());

    EXPECT_EQ(runHelper(fake), c.exitCode);
    EXPECT_EQ(fake.logMessages(), c.log);
    // All packages are in place, so nothing but the command line can have kept the helper from
    // staging and installing.
    EXPECT_TRUE(fake.stagedInfs.empty());
    EXPECT_TRUE(fake.installs.empty());
}

// There are two stages of refusal. Anything but exactly one argument, or a line that cannot be
// split, gives 2 without a start line. A single argument that matches no switch gives 3, after the
// start line has logged it. The match is exact: capitals or a trailing space make a switch
// unknown, and an empty argument still counts as one. CannotBeSplit carries a valid switch, so the
// failed split alone decides.
INSTANTIATE_TEST_SUITE_P(
    Switches, CommandLineTest,
    testing::Values(
        CommandLine{"CannotBeSplit", false, {L"--repair-ace1"}, 2, {"invalid command line"}},
        CommandLine{"NoArgument", true, {}, 2, {"invalid command line"}},
        CommandLine{"TwoArguments",
                    true,
                    {L"--repair-ace1", L"--repair-samba"},
                    2,
                    {"invalid command line"}},
        CommandLine{"SwitchInCapitals",
                    true,
                    {L"--REPAIR-ACE1"},
                    3,
                    {"repair start mode=--REPAIR-ACE1", "unsupported mode=--REPAIR-ACE1"}},
        CommandLine{"SwitchWithTrailingSpace",
                    true,
                    {L"--repair-samba "},
                    3,
                    {"repair start mode=--repair-samba ", "unsupported mode=--repair-samba "}},
        CommandLine{"EmptyArgument", true, {L""}, 3, {"repair start mode=", "unsupported mode="}}),
    [](const testing::TestParamInfo<CommandLine> &info) { return std::string(info.param.name); });

// --- Modes -----------------------------------------------------------------------------------

struct Mode
{
    const char *name;
    std::wstring mode;
    // The expected calls in order, each a hardware id with the package installed for it. The
    // staging order is taken from the same list.
    std::vector<FakeRepairSystem::InstallCall> steps;
};

class ModeTest : public testing::TestWithParam<Mode>
{
};

// No answers are queued, so every call succeeds and the run goes through all its steps. What
// remains to compare is which package goes with which hardware id, and in what order.
TEST_P(ModeTest, InstallsItsPackagesForItsHardwareIdsInOrder)
{
    const Mode &c = GetParam();
    FakeRepairSystem fake = installedHelper(c.mode);

    EXPECT_EQ(runHelper(fake), 0);

    std::vector<std::wstring> stagedInOrder;
    for (const auto &step : c.steps)
        stagedInOrder.push_back(step.infPath);
    EXPECT_EQ(fake.stagedInfs, stagedInOrder);
    // Stops the test when the counts differ, as the loop reads both lists by the same index.
    ASSERT_EQ(fake.installs.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(fake.installs[i].hardwareId, c.steps[i].hardwareId) << "step " << i + 1;
        EXPECT_EQ(fake.installs[i].infPath, c.steps[i].infPath) << "step " << i + 1;
    }
    // Calling back() on an empty list is undefined, so this has to end the test first.
    ASSERT_FALSE(fake.logMessages().empty());
    EXPECT_EQ(fake.logMessages().back(), "repair completed reboot=0");
}

// The two ACE switches share both packages and differ in the product id alone: interface 0 gets
// the WinUSB package and interface 1 the CDC one. A mix-up of ids between the switches would show
// here.
INSTANTIATE_TEST_SUITE_P(
    AllSwitches, ModeTest,
    testing::Values(Mode{"Ace1",
                         L"--repair-ace1",
                         {{L"USB\\VID_2B3E&PID_ACE1&MI_00", kWinUsbInf},
                          {L"USB\\VID_2B3E&PID_ACE1&MI_01", kCdcInf}}},
                    Mode{"Ace2",
                         L"--repair-ace2",
                         {{L"USB\\VID_2B3E&PID_ACE2&MI_00", kWinUsbInf},
                          {L"USB\\VID_2B3E&PID_ACE2&MI_01", kCdcInf}}},
                    Mode{"Samba", L"--repair-samba", {{L"USB\\VID_03EB&PID_6124", kSambaInf}}}),
    [](const testing::TestParamInfo<Mode> &info) { return std::string(info.param.name); });

// --- Before and between the steps ------------------------------------------------------------

TEST(RunRepair, WithoutOwnFolderInstallsNothing)
{
    FakeRepairSystem fake = installedHelper(L"--repair-samba");
    // A bare file name has no folder part, so the packages cannot be located although all of them
    // are there. The helper gives up with 10 rather than look for them relative to the current
    // folder.
    fake.moduleName = L"Vantor-Driver-Helper.exe";

    EXPECT_EQ(runHelper(fake), 10);
    EXPECT_EQ(fake.logMessages(),
              withStartLine("--repair-samba", {"executable directory unavailable"}));
    EXPECT_TRUE(fake.stagedInfs.empty());
}

TEST(RunRepair, MissingSecondPackageKeepsFirstStepAndNamesFullPath)
{
    FakeRepairSystem fake = installedHelper(L"--repair-ace2");
    // Just the second package is taken away, so the first step can still run to its end.
    fake.files.erase(kCdcInf);
    // One answer is enough: the second step ends at the missing file, before it reaches the store.
    fake.storeAnswers = {kStoredAsOem7};

    // Each package is looked for when its step begins, not all of them up front. So the first is
    // staged and installed, and then the run ends with 11. Nothing is undone, and the closing
    // "repair completed" line is absent.
    EXPECT_EQ(runHelper(fake), 11);
    EXPECT_EQ(fake.logMessages(),
              withStartLine("--repair-ace2",
                            {"stage success inf=" + kWinUsbInfText +
                                 " destination=C:\\Windows\\INF\\oem7.inf",
                             "repair success hardware=USB\\VID_2B3E&PID_ACE2&MI_00 reboot=0",
                             "INF missing path=" + kCdcInfText}));
    // The missing package must not have been offered to the driver store at all.
    EXPECT_EQ(fake.stagedInfs, std::vector<std::wstring>{kWinUsbInf});
}

} // namespace
