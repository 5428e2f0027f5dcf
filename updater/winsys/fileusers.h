#pragma once

#include <string>
#include <vector>

namespace winsys {

// The processes that use files the updater is about to replace, and a polite request to them
// to close. Windows lets a loaded program or library be renamed, so nothing else stops a
// switch from pulling a release out from under a running client: the updater asks first.
//
// On Windows this is the Restart Manager (RmStartSession, RmRegisterResources, RmGetList):
// it knows the processes that have a file open or loaded. Here, /proc: a process whose
// program is the file, which maps it, or which holds it open. Neither counts the calling
// process.

struct FileUser
{
    unsigned long processId = 0;
    // The name to show the user: the application's name where the system knows one, else the
    // program's file name.
    std::wstring name;
    // The program's full path, empty when the system does not tell.
    std::wstring program;
    // The process runs `clientProgram` (the one given to findFileUsers) as its program.
    bool isClient = false;
};

// How a call ended. Win32Error carries the system's error code; LocalError is a failure of
// the stand-in for this machine, described in `reason`.
struct FileUsersStatus
{
    enum Kind
    {
        Ok,
        Win32Error,
        LocalError
    };
    Kind kind = Ok;
    unsigned long code = 0;
    std::wstring reason;
};

// Fills `users` (cleared first) with the processes that use any of `files` (absolute paths in
// the platform's form), each process once. A file that does not exist is used by no one.
// `clientProgram` (may be empty) marks the processes that run it.
FileUsersStatus findFileUsers(const std::vector<std::wstring> &files,
                              const std::wstring &clientProgram, std::vector<FileUser> *users);

// Asks the processes that use any of `files` to close, as the system asks applications to at
// its shutdown, and returns without waiting: on Windows WM_CLOSE to their top-level windows,
// here SIGTERM. Never forces: a program that refuses keeps running, with its data. The
// processes asked are added to `asked` when it is given.
FileUsersStatus askFileUsersToClose(const std::vector<std::wstring> &files,
                                    std::vector<FileUser> *asked = nullptr);

// The same request to processes already found (by their id alone).
FileUsersStatus askProcessesToClose(const std::vector<FileUser> &users);

} // namespace winsys
