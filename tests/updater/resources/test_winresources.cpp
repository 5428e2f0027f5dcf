// Update's Windows resources as Windows itself reads them: the version information in both
// languages, the application manifest and the icon.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// Looks for the probe in the folder of the running test, whatever the working directory is.
// Everything after the last separator is cut off. If there were no separator, npos + 1 wraps to 0
// and only the bare file name remains.
std::wstring probePath()
{
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    path.erase(path.find_last_of(L"\\/") + 1);
    return path + PROBE_FILE_NAME;
}

// Reads the probe in two ways: the version block is copied into m_version for VerQueryValueW, and
// the other resources are looked up through m_module. A failed assertion in SetUp() skips the test
// body.
class WinResources : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::wstring path = probePath();
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        ASSERT_NE(size, 0u) << "no version information, error " << GetLastError();
        m_version.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, m_version.data()));

        // Maps the file for its resources only: none of its code runs and its imports are not
        // loaded.
        m_module = LoadLibraryExW(path.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << "error " << GetLastError();
    }

    void TearDown() override
    {
        // TearDown() also runs after SetUp() has failed, when there may be no module to free.
        if (m_module != nullptr) {
            FreeLibrary(m_module);
        }
    }

    // The block name is the language and code page in hex: 080404b0 is language 0x0804 with code
    // page 0x04b0, which is 1200. A failed query gives a visible marker, so the test reports a
    // mismatch instead of reading a null pointer.
    std::wstring versionString(const std::wstring &block, const std::wstring &name)
    {
        const std::wstring query = L"\\StringFileInfo\\" + block + L"\\" + name;
        void *value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(m_version.data(), query.c_str(), &value, &length) || length == 0) {
            return L"<missing>";
        }
        return std::wstring(static_cast<const wchar_t *>(value));
    }

    std::string resourceBytes(LPCWSTR type, LPCWSTR name)
    {
        // Windows wants the name before the type, the reverse of this helper's parameters.
        HRSRC info = FindResourceW(m_module, name, type);
        if (info == nullptr) {
            return std::string();
        }
        HGLOBAL data = LoadResource(m_module, info);
        const void *bytes = data != nullptr ? LockResource(data) : nullptr;
        if (bytes == nullptr) {
            return std::string();
        }
        // Built with an explicit size, because icon data contains zero bytes. The locked memory
        // belongs to the module and needs no release, but it is copied so that the result does not
        // depend on it.
        return std::string(static_cast<const char *>(bytes), SizeofResource(m_module, info));
    }

    // VerQueryValueW returns pointers into this buffer, so it must not be resized while a test
    // uses them.
    std::vector<unsigned char> m_version;
    HMODULE m_module = nullptr;
};

TEST_F(WinResources, FixedVersionIsTheBaseline)
{
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueW(m_version.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    // Each DWORD packs two numbers, the higher one in the upper 16 bits: 1 and 4 here, 1 and 0 in
    // the next, together 1.4.1.0.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD((1 << 16) | 4));
    EXPECT_EQ(fixed->dwFileVersionLS, DWORD((1 << 16) | 0));
    EXPECT_EQ(fixed->dwProductVersionMS, DWORD((1 << 16) | 4));
    EXPECT_EQ(fixed->dwProductVersionLS, DWORD((1 << 16) | 0));
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
}

TEST_F(WinResources, TranslationsListBothLanguages)
{
    struct LangCodePage
    {
        WORD language;
        WORD codePage;
    };
    LangCodePage *pairs = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(m_version.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&pairs), &length));
    // The length is in bytes: two pairs of two WORDs, so 8. A third language would fail here.
    ASSERT_EQ(length, 2 * sizeof(LangCodePage));
    // The order is checked as well. The pairs correspond to the block names 080404b0 and 040904b0
    // used by the string tables.
    EXPECT_EQ(pairs[0].language, 0x0804);
    EXPECT_EQ(pairs[0].codePage, 1200);
    EXPECT_EQ(pairs[1].language, 0x0409);
    EXPECT_EQ(pairs[1].codePage, 1200);
}

