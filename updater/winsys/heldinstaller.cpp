#include "heldinstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace winsys {

bool HeldInstaller::open(const QString &path, QString *error)
{
    if (error)
        error->clear();
    release();
    // Kept even when the hold fails, so that discard() still deletes the download.
    m_original = QFileInfo(path).absoluteFilePath();
    const unsigned long code = m_file.hold(QDir::toNativeSeparators(m_original).toStdWString());
    if (code != 0) {
        if (error)
            *error = QStringLiteral("Cannot hold the installer %1 (error=%2).")
                         .arg(m_original)
                         .arg(code);
        return false;
    }
    m_path = QDir::fromNativeSeparators(QString::fromStdWString(m_file.path()));
    return true;
}

bool HeldInstaller::start(QString *error)
{
    if (error)
        error->clear();
    if (!m_file.isHeld()) {
        if (error)
            *error = QStringLiteral("No installer is held.");
        return false;
    }
    if (!startHeld(error))
        return false;
    m_file.keepCopy();
    m_file.release();
    return true;
}

bool HeldInstaller::discard(QString *error)
{
    if (error)
        error->clear();
    const QString original = m_original;
    release();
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
    m_path.clear();
    m_original.clear();
}

} // namespace winsys
