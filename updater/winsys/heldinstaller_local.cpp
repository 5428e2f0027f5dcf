/*
 * Launches an installer detached in its own folder, passing a Windows image to Wine and running
 * anything else directly. It reports a missing Wine or a failed launch through the optional error
 * text.
 */
#include "heldinstaller.h"

#include "peimage.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace winsys {

bool HeldInstaller::startHeld(const QString &program, QString *error)
{
    // A Windows installer runs under Wine here; anything else is started as it is.
    QProcess process;
    if (isPeImageFile(QFile::encodeName(program).toStdString())) {
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty()) {
            if (error)
                *error = QStringLiteral("Cannot start the installer %1: wine is not installed.")
                             .arg(program);
            return false;
        }
        process.setProgram(wine);
        // The installer's path is Wine's only argument, so the installer itself gets none.
        process.setArguments({program});
    } else {
        process.setProgram(program);
    }
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    // Returns without waiting for the installer to finish; true says only that the process, or
    // Wine for it, was launched.
    if (!process.startDetached()) {
        if (error)
            *error = QStringLiteral("Cannot start the installer %1: %2")
                         .arg(program, process.errorString());
        return false;
    }
    return true;
}

} // namespace winsys
