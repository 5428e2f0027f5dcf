/*
 * Carries a downloaded installer from its folder through hold, check and start to deletion.
 * createFolder() and open() fill m_folder and m_file, and start() launches only what both still
 * vouch for. m_path names the held file and m_original the download as the caller named it; both
 * outlive start() because scheduleDeletion() needs them. Either scheduleDeletion() or discard()
 * then ends the sequence and clears this state.
 */
#include "heldinstaller.h"

#include "heldprogram.h"
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace winsys {

namespace {

// The hold classes speak native wide paths, while the members here keep Qt's forward slashes, so
// that the paths compared in scheduleDeletion() have one form.
QString fromNative(const std::wstring &path)
{
    return QDir::fromNativeSeparators(QString::fromStdWString(path));
}

std::wstring toNative(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

bool HeldInstaller::createFolder(const QString &root, const QString &subfolder, QString *error)
{
    if (error)
        error->clear();
    const unsigned long code =
        m_folder.create(toNative(QDir::cleanPath(root)), toNative(subfolder), L"Installer-");
    if (code != 0) {
        if (error)
            *error = QStringLiteral("Cannot create a private installer folder below %1 (%2).")
                         .arg(QDir(root).absoluteFilePath(subfolder),
                              code == kReparsePointRefused
                                  ? QStringLiteral("a junction or link is on the way")
                                  : QStringLiteral("error=%1").arg(code));
        return false;
    }
    return true;
}

QString HeldInstaller::folder() const
{
    return fromNative(m_folder.path());
}

bool HeldInstaller::open(const QString &path, QString *error)
{
    if (error)
        error->clear();
    // An earlier hold goes first, so after a failed open() path() is empty and start() refuses,
    // while m_original already names the new download.
    m_file.release();
    m_path.clear();
    // Kept even when the hold fails, so that discard() still deletes the download.
    m_original = QFileInfo(path).absoluteFilePath();
    const unsigned long code = m_file.hold(toNative(m_original));
    if (code != 0) {
        if (error)
            *error = QStringLiteral("Cannot hold the installer %1 (error=%2).")
                         .arg(m_original)
                         .arg(code);
        return false;
    }
    // Taken from the hold, not from the argument, because the held file may be a private copy
    // elsewhere.
    m_path = fromNative(m_file.path());
    return true;
}

bool HeldInstaller::start(QString *error)
{
    if (error)
        error->clear();
    // A failed open(), or an earlier successful start(), leaves no hold and ends here.
    if (!m_file.isHeld()) {
        if (error)
            *error = QStringLiteral("No installer is held.");
        return false;
    }
    // What CreateProcess will open is the file that was checked, in the folder made for it.
    const unsigned long code = m_folder.isHeld() ? m_folder.confirm() : 0;
    if (code != 0) {
        if (error)
            *error = QStringLiteral("The installer to start is no longer the one that was "
                                    "checked (error=%1).")
                         .arg(code);
        return false;
    }
    // The empty third argument means there is no second name to compare, and the empty working
    // folder selects the program's own. A failure returns with both holds intact, so discard() can
    // still clean up.
    if (startHeldProgram(m_file, QStringLiteral("installer"), QString(), QStringList(), QString(),
                         error) != HeldStart::Started)
        return false;
    // Must come before release(), which would otherwise delete the private copy that is now
    // running.
    m_file.keepCopy();
    m_file.release();
    return true;
}

void HeldInstaller::scheduleDeletion()
{
    // Files before the folders they lie in: a folder goes only once it is empty.
    const QString started = QFileInfo(m_path).absoluteFilePath();
    scheduleDeleteAtReboot(started);
    // The two names differ when a private copy was started; then the download needs an entry of
    // its own.
    if (!m_original.isEmpty() && m_original != started)
        scheduleDeleteAtReboot(m_original);
    const QString startedFolder = QFileInfo(started).absolutePath();
    const QString folder = this->folder();
    // A copy started from a folder of its own, below or beside the download folder, needs that
    // folder scheduled as well, and ahead of the download folder. Without a created folder no
    // folder is scheduled, since the caller's own must stay.
    if (!folder.isEmpty() && QDir(startedFolder) != QDir(folder))
        scheduleFolderDeleteAtReboot(startedFolder);
    if (!folder.isEmpty())
        scheduleFolderDeleteAtReboot(folder);
    release();
}

bool HeldInstaller::discard(QString *error)
{
    if (error)
        error->clear();
    // Copied because the member is cleared before the deletion below needs it.
    const QString original = m_original;
    // The hold ends before the deletion, so that it cannot stand in the way of it.
    m_file.release();
    m_path.clear();
    m_original.clear();
    if (m_folder.isHeld()) {
        // The download lies in the folder: both go at once.
        const QString folder = this->folder();
        const unsigned long code = m_folder.remove();
        if (code != 0) {
            if (error)
                *error = QStringLiteral("Cannot delete the installer folder %1 (error=%2).")
                             .arg(folder)
                             .arg(code);
            return false;
        }
        return true;
    }
    // Without a created folder only the download itself is deleted; one that is already gone
    // counts as success.
    if (original.isEmpty() || !QFileInfo::exists(original))
        return true;
    QFile file(original);
    if (!file.remove()) {
        if (error)
            *error = QStringLiteral("Cannot delete the installer %1: %2")
                         .arg(original, file.errorString());
        return false;
    }
    return true;
}

void HeldInstaller::release()
{
    m_file.release();
    m_folder.release();
    m_path.clear();
    m_original.clear();
}

} // namespace winsys
