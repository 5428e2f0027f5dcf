#include "windowsrootstore.h"

#include <windows.h>

#include <wincrypt.h>

namespace windowsrootstore {

namespace {

// The registry store behind the machine's system store rather than the system store itself
// (a collection that also holds the current user's): Wine reports a certificate deleted
// through the collection as gone but keeps it in the registry.
HCERTSTORE openMachineStore(const wchar_t *store)
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                         store);
}

PCCERT_CONTEXT findIn(HCERTSTORE store, const unsigned char *der, std::size_t size)
{
    const PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, DWORD(size));
    if (!wanted)
        return nullptr;
    const PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                            CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    return found;
}

} // namespace

unsigned long add(const unsigned char *der, std::size_t size, const wchar_t *store)
{
    const HCERTSTORE machine = openMachineStore(store);
    if (!machine)
        return GetLastError();
    unsigned long result = 0;
    if (!CertAddEncodedCertificateToStore(machine, X509_ASN_ENCODING, der, DWORD(size),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        result = GetLastError();
    CertCloseStore(machine, 0);
    return result;
}

unsigned long remove(const unsigned char *der, std::size_t size, const wchar_t *store)
{
    const HCERTSTORE machine = openMachineStore(store);
    if (!machine)
        return GetLastError();
    unsigned long result = 0;
    if (const PCCERT_CONTEXT found = findIn(machine, der, size)) {
        // Frees found, whatever the outcome.
        if (!CertDeleteCertificateFromStore(found))
            result = GetLastError();
    }
    CertCloseStore(machine, 0);
    return result;
}

bool contains(const unsigned char *der, std::size_t size, const wchar_t *store)
{
    const HCERTSTORE system = CertOpenSystemStoreW(0, store);
    if (!system)
        return false;
    const PCCERT_CONTEXT found = findIn(system, der, size);
    CertFreeCertificateContext(found);
    CertCloseStore(system, 0);
    return found != nullptr;
}

} // namespace windowsrootstore
