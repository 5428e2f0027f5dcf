/*
 * Makes a randomly named folder with mode 0700, keeps it open, and later empties and deletes it.
 * create walks down from the root one level at a time with calls relative to an open descriptor,
 * then stores the new folder's descriptor, its parent's, its name, and its device and inode
 * numbers in Private. confirm and remove compare those numbers with what the name leads to now, so
 * a replaced folder is noticed. release closes both descriptors and leaves the disk alone, so a
 * folder that create handed over stays until remove is called.
 */
#include "privatefolder.h"

#include "utf8text.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsys {

// A relative XDG_DATA_HOME is ignored: with XDG_DATA_HOME=data and HOME=/home/u the result is
// /home/u/.local/share. With neither absolute, the result is empty and the error ENOENT.
std::wstring machineDataFolder(unsigned long *error)
{
    const char *data = std::getenv("XDG_DATA_HOME");
    const char *home = std::getenv("HOME");
    std::string folder;
    if (data && *data == '/')
        folder = data;
    else if (home && *home == '/')
        folder = std::string(home) + "/.local/share";
    if (error)
        *error = folder.empty() ? ENOENT : 0;
    return fromUtf8(folder);
}

const unsigned long kReparsePointRefused = ELOOP;
const unsigned long kFolderChanged = ESTALE;

namespace {

void closeQuietly(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

// Opens the folder `name` inside `parent` without following a symbolic link: O_NOFOLLOW
// refuses a link as the last part, and the walk goes one level at a time, so no part of
// the way can be one.
int openFolderAt(int parent, const std::string &name, unsigned long *error)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return fd;
    // Saved first, because the fstatat below may overwrite errno.
    const int openError = errno;
    // A link gives ELOOP or ENOTDIR, depending on what it points at: say which it was.
    struct stat status = {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode))
        *error = kReparsePointRefused;
    else
        *error = static_cast<unsigned long>(openError);
    return -1;
}

// Splits at either slash and drops empty and "." parts: a//./b\c gives a, b, c. The slash appended
// in the loop makes the last part get pushed too.
std::vector<std::string> partsOf(const std::string &subfolder)
{
    std::vector<std::string> parts;
    std::string part;
    for (const char c : subfolder + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".")
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

std::string randomName(const std::string &prefix)
{
    static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12] = {};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted. Other failures return an
    // empty name, which create turns into EIO.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        got += std::size_t(n);
    }
    std::string name = prefix;
    // The terminating zero of kDigits is not counted, which leaves 36 characters: byte 40 gives 40
    // % 36 = 4, the letter e.
    for (const unsigned char b : bytes)
        name += kDigits[b % (sizeof kDigits - 1)];
    return name;
}

// Removes everything inside the open folder `fd`, never following a link (a link is removed
// as what it is). 0 or the first error.
unsigned long emptyFolder(int fd)
{
    // closedir closes the descriptor it works on, so it gets a duplicate and fd stays usable for
    // the deletions. The duplicate shares its read position with fd, hence the rewind.
    const int listing = ::dup(fd);
    if (listing < 0)
        return errno;
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        const unsigned long error = errno;
        ::close(listing);
        return error;
    }
    ::rewinddir(dir);
    unsigned long result = 0;
    // Names are gathered before anything is deleted, so the removals cannot disturb the directory
    // stream, and the stream is closed before the recursion goes deeper.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        struct stat status = {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(status.st_mode)) {
            unsigned long error = 0;
            const int child = openFolderAt(fd, name, &error);
            if (child >= 0) {
                error = emptyFolder(child);
                ::close(child);
            }
            if (error == 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                error = errno;
            // Only the first error is kept; the remaining entries are still removed.
            if (result == 0)
                result = error;
        } else if (::unlinkat(fd, name.c_str(), 0) != 0 && result == 0) {
            result = errno;
        }
    }
    return result;
}

} // namespace

struct PrivateFolder::Private
{
    int fd = -1;       // the folder itself
    int parentFd = -1; // the folder it lies in, to remove it by name
    std::string name;  // its name there
    std::wstring path;
    // Device and inode number of the folder as create made it. While fd is open the inode cannot
    // be reused, so an equal pair means the same folder.
    struct stat made = {};
};

PrivateFolder::PrivateFolder() : d(new Private) {}

PrivateFolder::~PrivateFolder()
{
    release();
}

