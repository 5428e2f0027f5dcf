#pragma once

#include "repairsystem.h"

namespace driverhelper {

// The real thing: each member is one Windows call with the arguments the repair needs.
class Win32RepairSystem final : public RepairSystem
{
public:
    Win32RepairSystem() = default;
    Win32RepairSystem(const Win32RepairSystem &) = delete;
    Win32RepairSystem &operator=(const Win32RepairSystem &) = delete;

    bool commandLineArguments(std::vector<std::wstring> *arguments) override;
    std::wstring moduleFileName() override;
    std::wstring environmentVariable(const std::wstring &name) override;
    bool isFile(const std::wstring &path) override;
    LogAppend appendToLog(const std::wstring &base, const std::wstring &folder,
                          const std::wstring &fileName, const std::string &bytes) override;
    void debugMessage(const std::wstring &text) override;
    LocalTime localTime() override;
    bool copyInfToDriverStore(const std::wstring &infPath, std::wstring *storedName,
                              std::uint32_t *error) override;
    bool installDriverForDevices(const std::wstring &hardwareId, const std::wstring &infPath,
                                 bool *restartNeeded, std::uint32_t *error) override;
    bool isWow64Process() override;
    bool runProgram(const std::wstring &program, const std::wstring &argument,
                    std::uint32_t *exitCode, std::uint32_t *error) override;
};

// The argument as the program's CommandLineToArgvW gives it back: quoted when it holds a
// space, a tab or a quote, or is empty, with quotes and the backslashes before them escaped.
std::wstring quoteCommandLineArgument(const std::wstring &argument);

} // namespace driverhelper
