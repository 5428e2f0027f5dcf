#pragma once

#include "desktopprocess.h"

#include <QString>

namespace winsys {

// The updater runs elevated; the client it restarts must run as the user at the desktop, with
// that user's profile and environment. There is no fallback here: on failure the result is
// false with an English reason for the log, and the caller decides what to tell the user.
//
// Each function clears `error` on entry when it is given.

// Starts exePath with workingDir as its current folder and no arguments, and does not wait
// for it. True when the process was created.
bool startProcessAsDesktopUser(const QString &exePath, const QString &workingDir,
                               QString *error = nullptr);

// The token of the desktop's shell (the owner of the shell window) when it runs in the
// session, or null. The caller closes it with closeTokenHandle.
TokenHandle findShellUserToken(quint32 sessionId, QString *error = nullptr);

// "<the system's text> (Win32 <code>)".
QString formatWin32Error(quint32 code);

} // namespace winsys
