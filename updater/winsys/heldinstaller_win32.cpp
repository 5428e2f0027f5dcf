#include "heldinstaller.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace winsys {

bool HeldInstaller::startHeld(QString *error)
{
    // Created directly, not through the shell: the installer gets the updater's token. The
    // share mode of the hold lets CreateProcess map the image.
    QProcess process;
    process.setProgram(QDir::toNativeSeparators(m_path));
    process.setWorkingDirectory(QDir::toNativeSeparators(QFileInfo(m_path).absolutePath()));
    if (!process.startDetached()) {
        if (error)
            *error = QStringLiteral("Cannot start the installer %1: %2")
                         .arg(m_path, process.errorString());
        return false;
    }
    return true;
}

} // namespace winsys
