#include "heldprogram_p.h"

#include <QDir>
#include <QProcess>

namespace winsys {

bool startDetachedProgram(const QString &program, const QStringList &arguments,
                          const QString &workingFolder, QString *reason)
{
    // Created directly, not through the shell: the program gets the updater's token. The
    // share mode of the hold lets CreateProcess map the image.
    QProcess process;
    process.setProgram(QDir::toNativeSeparators(program));
    process.setArguments(arguments);
    process.setWorkingDirectory(QDir::toNativeSeparators(workingFolder));
    if (!process.startDetached()) {
        *reason = process.errorString();
        return false;
    }
    return true;
}

} // namespace winsys
