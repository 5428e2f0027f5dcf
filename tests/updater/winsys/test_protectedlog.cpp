// The protected log of the elevated programs. First the judgement of what the checks saw,
// with owners that no test machine can make (Wine names every file of its Unix user as the
// prefix's one account's, and can give none to SYSTEM, the administrators or another Windows
// user). Then the real calls, natively the stand-in and in the Windows trees the Win32 code,
// against folders and files laid out as someone who wants the log's writes elsewhere would lay
// them out.
#include "logobjectcheck.h"
#include "protectedlog.h"

#include "filelinks.h"
#include "nativefiles.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

using nativefiles::narrow;
using nativefiles::readFile;
using nativefiles::writeFile;
using winsys::LogAccess;
using winsys::LogFolderCreation;
using winsys::LogLocation;
using winsys::LogObjectFacts;
using winsys::LogObjectRules;
using winsys::LogObjectVerdict;
using winsys::LogStatus;

// --- The judgement ------------------------------------------------------------------------------

const std::wstring kSystem = L"S-1-5-18";
const std::wstring kAdministrators = L"S-1-5-32-544";
const std::wstring kTrustedInstaller =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// The two accounts differ only in the last part, 1001 against 1002, so a comparison that stopped
// short of it would take one user for the other.
const std::wstring kUser = L"S-1-5-21-1004336348-1177238915-682003330-1001";
const std::wstring kOtherUser = L"S-1-5-21-1004336348-1177238915-682003330-1002";

const std::vector<std::wstring> kMachineOwners{kSystem, kAdministrators, kTrustedInstaller};
// kUser is trusted for the user's log only. kOtherUser stands in neither list, so an object of
// theirs is foreign whichever of the two a row uses.
const std::vector<std::wstring> kUserOwners{kSystem, kAdministrators, kTrustedInstaller, kUser};

const std::wstring kFolder = L"\\\\?\\C:\\ProgramData\\Tessaron\\Vantor\\DriverRepair";
const std::wstring kFile = kFolder + L"\\driver-repair.log";

// The defaults describe a plain object, no link and with one name, so a row of the table spells
// out only what departs from that.
LogObjectFacts seen(bool directory, const std::wstring &finalPath, const std::wstring &owner,
                    bool link = false, unsigned long names = 1)
{
    LogObjectFacts facts;
    facts.directory = directory;
    facts.finalPath = finalPath;
    facts.owner = owner;
    facts.link = link;
    facts.nameCount = names;
    return facts;
}

// An empty list of owners means that the owner is not asked about. Letter case is ignored by
// default, as on Windows; the two rows with Unix paths pass false and give owners as numeric user
// ids, such as 0.
LogObjectRules wanted(bool directory, const std::wstring &path,
                      const std::vector<std::wstring> &owners, bool caseInsensitive = true)
{
    LogObjectRules rules;
    rules.directory = directory;
    rules.expectedPath = path;
    rules.trustedOwners = owners;
    rules.caseInsensitivePaths = caseInsensitive;
    return rules;
}

struct VerdictCase
{
    const char *name;
    LogObjectFacts facts;
    LogObjectRules rules;
    LogObjectVerdict verdict;
    // Searched for only where a refusal is expected, so the Usable rows leave it empty. Rows that
    // name a SID borrow the buffer of kUser or kOtherUser, which outlive the table.
    const wchar_t *reasonPart; // what the reason must name
};

