/*
 * Launches a program detached with the given arguments and working folder, putting Wine in front
 * when the file is a Windows image. The caller must pass a valid reason pointer, as both failure
 * paths write to it.
 */
#include "heldprogram_p.h"

#include "peimage.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace winsys {

bool startDetachedProgram(const QString &program, const QStringList &arguments,
                          const QString &workingFolder, QString *reason)
{
    // A Windows program runs under Wine here; anything else is started as it is.
    QProcess process;
    if (isPeImageFile(QFile::encodeName(program).toStdString())) {
        const QString wine = QStandardPaths::findExecutable(QStringLiteral("wine"));
        if (wine.isEmpty()) {
            *reason = QStringLiteral("wine is not installed.");
            return false;
        }
        process.setProgram(wine);
        // Wine expects the program first and its arguments after it: setup.exe with /S becomes
        // wine setup.exe /S.
        process.setArguments(QStringList{program} + arguments);
    } else {
        process.setProgram(program);
        process.setArguments(arguments);
    }
    process.setWorkingDirectory(workingFolder);
    if (!process.startDetached()) {
        *reason = process.errorString();
        return false;
    }
    return true;
}

} // namespace winsys
