#include "fileops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A fresh folder below the test's temporary folder (the test sandbox sets TMP/TMPDIR).
class FileOps : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef _WIN32
        wchar_t base[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempPathW(MAX_PATH + 1, base), 0u);
        wchar_t name[MAX_PATH + 1] = {};
        ASSERT_NE(GetTempFileNameW(base, L"fop", 0, name), 0u);
        DeleteFileW(name);
        ASSERT_TRUE(CreateDirectoryW(name, nullptr));
        m_dir = name;
#else
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fileopsXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = std::wstring(pattern.begin(), pattern.end());
#endif
    }

    std::wstring path(const std::wstring &name) const
    {
        return m_dir + L"/" + name;
    }

    static std::string narrow(const std::wstring &text)
    {
        return std::string(text.begin(), text.end());
    }

    static void write(const std::wstring &file, const std::string &content)
    {
        std::ofstream out(narrow(file), std::ios::binary);
        out << content;
    }

    static std::string read(const std::wstring &file)
    {
        std::ifstream in(narrow(file), std::ios::binary);
        if (!in)
            return "<missing>";
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

    std::wstring m_dir;
};

TEST_F(FileOps, ReplaceTakesThePlaceOfAnExistingFile)
{
    write(path(L"a.dll.~tmp"), "new");
    write(path(L"a.dll"), "old");
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"a.dll.~tmp"), path(L"a.dll")), 0ul);
    EXPECT_EQ(read(path(L"a.dll")), "new");
    EXPECT_EQ(read(path(L"a.dll.~tmp")), "<missing>");
}

TEST_F(FileOps, ReplaceCreatesAMissingTarget)
{
    write(path(L"b.~tmp"), "new");
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"b.~tmp"), path(L"b")), 0ul);
    EXPECT_EQ(read(path(L"b")), "new");
}

TEST_F(FileOps, ReplaceOfAMissingSourceFailsAndKeepsTheTarget)
{
    write(path(L"c"), "old");
    EXPECT_NE(winsys::replaceFileAtomically(path(L"nothing"), path(L"c")), 0ul);
    EXPECT_EQ(read(path(L"c")), "old");
}

TEST_F(FileOps, FlushNeedsAnExistingFile)
{
    write(path(L"d"), "data");
    EXPECT_EQ(winsys::flushFileToDisk(path(L"d")), 0ul);
    EXPECT_NE(winsys::flushFileToDisk(path(L"missing")), 0ul);
}

#ifndef _WIN32
TEST_F(FileOps, ReplacementKeepsTheTargetsPermissions)
{
    // A replaced program must still start here, where that takes the execute bit.
    write(path(L"prog.~tmp"), "new");
    write(path(L"prog"), "old");
    ASSERT_EQ(::chmod(narrow(path(L"prog")).c_str(), 0750), 0);
    EXPECT_EQ(winsys::replaceFileAtomically(path(L"prog.~tmp"), path(L"prog")), 0ul);
    struct stat info = {};
    ASSERT_EQ(::stat(narrow(path(L"prog")).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(read(path(L"prog")), "new");
}
#endif

#ifdef _WIN32
TEST_F(FileOps, ReplaceFailsWhileTheTargetIsInUse)
{
    write(path(L"e.~tmp"), "new");
    write(path(L"e"), "old");
    // Held open without FILE_SHARE_DELETE, as Windows holds a running program's image.
    HANDLE held = CreateFileW(path(L"e").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const unsigned long code = winsys::replaceFileAtomically(path(L"e.~tmp"), path(L"e"));
    CloseHandle(held);
    EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
    EXPECT_EQ(read(path(L"e")), "old");
    EXPECT_EQ(read(path(L"e.~tmp")), "new");
}

TEST_F(FileOps, DelayedDeletionLeavesTheFileUntilRestart)
{
    write(path(L"f_Old"), "old");
    EXPECT_EQ(winsys::moveFileDelayUntilReboot(path(L"f_Old")), 0ul);
    EXPECT_EQ(read(path(L"f_Old")), "old");
}
#endif

} // namespace