TEST(LogObjectCheck, RefusesLinksForeignOwnersAndPathsThatLeadElsewhere)
{
    // One row has two things wrong at once and so fixes an order: the junction that a standard
    // user made has a foreign owner too, yet must come out as Link. The name count is held against
    // files only: 2 names refuse a file, while 5 leave a folder usable.
    const VerdictCase cases[] = {
        {"folder of the administrators", seen(true, kFolder, kAdministrators),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Usable, L""},
        {"folder of SYSTEM", seen(true, kFolder, kSystem), wanted(true, kFolder, kMachineOwners),
         LogObjectVerdict::Usable, L""},
        {"folder of TrustedInstaller, who owns the system", seen(true, kFolder, kTrustedInstaller),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Usable, L""},
        {"folder a standard user made first", seen(true, kFolder, kUser),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::ForeignOwner, kUser.c_str()},
        {"the user's folder for the user's log", seen(true, kFolder, kUser),
         wanted(true, kFolder, kUserOwners), LogObjectVerdict::Usable, L""},
        {"another user's folder for the user's log", seen(true, kFolder, kOtherUser),
         wanted(true, kFolder, kUserOwners), LogObjectVerdict::ForeignOwner, kOtherUser.c_str()},
        {"the folders above the log's own: no owner asked", seen(true, kFolder, kOtherUser),
         wanted(true, kFolder, {}), LogObjectVerdict::Usable, L""},
        {"a junction, whoever made it", seen(true, kFolder, kAdministrators, true),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Link, L"link"},
        {"a junction that a standard user made", seen(true, kFolder, kUser, true),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Link, L"link"},
        {"a symbolic link in the file's place", seen(false, kFile, kAdministrators, true),
         wanted(false, kFile, kMachineOwners), LogObjectVerdict::Link, L"link"},
        {"a file with a second name", seen(false, kFile, kAdministrators, false, 2),
         wanted(false, kFile, kMachineOwners), LogObjectVerdict::SeveralNames, L"2 names"},
        // A folder's link count is its subfolders' business on some systems.
        {"a folder with subfolders", seen(true, kFolder, kAdministrators, false, 5),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Usable, L""},
        {"a folder that lies elsewhere",
         seen(true, L"\\\\?\\C:\\Windows\\System32\\DriverRepair", kAdministrators),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Elsewhere, L"System32"},
        {"where it lies is unknown", seen(true, L"", kAdministrators),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Elsewhere, L"unknown"},
        {"letter case differs, on Windows",
         seen(true, L"\\\\?\\C:\\PROGRAMDATA\\tessaron\\Vantor\\driverrepair", kAdministrators),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::Usable, L""},
        {"letter case differs, here", seen(true, L"/var/log/Tessaron", L"0"),
         wanted(true, L"/var/log/tessaron", {L"0"}, false), LogObjectVerdict::Elsewhere,
         L"/var/log/Tessaron"},
        {"another user's folder, here", seen(true, L"/var/log/tessaron", L"1000"),
         wanted(true, L"/var/log/tessaron", {L"0"}, false), LogObjectVerdict::ForeignOwner,
         L"1000"},
        {"a file where the folder belongs", seen(false, kFolder, kAdministrators),
         wanted(true, kFolder, kMachineOwners), LogObjectVerdict::WrongKind, L"not a folder"},
        {"a folder where the file belongs", seen(true, kFile, kAdministrators),
         wanted(false, kFile, kMachineOwners), LogObjectVerdict::WrongKind, L"is a folder"},
    };
    for (const VerdictCase &c : cases) {
        const LogObjectVerdict verdict = winsys::checkLogObject(c.facts, c.rules);
        EXPECT_EQ(verdict, c.verdict) << c.name;
        // The reason is asked for the verdict that came back, not for the expected one, so the
        // text is checked as a caller would get it.
        const std::wstring reason =
            winsys::describeLogObjectVerdict(verdict, c.rules.expectedPath, c.facts);
        if (c.verdict == LogObjectVerdict::Usable) {
            EXPECT_TRUE(reason.empty()) << c.name;
        } else {
            // A refusal names the expected path as well as the detail. For the folder that lies
            // elsewhere the detail is "System32", which only the seen path contains, so that
            // reason has to give both paths.
            EXPECT_NE(reason.find(c.rules.expectedPath), std::wstring::npos) << c.name;
            EXPECT_NE(reason.find(c.reasonPart), std::wstring::npos)
                << c.name << ": " << narrow(reason);
        }
    }
}

// --- The real calls -----------------------------------------------------------------------------

#ifdef _WIN32
constexpr wchar_t kSeparator = L'\\';
#else
constexpr wchar_t kSeparator = L'/';
#endif

// The line carries its own line end, and the table expects it in the log byte for byte:
// "earlier\r\n" followed by this text is the whole file after an append.
const char kLine[] = "2025-01-31 09:05:03 a line\r\n";
// Also the expected content of the log file in the hard link case, where the log's name and
// precious.txt are one file.
const char kPrecious[] = "precious\r\n";

