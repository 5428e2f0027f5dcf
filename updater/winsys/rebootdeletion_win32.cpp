#include "rebootdeletion.h"

#include "fileops.h"

#include <QDir>

namespace winsys {

bool scheduleDeleteAtReboot(const QString &path, QString *error)
{
    if (error)
        error->clear();
    const unsigned long code =
        moveFileDelayUntilReboot(QDir::toNativeSeparators(path).toStdWString());
    if (code != 0 && error)
        *error = QStringLiteral("MoveFileExW failed (Win32 %1)").arg(code);
    return code == 0;
}

bool scheduleFolderDeleteAtReboot(const QString &path, QString *error)
{
    // MoveFileExW takes folders as well; at the restart it removes one that is empty.
    return scheduleDeleteAtReboot(path, error);
}

void deletePendingAtStartup() {}

} // namespace winsys
