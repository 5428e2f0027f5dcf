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

// On a 64-bit Windows only a 64-bit program may install drivers: a 32-bit helper there gets
// ERROR_IN_WOW64 and must let its x86-64 twin, shipped beside it, do the work. The 64-bit
// helper never hands over, whatever it is told.
enum class HandOver
{
    Never,
    ToNativeHelper,
};

// File name of the x86-64 helper, in the folder of the 32-bit one.
constexpr const wchar_t kNativeHelperFileName[] = L"Vantor-Driver-Helper-x64.exe";

// The steps of the mode named by a switch, in order; empty for anything but an exact switch.
std::vector<RepairTarget> repairTargetsForMode(const std::wstring &mode);

// Stages and installs each step in order and stops at the first failure. Under WOW64, when
// handOver allows it, the native helper runs the mode's switch instead and its exit code is
// the result.
int runRepair(RepairSystem &system, const std::vector<RepairTarget> &targets,
              const std::wstring &mode = std::wstring(), HandOver handOver = HandOver::Never);

// The whole program: reads the command line, picks the mode and returns the exit code.
int runHelper(RepairSystem &system, HandOver handOver = HandOver::Never);

} // namespace driverhelper