// Puts in exactly one separator, so the folder must not end in one; SetUp cuts it off the root for
// this reason.
std::wstring join(const std::wstring &folder, const std::wstring &name)
{
    return folder + kSeparator + name;
}

// Lists the names directly in the folder, not those further down. With the error code passed in, a
// folder that cannot be opened gives an empty set instead of an exception, the same answer as for
// an empty folder.
std::set<std::string> entries(const std::wstring &folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(fs::path(folder), error))
        names.insert(entry.path().filename().string());
    return names;
}

// A base folder for the log and, beside it, a folder elsewhere with a file that matters, where
// the links lead.
struct Sandbox
{
    // Held without a trailing separator, as join needs it.
    std::wstring root;
    std::wstring base;
    std::wstring elsewhere;
    // ProtectedLog sets this from its parameter before it lays out the case, because makeLogFolder
    // prepares the folders for this access.
    LogAccess access = LogAccess::Administrators;

    // The names here and those in upperFolder, logFolder and logFile describe the same places and
    // must change together; otherwise the cases would lay out one path and the log would use
    // another.
    LogLocation location() const
    {
        LogLocation place;
        place.base = base;
        place.folders = {L"Tessaron", L"Vantor", L"Log"};
        place.fileName = L"app.log";
        return place;
    }
    std::wstring upperFolder() const { return join(base, L"Tessaron"); }
    std::wstring logFolder() const { return join(join(upperFolder(), L"Vantor"), L"Log"); }
    std::wstring logFile() const { return join(logFolder(), L"app.log"); }
    std::wstring precious() const { return join(elsewhere, L"precious.txt"); }

    // The log's folders as the programs make them.
    bool makeLogFolder() const
    {
        // Goes through the log's own code, so that the folders are made for the same access as the
        // append that follows. On false, the rows that call this return an empty text, which skips
        // the case.
        return winsys::prepareLogFolder(location(), access, LogFolderCreation::CreateMissing)
                   .kind == LogStatus::Ok;
    }
};

struct LogCase
{
    const char *name;
    LogFolderCreation creation;
    // Lays out the case; returns how, or an empty text where this machine cannot (the case is
    // then skipped).
    std::wstring (*arrange)(const Sandbox &sandbox);
    // In the table, Refused answers a link, a second name or a foreign owner; Failed answers a
    // missing folder that was not to be made, or a file and a folder in each other's place.
    LogStatus::Kind kind;
    // The log file afterwards; null where there is no file to read (a folder in its place).
    const char *logAfter;
};

