#include "win32repairsystem.h"

#include "protectedlog.h"

#include <windows.h>

#include <newdev.h>
#include <setupapi.h>
#include <shellapi.h>

#include <cwchar>

namespace driverhelper {

static_assert(kErrorAccessDenied == ERROR_ACCESS_DENIED, "error code drifted from the SDK");
static_assert(kErrorFileExists == ERROR_FILE_EXISTS, "error code drifted from the SDK");
static_assert(kErrorNotFound == ERROR_NOT_FOUND, "error code drifted from the SDK");
static_assert(kErrorInWow64 == static_cast<std::uint32_t>(ERROR_IN_WOW64),
              "error code drifted from the SDK");
static_assert(kErrorNoSuchDevInst == static_cast<std::uint32_t>(ERROR_NO_SUCH_DEVINST),
              "error code drifted from the SDK");

namespace {

// Largest value an environment variable or a long path can hold, plus the terminator.
constexpr DWORD kLongBufferSize = 32768;
// SetupCopyOEMInfW hands back the stored INF's path in a classic MAX_PATH buffer.
constexpr DWORD kStoredNameSize = 260;

} // namespace

bool Win32RepairSystem::commandLineArguments(std::vector<std::wstring> *arguments)
{
    arguments->clear();
    int count = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return false;
    for (int i = 0; i < count; ++i)
        arguments->emplace_back(argv[i]);
    LocalFree(argv);
    return true;
}

std::wstring Win32RepairSystem::moduleFileName()
{
    std::wstring buffer(kLongBufferSize, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &buffer[0], kLongBufferSize);
    // A full buffer means the name was cut off; a cut name would point at the wrong folder.
    if (length == 0 || length > kLongBufferSize - 1)
        return std::wstring();
    buffer.resize(length);
    return buffer;
}

std::wstring Win32RepairSystem::environmentVariable(const std::wstring &name)
{
    std::wstring buffer(kLongBufferSize, L'\0');
    const DWORD length = GetEnvironmentVariableW(name.c_str(), &buffer[0], kLongBufferSize);
    if (length == 0 || length > kLongBufferSize - 1)
        return std::wstring();
    buffer.resize(length);
    return buffer;
}

bool Win32RepairSystem::isFile(const std::wstring &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

LogAppend Win32RepairSystem::appendToLog(const std::wstring &base, const std::wstring &folder,
                                         const std::wstring &fileName, const std::string &bytes)
{
    winsys::LogLocation location;
    location.base = base;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find(L'\\', start);
        if (end == std::wstring::npos)
            end = folder.size();
        if (end > start)
            location.folders.push_back(folder.substr(start, end - start));
        start = end + 1;
    }
    location.fileName = fileName;
    // The folder is made again when it has been removed since the last line.
    const winsys::LogStatus status =
        winsys::appendToLog(location, winsys::LogAccess::Administrators,
                            winsys::LogFolderCreation::CreateMissing, bytes);
    LogAppend result;
    result.reason = status.reason;
    switch (status.kind) {
    case winsys::LogStatus::Ok:
        result.kind = LogAppend::Written;
        break;
    case winsys::LogStatus::Refused:
        result.kind = LogAppend::Refused;
        break;
    case winsys::LogStatus::Failed:
        result.kind = LogAppend::Lost;
        break;
    }
    return result;
}

void Win32RepairSystem::debugMessage(const std::wstring &text)
{
    OutputDebugStringW((text + L"\n").c_str());
}

LocalTime Win32RepairSystem::localTime()
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    LocalTime time;
    time.year = now.wYear;
    time.month = now.wMonth;
    time.day = now.wDay;
    time.hour = now.wHour;
    time.minute = now.wMinute;
    time.second = now.wSecond;
    return time;
}

bool Win32RepairSystem::copyInfToDriverStore(const std::wstring &infPath, std::wstring *storedName,
                                             std::uint32_t *error)
{
    storedName->clear();
    *error = 0;
    wchar_t destination[kStoredNameSize] = {};
    if (!SetupCopyOEMInfW(infPath.c_str(), nullptr, SPOST_PATH, SP_COPY_NEWER_ONLY, destination,
                          kStoredNameSize, nullptr, nullptr)) {
        *error = GetLastError();
        return false;
    }
    storedName->assign(destination, wcsnlen(destination, kStoredNameSize));
    return true;
}

bool Win32RepairSystem::installDriverForDevices(const std::wstring &hardwareId,
                                                const std::wstring &infPath, bool *restartNeeded,
                                                std::uint32_t *error)
{
    *restartNeeded = false;
    *error = 0;
    BOOL restart = FALSE;
    // Not every failure path of the device installer sets an error; a stale code from an
    // earlier call must not pass for its answer.
    SetLastError(0);
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId.c_str(), infPath.c_str(),
                                            INSTALLFLAG_FORCE, &restart)) {
        *error = GetLastError();
        return false;
    }
    *restartNeeded = restart != FALSE;
    return true;
}

bool Win32RepairSystem::isWow64Process()
{
    BOOL wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &wow64))
        return false;
    return wow64 != FALSE;
}

std::wstring quoteCommandLineArgument(const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and the quote escaped.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote they are doubled too, or they would escape it.
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

bool Win32RepairSystem::runProgram(const std::wstring &program, const std::wstring &argument,
                                   std::uint32_t *exitCode, std::uint32_t *error)
{
    *exitCode = 0;
    *error = 0;
    // The program is named in full, so no search path takes part; the command line repeats
    // it for the program's own first argument.
    std::wstring commandLine = L"\"" + program + L"\" " + quoteCommandLineArgument(argument);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        *error = GetLastError();
        return false;
    }
    CloseHandle(process.hThread);
    bool ended = false;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0)
        *error = GetLastError();
    else if (!GetExitCodeProcess(process.hProcess, &code))
        *error = GetLastError();
    else
        ended = true;
    CloseHandle(process.hProcess);
    *exitCode = code;
    return ended;
}

} // namespace driverhelper
