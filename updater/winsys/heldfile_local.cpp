#include "heldfile.h"

#include "utf8text.h"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsys {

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

} // namespace

struct HeldFile::Private
{
    std::wstring path;  // the private copy
    std::string copy;   // the same, for the system calls
    std::string folder; // the private folder holding it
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

    const int source = ::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return errno;
    struct stat status = {};
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
        const unsigned long error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        closeQuietly(source);
        return error;
    }

    // The copy goes into a fresh folder beside the original: mkdtemp makes it with mode 0700,
    // so no one else can add, replace or change anything in it, and it is on the same disk.
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring folder = slash == std::wstring::npos ? L"." : path.substr(0, slash);
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    std::string privateFolder = toUtf8(folder) + "/.held-XXXXXX";
    if (!::mkdtemp(privateFolder.data())) {
        const unsigned long error = errno;
        closeQuietly(source);
        return error;
    }
    const std::string copy = privateFolder + "/" + toUtf8(name);
    const int target =
        ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
    unsigned long error = target < 0 ? errno : copyContent(source, target);
    closeQuietly(source);
    if (target >= 0 && ::close(target) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(copy.c_str());
        ::rmdir(privateFolder.c_str());
        return error;
    }

    const std::string random = privateFolder.substr(privateFolder.size() - 12);
    d->path = folder + L"/" + std::wstring(random.begin(), random.end()) + L"/" + name;
    d->copy = copy;
    d->folder = privateFolder;
    d->keep = false;
    return 0;
}

const std::wstring &HeldFile::path() const
{
    return d->path;
}

bool HeldFile::isHeld() const
{
    return !d->copy.empty();
}

void HeldFile::release()
{
    if (!d->copy.empty() && !d->keep) {
        ::unlink(d->copy.c_str());
        ::rmdir(d->folder.c_str());
    }
    d->path.clear();
    d->copy.clear();
    d->folder.clear();
    d->keep = false;
}

void HeldFile::keepCopy()
{
    d->keep = true;
}

} // namespace winsys