// "<missing>" is what readFile is expected to return where no log file can be read. The lambdas
// capture nothing, which lets them convert to the plain function pointer in LogCase; what they
// need comes in through the sandbox.
const LogCase kLogCases[] = {
    {"nothing there yet: all made", LogFolderCreation::CreateMissing,
     [](const Sandbox &) { return std::wstring(L"empty base"); }, LogStatus::Ok, kLine},
    {"nothing there, and nothing to be made", LogFolderCreation::ExistingOnly,
     [](const Sandbox &) { return std::wstring(L"empty base"); }, LogStatus::Failed, "<missing>"},
    {"the log's folder and file are there: appended to", LogFolderCreation::ExistingOnly,
     [](const Sandbox &s) {
         // The append of this row may not create folders, so they are made beforehand.
         if (!s.makeLogFolder())
             return std::wstring();
         writeFile(s.logFile(), "earlier\r\n");
         return std::wstring(L"made by the log, with a line");
     },
     LogStatus::Ok, "earlier\r\n2025-01-31 09:05:03 a line\r\n"},
    {"the log's folder leads elsewhere", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         // Only the two upper levels are made, with plain calls; the name of the third must stay
         // free for the link.
         fs::create_directories(fs::path(s.upperFolder()) / "Vantor");
         return filelinks::makeFolderLink(s.logFolder(), s.elsewhere);
     },
     LogStatus::Refused, "<missing>"},
    {"a folder above the log's leads elsewhere", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) { return filelinks::makeFolderLink(s.upperFolder(), s.elsewhere); },
     LogStatus::Refused, "<missing>"},
    {"the log file is a symbolic link", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         // The log file is not read afterwards in this row. Whether the write followed the link
         // shows in precious.txt, which the test reads in every case it does not skip.
         return s.makeLogFolder() ? filelinks::makeFileLink(s.logFile(), s.precious())
                                  : std::wstring();
     },
     LogStatus::Refused, nullptr},
    {"the log file is a hard link", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         // Both names lead to the same bytes, so an appended line would show under either of them.
         return s.makeLogFolder() ? filelinks::makeHardLink(s.logFile(), s.precious())
                                  : std::wstring();
     },
     LogStatus::Refused, kPrecious},
    {"the log's folder belongs to another user", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         // The folders are first made properly and only then given away, so the owner is the one
         // thing wrong with them.
         return s.makeLogFolder() ? filelinks::giveToAnotherUser(s.logFolder()) : std::wstring();
     },
     LogStatus::Refused, "<missing>"},
    {"the log file belongs to another user", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         if (!s.makeLogFolder())
             return std::wstring();
         // The file has a line before it changes hands, so the test can tell a file left alone
         // from one emptied or replaced.
         writeFile(s.logFile(), "theirs\r\n");
         return filelinks::giveToAnotherUser(s.logFile());
     },
     LogStatus::Refused, "theirs\r\n"},
    {"a file in the log's folder's place", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         fs::create_directories(fs::path(s.upperFolder()) / "Vantor");
         // An empty file takes the place of the third folder, so the log file has no folder to lie
         // in and reads as missing.
         writeFile(s.logFolder(), "");
         return std::wstring(L"a file");
     },
     LogStatus::Failed, "<missing>"},
    {"a folder in the log file's place", LogFolderCreation::CreateMissing,
     [](const Sandbox &s) {
         // Makes a folder of every part of the path, the last included, so app.log itself is a
         // folder.
         fs::create_directories(fs::path(s.logFile()));
         return std::wstring(L"a folder");
     },
     LogStatus::Failed, nullptr},
};

// GoogleTest finds this by its name and the argument's namespace, and uses it to show the
// parameter. Without it, the struct would be printed as raw bytes.
void PrintTo(const LogCase &c, std::ostream *out)
{
    *out << c.name;
}

// Gives each test a fresh tree with "base" and "elsewhere" side by side, so that nothing written
// below the base can change what is seen in the other folder. It takes no parameter itself, so
// plain TEST_F tests can use it too.
class LogSandbox : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_sandbox.root = nativefiles::makeTempFolder(L"plg");
        ASSERT_FALSE(m_sandbox.root.empty());
        // makeTempFolder returns the path with a separator at its end, which join would double.
        // The assertion above has to come first: pop_back on an empty string is undefined.
        m_sandbox.root.pop_back();
        m_sandbox.base = join(m_sandbox.root, L"base");
        m_sandbox.elsewhere = join(m_sandbox.root, L"elsewhere");
        fs::create_directories(fs::path(m_sandbox.base));
        fs::create_directories(fs::path(m_sandbox.elsewhere));
        writeFile(m_sandbox.precious(), kPrecious);
    }

    void TearDown() override { filelinks::removeTree(m_sandbox.root); }

    Sandbox m_sandbox;
};

// The fixture brings the folders, and WithParamInterface adds GetParam. The tuple's order, case
// first and access second, must match the arguments of Combine below.
class ProtectedLog : public LogSandbox,
                     public ::testing::WithParamInterface<std::tuple<LogCase, LogAccess>>
{
};

