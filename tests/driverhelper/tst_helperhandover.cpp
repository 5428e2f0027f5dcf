// The shipped i686 helper on a 64-bit Windows, started as its callers start it. Under WOW64
// Windows lets no 32-bit program install drivers, so the helper starts its x86-64 twin beside
// it with the same switch, waits for it and ends with the twin's exit code. Each start of a
// 32-bit program can take a minute or more under an emulator, so the cases are few: the
// twin's work on packages laid out like the real ones, and the twin missing. That any exit
// code passes through unchanged is shown by the logic's tests and tst_win32repairsystem.

#include "helpersandbox.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace helpertest;

// What makes the other cases mean anything: this program and the helper it starts are 32-bit
// processes on a 64-bit system.
TEST(Wow64, ThisIsA32BitProcessOnA64BitWindows)
{
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64)) << GetLastError();
    SYSTEM_INFO native = {};
    GetNativeSystemInfo(&native);
    std::cout << "pointer size " << sizeof(void *) << ", IsWow64Process " << wow64
              << ", native processor architecture " << native.wProcessorArchitecture
              << " (9: AMD64)" << std::endl;
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_TRUE(wow64);
    EXPECT_EQ(native.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
}

class HelperHandOver : public HelperSandbox
{
protected:
    void SetUp() override
    {
        HelperSandbox::SetUp();
        // Two program starts, the first of them perhaps emulated.
        runTimeoutMs_ = 10 * 60 * 1000;
        const std::wstring twin = builtHelperPath(L"VANTOR_DRIVER_HELPER_X64");
        ASSERT_FALSE(twin.empty()) << "VANTOR_DRIVER_HELPER_X64 is not set";
        fs::copy_file(twin, appDir_ / L"Vantor-Driver-Helper-x64.exe");
    }

    std::wstring handedOver(DWORD exitCode) const
    {
        return L"repair handed over to 64-bit helper path=" + appDir_.wstring() +
               L"\\Vantor-Driver-Helper-x64.exe exit=" + std::to_wstring(exitCode);
    }
};

TEST_F(HelperHandOver, TwinRepairsAndItsExitCodeComesBack)
{
    layAllPackages();
    // The twin installs for the hardware ids of the packages' amd64 models, not the x86 ones.
    const std::pair<const wchar_t *, const wchar_t *> offers[] = {
        {kWinUsbInf, L"USB\\VID_2B3E&PID_ACE1&MI_00"},
        {kCdcInf, L"USB\\VID_2B3E&PID_ACE1&MI_01"},
    };
    for (const auto &offer : offers) {
        const std::vector<std::wstring> ids = modelHardwareIds(infPath(offer.first), L"NTamd64");
        EXPECT_NE(std::find(ids.begin(), ids.end(), offer.second), ids.end())
            << narrow(offer.first);
    }

    EXPECT_EQ(run(L"--repair-ace1"), 0u);

    // Both processes log their start; the twin does the work, then the helper names it.
    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0], L"repair start mode=--repair-ace1");
    EXPECT_EQ(log[1], L"repair start mode=--repair-ace1");
    expectStaged(log[2], kWinUsbInf);
    EXPECT_EQ(log[3], L"repair success hardware=USB\\VID_2B3E&PID_ACE1&MI_00 reboot=0");
    expectStaged(log[4], kCdcInf);
    EXPECT_EQ(log[5], L"repair success hardware=USB\\VID_2B3E&PID_ACE1&MI_01 reboot=0");
    EXPECT_EQ(log[6], L"repair completed reboot=0");
    EXPECT_EQ(log[7], handedOver(0));
}

TEST_F(HelperHandOver, MissingTwinIsAnInstallFailure)
{
    layAllPackages();
    fs::remove(appDir_ / L"Vantor-Driver-Helper-x64.exe");

    EXPECT_EQ(run(L"--repair-samba"), 30u);
    EXPECT_EQ(logMessages(sandboxLog()),
              (std::vector<std::wstring>{L"repair start mode=--repair-samba",
                                         L"repair hand-over failed path=" + appDir_.wstring() +
                                             L"\\Vantor-Driver-Helper-x64.exe error=2"}));
}

} // namespace
