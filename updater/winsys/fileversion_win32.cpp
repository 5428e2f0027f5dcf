/*
 * Gets the four version numbers of an executable through the system's version functions, in an
 * order that matters: ask for the size, load the resource into a buffer of that size, find the
 * fixed block in it. A failing step ends the read with a kind of its own, and the first two also
 * pass on the system's error code. The block points into the buffer, so the numbers are copied out
 * before the buffer goes.
 */
#include "fileversion.h"

#include <windows.h>

#include <vector>

namespace winsys {

namespace {

// VerQueryValueW trusts the lengths written in the file; a block that would reach past our
// buffer is treated like any other broken one instead of being read.
bool holdsFixedBlock(const std::vector<unsigned char> &buffer, const void *block)
{
    const auto *begin = static_cast<const unsigned char *>(block);
    return begin >= buffer.data() &&
           std::size_t(buffer.data() + buffer.size() - begin) >= sizeof(VS_FIXEDFILEINFO);
}

} // namespace

FileVersionResult readFixedFileVersion(const std::wstring &path)
{
    static_assert(sizeof(VS_FIXEDFILEINFO) == 52, "the fixed block has 52 bytes");
    FileVersionResult result;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        result.kind = FileVersionResult::Unavailable;
        result.error = GetLastError();
        return result;
    }

    std::vector<unsigned char> buffer(size, 0);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, buffer.data())) {
        result.kind = FileVersionResult::ReadFailed;
        result.error = GetLastError();
        return result;
    }

    void *block = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(buffer.data(), L"\\", &block, &length) || block == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO) || !holdsFixedBlock(buffer, block)) {
        result.kind = FileVersionResult::InvalidFixedInfo;
        return result;
    }
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(block);
    if (fixed->dwSignature != 0xFEEF04BD) {
        result.kind = FileVersionResult::InvalidFixedInfo;
        return result;
    }
    result.kind = FileVersionResult::Ok;
    // Each DWORD packs two numbers, the first in its upper half: 0x00010004 and 0x00010000 give 1,
    // 4, 1, 0.
    result.version[0] = HIWORD(fixed->dwFileVersionMS);
    result.version[1] = LOWORD(fixed->dwFileVersionMS);
    result.version[2] = HIWORD(fixed->dwFileVersionLS);
    result.version[3] = LOWORD(fixed->dwFileVersionLS);
    return result;
}

} // namespace winsys
