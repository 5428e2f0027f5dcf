#include "desktopprocess.h"

#include "peimage.h"
#include "utf8text.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char **environ;

namespace winsys {

namespace {

// The desktop user stands in for the shell's token: whom to become, and with what.
struct DesktopUser
{
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string name;
    std::string home;
    std::string shell;
};

DesktopStartStatus localError(const std::string &reason)
{
    DesktopStartStatus status;
    status.kind = DesktopStartStatus::LocalError;
    status.reason = fromUtf8(reason);
    return status;
}

bool parseUserId(const char *text, uid_t *uid)
{
    if (*text == '\0')
        return false;
    unsigned long long value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + unsigned(*p - '0');
        // (uid_t)-1 means "no user" to the system calls.
        if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
            return false;
    }
    *uid = static_cast<uid_t>(value);
    return true;
}

// Who sits at the desktop. An updater raised to root through sudo or pkexec knows the user it
// was raised from by the variable the tool sets; any other updater starts the program as it
// runs itself. A variable that names no user is refused rather than ignored, so that a broken
// elevation never starts the client as root.
std::unique_ptr<DesktopUser> resolveDesktopUser(DesktopStartStatus *status)
{
    auto user = std::make_unique<DesktopUser>();
    if (geteuid() != 0)
        return user;
    const char *variable = "SUDO_UID";
    const char *value = std::getenv(variable);
    if (value == nullptr) {
        variable = "PKEXEC_UID";
        value = std::getenv(variable);
    }
    if (value == nullptr)
        return user;

    uid_t uid = 0;
    if (!parseUserId(value, &uid)) {
        *status = localError(std::string(variable) + " holds no user id: \"" + value + "\"");
        return nullptr;
    }
    if (uid == 0)
        return user;

    std::vector<char> buffer(16384);
    passwd entry = {};
    passwd *found = nullptr;
    const int lookup = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        std::string reason = "No user with id " + std::to_string(uid) + " (from " + variable +
                             ") exists on this machine";
        if (lookup != 0)
            reason += std::string(": ") + std::strerror(lookup);
        *status = localError(reason);
        return nullptr;
    }

    user->switchUser = true;
    user->uid = uid;
    user->gid = entry.pw_gid;
    user->name = entry.pw_name;
    user->home = entry.pw_dir;
    user->shell = entry.pw_shell;

    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        user->groups.resize(std::size_t(count));
        int wanted = count;
        if (getgrouplist(user->name.c_str(), user->gid, user->groups.data(), &wanted) >= 0) {
            user->groups.resize(std::size_t(wanted));
            return user;
        }
        count = wanted > count ? wanted : count * 2;
    }
    *status = localError("Cannot read the groups of user " + user->name);
    return nullptr;
}

bool hasKey(const std::string &entry, const char *key)
{
    const std::size_t length = std::strlen(key);
    return entry.compare(0, length, key) == 0 && entry.size() > length && entry[length] == '=';
}

// The user's environment. Staying the current user, the updater's environment is already the
// user's. Switching from root, the variables that name root's identity and folders, and the
// ones the elevation tool added, are replaced by the user's; the rest (display, language,
// PATH) describes the same desktop and is kept.
bool isReplacedForUser(const std::string &entry)
{
    static const char *const kReplaced[] = {
        "HOME",     "USER",     "LOGNAME",   "SHELL",        "MAIL",      "XDG_RUNTIME_DIR",
        "SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID"};
    for (const char *key : kReplaced) {
        if (hasKey(entry, key))
            return true;
    }
    return false;
}

std::vector<std::string> userEnvironment(const DesktopUser &user)
{
    std::vector<std::string> environment;
    for (char **p = environ; p != nullptr && *p != nullptr; ++p) {
        const std::string entry = *p;
        if (!user.switchUser || !isReplacedForUser(entry))
            environment.push_back(entry);
    }
    if (user.switchUser) {
        environment.push_back("HOME=" + user.home);
        environment.push_back("USER=" + user.name);
        environment.push_back("LOGNAME=" + user.name);
        environment.push_back("SHELL=" + user.shell);
        const std::string runtime = "/run/user/" + std::to_string(user.uid);
        struct stat info = {};
        if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user.uid)
            environment.push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    return environment;
}

std::string findOnPath(const std::vector<std::string> &environment, const std::string &name)
{
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string &entry : environment) {
        if (hasKey(entry, "PATH"))
            path = entry.substr(5);
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string folder = path.substr(start, end - start);
        // An empty element would mean the current folder; a program found there could be
        // anything, so only absolute folders count.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            struct stat info = {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

enum ChildStep : int
{
    StepFork = 1,
    StepStandardFiles,
    StepSwitchUser,
    StepWorkingFolder,
    StepExec
};

struct ChildFailure
{
    int step = 0;
    int error = 0;
};

// Everything the child needs, prepared before fork: after it, only async-signal-safe calls.
struct ChildPlan
{
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const std::vector<gid_t> *groups = nullptr;
    const char *folder = nullptr;
    char *const *argv = nullptr;
    char *const *envp = nullptr;
};

[[noreturn]] void failChild(int reportFd, int step, int error)
{
    const ChildFailure failure{step, error};
    ssize_t written = 0;
    do {
        written = ::write(reportFd, &failure, sizeof failure);
    } while (written < 0 && errno == EINTR);
    _exit(127);
}

void closeOnExecFrom3()
{
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    rlimit limit = {};
    int last = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < 65536)
        last = int(limit.rlim_cur);
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void runChild(const ChildPlan &plan, int reportFd)
{
    // Like a program started from the desktop: default signal handling, nothing blocked, no
    // standard files of the updater, and none of its other open files (its lock among them).
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &defaultAction, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        failChild(reportFd, StepStandardFiles, errno);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null, fd) < 0)
            failChild(reportFd, StepStandardFiles, errno);
    }
    if (null > 2)
        ::close(null);
    closeOnExecFrom3();

    if (plan.switchUser) {
        if (::setgroups(plan.groups->size(), plan.groups->data()) != 0)
            failChild(reportFd, StepSwitchUser, errno);
        if (::setgid(plan.gid) != 0)
            failChild(reportFd, StepSwitchUser, errno);
        if (::setuid(plan.uid) != 0)
            failChild(reportFd, StepSwitchUser, errno);
        // Root must be gone for good, not merely set aside.
        if (::setuid(0) == 0)
            failChild(reportFd, StepSwitchUser, EPERM);
    }
    // After the switch, so that the folder is entered with the user's rights.
    if (::chdir(plan.folder) != 0)
        failChild(reportFd, StepWorkingFolder, errno);
    ::execve(plan.argv[0], plan.argv, plan.envp);
    failChild(reportFd, StepExec, errno);
}

