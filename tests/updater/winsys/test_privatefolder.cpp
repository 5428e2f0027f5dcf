// The folder the complete installer is downloaded into: new, of its own, and never reached
// through a link. Natively against the stand-in, in the Windows tree through the Win32 code
// under Wine. The links are made by the test's setup fixture (links_fixture in CMakeLists):
// a Windows program under Wine cannot make one (CreateSymbolicLinkW reports success and makes
// nothing; junctions are not supported), but Wine shows a link of its host as a reparse point.
#include "privatefolder.h"

#include "nativefiles.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

using namespace winsys;

namespace {

using nativefiles::narrow;

// The fixture's folder (LINKS_FOLDER, a path of the build machine), in the platform's form.
std::wstring linksFolder(const wchar_t *below)
{
    const std::string folder = LINKS_FOLDER;
#ifdef _WIN32
    // Wine's drive Z: is the build machine's root.
    std::wstring path = L"Z:" + std::wstring(folder.begin(), folder.end()) + L"/" + below;
    for (wchar_t &c : path) {
        if (c == L'/')
            c = L'\\';
    }
    return path;
#else
    return std::wstring(folder.begin(), folder.end()) + L"/" + below;
#endif
}

bool isFolder(const std::wstring &path)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
#else
    struct stat status = {};
    return ::lstat(narrow(path).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

bool isEmptyFolder(const std::wstring &path)
{
#ifdef _WIN32
    WIN32_FIND_DATAW entry = {};
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
    int count = 0;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            count += name != L"." && name != L"..";
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    return count == 0;
#else
    DIR *dir = ::opendir(narrow(path).c_str());
    int count = 0;
    while (dir && ::readdir(dir))
        ++count;
    if (dir)
        ::closedir(dir);
    return dir && count == 2; // "." and ".."
#endif
}

std::wstring separator()
{
#ifdef _WIN32
    return L"\\";
#else
    return L"/";
#endif
}

} // namespace

TEST(PrivateFolder, IsNewOfItsOwnAndOnlyForAdministrators)
{
    const std::wstring root = nativefiles::makeTempFolder(L"pvf");
    ASSERT_FALSE(root.empty());
    std::set<std::wstring> made;
    for (int i = 0; i < 3; ++i) {
        PrivateFolder folder;
        ASSERT_EQ(folder.create(root, L"Tessaron/Vantor", L"Installer-"), 0u);
        ASSERT_TRUE(folder.isHeld());
        const std::wstring expected =
            root + L"Tessaron" + separator() + L"Vantor" + separator() + L"Installer-";
        EXPECT_EQ(folder.path().compare(0, expected.size(), expected), 0) << narrow(folder.path());
        EXPECT_GT(folder.path().size(), expected.size() + 8); // a random part of some length
        EXPECT_TRUE(isFolder(folder.path()));
        EXPECT_EQ(folder.confirm(), 0u);
        made.insert(folder.path());
#ifdef _WIN32
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PSID owner = nullptr;
        PACL dacl = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(folder.path().c_str(), SE_FILE_OBJECT,
                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor),
                  DWORD(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
        // Wine 8 accepts SetSecurityInfo on a folder and keeps nothing of it: it reads back a
        // descriptor made up from the host's file mode. Windows keeps what was set.
        if (!runningUnderWine()) {
            EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
            EXPECT_TRUE(control & SE_DACL_PROTECTED);
            ASSERT_NE(dacl, nullptr);
            EXPECT_EQ(dacl->AceCount, 2); // SYSTEM and Administrators, nobody else
        }
        LocalFree(descriptor);
#else
        struct stat status = {};
        for (const std::wstring &level :
             {root + L"Tessaron", root + L"Tessaron/Vantor", folder.path()}) {
            ASSERT_EQ(::lstat(narrow(level).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0700u) << narrow(level);
        }
#endif
        folder.release();
        EXPECT_TRUE(isFolder(*made.rbegin())); // release() leaves it
    }
    EXPECT_EQ(made.size(), 3u);
}

// A link anywhere below the root is refused, never followed: nothing is made where it leads.
TEST(PrivateFolder, RefusesALinkOnTheWay)
{
    const struct
    {
        const wchar_t *root;
        const wchar_t *subfolder;
        bool refused;
    } cases[] = {
        {L"real", L"Tessaron/Vantor", false},
        {L"linked-level", L"Tessaron/Vantor", true}, // Tessaron is a link
        {L"linked-last", L"Tessaron/Vantor", true},  // Vantor is a link
        {L"linked-last", L"Tessaron", false},        // the link lies beyond the way
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrow(c.root) + " " + narrow(c.subfolder));
        PrivateFolder folder;
        const unsigned long code = folder.create(linksFolder(c.root), c.subfolder, L"Installer-");
        if (c.refused) {
            EXPECT_EQ(code, kReparsePointRefused);
            EXPECT_FALSE(folder.isHeld());
            EXPECT_TRUE(folder.path().empty());
        } else {
            EXPECT_EQ(code, 0u);
            EXPECT_EQ(folder.remove(), 0u);
        }
        EXPECT_TRUE(isEmptyFolder(linksFolder(L"elsewhere")));
    }
}

// What took the folder's place after it was made is noticed, and not removed in its stead.
TEST(PrivateFolder, NoticesAFolderInItsPlace)
{
    const std::wstring root = nativefiles::makeTempFolder(L"pvf");
    ASSERT_FALSE(root.empty());
    PrivateFolder folder;
    ASSERT_EQ(folder.create(root, L"Tessaron", L"Installer-"), 0u);
    const std::wstring moved = root + L"moved";
#ifdef _WIN32
    // Held, the folder cannot be renamed or removed: a rename opens it for DELETE, which the
    // hold's share mode refuses (Wine 8 refuses it as Windows does).
    EXPECT_FALSE(MoveFileW(folder.path().c_str(), moved.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(RemoveDirectoryW(folder.path().c_str()));
    EXPECT_EQ(folder.confirm(), 0u);
#else
    // Here nothing keeps the user's own processes out: what they put in its place is noticed.
    ASSERT_EQ(std::rename(narrow(folder.path()).c_str(), narrow(moved).c_str()), 0);
    ASSERT_EQ(::mkdir(narrow(folder.path()).c_str(), 0700), 0);
    nativefiles::writeFile(folder.path() + separator() + L"theirs.txt", "not ours");
    EXPECT_EQ(folder.confirm(), kFolderChanged);
    const std::wstring path = folder.path();
    EXPECT_EQ(folder.remove(), kFolderChanged);
    EXPECT_EQ(nativefiles::readFile(path + separator() + L"theirs.txt"), "not ours");
#endif
}

TEST(PrivateFolder, RemoveTakesItsFilesAlong)
{
    const std::wstring root = nativefiles::makeTempFolder(L"pvf");
    ASSERT_FALSE(root.empty());
    PrivateFolder folder;
    ASSERT_EQ(folder.create(root, L"", L"Installer-"), 0u);
    const std::wstring path = folder.path();
    nativefiles::writeFile(path + separator() + L"Vantor_Setup.exe", "downloaded");
    EXPECT_EQ(folder.remove(), 0u);
    EXPECT_FALSE(isFolder(path));
    EXPECT_FALSE(folder.isHeld());
}

TEST(PrivateFolder, MachineDataFolderExists)
{
    unsigned long error = 1;
    const std::wstring folder = machineDataFolder(&error);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(isFolder(folder)) << narrow(folder);
}