unsigned long PrivateFolder::create(const std::wstring &root, const std::wstring &subfolder,
                                    const std::wstring &prefix)
{
    release();
    const std::string rootPath = toUtf8(root);
    int parent =
        ::open(rootPath.empty() ? "." : rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno;
    std::string path = rootPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();

    for (const std::string &part : partsOf(toUtf8(subfolder))) {
        // An existing level is accepted here; openFolderAt then refuses it if it is a link or no
        // folder.
        if (::mkdirat(parent, part.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            const unsigned long error = errno;
            closeQuietly(parent);
            return error;
        }
        unsigned long error = 0;
        const int next = openFolderAt(parent, part, &error);
        // Closed before next is tested, so success and failure both leave one descriptor at most.
        closeQuietly(parent);
        if (next < 0)
            return error;
        parent = next;
        path += "/" + part;
    }

    // mkdirat fails on any name that exists, a link included: the folder is new and ours.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = randomName(toUtf8(prefix));
        if (name.empty()) {
            closeQuietly(parent);
            return EIO;
        }
        if (::mkdirat(parent, name.c_str(), S_IRWXU) != 0) {
            if (errno == EEXIST)
                continue;
            const unsigned long error = errno;
            closeQuietly(parent);
            return error;
        }
        unsigned long error = 0;
        const int fd = openFolderAt(parent, name, &error);
        // The umask can take bits from the mode given to mkdirat: with 0277 the folder would start
        // as 0500. fchmod sets 0700 regardless.
        if (fd < 0 || ::fstat(fd, &d->made) != 0 || ::fchmod(fd, S_IRWXU) != 0) {
            // When the open itself failed, openFolderAt has already set the error; errno counts
            // only for fstat and fchmod.
            if (fd >= 0)
                error = errno;
            closeQuietly(fd);
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
            closeQuietly(parent);
            return error;
        }
        // Both descriptors pass to the object only here, so a failed create leaves it holding
        // nothing.
        d->fd = fd;
        d->parentFd = parent;
        d->name = name;
        d->path = fromUtf8(path + "/" + name);
        return 0;
    }
    closeQuietly(parent);
    return EEXIST;
}

const std::wstring &PrivateFolder::path() const
{
    return d->path;
}

bool PrivateFolder::isHeld() const
{
    return d->fd >= 0;
}

unsigned long PrivateFolder::confirm() const
{
    if (d->fd < 0)
        return EBADF;
    struct stat now = {};
    // A missing name counts as a changed folder; other errors are passed on as they are.
    if (::fstatat(d->parentFd, d->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? kFolderChanged : errno;
    if (S_ISLNK(now.st_mode))
        return kReparsePointRefused;
    if (!S_ISDIR(now.st_mode) || now.st_dev != d->made.st_dev || now.st_ino != d->made.st_ino)
        return kFolderChanged;
    // And the path still leads there: a parent swapped for a link would lead elsewhere.
    struct stat byPath = {};
    if (::lstat(toUtf8(d->path).c_str(), &byPath) != 0 || byPath.st_dev != d->made.st_dev ||
        byPath.st_ino != d->made.st_ino)
        return kFolderChanged;
    return 0;
}

unsigned long PrivateFolder::remove()
{
    if (d->fd < 0)
        return 0;
    unsigned long result = 0;
    // Only while the name still names our folder: never empty one that took its place.
    struct stat now = {};
    if (::fstatat(d->parentFd, d->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode) && now.st_dev == d->made.st_dev && now.st_ino == d->made.st_ino) {
        result = emptyFolder(d->fd);
        // Tried even after emptyFolder failed; its error then takes precedence over the ENOTEMPTY
        // that is likely to follow.
        if (::unlinkat(d->parentFd, d->name.c_str(), AT_REMOVEDIR) != 0 && result == 0)
            result = errno;
    } else {
        result = kFolderChanged;
    }
    // The hold ends on failure too, so a second remove returns 0 without trying again.
    release();
    return result;
}

void PrivateFolder::release()
{
    // Setting both descriptors to -1 afterwards makes a repeated call harmless, as when the
    // destructor follows remove.
    closeQuietly(d->fd);
    closeQuietly(d->parentFd);
    d->fd = -1;
    d->parentFd = -1;
    d->name.clear();
    d->path.clear();
    d->made = {};
}

} // namespace winsys
