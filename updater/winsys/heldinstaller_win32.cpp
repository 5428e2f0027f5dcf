#include "heldinstaller.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace winsys {

bool HeldInstaller::startHeld(const QString &program, QString *error)
{
    // Created directly, not through the shell: the installer gets the updater's token. The
    // share mode of the hold lets CreateProcess map the image.
    QProcess process;
    process.setProgram(QDir::toNativeSeparators(program));
    process.setWorkingDirectory(QDir::toNativeSeparators(QFileInfo(program).absolutePath()));
    if (!process.startDetached()) {
        if (error)
            *error = QStringLiteral("Cannot start the installer %1: %2")
                         .arg(program, process.errorString());
        return false;
    }
    return true;
}

} // namespace winsys
