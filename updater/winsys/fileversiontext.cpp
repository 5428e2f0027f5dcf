/*
 * Puts the version readers' results into words: four numbers joined by dots, or an empty string
 * and a reason. Both overloads clear the error first and then share versionText, so reading by
 * name and reading through the hold report alike. The empty string alone marks a failure, for
 * callers that pass no `error`.
 */
#include "fileversiontext.h"

#include "fileversion.h"
#include "heldfile.h"

#include <QDir>

namespace winsys {

namespace {

QString versionText(const FileVersionResult &result, QString *error)
{
    QString reason;
    switch (result.kind) {
    case FileVersionResult::Ok:
        // Returns at once, so `error` stays cleared on success.
        return QStringLiteral("%1.%2.%3.%4")
            .arg(result.version[0])
            .arg(result.version[1])
            .arg(result.version[2])
            .arg(result.version[3]);
    case FileVersionResult::Unavailable:
        reason = QStringLiteral("Windows version resource is unavailable (error=%1).")
                     .arg(qulonglong(result.error));
        break;
    case FileVersionResult::ReadFailed:
        reason = QStringLiteral("Failed to read the Windows version resource (error=%1).")
                     .arg(qulonglong(result.error));
        break;
    // No code here: the readers leave it at 0 for this kind.
    case FileVersionResult::InvalidFixedInfo:
        reason = QStringLiteral("The executable has an invalid fixed version resource.");
        break;
    }
    if (error)
        *error = reason;
    return QString();
}

} // namespace

QString readFileVersion(const QString &path, QString *error)
{
    if (error)
        error->clear();
    return versionText(readFixedFileVersion(QDir::toNativeSeparators(path).toStdWString()), error);
}

QString readFileVersion(const HeldFile &file, QString *error)
{
    if (error)
        error->clear();
    return versionText(readFixedFileVersion(file), error);
}

} // namespace winsys
