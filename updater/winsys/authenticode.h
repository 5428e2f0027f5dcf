#pragma once

#include <string>

namespace winsys {

// Statuses of WinVerifyTrust that the stand-in for this machine reports as well; on Windows
// any other status may come back, too.
constexpr unsigned long kTrustNoSignature = 0x800B0100;        // TRUST_E_NOSIGNATURE
constexpr unsigned long kTrustBadDigest = 0x80096010;          // TRUST_E_BAD_DIGEST
constexpr unsigned long kTrustSubjectFormUnknown = 0x800B0003; // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr unsigned long kTrustUntrustedRoot = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
constexpr unsigned long kTrustChaining = 0x800B010A;           // CERT_E_CHAINING
constexpr unsigned long kTrustExpired = 0x800B0101;            // CERT_E_EXPIRED
constexpr unsigned long kTrustWrongUsage = 0x800B0110;         // CERT_E_WRONG_USAGE
constexpr unsigned long kTrustCertSignature = 0x80096004;      // TRUST_E_CERT_SIGNATURE
constexpr unsigned long kTrustFail = 0x800B010B;               // TRUST_E_FAIL

// Checks the Authenticode signature of the executable at `path`: 0 when it is intact and its
// certificate chain ends in a root the system trusts for code signing, otherwise the status
// WinVerifyTrust gives (or, here, the nearest one). Revocation is not checked.
//
// On Windows this is WinVerifyTrust with the generic verify action, which trusts what the
// Windows certificate stores trust; extraTrustedPem is not consulted there. Here the check is
// made with OpenSSL against the system store (/etc/ssl/certs) plus the PEM certificates in
// extraTrustedPem.
unsigned long verifyAuthenticode(const std::wstring &path, const std::string &extraTrustedPem);

} // namespace winsys
