/*
 * Decides whether a downloaded updater may be started: the held file is first compared with its
 * manifest entry, and only a match goes on to the publisher check. Both steps read the same hold,
 * and the first failure supplies the verdict's reason.
 */
#include "updaterverification.h"

#include "helddigest.h"
#include "heldfile.h"
#include "manifestcheck.h"
#include "publisherpin.h"

namespace {

// The size first, which costs no read; the reason names what differs.
bool matchesEntry(const winsys::HeldFile &updater, const EntryDigest &listed, QString *error)
{
    // Stays empty while everything matches. The chain stops at the first difference, so a file of
    // the wrong size is never hashed. The digests compare case-sensitively, and readEntryDigest
    // stores the listed ones in lower case.
    QString differs;
    if (qint64(updater.size()) != listed.size)
        differs = QStringLiteral("size");
    else if (heldDigestHex(updater, QCryptographicHash::Md5) != listed.md5)
        differs = QStringLiteral("MD5");
    else if (!listed.sha256.isEmpty() &&
             heldDigestHex(updater, QCryptographicHash::Sha256) != listed.sha256)
        differs = QStringLiteral("SHA-256");
    if (differs.isEmpty())
        return true;
    *error = QStringLiteral("The new updater is not the one the manifest lists (%1 differs).")
                 .arg(differs);
    return false;
}

} // namespace

UpdaterVerdict verifyNewUpdater(const winsys::HeldFile &updater, const EntryDigest &listed,
                                const PublisherPin &pin)
{
    UpdaterVerdict verdict;
    if (!matchesEntry(updater, listed, &verdict.reason)) {
        verdict.refusal = UpdaterVerdict::Digest;
        return verdict;
    }
    // As before the digest was compared: an unsigned updater pins nothing and checks nothing.
    if (pin.pins() && !pin.accepts(updater, PublisherPin::Candidate::Updater, &verdict.reason,
                                   &verdict.revocationNote))
        verdict.refusal = UpdaterVerdict::Publisher;
    // The refusal is still None, its default, if nothing failed; a revocation note can accompany
    // even that verdict.
    return verdict;
}
