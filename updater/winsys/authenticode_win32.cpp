/*
 * Asks WinVerifyTrust for the verdict on an executable's signature and reads the signer's names
 * from the state that call leaves open. The public checks all end in verifyOnce, which pairs a
 * verify call with a close call; signerOf has to run between the two. A check with revocation may
 * take two such rounds. Comparing publishers needs no file, only two identities gathered earlier.
 */
#include "authenticode.h"

#include "heldfile.h"

#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace winsys {

namespace {

// Copies the encoded name, because the blob points into memory that goes away when the
// verification state is closed.
std::vector<unsigned char> bytesOf(const CERT_NAME_BLOB &name)
{
    return std::vector<unsigned char>(name.pbData, name.pbData + name.cbData);
}

// The signer's chain as WinVerifyTrust built it, read from its state before it is closed.
SignerIdentity signerOf(HANDLE state)
{
    SignerIdentity identity;
    CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR *signer =
        provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    // No signer leaves the identity empty, which isEmpty() reports and samePublisher never
    // matches.
    if (!signer || signer->csCertChain == 0)
        return identity;
    for (DWORD i = 0; i < signer->csCertChain; ++i) {
        CRYPT_PROVIDER_CERT *certificate = WTHelperGetProvCertFromChain(signer, i);
        // A gap discards the names gathered so far, so that a partial issuer list is never
        // compared as a whole one.
        if (!certificate || !certificate->pCert || !certificate->pCert->pCertInfo)
            return SignerIdentity();
        const CERT_INFO *info = certificate->pCert->pCertInfo;
        if (i == 0) {
            identity.subject = bytesOf(info->Subject);
            wchar_t text[256] = {};
            CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, text,
                               256);
            identity.subjectText = text;
            wchar_t issuer[256] = {};
            CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE,
                               CERT_NAME_ISSUER_FLAG, nullptr, issuer, 256);
            identity.issuerText = issuer;
        }
        // A self-signed root would only repeat its own name. Leaf, intermediate and root thus give
        // two entries: the intermediate's name, then the root's.
        if (!certificate->fSelfSigned)
            identity.issuers.push_back(bytesOf(info->Issuer));
    }
    return identity;
}

// One verify and close round. `file` may be null, and then the path is opened; `signer` may be
// null when the names are not wanted.
unsigned long verifyOnce(const std::wstring &path, HANDLE file, DWORD revocation,
                         SignerIdentity *signer)
{
    WINTRUST_FILE_INFO fileInfo = {};
    fileInfo.cbStruct = sizeof fileInfo;
    fileInfo.pcwszFilePath = path.c_str();
    // With a handle, WinVerifyTrust reads through it; the path only names the file.
    fileInfo.hFile = file;
    fileInfo.pgKnownSubject = nullptr;

    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = revocation;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_SAFER_FLAG;
    data.dwUIContext = 0;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(nullptr, &action, &data);
    if (signer)
        *signer = signerOf(data.hWVTStateData);

    // The verify call keeps state until it is closed; the close call's result tells nothing
    // about the file.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    // Must get the same `data`, whose hWVTStateData identifies the state to free. A return added
    // between the two calls would leak it.
    WinVerifyTrust(nullptr, &action, &data);

    // LONG is signed, so failures arrive negative; the cast makes them comparable with the kTrust
    // constants, such as 0x800B0100.
    return static_cast<unsigned long>(status);
}

AuthenticodeCheck check(const std::wstring &path, HANDLE file, RevocationCheck revocation)
{
    AuthenticodeCheck result;
    if (revocation == RevocationCheck::WholeChain) {
        result.status = verifyOnce(path, file, WTD_REVOKE_WHOLECHAIN, &result.signer);
        if (!isRevocationUnknown(result.status))
            return result;
        // The revocation servers could not be reached: everything else must still hold.
        result.revocationStatus = result.status;
    }
    // Overwrites the first round's status and signer, so both come from the same round. If the
    // first gave 0x80092013 and this one gives 0, the result is status 0 with revocationStatus
    // 0x80092013.
    result.status = verifyOnce(path, file, WTD_REVOKE_NONE, &result.signer);
    return result;
}

bool sameName(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    CERT_NAME_BLOB first = {DWORD(a.size()), const_cast<BYTE *>(a.data())};
    CERT_NAME_BLOB second = {DWORD(b.size()), const_cast<BYTE *>(b.data())};
    return CertCompareCertificateName(X509_ASN_ENCODING, &first, &second) != FALSE;
}

} // namespace

unsigned long verifyAuthenticode(const std::wstring &path, const std::string &)
{
    return verifyOnce(path, nullptr, WTD_REVOKE_NONE, nullptr);
}

AuthenticodeCheck checkAuthenticode(const HeldFile &file, const std::string &,
                                    RevocationCheck revocation)
{
    if (!file.isHeld())
        return AuthenticodeCheck();
    return check(file.path(), reinterpret_cast<HANDLE>(file.nativeHandle()), revocation);
}

AuthenticodeCheck checkAuthenticode(const std::wstring &path, const std::string &,
                                    RevocationCheck revocation)
{
    return check(path, nullptr, revocation);
}

bool samePublisher(const SignerIdentity &a, const SignerIdentity &b)
{
    // The sizes must match before the loop, which indexes both lists by the first one's length.
    if (a.isEmpty() || b.isEmpty() || !sameName(a.subject, b.subject) ||
        a.issuers.size() != b.issuers.size())
        return false;
    for (std::size_t i = 0; i < a.issuers.size(); ++i) {
        if (!sameName(a.issuers[i], b.issuers[i]))
            return false;
    }
    return true;
}

} // namespace winsys
