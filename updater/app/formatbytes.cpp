/*
 * Turns a byte count into short text, taking the unit from its base-1024 logarithm and scaling by
 * that power.
 */
#include "formatbytes.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

QString formatBytes(qint64 bytes)
{
    static const QStringList units = {QStringLiteral("B"), QStringLiteral("KB"),
                                      QStringLiteral("MB"), QStringLiteral("GB"),
                                      QStringLiteral("TB")};
    // Zero and negative counts have no finite logarithm to cast to an index below.
    if (bytes <= 0)
        return QStringLiteral("0 B");

    const double d = static_cast<double>(bytes);
    int i = static_cast<int>(std::floor(std::log(d) / std::log(1024.0)));
    // 2^50 bytes gives index 5, held to 4: "1024.0 TB".
    i = std::max(0, std::min(i, int(units.size()) - 1));
    const double value = d / std::pow(1024.0, i);
    // No rounding of our own: 'f' rounds the last digit, so 1048575 shows as 1024.0 KB.
    return QString::number(value, 'f', i > 0 ? 1 : 0) + QLatin1Char(' ') + units.at(i);
}
