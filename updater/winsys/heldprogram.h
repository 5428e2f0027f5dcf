#pragma once

#include <QString>
#include <QStringList>

namespace winsys {

class HeldFile;

// What startHeldProgram() did.
enum class HeldStart
{
    Started,
    NotTheHeldFile, // the name it would have been started by leads elsewhere: nothing started
    Failed,         // the held program itself could not be started
};

// Starts a program held since its checks (an installer, a new updater; see HeldFile) as the
// very file that was checked: right before the start, the name it is started by (the hold's
// final path) must lead to the held file, and so must `namedAs` when given (where the caller
// means the program to lie). It is created directly, with the updater's own rights, not
// through the shell and not as the desktop user, detached, with `arguments`, in
// `workingFolder` (the program's own folder when empty). The hold stays with the caller.
// Anything but Started comes with an English reason in `error`, in which `what` names the
// program ("installer", "new updater").
HeldStart startHeldProgram(const HeldFile &file, const QString &what, const QString &namedAs,
                           const QStringList &arguments, const QString &workingFolder,
                           QString *error = nullptr);

} // namespace winsys
