#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace winsys {

// The Qt face of protectedlog.h for a log in the user's own folders, which belong to the user,
// SYSTEM and the administrators: the updater's. Paths may have either separator.

enum class UserLogResult
{
    Ok,
    // A link, a hard link, a foreign owner or a path that leads elsewhere: not to be used.
    Refused,
    // Missing, not creatable, not writable: an ordinary failure.
    Failed,
};

// Makes the folders below `base` that are missing (`folders`, outermost first; the last is
// the log's own) and checks them. `reason` (optional) is cleared on entry and says why when
// the result is not Ok.
UserLogResult prepareUserLogFolder(const QString &base, const QStringList &folders,
                                   QString *reason = nullptr);

// Appends `bytes` in one write to `fileName` in the log's folder, which must exist already.
UserLogResult appendToUserLog(const QString &base, const QStringList &folders,
                              const QString &fileName, const QByteArray &bytes,
                              QString *reason = nullptr);

} // namespace winsys
