/*
 * Translates between Qt types and the wide-string log functions. Both entry points build a
 * location, call the matching function with access for the administrators and the user, and turn
 * its status into a result and a reason. Only preparing creates folders, so it has to come before
 * the first append.
 */
#include "userlog.h"

#include "protectedlog.h"

#include <QDir>

namespace winsys {

namespace {

LogLocation locationOf(const QString &base, const QStringList &folders, const QString &fileName)
{
    LogLocation location;
    location.base = QDir::toNativeSeparators(base).toStdWString();
    // Folder names are passed on unchanged; only the base has its separators converted.
    for (const QString &folder : folders)
        location.folders.push_back(folder.toStdWString());
    location.fileName = fileName.toStdWString();
    return location;
}

UserLogResult resultOf(const LogStatus &status, QString *reason)
{
    // On Ok the status carries no reason, so this leaves the caller's string empty.
    if (reason)
        *reason = QString::fromStdWString(status.reason);
    switch (status.kind) {
    case LogStatus::Ok:
        break;
    case LogStatus::Refused:
        return UserLogResult::Refused;
    case LogStatus::Failed:
        return UserLogResult::Failed;
    }
    return UserLogResult::Ok;
}

} // namespace

UserLogResult prepareUserLogFolder(const QString &base, const QStringList &folders, QString *reason)
{
    if (reason)
        reason->clear();
    // Preparing stops at the folders, so the file name stays empty.
    return resultOf(prepareLogFolder(locationOf(base, folders, QString()),
                                     LogAccess::AdministratorsAndUser,
                                     LogFolderCreation::CreateMissing),
                    reason);
}

UserLogResult appendToUserLog(const QString &base, const QStringList &folders,
                              const QString &fileName, const QByteArray &bytes, QString *reason)
{
    if (reason)
        reason->clear();
    // The explicit length keeps zero bytes in the data. A missing folder comes back as Failed.
    return resultOf(appendToLog(locationOf(base, folders, fileName),
                                LogAccess::AdministratorsAndUser, LogFolderCreation::ExistingOnly,
                                std::string(bytes.constData(), std::size_t(bytes.size()))),
                    reason);
}

} // namespace winsys
