#pragma once

#include "desktopprocess.h"

#include <string>

namespace winsys {

// The test seam of the Win32 desktopprocess_win32.cpp (Windows builds only): the calls
// findShellUserToken makes to walk the process list, behind an interface so that the choice
// of process can be checked against a made-up list.
class ProcessListCalls
{
public:
    struct Entry
    {
        unsigned long processId = 0;
        std::wstring exeFile;
    };

    virtual ~ProcessListCalls() = default;
    virtual void *createSnapshot() = 0; // null when it fails
    virtual bool firstProcess(void *snapshot, Entry *entry) = 0;
    virtual bool nextProcess(void *snapshot, Entry *entry) = 0;
    virtual bool sessionOfProcess(unsigned long processId, unsigned long *sessionId) = 0;
    virtual void *openProcess(unsigned long processId) = 0; // null when it fails
    virtual bool openProcessToken(void *process, TokenHandle *token) = 0;
    virtual void closeHandle(void *handle) = 0;
    virtual unsigned long lastError() = 0;
};

TokenHandle findShellUserToken(unsigned long sessionId, DesktopStartStatus *status,
                               ProcessListCalls &calls);

} // namespace winsys
