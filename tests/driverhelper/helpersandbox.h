/*
 * Runs the built helper in a throwaway folder and reads back what it logged. SetUp() makes the
 * folder and copies the helper in; a test then lays INF packages, starts the helper with run() and
 * reads its log through readLog() or logMessages(). run() gives the child an environment whose
 * ProgramData points into the sandbox, which is what brings the log to sandboxLog(). Package text
 * is generated from the relative path, so the same call that lays a package also tells what its
 * copy in the driver store must hold.
 */
#pragma once

// A sandbox for the real helper program: a folder of its own with a Drivers tree beside it,
// a ProgramData of its own, the program started as its caller starts it and judged by exit
// code and log file. Windows (or Wine) only.

#include <windows.h>

#include <setupapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace helpertest {

namespace fs = std::filesystem;

// Relative to the helper's folder, which infPath() puts in front. packageText() compares against
// these strings to choose the contents.
inline const wchar_t kWinUsbInf[] = L"Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf";
inline const wchar_t kCdcInf[] = L"Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf";
inline const wchar_t kSambaInf[] = L"Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf";

// Converts in two calls, the first to measure and the second to fill. Empty text returns early
// because WideCharToMultiByte treats a length of 0 as an error. With flags 0 a lone surrogate is
// replaced rather than refused, and the tests hold the helper's own UTF-8 conversion against this
// result.
inline std::string narrow(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size,
                        nullptr, nullptr);
    return out;
}

// The build hands over the helpers' paths as the build machine sees them; under Wine a POSIX
// path is reached through drive Z:.
inline std::wstring builtHelperPath(const wchar_t *variable = L"VANTOR_DRIVER_HELPER")
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetEnvironmentVariableW(variable, buffer, MAX_PATH * 4);
    // On success the length leaves out the terminator; for a buffer too small it is the size
    // needed, hence the second check. Both cases give an empty path, which callers treat as not
    // set. Past this point path[0] exists.
    if (length == 0 || length >= MAX_PATH * 4)
        return std::wstring();
    std::wstring path(buffer, length);
    if (path[0] == L'/')
        path = L"Z:" + path;
    return path;
}

// Expands 8.3 names such as ABCDEF~1, so that paths built from the sandbox root can be compared
// with those the helper logs. GetLongPathNameW needs the path to exist; if it fails, the path
// comes back unchanged.
inline fs::path longPath(const fs::path &path)
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetLongPathNameW(path.c_str(), buffer, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return path;
    return fs::path(std::wstring(buffer, length));
}

// Has the layout of a log stamp without its closing space. The fields are padded to a fixed width,
// so comparing two such strings as text orders them by time, and a test can bracket a run between
// two calls.
inline std::string localTimeText()
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    char buffer[32] = {};
    snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(now.wYear),
             unsigned(now.wMonth), unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute),
             unsigned(now.wSecond));
    return buffer;
}

inline bool isStamp(const std::string &s)
{
    // A 'd' stands for one digit, and the other characters must match as they are. The closing
    // space counts, which makes 20 characters; sizeof also counts the terminator, hence the - 1.
    // Only the shape is checked, not the range of month or hour.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd ";
    if (s.size() != sizeof pattern - 1)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (pattern[i] == 'd' ? !digit : s[i] != pattern[i])
            return false;
    }
    return true;
}

// A minimal package: enough for SetupAPI to parse and store, installing nothing.
inline std::string infText(const char *deviceClass, const char *classGuid,
                           const std::vector<const char *> &hardwareIds)
{
    // The same lines go into the NTx86 and NTamd64 sections, so a package offers the same ids on
    // both platforms. In each line the install section is field 1 and the hardware id field 2.
    std::string models;
    for (const char *id : hardwareIds)
        models += std::string("%Device%=Install,") + id + "\r\n";
    return std::string("[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=") + deviceClass +
           "\r\nClassGuid=" + classGuid +
           "\r\nProvider=%Vendor%\r\nDriverVer=01/31/2025,1.4.1.0\r\n\r\n"
           "[Manufacturer]\r\n%Vendor%=Devices,NTx86,NTamd64\r\n\r\n"
           "[Devices.NTx86]\r\n" +
           models + "\r\n[Devices.NTamd64]\r\n" + models +
           "\r\n[Install]\r\n\r\n[Strings]\r\nVendor=\"Tessaron\"\r\n"
           "Device=\"Vantor test device\"\r\n";
}

inline std::string packageText(const std::wstring &relativePath)
{
    if (relativePath == kWinUsbInf)
        return infText("USBDevice", "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}",
                       {"USB\\VID_2B3E&PID_ACE1&MI_00", "USB\\VID_2B3E&PID_ACE2&MI_00"});
    if (relativePath == kCdcInf)
        return infText("Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}",
                       {"USB\\VID_2B3E&PID_ACE1&MI_01", "USB\\VID_2B3E&PID_ACE2&MI_01"});
    // Reached for any path other than the two above, not just for kSambaInf.
    return infText("Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}", {"USB\\VID_03EB&PID_6124"});
}

