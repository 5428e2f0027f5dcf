#pragma once

#include <QString>
#include <QtGlobal>

namespace winsys {

// The bytes that may still be written on the volume of `folder`, or -1 with an English
// reason in `error` (cleared on entry when given) when the system cannot say.
qint64 availableSpace(const QString &folder, QString *error = nullptr);

} // namespace winsys
