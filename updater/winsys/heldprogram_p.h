#pragma once

#include <QString>
#include <QStringList>

namespace winsys {

// The platform's start of a program already proved to be the held one: detached, with the
// updater's own rights. False with the lower layer's reason in `reason`.
bool startDetachedProgram(const QString &program, const QStringList &arguments,
                          const QString &workingFolder, QString *reason);

} // namespace winsys
