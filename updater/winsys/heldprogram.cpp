/*
 * Starts a held program only after the hold has confirmed the name it will be started by.
 * startPath() yields that name together with an error code, and only code 0 lets the path go on to
 * the platform's startDetachedProgram().
 */
#include "heldprogram.h"

#include "heldfile.h"
#include "heldprogram_p.h"

#include <QDir>
#include <QFileInfo>

namespace winsys {

HeldStart startHeldProgram(const HeldFile &file, const QString &what, const QString &namedAs,
                           const QStringList &arguments, const QString &workingFolder,
                           QString *error)
{
    if (error)
        error->clear();
    unsigned long code = 0;
    const std::wstring named =
        namedAs.isEmpty() ? std::wstring() : QDir::toNativeSeparators(namedAs).toStdWString();
    const QString program =
        QDir::fromNativeSeparators(QString::fromStdWString(file.startPath(named, &code)));
    if (code != 0) {
        if (error)
            *error = QStringLiteral("The %1 to start is no longer the one that was checked "
                                    "(error=%2).")
                         .arg(what)
                         .arg(code);
        return HeldStart::NotTheHeldFile;
    }
    // A local string, because startDetachedProgram() writes its reason without a null check, while
    // this function's error may be null.
    QString reason;
    // The default folder comes from the confirmed path, not from namedAs.
    const QString folder =
        workingFolder.isEmpty() ? QFileInfo(program).absolutePath() : workingFolder;
    if (!startDetachedProgram(program, arguments, folder, &reason)) {
        if (error)
            *error = QStringLiteral("Cannot start the %1 %2: %3").arg(what, program, reason);
        return HeldStart::Failed;
    }
    return HeldStart::Started;
}

} // namespace winsys
