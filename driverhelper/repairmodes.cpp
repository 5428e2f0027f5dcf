#include "repairmodes.h"

#include "driverinstall.h"
#include "repairlog.h"
#include "repairsystem.h"

#include <cstdint>

namespace driverhelper {

namespace {

struct ModeStep
{
    const wchar_t *mode;
    RepairTarget target;
};

// Both ACE products share the two packages (interface 0 WinUSB, interface 1 CDC) and differ
// only in the product id; SAM-BA is the boot loader's single CDC interface.
const ModeStep kModeSteps[] = {
    {L"--repair-ace1",
     {L"Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf", L"USB\\VID_2B3E&PID_ACE1&MI_00"}},
    {L"--repair-ace1",
     {L"Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf", L"USB\\VID_2B3E&PID_ACE1&MI_01"}},
    {L"--repair-ace2",
     {L"Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf", L"USB\\VID_2B3E&PID_ACE2&MI_00"}},
    {L"--repair-ace2",
     {L"Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf", L"USB\\VID_2B3E&PID_ACE2&MI_01"}},
    {L"--repair-samba",
     {L"Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf", L"USB\\VID_03EB&PID_6124"}},
};

// Runs the whole mode again in the x86-64 helper; what this process staged before is simply
// found in the store again ("exists" counts as staged). The caller reads our exit code, so
// theirs passes through unchanged, and one line records the hand-over.
int handOverToNativeHelper(RepairSystem &system, const std::wstring &directory,
                           const std::wstring &mode)
{
    const std::wstring helper = joinPath(directory, kNativeHelperFileName);
    std::uint32_t exitCode = 0;
    std::uint32_t error = 0;
    if (!system.runProgram(helper, mode, &exitCode, &error)) {
        // Never success: the drivers were not installed.
        writeRepairLog(system, L"repair hand-over failed path=" + helper + L" error=" +
                                   std::to_wstring(error));
        return kExitInstallFailed;
    }
    writeRepairLog(system, L"repair handed over to 64-bit helper path=" + helper + L" exit=" +
                               std::to_wstring(exitCode));
    return static_cast<int>(exitCode);
}

} // namespace

std::vector<RepairTarget> repairTargetsForMode(const std::wstring &mode)
{
    std::vector<RepairTarget> targets;
    for (const ModeStep &step : kModeSteps) {
        if (mode == step.mode)
            targets.push_back(step.target);
    }
    return targets;
}

int runRepair(RepairSystem &system, const std::vector<RepairTarget> &targets,
              const std::wstring &mode, HandOver handOver)
{
    const std::wstring directory = executableDirectory(system);
    if (directory.empty()) {
        writeRepairLog(system, L"executable directory unavailable");
        return kExitNoExecutableDirectory;
    }
    const bool mayHandOver = handOver == HandOver::ToNativeHelper;
    if (mayHandOver && system.isWow64Process())
        return handOverToNativeHelper(system, directory, mode);

    // Once any step asks for a restart the run as a whole needs one.
    bool restartNeeded = false;
    for (const RepairTarget &target : targets) {
        const std::wstring infPath = joinPath(directory, target.infRelativePath);
        if (!system.isFile(infPath)) {
            writeRepairLog(system, L"INF missing path=" + infPath);
            return kExitInfMissing;
        }
        // Should the system not own up to WOW64, its answer to the calls still says so.
        std::uint32_t error = 0;
        if (!stageDriverPackage(system, infPath, &error)) {
            if (mayHandOver && error == kErrorInWow64)
                return handOverToNativeHelper(system, directory, mode);
            return kExitStageFailed;
        }
        bool stepRestart = false;
        if (!updateDeviceDriver(system, target, infPath, &stepRestart, &error)) {
            if (mayHandOver && error == kErrorInWow64)
                return handOverToNativeHelper(system, directory, mode);
            return kExitInstallFailed;
        }
        if (stepRestart)
            restartNeeded = true;
    }

    writeRepairLog(system,
                   std::wstring(L"repair completed reboot=") + (restartNeeded ? L"1" : L"0"));
    return restartNeeded ? kExitRepairedRestartNeeded : kExitRepaired;
}

int runHelper(RepairSystem &system, HandOver handOver)
{
    std::vector<std::wstring> arguments;
    if (!system.commandLineArguments(&arguments) || arguments.size() != 2) {
        writeRepairLog(system, L"invalid command line");
        return kExitInvalidCommandLine;
    }
    const std::wstring mode = arguments[1];
    writeRepairLog(system, L"repair start mode=" + mode);

    const std::vector<RepairTarget> targets = repairTargetsForMode(mode);
    if (targets.empty()) {
        writeRepairLog(system, L"unsupported mode=" + mode);
        return kExitUnsupportedMode;
    }
    return runRepair(system, targets, mode, handOver);
}

} // namespace driverhelper
