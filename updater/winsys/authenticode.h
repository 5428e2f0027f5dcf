#pragma once

#include <string>
#include <vector>

namespace winsys {

class HeldFile;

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
constexpr unsigned long kTrustRevoked = 0x800B010C;            // CERT_E_REVOKED
// What a revocation check that could not be made answers: no server reachable, no list
// named, or no answer from it. Logged, never fatal (see checkAuthenticode).
constexpr unsigned long kTrustRevocationFailure = 0x800B010E; // CERT_E_REVOCATION_FAILURE
constexpr unsigned long kTrustNoRevocationCheck = 0x80092012; // CRYPT_E_NO_REVOCATION_CHECK
constexpr unsigned long kTrustRevocationOffline = 0x80092013; // CRYPT_E_REVOCATION_OFFLINE

inline bool isRevocationUnknown(unsigned long status)
{
    return status == kTrustRevocationFailure || status == kTrustNoRevocationCheck ||
           status == kTrustRevocationOffline;
}

// Checks the Authenticode signature of the executable at `path`: 0 when it is intact and its
// certificate chain ends in a root the system trusts for code signing, otherwise the status
// WinVerifyTrust gives (or, here, the nearest one). Revocation is not checked.
//
// Revocation, where asked for (checkAuthenticode): WinVerifyTrust with WTD_REVOKE_WHOLECHAIN
// on Windows. Here the certificates' CRL distribution points are followed where they name a
// file (file://); this stand-in fetches nothing over the network, so any other address counts
// as unreachable.
//
// On Windows this is WinVerifyTrust with the generic verify action, which trusts what the
// Windows certificate stores trust; extraTrustedPem is not consulted there. Here the check is
// made with OpenSSL against the system store (/etc/ssl/certs) plus the PEM certificates in
// extraTrustedPem.
unsigned long verifyAuthenticode(const std::wstring &path, const std::string &extraTrustedPem);

} // namespace winsys

namespace winsys {

// Who signed an executable, as its Authenticode signature names them: the subject of the
// leaf signing certificate and the names of the chain that issued it. Names are kept as
// their DER encoding and compared byte for byte (CertCompareCertificateName on Windows).
struct SignerIdentity
{
    std::vector<unsigned char> subject;
    // The issuer named by each certificate of the chain but a self-signed root: the leaf's
    // issuer first. A chain that reaches its root ends with the root's name.
    std::vector<std::vector<unsigned char>> issuers;
    // The subject and the leaf's issuer for people (the common name, else the whole name),
    // for the log.
    std::wstring subjectText;
    std::wstring issuerText;

    bool isEmpty() const { return subject.empty(); }
};

// The same publisher: the same subject, issued by a chain of the same names. A renewed
// certificate of the publisher passes (a new key and serial number, the same names); another
// publisher's certificate from the same CA does not, nor one of the same name from another.
bool samePublisher(const SignerIdentity &a, const SignerIdentity &b);

enum class RevocationCheck
{
    None,
    WholeChain, // every certificate of the chain but the root, where the network allows
};

struct AuthenticodeCheck
{
    // As verifyAuthenticode; with RevocationCheck::WholeChain also kTrustRevoked.
    unsigned long status = kTrustNoSignature;
    // With RevocationCheck::WholeChain, when revocation could not be checked: the status that
    // said so (isRevocationUnknown). The signature was then checked again without revocation,
    // and `status` is that check's. 0 otherwise.
    unsigned long revocationStatus = 0;
    // The signer as far as the signature names it, whatever the status; empty when it names
    // none (an unsigned or unreadable file).
    SignerIdentity signer;
};

// The check of verifyAuthenticode, and who signed. The HeldFile form reads the held file
// through its hold (WINTRUST_FILE_INFO.hFile on Windows), so that what is checked is the file
// held, whatever its name leads to meanwhile.
AuthenticodeCheck checkAuthenticode(const HeldFile &file, const std::string &extraTrustedPem,
                                    RevocationCheck revocation);
AuthenticodeCheck checkAuthenticode(const std::wstring &path, const std::string &extraTrustedPem,
                                    RevocationCheck revocation);

} // namespace winsys
