#pragma once

#include <cstdint>
#include <string>

namespace driverhelper {

class RepairSystem;
struct RepairTarget;

// Puts the package into the driver store. True when it is there afterwards, newly copied or
// already present. Writes one log line. On failure error (when given) is Windows' code.
bool stageDriverPackage(RepairSystem &system, const std::wstring &infPath,
                        std::uint32_t *error = nullptr);

// Installs the package for the target's hardware id. True on success and also when no such
// device is present (the staged package then serves the device when it arrives).
// restartNeeded is set only when Windows asks for a restart. Writes one log line. On failure
// error (when given) is Windows' code.
bool updateDeviceDriver(RepairSystem &system, const RepairTarget &target,
                        const std::wstring &infPath, bool *restartNeeded,
                        std::uint32_t *error = nullptr);

} // namespace driverhelper
