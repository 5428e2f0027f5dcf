#pragma once

namespace driverhelper {

// One step of a repair: a driver package shipped beside the helper and the hardware id it is
// installed for. Both point at strings compiled into the program.
struct RepairTarget
{
    const wchar_t *infRelativePath;
    const wchar_t *hardwareId;
};

} // namespace driverhelper
