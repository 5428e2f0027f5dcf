// The shipped program itself, started the way its caller starts it: in a folder of its own
// with a Drivers tree beside it, a command line and an environment, judged by exit code and
// log file. Under Wine the driver store really copies INF files; the device installer is a
// stub that reports success without a restart, so the other answers are covered by the
// logic's own tests.

#include "repairlog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const wchar_t kWinUsbInf[] = L"Drivers\\Win7\\MI_00-WinUSB\\vantor_winusb.inf";
const wchar_t kCdcInf[] = L"Drivers\\Win7\\MI_01-CDC\\vantor_cdc.inf";
const wchar_t kSambaInf[] = L"Drivers\\Win7\\SAM-BA-CDC\\vantor_samba_cdc.inf";

std::string narrow(const std::wstring &text)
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

// The build hands over the helper's path as the build machine sees it; under Wine a POSIX
// path is reached through drive Z:.
std::wstring builtHelperPath()
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetEnvironmentVariableW(L"VANTOR_DRIVER_HELPER", buffer, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return std::wstring();
    std::wstring path(buffer, length);
    if (path[0] == L'/')
        path = L"Z:" + path;
    return path;
}

fs::path longPath(const fs::path &path)
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetLongPathNameW(path.c_str(), buffer, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return path;
    return fs::path(std::wstring(buffer, length));
}

std::string localTimeText()
{
    SYSTEMTIME now = {};
    GetLocalTime(&now);
    char buffer[32] = {};
    snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(now.wYear),
             unsigned(now.wMonth), unsigned(now.wDay), unsigned(now.wHour), unsigned(now.wMinute),
             unsigned(now.wSecond));
    return buffer;
}

