/*
 * Decides whether a downloaded installer may be started. The file is held first, and its version,
 * signature and manifest entry are then all read through that one hold, so every answer concerns
 * the same open file.
 */
#include "installerverification.h"

#include "fileversiontext.h"
#include "helddigest.h"
#include "heldinstaller.h"
#include "manifestcheck.h"
#include "publisherpin.h"

namespace {

bool matchesManifest(const winsys::HeldFile &file, const QByteArray &signedManifest, QString *error)
{
    InstallerDigest expected;
    if (!readInstallerDigest(signedManifest, &expected)) {
        *error = QStringLiteral("The signed manifest does not describe the full installer.");
        return false;
    }
    // The cheap size comparison comes first, so a file of the wrong length is refused without
    // being hashed.
    if (qint64(file.size()) != expected.size ||
        heldDigestHex(file, QCryptographicHash::Sha256) != expected.sha256) {
        *error = QStringLiteral("The full installer does not match the signed manifest "
                                "(SHA-256 or size).");
        return false;
    }
    return true;
}

} // namespace

InstallerVerdict verifyFullInstaller(winsys::HeldInstaller &installer, const QString &path,
                                     const QByteArray &signedManifest,
                                     const VersionBaseline &baseline, const PublisherPin &pin)
{
    InstallerVerdict verdict;
    if (!installer.open(path, &verdict.versionError)) {
        verdict.signatureError = verdict.versionError;
        return verdict;
    }
    verdict.version = winsys::readFileVersion(installer.file(), &verdict.versionError);
    // The manifest is consulted only once the pin has accepted the file, so signatureError keeps
    // the first reason for refusal.
    const bool trusted =
        pin.accepts(installer.file(), PublisherPin::Candidate::Installer, &verdict.signatureError,
                    &verdict.revocationNote) &&
        (signedManifest.isEmpty() ||
         matchesManifest(installer.file(), signedManifest, &verdict.signatureError));
    // A trusted file below the baseline is refused with signatureError empty; the version in the
    // verdict then tells why.
    verdict.accepted = trusted && isAtLeastIncrementalBaseline(verdict.version, baseline);
    return verdict;
}
