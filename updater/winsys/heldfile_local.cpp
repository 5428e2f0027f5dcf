#include "heldfile.h"

#include "privatefolder.h"
#include "utf8text.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsys {

const unsigned long kHeldFileChanged = ESTALE;

namespace {

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Copies everything from one open file to another; 0 or errno.
unsigned long copyContent(int from, int to)
{
    std::vector<char> buffer(1024 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t put = ::write(to, buffer.data() + done, std::size_t(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                return errno;
            done += put;
        }
    }
}

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

struct HeldFile::Private
{
    std::wstring path;    // the private copy, or the original when held in place
    std::string copy;     // the private copy, for the system calls; empty when held in place
    PrivateFolder folder; // holding it
    int fd = -1;          // the file, open for reading: what readAt reads
    struct stat held = {};
    bool keep = false;
};

HeldFile::HeldFile() : d(new Private) {}

HeldFile::~HeldFile()
{
    release();
}

unsigned long HeldFile::hold(const std::wstring &path)
{
    release();

    // O_NOFOLLOW: a link in the download's place is refused, not followed to its target.
    const int source = ::open(toUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0)
        return errno;
    struct stat status = {};
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
        const unsigned long error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        closeQuietly(source);
        return error;
    }

    // The copy goes into a private folder beside the original: only we can add, replace or
    // change anything in it, and it is on the same disk.
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    unsigned long error = d->folder.create(folder, std::wstring(), L".held-");
    if (error != 0) {
        closeQuietly(source);
        return error;
    }
    const std::string copy = toUtf8(d->folder.path()) + "/" + toUtf8(name);
    const int target =
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    error = target < 0 ? errno : copyContent(source, target);
    closeQuietly(source);
    if (target >= 0 && ::close(target) != 0 && error == 0)
        error = errno;
    const int fd = error == 0 ? ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (error == 0 && (fd < 0 || ::fstat(fd, &d->held) != 0))
        error = errno;
    if (error != 0) {
        closeQuietly(fd);
        d->folder.remove();
        return error;
    }

    d->path = d->folder.path() + L"/" + name;
    d->copy = copy;
    d->fd = fd;
    d->keep = false;
    return 0;
}

unsigned long HeldFile::holdInPlace(const std::wstring &path)
{
    release();
    const int fd = ::open(toUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        const unsigned long error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        closeQuietly(fd);
        return error;
    }
    // Its status now is what confirmPath() compares with: a write, a rename or a new link
    // changes the status time, which no one can set back.
    d->path = path;
    d->fd = fd;
    d->held = status;
    d->keep = false;
    return 0;
}

const std::wstring &HeldFile::path() const
{
    return d->path;
}

bool HeldFile::isHeld() const
{
    return d->fd >= 0;
}

unsigned long HeldFile::readAt(std::uint64_t offset, void *buffer, std::size_t size,
                               std::size_t *got) const
{
    *got = 0;
    if (d->fd < 0)
        return EBADF;
    for (;;) {
        const ssize_t n = ::pread(d->fd, buffer, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        *got = std::size_t(n);
        return 0;
    }
}

std::uint64_t HeldFile::size() const
{
    struct stat status = {};
    if (d->fd < 0 || ::fstat(d->fd, &status) != 0)
        return 0;
    return std::uint64_t(status.st_size);
}

std::intptr_t HeldFile::nativeHandle() const
{
    return d->fd;
}

std::wstring HeldFile::finalPath(unsigned long *error) const
{
    *error = d->fd < 0 ? EBADF : 0;
    return d->path;
}

unsigned long HeldFile::confirmPath(const std::wstring &path) const
{
    if (d->fd < 0)
        return EBADF;
    struct stat named = {};
    if (::lstat(toUtf8(path).c_str(), &named) != 0)
        return errno == ENOENT ? kHeldFileChanged : errno;
    struct stat now = {};
    if (::fstat(d->fd, &now) != 0)
        return errno;
    // The name leads to the held inode, and nobody wrote to it since the hold began: a
    // write changes its status time, which no one can set back.
    if (S_ISLNK(named.st_mode) || named.st_dev != now.st_dev || named.st_ino != now.st_ino ||
        now.st_size != d->held.st_size || !sameTime(now.st_mtim, d->held.st_mtim) ||
        !sameTime(now.st_ctim, d->held.st_ctim))
        return kHeldFileChanged;
    return 0;
}

void HeldFile::release()
{
    closeQuietly(d->fd);
    d->fd = -1;
    if (!d->copy.empty() && !d->keep)
        d->folder.remove();
    d->folder.release();
    d->path.clear();
    d->copy.clear();
    d->held = {};
    d->keep = false;
}

void HeldFile::keepCopy()
{
    d->keep = true;
}

} // namespace winsys
