#include "authenticode.h"
#include "heldfile.h"
#include "nativefiles.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

using namespace winsys;

// Runs in the folder that tests/support/signfixtures.sh filled. The answers below are those
// Windows gives; the trust of the test CA is left out on purpose: Wine accepts any RSA
// signature whatever its root, and the stand-in's trust decisions have tests of their own.
TEST(Authenticode, RefusesWhatWindowsRefuses)
{
    const struct
    {
        const wchar_t *file;
        unsigned long status;
    } cases[] = {
        {L"unsigned.exe", kTrustNoSignature},
        {L"notpe.exe", kTrustSubjectFormUnknown},
        {L"tampered.exe", kTrustBadDigest},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file, c.file + std::wcslen(c.file)));
        EXPECT_EQ(verifyAuthenticode(c.file, std::string()), c.status);
    }
}

namespace {

// The signer's CA and the other CA of the fixtures, as the stand-in trusts them (Wine's
// WinVerifyTrust accepts any root, and Windows reads its own stores).
std::string trustedCas()
{
    return nativefiles::readFile(L"ca.pem") + nativefiles::readFile(L"otherca/ca.pem");
}

std::string narrowed(const wchar_t *text)
{
    return std::string(text, text + std::wcslen(text));
}

} // namespace

// Whether a file comes from the publisher of signed.exe (the running updater's stand-in): the
// names decide, the subject and the chain that issued it, not the key or the serial number.
// Read through a hold, as the updater reads what it is about to start, and by name alike.
TEST(Authenticode, TellsThePublisherByItsNames)
{
    const std::string trusted = trustedCas();
    const AuthenticodeCheck reference =
        checkAuthenticode(L"signed.exe", trusted, RevocationCheck::None);
    ASSERT_EQ(reference.status, 0u);
    EXPECT_EQ(reference.signer.subjectText, L"Vantor Test signer");
    // The test CA, which is the root: named once, as the signer's issuer.
    EXPECT_EQ(reference.signer.issuers.size(), 1u);

    const struct
    {
        const wchar_t *file;
        bool samePublisher;
    } cases[] = {
        {L"signed.exe", true},
        {L"renewed.exe", true}, // a new key and serial number, the same names
        {L"revoked.exe", true}, // the publisher's; whether it still holds is revocation's part
        {L"otherpublisher.exe", false},
        {L"otherca.exe", false}, // the same subject, from another CA
        {L"selfsigned.exe", false},
        {L"unsigned.exe", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(narrowed(c.file));
        HeldFile held;
        ASSERT_EQ(held.hold(c.file), 0u);
        const AuthenticodeCheck byHold = checkAuthenticode(held, trusted, RevocationCheck::None);
        const AuthenticodeCheck byPath = checkAuthenticode(c.file, trusted, RevocationCheck::None);
        EXPECT_EQ(byHold.status, byPath.status);
        EXPECT_EQ(samePublisher(byHold.signer, reference.signer), c.samePublisher);
        EXPECT_EQ(samePublisher(reference.signer, byPath.signer), c.samePublisher);
    }
}

// Revocation is checked only where asked for. The fixtures name their lists by file://
// addresses of this machine: the stand-in follows those; a revoked certificate is fatal, a
// list that cannot be had only reported.
TEST(Authenticode, ChecksRevocationWhereAsked)
{
    const struct
    {
        const wchar_t *file;
        RevocationCheck revocation;
        unsigned long status;
        unsigned long revocationStatus;
    } cases[] = {
        {L"revoked.exe", RevocationCheck::None, 0, 0},
        {L"revoked.exe", RevocationCheck::WholeChain, kTrustRevoked, 0},
        {L"offline.exe", RevocationCheck::WholeChain, 0, kTrustRevocationOffline},
        {L"signed.exe", RevocationCheck::WholeChain, 0, kTrustNoRevocationCheck}, // names none
    };
    const std::string trusted = trustedCas();
    for (const auto &c : cases) {
        SCOPED_TRACE(narrowed(c.file) +
                     (c.revocation == RevocationCheck::None ? " without" : " with") +
                     " revocation");
        HeldFile held;
        ASSERT_EQ(held.hold(c.file), 0u);
        const AuthenticodeCheck check = checkAuthenticode(held, trusted, c.revocation);
#ifdef _WIN32
        if (runningUnderWine()) {
            // Wine 8's WinVerifyTrust takes WTD_REVOKE_WHOLECHAIN and checks nothing: every
            // file passes as without it. The Win32 path still runs.
            EXPECT_EQ(check.status, 0u);
            EXPECT_EQ(check.revocationStatus, 0u);
        } else {
            // Windows cannot reach this machine's file:// addresses: unknown, never fatal.
            EXPECT_EQ(check.status, 0u);
            EXPECT_TRUE(c.revocation == RevocationCheck::None ||
                        isRevocationUnknown(check.revocationStatus));
        }
#else
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.revocationStatus, c.revocationStatus);
#endif
    }
}
