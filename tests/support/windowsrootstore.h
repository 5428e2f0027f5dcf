#pragma once

#include <cstddef>

// The machine's trusted root certificates on Windows (the local machine's "Root" store), for
// tests that check what the system itself trusts. Changing that store needs administrator
// rights on Windows, and no confirmation dialog, unlike the current user's; under Wine any
// user may change it. No Qt here: DER bytes and store names in, Win32 error codes out.
namespace windowsrootstore {

// Adds a DER-encoded certificate (replacing the same one); 0 or the Win32 error.
unsigned long add(const unsigned char *der, std::size_t size, const wchar_t *store = L"Root");
// Removes the certificate; 0 also when it was not there.
unsigned long remove(const unsigned char *der, std::size_t size, const wchar_t *store = L"Root");
// Whether the store as programs read it (CertOpenSystemStore, as libcurl and Qt do) holds
// the certificate.
bool contains(const unsigned char *der, std::size_t size, const wchar_t *store = L"Root");

} // namespace windowsrootstore
