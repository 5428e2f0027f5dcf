#include "fileversion_p.h"

#include "utf8text.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace winsys {

namespace {

// The Win32 codes that Windows' version functions give for the same situations, so that the
// reasons read alike on both systems.
constexpr unsigned long kFileNotFound = 2;
constexpr unsigned long kPathNotFound = 3;
constexpr unsigned long kAccessDenied = 5;
constexpr unsigned long kGenFailure = 31;
constexpr unsigned long kFilenameTooLong = 206;

unsigned long openErrorCode(int error, const std::string &path)
{
    switch (error) {
    case ENOENT: {
        // Windows tells a missing file from a missing folder on the way to it.
        const std::size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat info = {};
        if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return kFileNotFound;
        return kPathNotFound;
    }
    case ENOTDIR:
        return kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
        return kAccessDenied;
    case ENAMETOOLONG:
        return kFilenameTooLong;
    default:
        return kGenFailure;
    }
}

class FileSource final : public PeByteSource
{
public:
    FileSource(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}

    bool read(std::uint64_t offset, void *buffer, std::size_t length) const override
    {
        if (offset > m_size || length > m_size - offset)
            return false;
        auto *out = static_cast<char *>(buffer);
        std::size_t done = 0;
        while (done < length) {
            const ssize_t got = ::pread(m_fd, out + done, length - done, off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // The file shrank or the disk failed under us: not the file's fault.
                m_failed = true;
                return false;
            }
            done += std::size_t(got);
        }
        return true;
    }

    bool failed() const { return m_failed; }

private:
    int m_fd;
    std::uint64_t m_size;
    mutable bool m_failed = false;
};

} // namespace

FileVersionResult readFixedFileVersion(const std::wstring &path)
{
    FileVersionResult result;
    const std::string file = toUtf8(path);
    // O_NONBLOCK: a FIFO in the executable's place must not hang the updater.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        result.kind = FileVersionResult::Unavailable;
        result.error = openErrorCode(errno, file);
        return result;
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        result.kind = FileVersionResult::Unavailable;
        result.error = kAccessDenied;
        return result;
    }

    FileSource source(fd, std::uint64_t(info.st_size));
    std::uint16_t version[4] = {};
    const PeVersionResult found = readPeFileVersion(source, version);
    ::close(fd);
    return fileVersionResultOf(found, version, source.failed());
}

} // namespace winsys