// A descriptor number above the standard files, which the child replaces.
int aboveStandardFiles(int fd)
{
    if (fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

} // namespace

DesktopStartStatus currentSessionId(unsigned long *sessionId)
{
    const pid_t session = ::getsid(0);
    if (session < 0)
        return localError(std::string("Cannot read the session id: ") + std::strerror(errno));
    *sessionId = static_cast<unsigned long>(session);
    return {};
}

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status)
{
    DesktopStartStatus result;
    std::unique_ptr<DesktopUser> user;
    unsigned long ownSession = 0;
    result = currentSessionId(&ownSession);
    // The desktop user is known for the updater's own session only.
    if (result.kind == DesktopStartStatus::Ok && sessionId != ownSession)
        result.kind = DesktopStartStatus::NoShellToken;
    if (result.kind == DesktopStartStatus::Ok)
        user = resolveDesktopUser(&result);
    if (status)
        *status = result;
    return user.release();
}

void closeTokenHandle(TokenHandle token)
{
    delete static_cast<DesktopUser *>(token);
}

DesktopStartStatus startProcessAsDesktopUser(const std::wstring &application,
                                             const std::wstring &workingFolder)
{
    unsigned long sessionId = 0;
    DesktopStartStatus status = currentSessionId(&sessionId);
    if (status.kind != DesktopStartStatus::Ok)
        return status;
    std::unique_ptr<DesktopUser> user(
        static_cast<DesktopUser *>(findShellUserToken(sessionId, &status)));
    if (!user)
        return status;

    const std::string program = toUtf8(application);
    const std::string folder = toUtf8(workingFolder);
    std::vector<std::string> environment = userEnvironment(*user);

    // The installation is a Windows application's folder; its programs run under Wine here.
    std::vector<std::string> arguments;
    if (isPeImageFile(program)) {
        const std::string wine = findOnPath(environment, "wine");
        if (wine.empty())
            return localError("Cannot start " + program +
                              ": it is a Windows program and wine is not on PATH");
        arguments = {wine, program};
    } else {
        arguments = {program};
    }

    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    ChildPlan plan;
    plan.switchUser = user->switchUser;
    plan.uid = user->uid;
    plan.gid = user->gid;
    plan.groups = &user->groups;
    plan.folder = folder.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();

    // The child reports a failure before exec through this pipe; an exec that works closes
    // it (close-on-exec), and the parent reads end-of-file.
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return localError("Cannot start " + program + ": " + std::strerror(errno));
    report[0] = aboveStandardFiles(report[0]);
    report[1] = aboveStandardFiles(report[1]);
    if (report[0] < 0 || report[1] < 0) {
        const int error = errno;
        if (report[0] >= 0)
            ::close(report[0]);
        if (report[1] >= 0)
            ::close(report[1]);
        return localError("Cannot start " + program + ": " + std::strerror(error));
    }

    // Signals stay blocked across fork until the child has reset their handlers; a signal
    // in between would otherwise run the updater's own handler in the child.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t first = ::fork();
    const int forkError = errno;
    if (first != 0)
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (first < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return localError("Cannot start " + program + ": " + std::strerror(forkError));
    }
    if (first == 0) {
        // Started detached: the intermediate child leaves the updater's session and exits
        // at once, so the program is nobody's child here, and signals meant for the
        // updater's terminal or process group do not reach it.
        ::setsid();
        const pid_t second = ::fork();
        if (second < 0)
            failChild(report[1], StepFork, errno);
        if (second > 0)
            _exit(0);
        runChild(plan, report[1]);
    }

    ::close(report[1]);
    int waitStatus = 0;
    while (::waitpid(first, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    ChildFailure failure;
    std::size_t received = 0;
    auto *bytes = reinterpret_cast<char *>(&failure);
    while (received < sizeof failure) {
        const ssize_t got = ::read(report[0], bytes + received, sizeof failure - received);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received += std::size_t(got);
    }
    ::close(report[0]);
    if (received == 0)
        return {};

    const std::string why =
        received == sizeof failure ? std::strerror(failure.error) : std::string("unknown failure");
    switch (failure.step) {
    case StepSwitchUser:
        return localError("Cannot switch to user " + user->name + " to start " + program + ": " +
                          why);
    case StepWorkingFolder:
        return localError("Cannot enter the working folder " + folder + ": " + why);
    case StepExec:
        if (arguments.size() > 1)
            return localError("Cannot start " + program + " through " + arguments[0] + ": " + why);
        return localError("Cannot start " + program + ": " + why);
    default:
        return localError("Cannot start " + program + ": " + why);
    }
}

} // namespace winsys
