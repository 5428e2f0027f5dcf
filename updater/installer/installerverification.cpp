#include "installerverification.h"

#include "filedigest.h"
#include "fileversiontext.h"
#include "heldinstaller.h"
#include "installersignature.h"
#include "manifestcheck.h"

#include <QFile>

namespace {

bool matchesManifest(const QString &path, const QByteArray &signedManifest, QString *error)
{
    InstallerDigest expected;
    if (!readInstallerDigest(signedManifest, &expected)) {
        *error = QStringLiteral("The signed manifest does not describe the full installer.");
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != expected.size ||
        sha256Hex(&file).toLatin1() != expected.sha256) {
        *error = QStringLiteral("The full installer does not match the signed manifest "
                                "(SHA-256 or size).");
        return false;
    }
    return true;
}

} // namespace

InstallerVerdict verifyFullInstaller(winsys::HeldInstaller &installer, const QString &path,
                                     const QByteArray &signedManifest,
                                     const VersionBaseline &baseline)
{
    InstallerVerdict verdict;
    if (!installer.open(path, &verdict.versionError)) {
        verdict.signatureError = verdict.versionError;
        return verdict;
    }
    verdict.version = winsys::readFileVersion(installer.path(), &verdict.versionError);
    const bool trusted =
        verifyInstallerSignature(installer.path(), &verdict.signatureError) &&
        (signedManifest.isEmpty() ||
         matchesManifest(installer.path(), signedManifest, &verdict.signatureError));
    verdict.accepted = trusted && isAtLeastIncrementalBaseline(verdict.version, baseline);
    return verdict;
}
