/*
 * Reduces the Authenticode check to yes or no, where only status 0 passes; any other status is
 * printed as eight zero-padded hex digits, so 5 reads 0x00000005.
 */
#include "installersignature.h"

#include "authenticode.h"
#include "trustedca.h"

#include <QDir>

bool verifyInstallerSignature(const QString &path, QString *errorText)
{
    if (errorText)
        errorText->clear();
    const unsigned long status = winsys::verifyAuthenticode(
        QDir::toNativeSeparators(path).toStdWString(), extraCaPem().toStdString());
    if (status == 0)
        return true;
    if (errorText)
        *errorText = QStringLiteral("Installer Authenticode verification failed (status=0x%1).")
                         .arg(qulonglong(quint32(status)), 8, 16, QLatin1Char('0'));
    return false;
}
