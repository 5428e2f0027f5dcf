#include "authenticode.h"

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
