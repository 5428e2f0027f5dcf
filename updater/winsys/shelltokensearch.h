#pragma once

#include "desktopprocess.h"

namespace winsys {

// The test seam of the Win32 desktopprocess_win32.cpp (Windows builds only): the calls
// findShellUserToken makes to find the desktop's shell and borrow its token, behind an
// interface so that the choice can be checked against made-up windows, processes and
// sessions (another user's, which a test machine rarely has).
class ShellWindowCalls
{
public:
    virtual ~ShellWindowCalls() = default;
    // The desktop's shell window and the id of the process that made it; false when the
    // desktop has none (GetShellWindow, GetWindowThreadProcessId).
    virtual bool shellWindow(void **window, unsigned long *processId) = 0;
    virtual bool sessionOfProcess(unsigned long processId, unsigned long *sessionId) = 0;
    virtual void *openProcess(unsigned long processId) = 0; // null when it fails
    virtual bool openProcessToken(void *process, TokenHandle *token) = 0;
    virtual void closeHandle(void *handle) = 0;
};

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status,
                               ShellWindowCalls &calls);

} // namespace winsys
