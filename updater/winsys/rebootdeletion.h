#pragma once

#include <QString>

namespace winsys {

// Deletes the file at the next restart of Windows (MoveFileExW with
// MOVEFILE_DELAY_UNTIL_REBOOT), for files that cannot go now: a displaced program that is
// still running, an installer that has just been started. Until then the file stays.
//
// Here, the nearest thing to a restart is the updater's next start: the path is added to a
// list in the updater's data folder, and deletePendingAtStartup() works that list off.
bool scheduleDeleteAtReboot(const QString &path, QString *error = nullptr);

// The same for a folder, which goes only if it is empty by then (as Windows does it): schedule
// the files in it first.
bool scheduleFolderDeleteAtReboot(const QString &path, QString *error = nullptr);

// Deletes what earlier runs scheduled. Windows does this itself while it boots, so there
// it does nothing. Call once the updater holds its single-instance lock.
void deletePendingAtStartup();

} // namespace winsys
