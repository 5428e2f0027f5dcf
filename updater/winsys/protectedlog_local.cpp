#include "protectedlog.h"

#include "logobjectcheck.h"
#include "utf8text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Here each folder is opened relative to the one above it (openat) and never through a
// symbolic link (O_NOFOLLOW), so the chain cannot be swapped between a check and its use.
// The system itself is root; the modes 0700 and 0600 stand in for the protected descriptor.

namespace winsys {

namespace {

class Descriptor final
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool valid() const { return m_fd >= 0; }
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

LogStatus failed(int error, const std::wstring &what)
{
    LogStatus status;
    status.kind = LogStatus::Failed;
    status.code = static_cast<unsigned long>(error);
    status.reason = what + L": " + fromUtf8(std::strerror(error));
    return status;
}

LogStatus judged(LogObjectVerdict verdict, const std::wstring &path, const LogObjectFacts &facts)
{
    LogStatus status;
    if (verdict == LogObjectVerdict::WrongKind) {
        status.kind = LogStatus::Failed;
        status.code = static_cast<unsigned long>(facts.directory ? EISDIR : ENOTDIR);
    } else {
        status.kind = LogStatus::Refused;
    }
    status.reason = describeLogObjectVerdict(verdict, path, facts);
    return status;
}

std::vector<std::wstring> trustedOwners(LogAccess access)
{
    std::vector<std::wstring> owners{L"0"};
    if (access == LogAccess::AdministratorsAndUser && ::geteuid() != 0)
        owners.push_back(std::to_wstring(::geteuid()));
    return owners;
}

std::wstring childPath(const std::wstring &parent, const std::wstring &name)
{
    if (!parent.empty() && parent.back() == L'/')
        return parent + name;
    return parent + L'/' + name;
}

// Where the descriptor's object lies, as the kernel knows it.
std::wstring finalPathOf(int fd, int *error)
{
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        *error = errno;
        return std::wstring();
    }
    if (static_cast<std::size_t>(length) >= buffer.size()) {
        *error = ENAMETOOLONG;
        return std::wstring();
    }
    return fromUtf8(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

// Ok when the object may be used; `finalPath` is then where it lies.
LogStatus check(int fd, const std::wstring &path, bool directory,
                const std::vector<std::wstring> *owners, std::wstring *finalPath)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0)
        return failed(errno, L"Cannot examine " + path);
    // A pipe or a device in the log's place is no file to write lines to.
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode))
        return failed(EINVAL, path + L" is neither a folder nor a regular file");
    LogObjectFacts facts;
    facts.directory = S_ISDIR(info.st_mode);
    facts.nameCount = static_cast<unsigned long>(info.st_nlink);
    facts.owner = std::to_wstring(info.st_uid);
    int error = 0;
    facts.finalPath = finalPathOf(fd, &error);
    if (facts.finalPath.empty())
        return failed(error, L"Cannot tell where " + path + L" lies");
    LogObjectRules rules;
    rules.directory = directory;
    rules.expectedPath = path;
    if (owners)
        rules.trustedOwners = *owners;
    const LogObjectVerdict verdict = checkLogObject(facts, rules);
    if (verdict != LogObjectVerdict::Usable)
        return judged(verdict, path, facts);
    *finalPath = facts.finalPath;
    return LogStatus();
}

// After an open that failed: a symbolic link in the name's place is refused as such (O_NOFOLLOW
// reports it only as ELOOP, or as ENOTDIR beside O_DIRECTORY), anything else is a failure.
LogStatus openFailure(int parent, const std::string &name, const std::wstring &path, int error)
{
    struct stat info = {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        LogObjectFacts facts;
        facts.link = true;
        return judged(LogObjectVerdict::Link, path, facts);
    }
    return failed(error, L"Cannot open " + path);
}

LogStatus openFolders(const LogLocation &location, LogFolderCreation creation,
                      const std::vector<std::wstring> &owners, Descriptor *folder,
                      std::wstring *folderPath)
{
    const std::string base = location.base.empty() ? std::string(".") : toUtf8(location.base);
    Descriptor current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid())
        return failed(errno, L"Cannot open " + fromUtf8(base));
    int error = 0;
    std::wstring currentPath = finalPathOf(current.get(), &error);
    if (currentPath.empty())
        return failed(error, L"Cannot tell where " + fromUtf8(base) + L" lies");

    for (std::size_t i = 0; i < location.folders.size(); ++i) {
        const bool own = i + 1 == location.folders.size();
        const std::string name = toUtf8(location.folders[i]);
        const std::wstring path = childPath(currentPath, location.folders[i]);
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        Descriptor next(::openat(current.get(), name.c_str(), kFlags));
        if (!next.valid() && errno == ENOENT && creation == LogFolderCreation::CreateMissing) {
            // The product's folders above the log's own are plain ones, as mkdir -p makes them.
            if (::mkdirat(current.get(), name.c_str(), own ? 0700 : 0777) != 0 && errno != EEXIST)
                return failed(errno, L"Cannot create " + path);
            next.reset(::openat(current.get(), name.c_str(), kFlags));
        }
        if (!next.valid())
            return openFailure(current.get(), name, path, errno);
        const LogStatus status =
            check(next.get(), path, true, own ? &owners : nullptr, &currentPath);
        if (status.kind != LogStatus::Ok)
            return status;
        current.reset(next.release());
    }
    *folderPath = currentPath;
    folder->reset(current.release());
    return LogStatus();
}

} // namespace

LogStatus prepareLogFolder(const LogLocation &location, LogAccess access,
                           LogFolderCreation creation)
{
    Descriptor folder;
    std::wstring folderPath;
    return openFolders(location, creation, trustedOwners(access), &folder, &folderPath);
}

LogStatus appendToLog(const LogLocation &location, LogAccess access, LogFolderCreation creation,
                      const std::string &bytes)
{
    const std::vector<std::wstring> owners = trustedOwners(access);
    Descriptor folder;
    std::wstring folderPath;
    LogStatus status = openFolders(location, creation, owners, &folder, &folderPath);
    if (status.kind != LogStatus::Ok)
        return status;

    const std::string name = toUtf8(location.fileName);
    const std::wstring path = childPath(folderPath, location.fileName);
    // O_NONBLOCK: a pipe in the file's place must not hold the program up until someone
    // reads it; it makes no difference to a regular file.
    Descriptor file(::openat(folder.get(), name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                             0600));
    if (!file.valid())
        return openFailure(folder.get(), name, path, errno);
    std::wstring finalPath;
    status = check(file.get(), path, false, &owners, &finalPath);
    if (status.kind != LogStatus::Ok)
        return status;
    if (::write(file.get(), bytes.data(), bytes.size()) < 0)
        return failed(errno, L"Cannot write to " + path);
    return LogStatus();
}

} // namespace winsys
