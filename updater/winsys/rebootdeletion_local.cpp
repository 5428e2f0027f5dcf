#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace winsys {

namespace {

QString listPath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .absoluteFilePath(QStringLiteral("pending-deletions.txt"));
}

// One absolute path per line; a file name cannot hold a line feed on Windows, and the
// manifest's path rule keeps them out of the ones we schedule. A folder's line ends in '/'.
bool schedule(const QString &path, bool folder, QString *error)
{
    if (error)
        error->clear();
    const QString list = listPath();
    QDir().mkpath(QFileInfo(list).absolutePath());
    QFile file(list);
    const QByteArray line = QFileInfo(path).absoluteFilePath().toUtf8() + (folder ? "/\n" : "\n");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line) != line.size()) {
        if (error)
            *error =
                QStringLiteral("Cannot record %1 for deletion: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

bool scheduleDeleteAtReboot(const QString &path, QString *error)
{
    return schedule(path, false, error);
}

bool scheduleFolderDeleteAtReboot(const QString &path, QString *error)
{
    return schedule(path, true, error);
}

void deletePendingAtStartup()
{
    QFile file(listPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const QString path = QString::fromUtf8(line);
        if (line.endsWith('/')) {
            // A folder goes when it is empty, as Windows does it; rmdir removes nothing else.
            const QString folder = path.left(path.size() - 1);
            if (QFileInfo(folder).isDir() && !QFileInfo(folder).isSymLink())
                QDir().rmdir(folder);
            continue;
        }
        // Like Windows, delete files only; a folder that took the name is left alone.
        if (QFileInfo(path).isFile() || QFileInfo(path).isSymLink())
            QFile::remove(path);
    }
    QFile::remove(listPath());
}

} // namespace winsys