TEST_F(WinResources, StringTables)
{
    struct Row
    {
        const wchar_t *block;
        const wchar_t *name;
        const wchar_t *value;
    };
    const Row rows[] = {
        {L"080404b0", L"FileDescription", L"Vantor 升级程序"},
        {L"080404b0", L"InternalName", L"Update.exe"},
        {L"080404b0", L"OriginalFilename", L"Update.exe"},
        {L"080404b0", L"ProductName", L"Vantor"},
        {L"080404b0", L"FileVersion", L"1.4.1.0"},
        {L"080404b0", L"ProductVersion", L"1.4.1.0"},
        {L"040904b0", L"FileDescription", L"Vantor Updater"},
        {L"040904b0", L"InternalName", L"Update.exe"},
        {L"040904b0", L"OriginalFilename", L"Update.exe"},
        {L"040904b0", L"ProductName", L"Vantor"},
        {L"040904b0", L"FileVersion", L"1.4.1.0"},
        {L"040904b0", L"ProductVersion", L"1.4.1.0"},
    };
    for (const Row &row : rows) {
        // EXPECT lets the loop go on, so one run lists all wrong strings. PrintToString makes the
        // wide names printable in the narrow message.
        EXPECT_EQ(versionString(row.block, row.name), std::wstring(row.value))
            << "block " << testing::PrintToString(std::wstring(row.block)) << ", "
            << testing::PrintToString(std::wstring(row.name));
    }
}

TEST_F(WinResources, ManifestAsksForAdministratorAndCommonControls6)
{
    const std::string manifest =
        resourceBytes(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1)); // RT_MANIFEST, id 1
    ASSERT_FALSE(manifest.empty());
    // Plain text search, so the spelling and spacing count, and for the common controls also the
    // order of the attributes.
    EXPECT_NE(manifest.find(R"(level="requireAdministrator")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(uiAccess="false")"), std::string::npos);
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos);
}

TEST_F(WinResources, IconIsOne256PixelImageWith32Bits)
{
#pragma pack(push, 2)
    // Packed to 2 bytes to match the stored layout, where an entry has 14 bytes. With default
    // alignment it would be padded to 16, and the entries would not start at offset 6.
    struct GroupEntry
    {
        BYTE width;
        BYTE height;
        BYTE colors;
        BYTE reserved;
        WORD planes;
        WORD bitCount;
        DWORD bytes;
        WORD id;
    };
    struct GroupHeader
    {
        WORD reserved;
        WORD type;
        WORD count;
        GroupEntry entries[1];
    };
#pragma pack(pop)
    const std::string group =
        resourceBytes(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1)); // RT_GROUP_ICON
    // 6 bytes of header and one entry of 14 make 20, so a group with more images is refused before
    // the entry is read.
    ASSERT_EQ(group.size(), 6 + sizeof(GroupEntry));
    const auto *header = reinterpret_cast<const GroupHeader *>(group.data());
    EXPECT_EQ(header->type, 1);
    ASSERT_EQ(header->count, 1);
    EXPECT_EQ(header->entries[0].width, 0); // 0 stands for 256
    EXPECT_EQ(header->entries[0].height, 0);
    EXPECT_EQ(header->entries[0].bitCount, 32);

    // The group only describes the image. Its id leads to the icon resource that holds the bits,
    // whose size must agree with the entry.
    const std::string image =
        resourceBytes(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(header->entries[0].id)); // RT_ICON
    ASSERT_EQ(image.size(), header->entries[0].bytes);
    // Lets Windows decode the image, which shows that the data is usable and not just of the right
    // size. The cast is needed because the parameter is not const.
    HICON icon =
        CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char *>(image.data())),
                                 DWORD(image.size()), TRUE, 0x00030000, 256, 256, LR_DEFAULTCOLOR);
    ASSERT_NE(icon, nullptr) << "error " << GetLastError();
    DestroyIcon(icon);
}

} // namespace
