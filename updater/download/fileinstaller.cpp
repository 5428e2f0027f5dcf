#include "fileinstaller.h"

#include "fileops.h"
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

bool FileInstaller::install(const QString &temporary, const QString &target)
{
    if (!flushToDisk(temporary))
        return false;
    if (!exists(target))
        return rename(temporary, target);
    if (replaceAtomically(temporary, target))
        return true;

    // The target is in use: it cannot be replaced or deleted, but it can be renamed.
    const QString old = target + QStringLiteral("_Old");
    remove(old);
    const bool movedAside = rename(target, old);
    // The old file is scheduled for deletion only once the new one holds the target's name:
    // if the process dies in between, or the rename fails and moving back fails too, the
    // old file is all that is left of the installed one and must survive the restart.
    if (rename(temporary, target)) {
        if (movedAside)
            scheduleDeleteAtReboot(old);
        return true;
    }
    if (movedAside)
        rename(old, target);
    return false;
}

FileInstaller &FileInstaller::system()
{
    static FileInstaller installer;
    return installer;
}

bool FileInstaller::exists(const QString &path)
{
    return QFileInfo::exists(path);
}

bool FileInstaller::flushToDisk(const QString &path)
{
    return winsys::flushFileToDisk(native(path)) == 0;
}

bool FileInstaller::replaceAtomically(const QString &from, const QString &to)
{
    return winsys::replaceFileAtomically(native(from), native(to)) == 0;
}

bool FileInstaller::remove(const QString &path)
{
    return QFile::remove(path);
}

bool FileInstaller::rename(const QString &from, const QString &to)
{
    return QFile::rename(from, to);
}

void FileInstaller::scheduleDeleteAtReboot(const QString &path)
{
    winsys::scheduleDeleteAtReboot(path);
}
