/*
 * Fits the unsigned byte count from availableDiskSpace into a qint64, which leaves -1 free to mean
 * failure.
 */
#include "freespace.h"

#include "diskspace.h"

#include <QDir>

#include <limits>

namespace winsys {

qint64 availableSpace(const QString &folder, QString *error)
{
    if (error)
        error->clear();
    unsigned long long bytes = 0;
    const unsigned long code =
        availableDiskSpace(QDir::toNativeSeparators(folder).toStdWString(), &bytes);
    if (code != 0) {
        if (error)
            *error = QStringLiteral("Cannot read the free space of %1 (error %2)")
                         .arg(QDir::toNativeSeparators(folder))
                         .arg(code);
        return -1;
    }
    // Capped, since a count above the qint64 maximum would turn negative in the cast and look like
    // a failure.
    return bytes > static_cast<unsigned long long>(std::numeric_limits<qint64>::max())
               ? std::numeric_limits<qint64>::max()
               : qint64(bytes);
}

} // namespace winsys
