#pragma once

#include "versionbaseline.h"

#include <QByteArray>
#include <QString>

class PublisherPin;

namespace winsys {
class HeldInstaller;
}

// What the check of a downloaded complete installer found. Reasons are English, for the log.
struct InstallerVerdict
{
    bool accepted = false;  // it may be started
    QString version;        // its file version; empty when unreadable
    QString versionError;   // why the version could not be read (or the file not held)
    QString signatureError; // why its signature or its manifest entry does not hold
    QString revocationNote; // a revocation check that could not be made, for the log
};

// Holds the installer at `path` in `installer` (which stays held for the caller to start or
// discard), then reads its version and checks its Authenticode signature, both through the
// hold. The signature must be by the publisher `pin` names, when it names one. With a signed
// manifest (its verified bytes in `signedManifest`; empty for a build without keys) a validly
// signed program is not enough: it must be the very installer the publisher listed, not any
// older one of theirs. Accepted when trusted and at or above `baseline`.
InstallerVerdict verifyFullInstaller(winsys::HeldInstaller &installer, const QString &path,
                                     const QByteArray &signedManifest,
                                     const VersionBaseline &baseline, const PublisherPin &pin);
