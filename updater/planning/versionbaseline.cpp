/*
 * Decides whether an installed program is new enough for an incremental update. The version read
 * from the executable is split into four numbers and compared with the baseline from left to
 * right; one that cannot be read or parsed is not allowed.
 */
#include "versionbaseline.h"

#include "fileversiontext.h"

#include <QStringList>

namespace {

QString baselineText(const VersionBaseline &baseline)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(baseline[0])
        .arg(baseline[1])
        .arg(baseline[2])
        .arg(baseline[3]);
}

} // namespace

bool parseVersionQuad(const QString &text, int (&parts)[4])
{
    // Empty fields are kept so that they count: "1.2.3.4." has five fields and is refused.
    const QStringList fields = text.trimmed().split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (fields.size() != 4)
        return false;
    int numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint value = fields.at(i).toUInt(&ok, 10);
        if (!ok || value > 65535)
            return false;
        numbers[i] = int(value);
    }
    // Copied only once all four are valid, so a failure leaves parts unchanged.
    for (int i = 0; i < 4; ++i)
        parts[i] = numbers[i];
    return true;
}

bool isAtLeastIncrementalBaseline(const QString &version, const VersionBaseline &baseline)
{
    int parts[4] = {};
    if (!parseVersionQuad(version, parts))
        return false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] != baseline[i])
            return parts[i] > baseline[i];
    }
    return true;
}

InstalledVersionCheck checkInstalledClientVersion(const QString &exePath,
                                                  const VersionBaseline &baseline)
{
    InstalledVersionCheck check;
    QString reason;
    check.version = winsys::readFileVersion(exePath, &reason);
    if (check.version.isEmpty()) {
        check.error = reason;
    } else if (isAtLeastIncrementalBaseline(check.version, baseline)) {
        check.allowed = true;
    } else {
        // The product's name is part of this text, not taken from the profile.
        check.error =
            QStringLiteral("Installed Vantor %1 is older than the incremental-update baseline %2.")
                .arg(check.version, baselineText(baseline));
    }
    return check;
}
