#include "authenticode.h"
#include "heldfile.h"
#include "nativefiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace winsys;

namespace {

using nativefiles::narrow;
using nativefiles::readFile;
using nativefiles::writeFile;

bool exists(const std::wstring &file)
{
    return std::ifstream(narrow(file)).good();
}

class HeldFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = nativefiles::makeTempFolder(L"hld");
        ASSERT_FALSE(m_dir.empty());
        m_original = m_dir + L"Vantor_Setup.exe";
        writeFile(m_original, "the installer that was checked");
    }

    std::wstring m_dir;
    std::wstring m_original;
};

} // namespace

// What the hold promises on both platforms: whatever others try with the downloaded file,
// the held one keeps the content it had when the hold began, and it can still be read.
TEST_F(HeldFileTest, HeldContentCannotBeSwapped)
{
    HeldFile held;
    ASSERT_EQ(held.hold(m_original), 0u);
    ASSERT_TRUE(held.isHeld());
    EXPECT_EQ(readFile(held.path()), "the installer that was checked");

    // Overwrite in place, replace by rename, delete: each either fails or misses the held file.
    writeFile(m_original, "an impostor");
    const std::wstring impostor = m_dir + L"impostor.exe";
    writeFile(impostor, "another impostor");
    std::rename(narrow(impostor).c_str(), narrow(m_original).c_str());
    std::remove(narrow(m_original).c_str());
    EXPECT_EQ(readFile(held.path()), "the installer that was checked");

    // The verifier opens the held file by its path like any other reader would.
    EXPECT_EQ(verifyAuthenticode(held.path(), std::string()), kTrustSubjectFormUnknown);

#ifdef _WIN32
    // On Windows nothing of the above reached the file: it is the held one.
    EXPECT_EQ(held.path(), m_original);
    EXPECT_EQ(readFile(m_original), "the installer that was checked");
    HANDLE writer =
        CreateFileW(m_original.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
#else
    // Here the held file is a private copy in a folder of its own that only we may enter.
    EXPECT_NE(held.path(), m_original);
    const std::wstring folder = held.path().substr(0, held.path().find_last_of(L'/'));
    struct stat status = {};
    ASSERT_EQ(::stat(narrow(folder).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
#endif

    held.release();
    EXPECT_FALSE(held.isHeld());
    EXPECT_TRUE(held.path().empty());
}

TEST_F(HeldFileTest, ReleaseFreesTheOriginalAndDropsTheCopy)
{
    HeldFile held;
    ASSERT_EQ(held.hold(m_original), 0u);
    const std::wstring path = held.path();
    held.release();

    writeFile(m_original, "replaced after the hold");
    EXPECT_EQ(readFile(m_original), "replaced after the hold");
    EXPECT_EQ(std::remove(narrow(m_original).c_str()), 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(HeldFileTest, KeptCopyOutlivesTheHold)
{
    HeldFile held;
    ASSERT_EQ(held.hold(m_original), 0u);
    const std::wstring path = held.path();
    held.keepCopy();
    held.release();
    // On Windows the "copy" is the original; here a started program may still need it.
    EXPECT_EQ(readFile(path), "the installer that was checked");
    std::remove(narrow(path).c_str());
}

// What the checks read, they read through the hold; and before the start, the name the file is
// started by must lead to the held file and to nothing else.
TEST_F(HeldFileTest, ReadsThroughTheHoldAndKnowsItsName)
{
    HeldFile held;
    ASSERT_EQ(held.hold(m_original), 0u);
    EXPECT_EQ(held.size(), std::string("the installer that was checked").size());
    char buffer[64] = {};
    std::size_t got = 0;
    ASSERT_EQ(held.readAt(4, buffer, sizeof buffer, &got), 0u);
    EXPECT_EQ(std::string(buffer, got), "installer that was checked");
    ASSERT_EQ(held.readAt(held.size(), buffer, sizeof buffer, &got), 0u);
    EXPECT_EQ(got, 0u); // the end

    unsigned long error = 1;
    const std::wstring final = held.finalPath(&error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(held.confirmPath(final), 0u);
    EXPECT_EQ(held.confirmPath(held.path()), 0u);
    const std::wstring other = m_dir + L"other.exe";
    writeFile(other, "the installer that was checked");
    EXPECT_EQ(held.confirmPath(other), kHeldFileChanged); // the same bytes, another file
    EXPECT_EQ(held.confirmPath(m_dir + L"missing.exe"), kHeldFileChanged);
#ifndef _WIN32
    // Here the held copy is within reach of the user's own processes: what they do to it shows.
    writeFile(held.path(), "an impostor");
    EXPECT_EQ(held.confirmPath(held.path()), kHeldFileChanged);
#endif
}

// A program that must run from where it lies (the new updater) is held there: started only by
// the name the hold leads to, and only while the name the caller expects leads there too.
TEST_F(HeldFileTest, InPlaceHoldIsStartedOnlyAsItself)
{
    HeldFile held;
    ASSERT_EQ(held.holdInPlace(m_original), 0u);
    EXPECT_EQ(held.path(), m_original);
    char buffer[64] = {};
    std::size_t got = 0;
    ASSERT_EQ(held.readAt(0, buffer, sizeof buffer, &got), 0u);
    EXPECT_EQ(std::string(buffer, got), "the installer that was checked");

    unsigned long error = 1;
    const std::wstring program = held.startPath(m_original, &error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(held.confirmPath(program), 0u);
    // Expected elsewhere: another file of the same bytes is not the held one.
    const std::wstring other = m_dir + L"other.exe";
    writeFile(other, "the installer that was checked");
    EXPECT_EQ(held.startPath(other, &error), std::wstring());
    EXPECT_EQ(error, kHeldFileChanged);

    // Another file takes its name, by a rename over it.
    const std::wstring impostor = m_dir + L"impostor.exe";
    writeFile(impostor, "an impostor");
#ifdef _WIN32
    // On Windows the hold keeps it: the name still leads to the held file.
    EXPECT_FALSE(MoveFileExW(impostor.c_str(), m_original.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(held.startPath(m_original, &error), program);
    EXPECT_EQ(error, 0u);
#else
    // Here nothing stops it, but the start sees it.
    ASSERT_EQ(std::rename(narrow(impostor).c_str(), narrow(m_original).c_str()), 0);
    EXPECT_EQ(held.startPath(m_original, &error), std::wstring());
    EXPECT_EQ(error, kHeldFileChanged);
#endif
    held.release();
    // Held in place, the file outlives the hold: there was no copy to drop.
    EXPECT_TRUE(exists(m_original));
}

#ifndef _WIN32
// Here the file held in place can still be written: whatever was written after the hold began
// keeps it from being started.
TEST_F(HeldFileTest, InPlaceHoldRefusesAFileWrittenSinceTheHold)
{
    HeldFile held;
    ASSERT_EQ(held.holdInPlace(m_original), 0u);
    std::ofstream(narrow(m_original), std::ios::binary | std::ios::app) << "!";
    unsigned long error = 0;
    EXPECT_EQ(held.startPath(m_original, &error), std::wstring());
    EXPECT_EQ(error, kHeldFileChanged);
}
#endif

TEST_F(HeldFileTest, MissingFileIsNotHeld)
{
    HeldFile held;
    EXPECT_NE(held.hold(m_dir + L"missing.exe"), 0u);
    EXPECT_FALSE(held.isHeld());
    EXPECT_TRUE(held.path().empty());
    EXPECT_NE(held.holdInPlace(m_dir + L"missing.exe"), 0u);
    EXPECT_FALSE(held.isHeld());
    unsigned long error = 0;
    EXPECT_EQ(held.startPath(std::wstring(), &error), std::wstring());
    EXPECT_NE(error, 0u);
}

#ifdef _WIN32
// The hold must not get in the way of what follows it: the version read, the signature check
// and the start all open the held file themselves. Runs in the signature fixtures' folder,
// whose unsigned.exe is a program that exits at once.
TEST(HeldFileWindows, HeldProgramCanBeReadAndStarted)
{
    wchar_t folder[MAX_PATH + 1] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, folder), 0u);
    const std::wstring program = std::wstring(folder) + L"\\unsigned.exe";
    HeldFile held;
    ASSERT_EQ(held.hold(program), 0u);

    DWORD ignored = 0;
    const DWORD versionSize = GetFileVersionInfoSizeW(held.path().c_str(), &ignored);
    // The program has no version resource; what matters is that the file could be opened.
    EXPECT_TRUE(versionSize != 0 || GetLastError() != ERROR_SHARING_VIOLATION);
    EXPECT_EQ(verifyAuthenticode(held.path(), std::string()), kTrustNoSignature);

    std::wstring commandLine = L"\"" + held.path() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(held.path().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, folder, &startup, &process))
        << GetLastError();
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}
#endif