// Lays out one case, appends one line, and then looks at three things: the status, the log file,
// and the folder elsewhere, which must be as SetUp left it whatever the outcome.
TEST_P(ProtectedLog, WritesOnlyWhereItsChecksAllow)
{
    const LogCase &c = std::get<0>(GetParam());
    // Must come before arrange, which may make the log's folders for this access.
    m_sandbox.access = std::get<1>(GetParam());
    const std::wstring how = c.arrange(m_sandbox);
    if (how.empty())
        GTEST_SKIP() << "this machine cannot lay out: " << c.name;

    const LogStatus status =
        winsys::appendToLog(m_sandbox.location(), m_sandbox.access, c.creation, kLine);

    EXPECT_EQ(status.kind, c.kind) << narrow(how) << ": " << narrow(status.reason);
    // A reason is given exactly when the status is not Ok.
    EXPECT_EQ(status.reason.empty(), c.kind == LogStatus::Ok) << narrow(status.reason);
    if (c.logAfter != nullptr) {
        EXPECT_EQ(readFile(m_sandbox.logFile()), c.logAfter) << narrow(how);
    }
    // Nothing lands where a link leads: no file, no folder.
    EXPECT_EQ(entries(m_sandbox.elsewhere), std::set<std::string>{"precious.txt"}) << narrow(how);
    EXPECT_EQ(readFile(m_sandbox.precious()), kPrecious) << narrow(how);
    // Of the present rows only the one with the empty base gets here. A new row that expects
    // ExistingOnly to end other than Ok must leave the base empty in arrange, or this check fails
    // on the row's own folders.
    if (c.creation == LogFolderCreation::ExistingOnly && c.kind != LogStatus::Ok) {
        EXPECT_TRUE(entries(m_sandbox.base).empty()) << "made a folder it was not to make";
    }
}

// Each of the 11 rows runs once for each access, 22 tests together.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ProtectedLog,
    ::testing::Combine(::testing::ValuesIn(kLogCases),
                       ::testing::Values(LogAccess::Administrators,
                                         LogAccess::AdministratorsAndUser)),
    [](const ::testing::TestParamInfo<std::tuple<LogCase, LogAccess>> &info) {
        // Test names may hold only letters, digits and underscores, and must be unique. Each run
        // of other characters becomes one underscore: "nothing there yet: all made" gives
        // "nothing_there_yet_all_made_machine". Rows must therefore still differ once their
        // punctuation is gone.
        std::string name;
        for (const char *p = std::get<0>(info.param).name; *p != '\0'; ++p) {
            if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
                name += *p;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        }
        return name + (std::get<1>(info.param) == LogAccess::Administrators ? "_machine" : "_user");
    });

// The base is the system's or the user's folder, and the log takes it as it is: Wine's user
// folders are themselves links to the build machine's, and a relocated ProgramData may be a
// junction.
TEST_F(LogSandbox, TakesTheBaseAsItIsLinksAndAll)
{
    const std::wstring linkedBase = join(m_sandbox.root, L"linked base");
    const std::wstring how = filelinks::makeFolderLink(linkedBase, m_sandbox.base);
    if (how.empty())
        GTEST_SKIP() << "this machine cannot make a link to a folder";
    LogLocation location = m_sandbox.location();
    // Only the log is sent through the link. m_sandbox keeps the real base, so reading its
    // logFile() below shows that the line arrived in the folder the link leads to.
    location.base = linkedBase;

    const LogStatus status = winsys::appendToLog(location, LogAccess::Administrators,
                                                 LogFolderCreation::CreateMissing, kLine);

    EXPECT_EQ(status.kind, LogStatus::Ok) << narrow(how) << ": " << narrow(status.reason);
    EXPECT_EQ(readFile(m_sandbox.logFile()), kLine);
}

#ifdef _WIN32
struct Protection
{
    std::wstring owner;
    bool inheritanceBlocked = false;
    std::set<std::wstring> trustees;
};

// Where the query fails, the empty Protection comes back: no owner, no trustees and inheritance
// not blocked.
Protection protectionOf(const std::wstring &path)
{
    Protection protection;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return protection;
    // The string is allocated by the system and must be released with LocalFree once copied. A SID
    // that cannot be converted gives an empty text.
    const auto text = [](PSID sid) {
        LPWSTR string = nullptr;
        std::wstring result;
        if (ConvertSidToStringSidW(sid, &string)) {
            result = string;
            LocalFree(string);
        }
        return result;
    };
    // The owner and the DACL point into the descriptor, so both must be read before it is freed at
    // the end.
    protection.owner = text(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision))
        protection.inheritanceBlocked = (control & SE_DACL_PROTECTED) != 0;
    // Only entries that allow access are collected, and the type is checked before the cast
    // because other kinds may be laid out differently. The SID begins in the field SidStart
    // itself, hence its address. A null DACL leaves the set empty, which does not equal the
    // trusted set the test expects.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void *ace = nullptr;
        if (GetAce(dacl, i, &ace) &&
            static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE)
            protection.trustees.insert(text(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart));
    }
    LocalFree(descriptor);
    return protection;
}

