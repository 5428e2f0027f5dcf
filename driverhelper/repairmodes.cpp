#include "repairmodes.h"

#include "driverinstall.h"
#include "repairlog.h"
#include "repairsystem.h"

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

int runRepair(RepairSystem &system, const std::vector<RepairTarget> &targets)
{
    const std::wstring directory = executableDirectory(system);
    if (directory.empty()) {
        writeRepairLog(system, L"executable directory unavailable");
        return kExitNoExecutableDirectory;
    }

    // Once any step asks for a restart the run as a whole needs one.
    bool restartNeeded = false;
    for (const RepairTarget &target : targets) {
        const std::wstring infPath = joinPath(directory, target.infRelativePath);
        if (!system.isFile(infPath)) {
            writeRepairLog(system, L"INF missing path=" + infPath);
            return kExitInfMissing;
        }
        if (!stageDriverPackage(system, infPath))
            return kExitStageFailed;
        bool stepRestart = false;
        if (!updateDeviceDriver(system, target, infPath, &stepRestart))
            return kExitInstallFailed;
        if (stepRestart)
            restartNeeded = true;
    }

    writeRepairLog(system,
                   std::wstring(L"repair completed reboot=") + (restartNeeded ? L"1" : L"0"));
    return restartNeeded ? kExitRepairedRestartNeeded : kExitRepaired;
}

int runHelper(RepairSystem &system)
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
    return runRepair(system, targets);
}

} // namespace driverhelper
