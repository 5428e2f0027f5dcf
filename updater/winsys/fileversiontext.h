#pragma once

#include <QString>

namespace winsys {

class HeldFile;

// The file version (not the product version) of the executable at `path` as text of four
// numbers ("1.4.1.0"), or an empty string with an English reason in `error`, which is cleared
// on entry when given.
QString readFileVersion(const QString &path, QString *error = nullptr);

// The same for a held file, read through its hold (see HeldFile).
QString readFileVersion(const HeldFile &file, QString *error = nullptr);

} // namespace winsys
