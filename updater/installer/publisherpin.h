#pragma once

#include "authenticode.h"

#include <QString>

namespace winsys {
class HeldFile;
}

// The publisher that what an updater starts elevated must come from: whoever signed the
// running updater. A signed updater hands over only to an Update.exe of the same publisher
// and starts only a complete installer of theirs (same subject of the signing certificate,
// issued by a chain of the same names up to a trusted root, not revoked where that can be
// checked). An unsigned updater (a test or demo build) pins nothing: any trusted signature
// will do, without a revocation check, as it always was.
class PublisherPin final
{
public:
    enum class Candidate
    {
        Installer, // the complete installer
        Updater,   // the new Update.exe of the hand-over
    };

    // Nothing pinned.
    PublisherPin() = default;
    // The signer of the program at `path`, the running updater, read once before anything
    // replaces it.
    static PublisherPin ofProgram(const QString &path);

    bool pins() const { return m_pins; }
    // Whom it pins, for the log: "<subject>" from "<its issuer>"; empty when nothing is
    // pinned.
    QString publisher() const;

    // Whether the held candidate may be started: its signature is intact and trusted and, when
    // a publisher is pinned, made by that publisher and not revoked. False with an English
    // reason for the log in `error`. A revocation check that could not be made is no reason:
    // it is described in `revocationNote` for the log instead (both cleared on entry).
    bool accepts(const winsys::HeldFile &candidate, Candidate kind, QString *error,
                 QString *revocationNote = nullptr) const;

private:
    bool m_pins = false;
    winsys::SignerIdentity m_signer;
};
