#include "diskspace.h"
#include "fileops.h"
#include "nativefiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using nativefiles::narrow;
using nativefiles::readFile;
using nativefiles::writeFile;

class FileOps : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = nativefiles::makeTempFolder(L"fop");
        ASSERT_FALSE(m_dir.empty());
    }

    std::wstring path(const std::wstring &name) const { return m_dir + name; }

    std::wstring m_dir;
};

TEST_F(FileOps, ReplaceTakesThePlaceOfAnExistingFile)
{
    writeFile(path(L"a.dll.~tmp"), "new");
    writeFile(path(L"a.dll"), "old");
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"a.dll.~tmp"), path(L"a.dll")), 0ul);
    EXPECT_EQ(readFile(path(L"a.dll")), "new");
    EXPECT_EQ(readFile(path(L"a.dll.~tmp")), "<missing>");
}

TEST_F(FileOps, ReplaceCreatesAMissingTarget)
{
    writeFile(path(L"b.~tmp"), "new");
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"b.~tmp"), path(L"b")), 0ul);
    EXPECT_EQ(readFile(path(L"b")), "new");
}

TEST_F(FileOps, ReplaceOfAMissingSourceFailsAndKeepsTheTarget)
{
    writeFile(path(L"c"), "old");
    EXPECT_NE(winsys::replaceFileAtomically(path(L"nothing"), path(L"c")), 0ul);
    EXPECT_EQ(readFile(path(L"c")), "old");
}

// The switch's renames never replace: a name that is taken stays with its file.
TEST_F(FileOps, MoveRenamesOnlyToAFreeName)
{
    writeFile(path(L"d.~tmp"), "new");
    writeFile(path(L"d"), "old");
    EXPECT_NE(winsys::moveFile(path(L"d.~tmp"), path(L"d")), 0ul);
    EXPECT_EQ(readFile(path(L"d")), "old");
    EXPECT_EQ(winsys::moveFile(path(L"d"), path(L"d_Old")), 0ul);
    EXPECT_EQ(winsys::moveFile(path(L"d.~tmp"), path(L"d")), 0ul);
    EXPECT_EQ(readFile(path(L"d")), "new");
    EXPECT_EQ(readFile(path(L"d_Old")), "old");
    EXPECT_NE(winsys::moveFile(path(L"nothing"), path(L"e")), 0ul);
    EXPECT_EQ(winsys::flushFolder(m_dir), 0ul);
}

// A missing file is no hold that ends if one waits; the code a held file gives is.
TEST_F(FileOps, OnlyAHoldIsWorthWaitingFor)
{
    EXPECT_FALSE(winsys::isHeldByAnotherProgram(winsys::moveFile(path(L"none"), path(L"x"))));
    EXPECT_FALSE(winsys::isHeldByAnotherProgram(0));
    EXPECT_TRUE(winsys::isHeldByAnotherProgram(winsys::heldByAnotherProgramCode()));
}

TEST_F(FileOps, FileSystemsThatWriteRenamesOutOfOrder)
{
    const struct
    {
        const wchar_t *name;
        bool needsFlush;
    } cases[] = {{L"NTFS", false}, {L"ntfs", false}, {L"ReFS", false},
                 {L"FAT32", true}, {L"FAT", true},   {L"exFAT", true}};
    for (const auto &c : cases)
        EXPECT_EQ(winsys::fileSystemNeedsVolumeFlush(c.name), c.needsFlush) << narrow(c.name);
}

// The calls the switch makes before it removes its journal, on the volume of a real folder.
TEST_F(FileOps, VolumeOfAFolderIsNamedAndFlushed)
{
    std::wstring name;
    ASSERT_EQ(winsys::volumeFileSystem(m_dir, &name), 0ul);
    EXPECT_FALSE(name.empty());
    std::printf("file system of the test folder's volume: %s\n", narrow(name).c_str());
    const unsigned long flushed = winsys::flushVolume(m_dir);
#ifdef _WIN32
    // Wine names its drives NTFS (so the switch never asks it for this), opens "\\\\.\\C:"
    // but has no flush of a whole volume: FlushFileBuffers on it answers
    // ERROR_INVALID_FUNCTION. Windows flushes it, for an elevated caller as the updater is.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (wine) {
        EXPECT_EQ(flushed, static_cast<unsigned long>(ERROR_INVALID_FUNCTION));
        return;
    }
#endif
    EXPECT_EQ(flushed, 0ul);
}

TEST_F(FileOps, FreeSpaceOfAnExistingFolderOnly)
{
    unsigned long long bytes = 0;
    EXPECT_EQ(winsys::availableDiskSpace(m_dir, &bytes), 0ul);
    EXPECT_GT(bytes, 0ull);
    EXPECT_NE(winsys::availableDiskSpace(path(L"no such folder\\inside"), &bytes), 0ul);
}

TEST_F(FileOps, FlushNeedsAnExistingFile)
{
    writeFile(path(L"d"), "data");
    EXPECT_EQ(winsys::flushFileToDisk(path(L"d")), 0ul);
    EXPECT_NE(winsys::flushFileToDisk(path(L"missing")), 0ul);
}

#ifndef _WIN32
TEST_F(FileOps, ReplacementKeepsTheTargetsPermissions)
{
    // A replaced program must still start here, where that takes the execute bit.
    writeFile(path(L"prog.~tmp"), "new");
    writeFile(path(L"prog"), "old");
    ASSERT_EQ(::chmod(narrow(path(L"prog")).c_str(), 0750), 0);
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"prog.~tmp"), path(L"prog")), 0ul);
    struct stat info = {};
    ASSERT_EQ(::stat(narrow(path(L"prog")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(readFile(path(L"prog")), "new");
}
#endif

#ifdef _WIN32
TEST_F(FileOps, ReplaceFailsWhileTheTargetIsInUse)
{
    writeFile(path(L"e.~tmp"), "new");
    writeFile(path(L"e"), "old");
    // Held open without FILE_SHARE_DELETE, as Windows holds a running program's image.
    HANDLE held = CreateFileW(path(L"e").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const unsigned long code = winsys::replaceFileAtomically(path(L"e.~tmp"), path(L"e"));
    CloseHandle(held);
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
    EXPECT_EQ(readFile(path(L"e")), "old");
    EXPECT_EQ(readFile(path(L"e.~tmp")), "new");
}

// What a virus scanner does to a file it reads: the switch's rename fails with a code it
// waits out, and goes through once the scanner lets go.
TEST_F(FileOps, MoveOfAFileHeldWithoutDeleteSharingWaitsForTheHolder)
{
    writeFile(path(L"g"), "old");
    HANDLE held = CreateFileW(path(L"g").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const unsigned long code = winsys::moveFile(path(L"g"), path(L"g.0badf00d_Old"));
    CloseHandle(held);
    EXPECT_TRUE(winsys::isHeldByAnotherProgram(code)) << code;
    EXPECT_EQ(winsys::moveFile(path(L"g"), path(L"g.0badf00d_Old")), 0ul);
    EXPECT_EQ(readFile(path(L"g.0badf00d_Old")), "old");
}

TEST_F(FileOps, DelayedDeletionLeavesTheFileUntilRestart)
{
    writeFile(path(L"f_Old"), "old");
    EXPECT_EQ(winsys::moveFileDelayUntilReboot(path(L"f_Old")), 0ul);
    EXPECT_EQ(readFile(path(L"f_Old")), "old");
}
#endif

} // namespace
