#include "driverinstall.h"

#include "repairlog.h"
#include "repairsystem.h"
#include "repairtarget.h"

#include <cstdint>

namespace driverhelper {

bool stageDriverPackage(RepairSystem &system, const std::wstring &infPath, std::uint32_t *errorOut)
{
    std::wstring storedName;
    std::uint32_t error = 0;
    if (errorOut)
        *errorOut = 0;
    if (system.copyInfToDriverStore(infPath, &storedName, &error)) {
        writeRepairLog(system, L"stage success inf=" + infPath + L" destination=" + storedName);
        return true;
    }
    // A repeated repair finds its package in the store already; that is what we wanted.
    if (error == kErrorFileExists) {
        writeRepairLog(system, L"stage existing inf=" + infPath);
        return true;
    }
    writeRepairLog(system, L"stage failed inf=" + infPath + L" error=" + std::to_wstring(error));
    if (errorOut)
        *errorOut = error;
    return false;
}

bool updateDeviceDriver(RepairSystem &system, const RepairTarget &target,
                        const std::wstring &infPath, bool *restartNeeded, std::uint32_t *errorOut)
{
    *restartNeeded = false;
    if (errorOut)
        *errorOut = 0;
    const std::wstring hardwareId = target.hardwareId;
    bool restart = false;
    std::uint32_t error = 0;
    if (system.installDriverForDevices(hardwareId, infPath, &restart, &error)) {
        *restartNeeded = restart;
        writeRepairLog(system, L"repair success hardware=" + hardwareId + L" reboot=" +
                                   (restart ? L"1" : L"0"));
        return true;
    }
    // The device is simply not plugged in. The package is staged, so Windows picks it when
    // the device arrives: nothing left to repair now.
    if (error == kErrorNoSuchDevInst || error == kErrorNotFound) {
        writeRepairLog(system, L"repair staged without present device hardware=" + hardwareId);
        return true;
    }
    writeRepairLog(system,
                   L"repair failed hardware=" + hardwareId + L" error=" + std::to_wstring(error));
    if (errorOut)
        *errorOut = error;
    return false;
}

} // namespace driverhelper
