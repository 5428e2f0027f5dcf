#include "fileops.h"

#include "utf8text.h"

#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace winsys {

namespace {

unsigned long syncFolderOf(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const unsigned long result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

} // namespace

unsigned long replaceFileAtomically(const std::wstring &from, const std::wstring &to)
{
    const std::string source = toUtf8(from);
    const std::string target = toUtf8(to);
    // Windows has no execute bit: a replaced program simply runs. Here the new file takes
    // the old one's permission bits, so that a replaced executable still starts.
    struct stat old = {};
    if (::stat(target.c_str(), &old) == 0 && ::chmod(source.c_str(), old.st_mode & 07777) != 0)
        return errno;
    if (std::rename(source.c_str(), target.c_str()) != 0)
        return errno;
    // The rename itself is durable only once the folder's entry is on disk, which is what
    // MOVEFILE_WRITE_THROUGH gives on Windows.
    return syncFolderOf(target);
}

unsigned long copyPermissions(const std::wstring &model, const std::wstring &path)
{
    struct stat status = {};
    if (::stat(toUtf8(model).c_str(), &status) != 0)
        return errno;
    if (::chmod(toUtf8(path).c_str(), status.st_mode & 07777) != 0)
        return errno;
    return 0;
}

unsigned long moveFile(const std::wstring &from, const std::wstring &to)
{
    const std::string source = toUtf8(from);
    const std::string target = toUtf8(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // A file system without the flag falls back to asking first.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    struct stat existing = {};
    if (::lstat(target.c_str(), &existing) == 0)
        return EEXIST;
    if (std::rename(source.c_str(), target.c_str()) != 0)
        return errno;
    return 0;
}

unsigned long flushFolder(const std::wstring &folder)
{
    std::string path = toUtf8(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return syncFolderOf(path);
}

unsigned long flushFileToDisk(const std::wstring &path)
{
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const unsigned long result = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

unsigned long startWriteback(int descriptor, long long offset, long long length)
{
#ifdef __linux__
    // Starts the write-out and returns; the fsync before the rename then waits only for what
    // is still in flight.
    if (::sync_file_range(descriptor, off64_t(offset), off64_t(length), SYNC_FILE_RANGE_WRITE) != 0)
        return errno;
    return 0;
#else
    (void)descriptor;
    (void)offset;
    (void)length;
    return 0;
#endif
}

unsigned long reserveFileSpace(int descriptor, long long length)
{
    // posix_fallocate answers with the error code instead of setting errno.
    return static_cast<unsigned long>(::posix_fallocate(descriptor, 0, off_t(length)));
}

bool isHeldByAnotherProgram(unsigned long code)
{
    return code == EBUSY || code == ETXTBSY || code == EACCES || code == EPERM;
}

unsigned long heldByAnotherProgramCode()
{
    return EBUSY;
}

unsigned long volumeFileSystem(const std::wstring &path, std::wstring *name)
{
    struct statfs info = {};
    if (::statfs(toUtf8(path).c_str(), &info) != 0)
        return errno;
    // The magic numbers of <linux/magic.h> for the file systems a user may install to.
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:
        *name = L"ext4";
        break;
    case 0x58465342UL:
        *name = L"xfs";
        break;
    case 0x9123683EUL:
        *name = L"btrfs";
        break;
    case 0x01021994UL:
        *name = L"tmpfs";
        break;
    case 0x4d44UL:
        *name = L"vfat";
        break;
    case 0x2011BAB0UL:
        *name = L"exfat";
        break;
    case 0x794c7630UL:
        *name = L"overlay";
        break;
    default:
        *name = L"other";
        break;
    }
    return 0;
}

bool fileSystemNeedsVolumeFlush(const std::wstring &fileSystem)
{
    std::wstring lower;
    for (const wchar_t c : fileSystem)
        lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    // The Windows names too, so that a test can say which volume it acts out.
    return lower == L"vfat" || lower == L"msdos" || lower == L"fat" || lower == L"fat32" ||
           lower == L"exfat";
}

unsigned long flushVolume(const std::wstring &path)
{
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const unsigned long result = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

} // namespace winsys