// The hardware ids that a package offers on a platform ("NTx86", "NTamd64"), read as Windows
// on that platform reads them: [Manufacturer] names each models section and the platforms it
// is decorated for, and only the section decorated for the platform counts.
inline std::vector<std::wstring> modelHardwareIds(const std::wstring &inf,
                                                  const std::wstring &platform)
{
    std::vector<std::wstring> ids;
    HINF handle = SetupOpenInfFileW(inf.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    // A file that SetupAPI cannot open gives the same empty list as one without models for the
    // platform.
    if (handle == INVALID_HANDLE_VALUE)
        return ids;
    wchar_t text[256] = {};
    INFCONTEXT manufacturer = {};
    BOOL more = SetupFindFirstLineW(handle, L"Manufacturer", nullptr, &manufacturer);
    for (; more; more = SetupFindNextLine(&manufacturer, &manufacturer)) {
        // Field 1 is the first value after the equals sign. For "%Vendor%=Devices,NTx86,NTamd64"
        // it is "Devices", and the platforms follow from field 2. The name is copied to models
        // below because text is reused for the later fields.
        if (!SetupGetStringFieldW(&manufacturer, 1, text, 256, nullptr))
            continue;
        const std::wstring models = text;
        for (DWORD field = 2; field <= SetupGetFieldCount(&manufacturer); ++field) {
            if (!SetupGetStringFieldW(&manufacturer, field, text, 256, nullptr) ||
                _wcsicmp(text, platform.c_str()) != 0)
                continue;
            // With the line above and platform "NTamd64" this gives "Devices.NTamd64".
            const std::wstring section = models + L"." + text;
            INFCONTEXT model = {};
            BOOL line = SetupFindFirstLineW(handle, section.c_str(), nullptr, &model);
            for (; line; line = SetupFindNextLine(&model, &model)) {
                // Starts at 2 because field 1 names the install section; a line may list several
                // ids after it.
                for (DWORD id = 2; id <= SetupGetFieldCount(&model); ++id) {
                    if (SetupGetStringFieldW(&model, id, text, 256, nullptr))
                        ids.push_back(text);
                }
            }
        }
    }
    SetupCloseInfFile(handle);
    return ids;
}

// Binary mode keeps CR LF as it is in the file. A file that cannot be opened reads as empty, so a
// missing log gives no lines rather than an error.
inline std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// stamp keeps its closing space, 20 characters in a well-formed line; message is the rest, decoded
// from UTF-8.
struct LogLine
{
    std::string stamp;
    std::wstring message;
};

class HelperSandbox : public testing::Test
{
protected:
    // Unset leaves the variable out of the child's environment altogether instead of giving it an
    // empty value.
    enum class ProgramData
    {
        Sandbox,
        Unset
    };

    void SetUp() override
    {
        ASSERT_FALSE(builtHelperPath().empty()) << "VANTOR_DRIVER_HELPER is not set";
        static int counter = 0;
        // The process id keeps test programs running side by side apart, the counter the tests
        // within one process. A folder left by an earlier process with the same id is removed
        // before use.
        root_ = fs::temp_directory_path() /
                (L"vantor-helper-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter));
        fs::remove_all(root_);
        fs::create_directories(root_);
        // Only after the folder exists can its long name be looked up, and the paths below must be
        // built from that name.
        root_ = longPath(root_);
        programData_ = root_ / L"ProgramData";
        fs::create_directories(programData_);
        placeHelperIn(root_ / L"app");
    }

    void TearDown() override
    {
        // With the error code a failed clean-up, such as a file still in use, neither throws nor
        // fails the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A test may call this again to run the helper from another folder. run() and infPath() follow
    // appDir_, but packages already laid stay in the old folder, so lay them afterwards.
    void placeHelperIn(const fs::path &folder)
    {
        appDir_ = folder;
        fs::create_directories(appDir_);
        fs::copy_file(builtHelperPath(), appDir_ / L"Vantor-Driver-Helper.exe",
                      fs::copy_options::overwrite_existing);
    }

    std::wstring infPath(const std::wstring &relativePath) const
    {
        // Joined as text with a backslash, since the result is compared letter by letter with
        // paths in the log.
        return appDir_.wstring() + L"\\" + relativePath;
    }

    void layPackage(const std::wstring &relativePath)
    {
        writeBytes(infPath(relativePath), packageText(relativePath));
    }

    void layAllPackages()
    {
        for (const wchar_t *inf : {kWinUsbInf, kCdcInf, kSambaInf})
            layPackage(inf);
    }

    fs::path sandboxLog() const
    {
        return programData_ / L"Tessaron" / L"Vantor" / L"DriverRepair" / L"driver-repair.log";
    }

    // Starts the helper from its folder's parent with the given arguments; returns its exit
    // code, or ~0 when it could not be run to the end.
    DWORD run(const std::wstring &arguments, ProgramData programData = ProgramData::Sandbox)
    {
        const std::wstring exe = (appDir_ / L"Vantor-Driver-Helper.exe").wstring();
        // Quoted because the temporary folder's path may contain spaces. CreateProcessW may write
        // to the command line, so it gets this string's own buffer below.
        std::wstring commandLine = L"\"" + exe + L"\"";
        if (!arguments.empty())
            commandLine += L" " + arguments;
        std::wstring environment = environmentWithProgramData(programData);

        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // The environment block is UTF-16 and would be read as ANSI without
        // CREATE_UNICODE_ENVIRONMENT. The helper's manifest requires an administrator, and
        // CreateProcessW does not ask for elevation but fails with ERROR_ELEVATION_REQUIRED, so on
        // Windows the tests must themselves run elevated.
        if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, &environment[0], root_.c_str(), &startup,
                            &process)) {
            ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
            return ~DWORD(0);
        }
        // Stays at this value if the wait does not succeed, and is then also the code the process
        // is ended with.
        DWORD exitCode = ~DWORD(0);
        if (WaitForSingleObject(process.hProcess, runTimeoutMs_) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process.hProcess, &exitCode);
        } else {
            ADD_FAILURE() << "the helper did not end";
            TerminateProcess(process.hProcess, exitCode);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return exitCode;
    }

    // Reads a log and checks what every line must hold: a time stamp, UTF-8 text, CR LF.
    std::vector<LogLine> readLog(const fs::path &path) const
    {
        std::vector<LogLine> lines;
        const std::string bytes = readBytes(path);
        // An empty or missing log passes, as fewer than three bytes cannot equal the mark.
        EXPECT_NE(bytes.compare(0, 3, "\xEF\xBB\xBF"), 0) << "byte-order mark";
        std::size_t start = 0;
        while (start < bytes.size()) {
            const std::size_t end = bytes.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "line without CR LF: " << bytes.substr(start);
                break;
            }
            const std::string line = bytes.substr(start, end - start);
            start = end + 2;
            // The line was cut at the first CR LF, so a CR or LF found here stands alone.
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            LogLine entry;
            entry.stamp = line.substr(0, 20);
            EXPECT_TRUE(isStamp(entry.stamp)) << line;
            // substr() throws when the start lies beyond the end, so a line shorter than a stamp
            // is cut at its own length; isStamp() has already reported it.
            const std::string text = line.substr(std::min<std::size_t>(20, line.size()));
            // MB_ERR_INVALID_CHARS makes malformed UTF-8 return 0. Empty text returns 0 as well,
            // which is why the check below lets it through.
            const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                                 static_cast<int>(text.size()), nullptr, 0);
            EXPECT_TRUE(size > 0 || text.empty()) << "not UTF-8: " << line;
            entry.message.resize(static_cast<std::size_t>(std::max(size, 0)));
            if (size > 0)
                MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    &entry.message[0], size);
            lines.push_back(entry);
        }
        return lines;
    }

    std::vector<std::wstring> logMessages(const fs::path &path) const
    {
        std::vector<std::wstring> messages;
        for (const LogLine &line : readLog(path))
            messages.push_back(line.message);
        return messages;
    }

    // Wine names the stored copy itself; what matters is that the named file is the package.
    void expectStaged(const std::wstring &message, const std::wstring &relativePath) const
    {
        // Only the text up to the destination can be predicted; what follows is taken as a path
        // and opened. An ASSERT that fails here leaves just this method, and the calling test goes
        // on.
        const std::wstring prefix =
            L"stage success inf=" + infPath(relativePath) + L" destination=";
        ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0) << narrow(message);
        const std::wstring destination = message.substr(prefix.size());
        ASSERT_FALSE(destination.empty());
        EXPECT_EQ(readBytes(destination), packageText(relativePath)) << narrow(destination);
    }

    fs::path root_;
    fs::path appDir_;
    fs::path programData_;
    // Milliseconds for one run of the helper; a test can change it before calling run().
    DWORD runTimeoutMs_ = 60000;

private:
    static std::wstring environmentWithProgramData(ProgramData programData,
                                                   const std::wstring &value)
    {
        std::wstring block;
        wchar_t *strings = GetEnvironmentStringsW();
        for (const wchar_t *entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
            // The 12 characters include the equals sign, so a longer name that begins with
            // ProgramData is kept. Case is ignored, as Windows does for variable names. Dropping
            // the inherited entry keeps the child from finding the real folder or two values.
            if (_wcsnicmp(entry, L"ProgramData=", 12) == 0)
                continue;
            block += entry;
            block += L'\0';
        }
        FreeEnvironmentStringsW(strings);
        if (programData == ProgramData::Sandbox) {
            block += L"ProgramData=" + value;
            block += L'\0';
        }
        // Each entry ends in a null character, and one more ends the block; without it
        // CreateProcessW would read on past the last entry.
        block += L'\0';
        return block;
    }

    std::wstring environmentWithProgramData(ProgramData programData) const
    {
        return environmentWithProgramData(programData, programData_.wstring());
    }
};

} // namespace helpertest
