#pragma once

#include "repairtarget.h"

#include <string>
#include <vector>

namespace driverhelper {

class RepairSystem;

// The process exit codes; the caller of the helper reads only these and the log.
enum ExitCode : int
{
    kExitRepaired = 0,
    kExitRepairedRestartNeeded = 1,
    kExitInvalidCommandLine = 2,
    kExitUnsupportedMode = 3,
    kExitNoExecutableDirectory = 10,
    kExitInfMissing = 11,
    kExitStageFailed = 20,
    kExitInstallFailed = 30,
};

// The steps of the mode named by a switch, in order; empty for anything but an exact switch.
std::vector<RepairTarget> repairTargetsForMode(const std::wstring &mode);

// Stages and installs each step in order and stops at the first failure.
int runRepair(RepairSystem &system, const std::vector<RepairTarget> &targets);

// The whole program: reads the command line, picks the mode and returns the exit code.
int runHelper(RepairSystem &system);

} // namespace driverhelper
