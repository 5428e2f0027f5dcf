/*
 * Carries out each file step by handing it to the winsys functions, or to QFile for deleting and
 * writing, with Qt paths turned into native wide strings where winsys needs them. Results come
 * back as 0 or an error code, and the steps are virtual, so a subclass can stand in for any of
 * them.
 */
#include "switchfiles.h"

#include "fileops.h"
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <cerrno>

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

unsigned long SwitchFiles::move(const QString &from, const QString &to)
{
    return winsys::moveFile(native(from), native(to));
}

unsigned long SwitchFiles::remove(const QString &path)
{
    QFile file(path);
    // A file that was not there also gives a code other than 0 (ENOENT), so a caller that does not
    // mind must tell it apart.
    if (file.remove())
        return 0;
    // QFile keeps the system's code to itself; a held file is what matters to the caller.
    return file.exists() ? winsys::heldByAnotherProgramCode() : ENOENT;
}

unsigned long SwitchFiles::writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure. flush() only empties QFile's buffer into the system;
    // durability needs flushFile afterwards.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush())
        return EIO;
    return 0;
}

unsigned long SwitchFiles::flushFile(const QString &path)
{
    return winsys::flushFileToDisk(native(path));
}

unsigned long SwitchFiles::replace(const QString &from, const QString &to)
{
    return winsys::replaceFileAtomically(native(from), native(to));
}

unsigned long SwitchFiles::flushFolder(const QString &folder)
{
    return winsys::flushFolder(native(folder));
}

QString SwitchFiles::fileSystem(const QString &path)
{
    std::wstring name;
    // Any error becomes an empty name, which callers read as unknown.
    if (winsys::volumeFileSystem(native(path), &name) != 0)
        return QString();
    return QString::fromStdWString(name);
}

unsigned long SwitchFiles::flushVolume(const QString &path)
{
    return winsys::flushVolume(native(path));
}

void SwitchFiles::scheduleDeleteAtReboot(const QString &path)
{
    winsys::scheduleDeleteAtReboot(path);
}

void SwitchFiles::wait(int milliseconds)
{
    QThread::msleep(static_cast<unsigned long>(milliseconds));
}

SwitchFiles &SwitchFiles::system()
{
    static SwitchFiles files;
    return files;
}
