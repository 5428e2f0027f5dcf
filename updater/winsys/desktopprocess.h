#pragma once

#include <string>

namespace winsys {

// Starting a program as the user signed in at the desktop rather than with the updater's
// elevated rights. On Windows the token is borrowed from the desktop's shell: the process
// that owns the shell window (GetShellWindow), when it runs in the updater's own session;
// here, the desktop user is the one who ran the updater through sudo or pkexec, or else the
// current user.

// An access token: a Windows HANDLE there, the desktop user's identity here. Opaque so that
// windows.h stays out of this header; release it with closeTokenHandle.
using TokenHandle = void *;

// How a step ended. Win32Error carries the system's error code; NoShellToken means that the
// session's shell gave no token (there is no shell window, its owner runs in another session,
// or it cannot be opened), which has no code of its own; LocalError is a failure of the
// stand-in for this machine, described in `reason`.
struct DesktopStartStatus
{
    enum Kind
    {
        Ok,
        Win32Error,
        NoShellToken,
        LocalError
    };
    Kind kind = Ok;
    unsigned long code = 0;
    std::wstring reason;
};

// The session the calling process runs in.
DesktopStartStatus currentSessionId(unsigned long *sessionId);

// The token of the desktop's shell when it runs in `sessionId`, or null with the reason in
// `status` (which may be null).
TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status);

void closeTokenHandle(TokenHandle token);

// Starts `application` (an absolute path in the platform's form) as the desktop user, with no
// arguments, in `workingFolder`, and does not wait for it. A failed start leaves nothing
// running.
DesktopStartStatus startProcessAsDesktopUser(const std::wstring &application,
                                             const std::wstring &workingFolder);

} // namespace winsys