bool isStamp(const std::string &s)
{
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
std::string infText(const char *deviceClass, const char *classGuid,
                    const std::vector<const char *> &hardwareIds)
{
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

std::string packageText(const std::wstring &relativePath)
{
    if (relativePath == kWinUsbInf)
        return infText("USBDevice", "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}",
                       {"USB\\VID_2B3E&PID_ACE1&MI_00", "USB\\VID_2B3E&PID_ACE2&MI_00"});
    if (relativePath == kCdcInf)
        return infText("Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}",
                       {"USB\\VID_2B3E&PID_ACE1&MI_01", "USB\\VID_2B3E&PID_ACE2&MI_01"});
    return infText("Ports", "{4D36E978-E325-11CE-BFC1-08002BE10318}", {"USB\\VID_03EB&PID_6124"});
}

std::string readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path &path, const std::string &bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

struct LogLine
{
    std::string stamp;
    std::wstring message;
};

class DriverHelperExe : public testing::Test
{
protected:
    enum class ProgramData
    {
        Sandbox,
        Unset
    };

    void SetUp() override
    {
        ASSERT_FALSE(builtHelperPath().empty()) << "VANTOR_DRIVER_HELPER is not set";
        static int counter = 0;
        root_ = fs::temp_directory_path() /
                (L"vantor-helper-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(++counter));
        fs::remove_all(root_);
        fs::create_directories(root_);
        root_ = longPath(root_);
        programData_ = root_ / L"ProgramData";
        fs::create_directories(programData_);
        placeHelperIn(root_ / L"app");
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    void placeHelperIn(const fs::path &folder)
    {
        appDir_ = folder;
        fs::create_directories(appDir_);
        fs::copy_file(builtHelperPath(), appDir_ / L"Vantor-Driver-Helper.exe",
                      fs::copy_options::overwrite_existing);
    }

    std::wstring infPath(const std::wstring &relativePath) const
    {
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
        std::wstring commandLine = L"\"" + exe + L"\"";
        if (!arguments.empty())
            commandLine += L" " + arguments;
        std::wstring environment = environmentWithProgramData(programData);

        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT, &environment[0], root_.c_str(), &startup,
                            &process)) {
            ADD_FAILURE() << "CreateProcessW failed with " << GetLastError();
            return ~DWORD(0);
        }
        DWORD exitCode = ~DWORD(0);
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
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
            EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            LogLine entry;
            entry.stamp = line.substr(0, 20);
            EXPECT_TRUE(isStamp(entry.stamp)) << line;
            const std::string text = line.substr(std::min<std::size_t>(20, line.size()));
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

private:
    static std::wstring environmentWithProgramData(ProgramData programData,
                                                   const std::wstring &value)
    {
        std::wstring block;
        wchar_t *strings = GetEnvironmentStringsW();
        for (const wchar_t *entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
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
        block += L'\0';
        return block;
    }

    std::wstring environmentWithProgramData(ProgramData programData) const
    {
        return environmentWithProgramData(programData, programData_.wstring());
    }
};

// --- Command line ----------------------------------------------------------------------------

TEST_F(DriverHelperExe, RefusesBadCommandLines)
{
    struct Case
    {
        std::wstring arguments;
        DWORD exitCode;
        std::vector<std::wstring> log;
    };
    const Case cases[] = {
        {L"", 2, {L"invalid command line"}},
        {L"--repair-ace1 --repair-samba", 2, {L"invalid command line"}},
        {L"--REPAIR-ACE1",
         3,
         {L"repair start mode=--REPAIR-ACE1", L"unsupported mode=--REPAIR-ACE1"}},
    };
    layAllPackages();
    for (const Case &c : cases) {
        fs::remove(sandboxLog());
        EXPECT_EQ(run(c.arguments), c.exitCode) << narrow(c.arguments);
        EXPECT_EQ(logMessages(sandboxLog()), c.log) << narrow(c.arguments);
    }
}

// --- The three modes -------------------------------------------------------------------------

struct ModeRun
{
    const char *name;
    std::wstring mode;
    std::vector<std::pair<std::wstring, std::wstring>> steps; // INF, hardware id
};

class DriverHelperMode : public DriverHelperExe, public testing::WithParamInterface<ModeRun>
{
};

TEST_P(DriverHelperMode, StagesAndInstallsEveryStep)
{
    const ModeRun &c = GetParam();
    layAllPackages();

    EXPECT_EQ(run(c.mode), 0u);

    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 2 * c.steps.size() + 2);
    EXPECT_EQ(log.front(), L"repair start mode=" + c.mode);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        expectStaged(log[1 + 2 * i], c.steps[i].first);
        EXPECT_EQ(log[2 + 2 * i], L"repair success hardware=" + c.steps[i].second + L" reboot=0");
    }
    EXPECT_EQ(log.back(), L"repair completed reboot=0");
}

INSTANTIATE_TEST_SUITE_P(
    AllSwitches, DriverHelperMode,
    testing::Values(ModeRun{"Ace1",
                            L"--repair-ace1",
                            {{kWinUsbInf, L"USB\\VID_2B3E&PID_ACE1&MI_00"},
                             {kCdcInf, L"USB\\VID_2B3E&PID_ACE1&MI_01"}}},
                    ModeRun{"Ace2",
                            L"--repair-ace2",
                            {{kWinUsbInf, L"USB\\VID_2B3E&PID_ACE2&MI_00"},
                             {kCdcInf, L"USB\\VID_2B3E&PID_ACE2&MI_01"}}},
                    ModeRun{"Samba", L"--repair-samba", {{kSambaInf, L"USB\\VID_03EB&PID_6124"}}}),
    [](const testing::TestParamInfo<ModeRun> &info) { return std::string(info.param.name); });

// --- Packages that are not there or not usable -----------------------------------------------

TEST_F(DriverHelperExe, MissingSecondPackageStopsAfterFirstStep)
{
    layPackage(kWinUsbInf);

    EXPECT_EQ(run(L"--repair-ace2"), 11u);

    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 4u);
    expectStaged(log[1], kWinUsbInf);
    EXPECT_EQ(log[2], L"repair success hardware=USB\\VID_2B3E&PID_ACE2&MI_00 reboot=0");
    EXPECT_EQ(log[3], L"INF missing path=" + infPath(kCdcInf));
}

TEST_F(DriverHelperExe, FolderInPlaceOfPackageCountsAsMissing)
{
    fs::create_directories(infPath(kSambaInf));

    EXPECT_EQ(run(L"--repair-samba"), 11u);
    EXPECT_EQ(logMessages(sandboxLog()),
              (std::vector<std::wstring>{L"repair start mode=--repair-samba",
                                         L"INF missing path=" + infPath(kSambaInf)}));
}

TEST_F(DriverHelperExe, PackageTheDriverStoreRejectsFailsStaging)
{
    writeBytes(infPath(kSambaInf), "this is no INF file\r\n");

    EXPECT_EQ(run(L"--repair-samba"), 20u);
    // SetupAPI's "expected a section name" (0xE0000000): its codes are written unsigned.
    EXPECT_EQ(logMessages(sandboxLog()),
              (std::vector<std::wstring>{L"repair start mode=--repair-samba",
                                         L"stage failed inf=" + infPath(kSambaInf) +
                                             L" error=3758096384"}));
}

// --- The log ---------------------------------------------------------------------------------

TEST_F(DriverHelperExe, WithoutProgramDataLogsBesideTheHelper)
{
    EXPECT_EQ(run(L"--unknown", ProgramData::Unset), 3u);

    EXPECT_EQ(
        logMessages(appDir_ / L"Tessaron" / L"Vantor" / L"DriverRepair" / L"driver-repair.log"),
        (std::vector<std::wstring>{L"repair start mode=--unknown", L"unsupported mode=--unknown"}));
    EXPECT_FALSE(fs::exists(sandboxLog()));
}

TEST_F(DriverHelperExe, ChineseFolderNameIsLoggedAsUtf8)
{
    // 驱动修复, "driver repair"
    placeHelperIn(root_ / L"\u9A71\u52A8\u4FEE\u590D");
    layAllPackages();

    EXPECT_EQ(run(L"--repair-samba"), 0u);

    const std::string folderInUtf8 = "\\\xE9\xA9\xB1\xE5\x8A\xA8\xE4\xBF\xAE\xE5\xA4\x8D\\Drivers";
    EXPECT_NE(
        readBytes(sandboxLog()).find("stage success inf=" + narrow(root_.wstring()) + folderInUtf8),
        std::string::npos);
    const std::vector<std::wstring> log = logMessages(sandboxLog());
    ASSERT_EQ(log.size(), 4u);
    expectStaged(log[1], kSambaInf);
}

TEST_F(DriverHelperExe, RunsAppendLinesStampedWithLocalTime)
{
    const std::string before = localTimeText();
    EXPECT_EQ(run(L"--first"), 3u);
    EXPECT_EQ(run(L"--second"), 3u);
    const std::string after = localTimeText();

    const std::vector<LogLine> lines = readLog(sandboxLog());
    std::vector<std::wstring> messages;
    for (const LogLine &line : lines) {
        messages.push_back(line.message);
        const std::string stamp = line.stamp.substr(0, 19);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
    EXPECT_EQ(messages, (std::vector<std::wstring>{
                            L"repair start mode=--first", L"unsupported mode=--first",
                            L"repair start mode=--second", L"unsupported mode=--second"}));
}

// --- The program file ------------------------------------------------------------------------

std::wstring versionString(const std::vector<char> &block, const wchar_t *name)
{
    void *value = nullptr;
    UINT length = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0)
        return std::wstring();
    return std::wstring(static_cast<const wchar_t *>(value));
}

TEST(DriverHelperProgram, CarriesVersionAndAdministratorManifest)
{
    const std::wstring helper = builtHelperPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(helper.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(helper.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixedLength = 0;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), L"\\", reinterpret_cast<void **>(&fixed), &fixedLength));
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(0x00010004));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD(0x00010000));
    EXPECT_EQ(fixed->dwProductVersionMS, DWORD(0x00010004));
    EXPECT_EQ(fixed->dwProductVersionLS, DWORD(0x00010000));

    const std::pair<const wchar_t *, const wchar_t *> strings[] = {
        {L"FileVersion", L"1.4.1.0"},
        {L"ProductVersion", L"1.4.1.0"},
        {L"CompanyName", L"Tessaron"},
        {L"FileDescription", L"Vantor Device Driver Repair Helper"},
        {L"ProductName", L"Vantor Driver Helper"},
        {L"OriginalFilename", L"Vantor-Driver-Helper.exe"},
    };
    for (const auto &entry : strings)
        EXPECT_EQ(versionString(block, entry.first), entry.second) << narrow(entry.first);

    HMODULE image = LoadLibraryExW(helper.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(image, nullptr);
    HRSRC resource = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no application manifest";
    HGLOBAL loaded = LoadResource(image, resource);
    const std::string manifest(static_cast<const char *>(LockResource(loaded)),
                               SizeofResource(image, resource));
    FreeLibrary(image);
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos) << manifest;
}

// --- The log's encoding against Windows' own -------------------------------------------------

TEST(DriverHelperUtf8, AgreesWithWideCharToMultiByte)
{
    const std::wstring cases[] = {
        L"INF missing path=C:\\Program Files (x86)\\Vantor\\Drivers",
        L"C:\\\u9A71\u52A8\u4FEE\u590D\\\u00E9\u00DF",
        std::wstring{L'a', wchar_t(0xD83D), wchar_t(0xDE00), L'b'},
        std::wstring{L'a', wchar_t(0xD83D), L'b'},
        std::wstring{L'a', wchar_t(0xDE00)},
        std::wstring{wchar_t(0xD83D)},
        std::wstring{wchar_t(0xDE00), wchar_t(0xD83D)},
        std::wstring{wchar_t(0xFFFE), wchar_t(0xFFFF), wchar_t(0x7FF), wchar_t(0x800)},
    };
    for (const std::wstring &text : cases)
        EXPECT_EQ(driverhelper::toUtf8(text), narrow(text));
}

} // namespace
