// The Windows calls that the hand-over to the x86-64 helper rests on, made in this process:
// whether this is a WOW64 process, and starting a program, waiting for it and taking its exit
// code.

#include "win32repairsystem.h"

#include "helpersandbox.h"

#include <shellapi.h>

#include <string>

namespace {

using driverhelper::Win32RepairSystem;
using namespace helpertest;

TEST(Win32RepairSystem, Wow64OnlyForA32BitProcessOnA64BitWindows)
{
    SYSTEM_INFO native = {};
    GetNativeSystemInfo(&native);
    const bool wow64 =
        sizeof(void *) == 4 && native.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    Win32RepairSystem system;
    EXPECT_EQ(system.isWow64Process(), wow64);
}

// Whatever the argument, the program started reads back exactly that one argument.
TEST(Win32RepairSystem, ArgumentSurvivesTheCommandLine)
{
    const std::wstring cases[] = {
        L"--repair-ace1",   L"",       L"two words",      L"tab\there",
        L"a\"quote",        L"ends\\", L"ends with\\",    L"\\\\server\\share\\",
        L"back\\\\\"quote", L"\"",     L"\u9A71\u52A8 x",
    };
    for (const std::wstring &argument : cases) {
        const std::wstring commandLine =
            L"\"C:\\Program Files\\x.exe\" " + driverhelper::quoteCommandLineArgument(argument);
        int count = 0;
        LPWSTR *argv = CommandLineToArgvW(commandLine.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        EXPECT_EQ(count, 2) << narrow(commandLine);
        if (count == 2) {
            EXPECT_EQ(std::wstring(argv[1]), argument) << narrow(commandLine);
        }
        LocalFree(argv);
    }
}

class RunProgram : public testing::Test
{
protected:
    void SetUp() override
    {
        program_ = builtHelperPath(L"VANTOR_RUN_PROGRAM");
        ASSERT_FALSE(program_.empty()) << "VANTOR_RUN_PROGRAM is not set";
        folder_ =
            fs::temp_directory_path() / (L"vantor-run-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The helper started below logs there, not in the system's ProgramData.
        wchar_t value[MAX_PATH] = {};
        const DWORD length = GetEnvironmentVariableW(L"ProgramData", value, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
            programData_ = value;
        SetEnvironmentVariableW(L"ProgramData", folder_.c_str());
    }

    void TearDown() override
    {
        SetEnvironmentVariableW(L"ProgramData",
                                programData_.empty() ? nullptr : programData_.c_str());
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    std::wstring program_;
    fs::path folder_;
    std::wstring programData_;
};

// The helper answers an unknown switch with 3 after logging it: both the argument and the
// exit code crossed.
TEST_F(RunProgram, PassesTheArgumentAndReturnsTheExitCode)
{
    Win32RepairSystem system;
    std::uint32_t exitCode = 99;
    std::uint32_t error = 99;
    ASSERT_TRUE(system.runProgram(program_, L"--no such mode", &exitCode, &error));
    EXPECT_EQ(exitCode, 3u);
    EXPECT_EQ(error, 0u);
    const std::string log =
        readBytes(folder_ / L"Tessaron" / L"Vantor" / L"DriverRepair" / L"driver-repair.log");
    EXPECT_NE(log.find("unsupported mode=--no such mode\r\n"), std::string::npos) << log;
}

TEST_F(RunProgram, FailsWithTheSystemsCode)
{
    writeBytes(folder_ / L"text.exe", "no program at all\r\n");
    const struct
    {
        std::wstring program;
        std::uint32_t error;
    } cases[] = {
        {(folder_ / L"missing.exe").wstring(), ERROR_FILE_NOT_FOUND},
        {(folder_ / L"text.exe").wstring(), ERROR_BAD_EXE_FORMAT},
    };
    Win32RepairSystem system;
    for (const auto &c : cases) {
        std::uint32_t exitCode = 99;
        std::uint32_t error = 0;
        EXPECT_FALSE(system.runProgram(c.program, L"--repair-samba", &exitCode, &error))
            << narrow(c.program);
        EXPECT_EQ(error, c.error) << narrow(c.program);
        EXPECT_EQ(exitCode, 0u);
    }
}

} // namespace
