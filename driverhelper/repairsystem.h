#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace driverhelper {

// Windows error codes the repair logic acts on, spelled out here so that the logic builds
// without windows.h; the Win32 side checks them against the SDK.
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorFileExists = 80;
constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorNoSuchDevInst = 0xE000020B;
// SetupAPI's answer to a 32-bit program that tries to install drivers on a 64-bit Windows.
constexpr std::uint32_t kErrorInWow64 = 0xE0000235;

struct LocalTime
{
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

// How an append to the log ended. Lost and refused lines change nothing about the run.
struct LogAppend
{
    enum Kind
    {
        Written,
        // The system could not write it (the folder cannot be made, the file is locked).
        Lost,
        // A check refused the folder or the file: a link, a hard link, someone else's.
        Refused,
    };
    Kind kind = Written;
    std::wstring reason;
};

// Everything the helper asks of the operating system. The Win32 implementation is a thin
// pass-through; keeping the decisions out of it lets the same logic run against fakes.
class RepairSystem
{
public:
    virtual ~RepairSystem() = default;

    // The process's arguments, program name first; false when the command line cannot be split.
    virtual bool commandLineArguments(std::vector<std::wstring> *arguments) = 0;
    // Full path of the running program; empty when it is unavailable or did not fit.
    virtual std::wstring moduleFileName() = 0;
    // Empty when the variable is unset, empty or too long to read.
    virtual std::wstring environmentVariable(const std::wstring &name) = 0;
    // True only for something that exists and is not a directory.
    virtual bool isFile(const std::wstring &path) = 0;
    // Appends the bytes in one write to the end of the log file `fileName` in `folder` (folder
    // names separated by backslashes) below `base`, creating the folders and the file that are
    // missing. The base is taken as it is; below it, folders and file are opened as themselves,
    // never through a link, and the log's own folder and its file must belong to SYSTEM or the
    // administrators, who alone get access to what is made. Anything else is refused.
    virtual LogAppend appendToLog(const std::wstring &base, const std::wstring &folder,
                                  const std::wstring &fileName, const std::string &bytes) = 0;
    // A line for a debugger to show (OutputDebugString): what a windowless program without
    // its log has left to tell.
    virtual void debugMessage(const std::wstring &text) = 0;
    virtual LocalTime localTime() = 0;

    // Copies an INF package into the driver store. On success storedName is the name under
    // which Windows keeps the INF; on failure error is the Windows error code.
    virtual bool copyInfToDriverStore(const std::wstring &infPath, std::wstring *storedName,
                                      std::uint32_t *error) = 0;
    // Installs the package for every present device with the hardware id.
    virtual bool installDriverForDevices(const std::wstring &hardwareId,
                                         const std::wstring &infPath, bool *restartNeeded,
                                         std::uint32_t *error) = 0;

    // True when this is a 32-bit process on a 64-bit Windows (WOW64); false also when the
    // system cannot tell.
    virtual bool isWow64Process() = 0;
    // Starts the program with the one argument, waits for it to end and hands back its exit
    // code. On failure to start or to wait, error is the Windows error code.
    virtual bool runProgram(const std::wstring &program, const std::wstring &argument,
                            std::uint32_t *exitCode, std::uint32_t *error) = 0;
};

} // namespace driverhelper
