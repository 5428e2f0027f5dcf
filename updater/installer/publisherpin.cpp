/*
 * Ties what may be started to the publisher of a given program. ofProgram() reads that program's
 * signer once, and accepts() then holds each candidate against it. Without a signature to pin, a
 * candidate needs only a valid Authenticode signature, from whichever publisher.
 */
#include "publisherpin.h"

#include "heldfile.h"
#include "trustedca.h"

#include <QDir>

namespace {

// The cast keeps the low 32 bits where unsigned long is wider, so the text has eight digits at
// most.
QString hexStatus(unsigned long status)
{
    return QStringLiteral("0x%1").arg(qulonglong(quint32(status)), 8, 16, QLatin1Char('0'));
}

QString describe(const winsys::SignerIdentity &signer)
{
    return QStringLiteral("\"%1\" from \"%2\"")
        .arg(QString::fromStdWString(signer.subjectText),
             QString::fromStdWString(signer.issuerText));
}

} // namespace

PublisherPin PublisherPin::ofProgram(const QString &path)
{
    PublisherPin pin;
    // Revocation is not asked for here, since the result serves only to tell whether a signature
    // exists and whose it is.
    const winsys::AuthenticodeCheck check =
        winsys::checkAuthenticode(QDir::toNativeSeparators(path).toStdWString(),
                                  extraCaPem().toStdString(), winsys::RevocationCheck::None);
    // Anything with a signature pins, even one that no longer verifies here: then nothing
    // matches it and nothing is started, which is safer than trusting anyone.
    pin.m_pins = check.status != winsys::kTrustNoSignature &&
                 check.status != winsys::kTrustSubjectFormUnknown;
    pin.m_signer = check.signer;
    return pin;
}

QString PublisherPin::publisher() const
{
    return m_pins ? describe(m_signer) : QString();
}

bool PublisherPin::accepts(const winsys::HeldFile &candidate, Candidate kind, QString *error,
                           QString *revocationNote) const
{
    if (error)
        error->clear();
    if (revocationNote)
        revocationNote->clear();
    const QString what =
        kind == Candidate::Installer ? QStringLiteral("Installer") : QStringLiteral("Updater");
    // Revocation is checked for the whole chain only when a publisher is pinned; an unpinned
    // updater skips it.
    const winsys::AuthenticodeCheck check = winsys::checkAuthenticode(
        candidate, extraCaPem().toStdString(),
        m_pins ? winsys::RevocationCheck::WholeChain : winsys::RevocationCheck::None);
    if (check.status != 0) {
        if (error)
            *error = QStringLiteral("%1 Authenticode verification failed (status=%2).")
                         .arg(what, hexStatus(check.status));
        return false;
    }
    // Reached only with a valid signature, so the signer compared here is one the check has
    // confirmed.
    if (m_pins && !winsys::samePublisher(check.signer, m_signer)) {
        if (error)
            *error = QStringLiteral("The %1 is not signed by the publisher of the running "
                                    "updater (signed by %2, expected %3).")
                         .arg(kind == Candidate::Installer ? QStringLiteral("full installer")
                                                           : QStringLiteral("new updater"),
                              describe(check.signer), publisher());
        return false;
    }
    // An unanswered revocation check does not refuse the candidate: the result stays true and only
    // the note records the status, for a caller that passed somewhere to put it.
    if (check.revocationStatus != 0 && revocationNote)
        *revocationNote = QStringLiteral("%1 certificate revocation could not be checked "
                                         "(status=%2); the signature is accepted without it.")
                              .arg(what, hexStatus(check.revocationStatus));
    return true;
}