std::wstring processUser()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // The call writes TOKEN_USER and the SID it points to into this one buffer, so the SID has to
    // be turned into text while the buffer lives. A SID takes at most 68 bytes, so 256 leave room
    // for both.
    BYTE buffer[256] = {};
    DWORD size = 0;
    LPWSTR text = nullptr;
    std::wstring user;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid, &text)) {
        user = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return user;
}
#endif

// What the log makes is for SYSTEM, the administrators and (for a user's log) the user alone,
// inheriting nothing from the folders above; the folders above are plain ones.
TEST_F(LogSandbox, MakesItsFolderAndFileForTheTrustedAlone)
{
    for (const LogAccess access : {LogAccess::Administrators, LogAccess::AdministratorsAndUser}) {
        const std::string label =
            access == LogAccess::Administrators ? "machine-wide log" : "user's log";
        // Both kinds of log use the same path. Without this, the second round would find the
        // folders and file of the first and say nothing about how its own are made.
        filelinks::removeTree(m_sandbox.upperFolder());
        ASSERT_EQ(winsys::appendToLog(m_sandbox.location(), access,
                                      LogFolderCreation::CreateMissing, kLine)
                      .kind,
                  LogStatus::Ok)
            << label;
#ifdef _WIN32
        const std::wstring everyone = L"S-1-1-0";
        if (runningUnderWine()) {
            // Wine keeps no security descriptor: it turns the one given into a Unix mode
            // and reports owner and access made up from that mode. The mode shows that
            // nobody beyond the trusted got access; owner and inheritance cannot show.
            for (const std::wstring &path : {m_sandbox.logFolder(), m_sandbox.logFile()})
                EXPECT_EQ(protectionOf(path).trustees.count(everyone), 0u) << label;
            // This also shows that Wine does report Everyone for a folder open to others, which
            // gives the zero counts above their meaning.
            EXPECT_EQ(protectionOf(m_sandbox.upperFolder()).trustees.count(everyone), 1u)
                << label << ": the folders above are plain ones";
            continue;
        }
        std::set<std::wstring> trusted{kSystem, kAdministrators};
        // The SID of the account that really runs the test is needed here; kUser is only an
        // example for the judgement.
        if (access == LogAccess::AdministratorsAndUser)
            trusted.insert(processUser());
        for (const std::wstring &path : {m_sandbox.logFolder(), m_sandbox.logFile()}) {
            const Protection protection = protectionOf(path);
            EXPECT_TRUE(protection.inheritanceBlocked) << label << ": " << narrow(path);
            EXPECT_EQ(protection.trustees, trusted) << label << ": " << narrow(path);
            // For the user's log the owner is left unchecked; there only the trustees and the
            // blocked inheritance count.
            if (access == LogAccess::Administrators) {
                EXPECT_EQ(protection.owner, kAdministrators) << label << ": " << narrow(path);
            }
        }
        EXPECT_FALSE(protectionOf(m_sandbox.upperFolder()).inheritanceBlocked) << label;
#else
        // A path that cannot be examined yields 07777, which equals neither 0700 nor 0600, so a
        // missing folder or file fails those checks. lstat looks at the object itself and does not
        // follow a link.
        const auto mode = [](const std::wstring &path) {
            struct stat info = {};
            return ::lstat(narrow(path).c_str(), &info) == 0 ? info.st_mode & 07777 : 07777u;
        };
        EXPECT_EQ(mode(m_sandbox.logFolder()), 0700u) << label;
        EXPECT_EQ(mode(m_sandbox.logFile()), 0600u) << label;
        // 0077 picks the bits for group and others: a folder of mode 0755 leaves 0055 and passes,
        // one of mode 0700 leaves 0 and fails.
        EXPECT_NE(mode(m_sandbox.upperFolder()) & 0077u, 0u)
            << label << ": the folders above are plain ones";
#endif
    }
}

} // namespace
