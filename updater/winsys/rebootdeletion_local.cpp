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

} // namespace

bool scheduleDeleteAtReboot(const QString &path, QString *error)
{
    if (error)
        error->clear();
    const QString list = listPath();
    QDir().mkpath(QFileInfo(list).absolutePath());
    QFile file(list);
    // One absolute path per line; a file name cannot hold a line feed on Windows, and the
    // manifest's path rule keeps them out of the ones we schedule.
    const QByteArray line = QFileInfo(path).absoluteFilePath().toUtf8() + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append) || file.write(line) != line.size()) {
        if (error)
            *error =
                QStringLiteral("Cannot record %1 for deletion: %2").arg(path, file.errorString());
        return false;
    }
    return true;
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
        // Like Windows, delete files only; a folder that took the name is left alone.
        if (QFileInfo(path).isFile() || QFileInfo(path).isSymLink())
            QFile::remove(path);
    }
    QFile::remove(listPath());
}

} // namespace winsys
