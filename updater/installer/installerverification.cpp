#include "installerverification.h"

#include "fileversiontext.h"
#include "heldinstaller.h"
#include "manifestcheck.h"
#include "publisherpin.h"

#include <QCryptographicHash>

#include <vector>

namespace {

// The SHA-256 of the held file, read through the hold; empty when a read fails.
QByteArray heldSha256Hex(const winsys::HeldFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(1024 * 1024);
    quint64 offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (file.readAt(offset, buffer.data(), buffer.size(), &got) != 0)
            return QByteArray();
        if (got == 0)
            return hash.result().toHex();
        hash.addData(buffer.data(), int(got));
        offset += got;
    }
}

bool matchesManifest(const winsys::HeldFile &file, const QByteArray &signedManifest, QString *error)
{
    InstallerDigest expected;
    if (!readInstallerDigest(signedManifest, &expected)) {
        *error = QStringLiteral("The signed manifest does not describe the full installer.");
        return false;
    }
    if (qint64(file.size()) != expected.size || heldSha256Hex(file) != expected.sha256) {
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
    const bool trusted =
        pin.accepts(installer.file(), PublisherPin::Candidate::Installer, &verdict.signatureError,
                    &verdict.revocationNote) &&
        (signedManifest.isEmpty() ||
         matchesManifest(installer.file(), signedManifest, &verdict.signatureError));
    verdict.accepted = trusted && isAtLeastIncrementalBaseline(verdict.version, baseline);
    return verdict;
}
