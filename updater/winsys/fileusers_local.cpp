#include "fileusers.h"

#include "utf8text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace winsys {

namespace {

// A file by what it is rather than by its name: a file moved aside while a process still
// maps it is still in use, and a link to it is the same file.
struct FileId
{
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const FileId &other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileId &other) const
    {
        return device == other.device && inode == other.inode;
    }
};

bool idOf(const std::string &path, FileId *id)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    id->device = info.st_dev;
    id->inode = info.st_ino;
    return true;
}

FileUsersStatus localError(const std::string &reason)
{
    FileUsersStatus status;
    status.kind = FileUsersStatus::LocalError;
    status.reason = fromUtf8(reason);
    return status;
}

std::string readLink(const std::string &path)
{
    char buffer[4096];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return std::string();
    return std::string(buffer, std::size_t(length));
}

std::string baseName(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What one process maps: every file with its identity, and whether it runs code from it.
struct Mapping
{
    FileId id;
    bool executable = false;
};

// /proc/<pid>/maps: "start-end perms offset major:minor inode path". The device is printed in
// hex, major and minor apart.
std::vector<Mapping> mappingsOf(const std::string &folder)
{
    std::vector<Mapping> found;
    std::ifstream maps(folder + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        char perms[8] = {};
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %7s %*x %x:%x %llu", perms, &major, &minor,
                        &inode) != 4)
            continue;
        if (inode == 0)
            continue;
        Mapping mapping;
        mapping.id.device = makedev(major, minor);
        mapping.id.inode = ino_t(inode);
        mapping.executable = std::strchr(perms, 'x') != nullptr;
        found.push_back(mapping);
    }
    return found;
}

// Looks at one process; true when it uses any of `targets`.
bool inspect(pid_t pid, const std::set<FileId> &targets, bool haveClient, const FileId &client,
             FileUser *user)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    const std::string program = readLink(folder + "/exe");
    // Wine's server keeps the files of the Windows programs it runs open on their behalf:
    // they are found through their own mappings and handles, and the server, which every
    // Windows program of the session needs, is never asked to close.
    if (baseName(program).rfind("wineserver", 0) == 0)
        return false;

    bool uses = false;
    bool runsClient = false;
    FileId id;
    if (idOf(folder + "/exe", &id)) {
        uses = targets.count(id) != 0;
        runsClient = haveClient && id == client;
    }
    // Under Wine the program is Wine's loader, and the Windows program is mapped, with code.
    for (const Mapping &mapping : mappingsOf(folder)) {
        if (targets.count(mapping.id) != 0)
            uses = true;
        if (haveClient && mapping.executable && mapping.id == client)
            runsClient = true;
    }
    if (!uses) {
        DIR *fds = ::opendir((folder + "/fd").c_str());
        if (fds != nullptr) {
            while (const dirent *entry = ::readdir(fds)) {
                if (entry->d_name[0] == '.')
                    continue;
                if (idOf(folder + "/fd/" + entry->d_name, &id) && targets.count(id) != 0) {
                    uses = true;
                    break;
                }
            }
            ::closedir(fds);
        }
    }
    if (!uses)
        return false;

    user->processId = static_cast<unsigned long>(pid);
    user->program = fromUtf8(program);
    user->isClient = runsClient;
    std::string name = baseName(program);
    if (name.rfind("wine", 0) == 0) {
        // Wine names the process after the Windows program it runs.
        std::ifstream comm(folder + "/comm");
        std::string command;
        if (std::getline(comm, command) && !command.empty())
            name = command;
    }
    user->name = fromUtf8(name.empty() ? std::to_string(pid) : name);
    return true;
}

} // namespace

FileUsersStatus findFileUsers(const std::vector<std::wstring> &files,
                              const std::wstring &clientProgram, std::vector<FileUser> *users)
{
    users->clear();
    std::set<FileId> targets;
    for (const std::wstring &file : files) {
        FileId id;
        if (idOf(toUtf8(file), &id))
            targets.insert(id);
    }
    FileId client;
    const bool haveClient = !clientProgram.empty() && idOf(toUtf8(clientProgram), &client);
    if (targets.empty())
        return {};

    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return localError(std::string("Cannot list the processes in /proc: ") +
                          std::strerror(errno));
    const pid_t self = ::getpid();
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        FileUser user;
        // A process that ends meanwhile, or belongs to a user whose /proc entries this one
        // may not read, simply shows nothing.
        if (!inspect(pid_t(pid), targets, haveClient, client, &user))
            continue;
        users->push_back(std::move(user));
    }
    ::closedir(proc);
    return {};
}

FileUsersStatus askProcessesToClose(const std::vector<FileUser> &users)
{
    for (const FileUser &user : users) {
        // SIGTERM is the request a program may answer by saving and ending; SIGKILL is
        // never sent, whatever the program does with the request.
        if (::kill(pid_t(user.processId), SIGTERM) != 0 && errno != ESRCH)
            return localError("Cannot ask process " + std::to_string(user.processId) +
                              " to close: " + std::strerror(errno));
    }
    return {};
}

} // namespace winsys
