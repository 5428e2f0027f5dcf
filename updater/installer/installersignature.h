#pragma once

#include <QString>

// Whether the Authenticode signature of the file at `path` is intact and its certificate
// chain is trusted for code signing: by Windows' own stores on Windows, here by the system
// store and the build's extra CA certificates. Revocation is not checked, and the signer's
// name is not compared with anything. errorText, when given, is cleared on entry and on
// failure receives "Installer Authenticode verification failed (status=0x<8 hex digits>)."
// with WinVerifyTrust's status (here the nearest one). GUI thread; hashes the whole file.
//
// The same rule by name. The session checks the installer through its hold instead, with
// PublisherPin (publisherpin.h), which answers alike for an unsigned updater and pins the
// publisher for a signed one.
bool verifyInstallerSignature(const QString &path, QString *errorText = nullptr);
