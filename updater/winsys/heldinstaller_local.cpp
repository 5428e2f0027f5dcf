#include "heldinstaller.h"

#include "peimage.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace winsys {

bool HeldInstaller::startHeld(QString *error)
{
    // A Windows installer runs under Wine here; anything else is started as it is.
    QProcess process;
    if (isPeImageFile(QFile::encodeName(m_path).toStdString())) {
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty()) {
            if (error)
                *error = QStringLiteral("Cannot start the installer %1: wine is not installed.")
                             .arg(m_path);
            return false;
        }
        process.setProgram(wine);
        process.setArguments({m_path});
    } else {
        process.setProgram(m_path);
    }
    process.setWorkingDirectory(QFileInfo(m_path).absolutePath());
    if (!process.startDetached()) {
        if (error)
            *error = QStringLiteral("Cannot start the installer %1: %2")
                         .arg(m_path, process.errorString());
        return false;
    }
    return true;
}

} // namespace winsys
