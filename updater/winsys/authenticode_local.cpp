#include "authenticode.h"

#include "heldfile.h"
#include "peauthenticode.h"
#include "utf8text.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace winsys {

namespace {

// Real certificate tables hold a few KiB (more with nested signatures); anything this large is
// not a signature we want to parse.
constexpr std::uint32_t kMaxCertificateTable = 16 * 1024 * 1024;

// The system's trust store, in OpenSSL's hashed-directory form.
constexpr char kSystemCertificates[] = "/etc/ssl/certs";

struct OpenSslFree
{
    void operator()(PKCS7 *p) const { PKCS7_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
    void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
    void operator()(X509_CRL *p) const { X509_CRL_free(p); }
    void operator()(STACK_OF(DIST_POINT) * p) const { sk_DIST_POINT_pop_free(p, DIST_POINT_free); }
};
template<typename T> using Owned = std::unique_ptr<T, OpenSslFree>;

class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads exactly size bytes at offset; false on an error or when the file ends early (it
// shrank while we read it).
bool readAt(int fd, std::uint64_t offset, unsigned char *buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t got = ::pread(fd, buffer, size, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buffer += got;
        offset += std::uint64_t(got);
        size -= std::size_t(got);
    }
    return true;
}

// The file digests that Windows accepts in Authenticode, by their OID content octets.
const EVP_MD *digestFor(const unsigned char *oid, std::size_t size)
{
    static const struct
    {
        std::vector<unsigned char> oid;
        const EVP_MD *(*md)();
    } known[] = {
        {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, EVP_sha1},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, EVP_sha256},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, EVP_sha384},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, EVP_sha512},
    };
    for (const auto &entry : known) {
        if (entry.oid.size() == size && std::equal(entry.oid.begin(), entry.oid.end(), oid))
            return entry.md();
    }
    return nullptr;
}

bool sameOid(const unsigned char *oid, std::size_t size, const unsigned char (&expected)[10])
{
    return size == sizeof expected && std::memcmp(oid, expected, size) == 0;
}

// The image digest over the parts of the file that the signature covers.
bool digestImage(int fd, const PeImageLayout &layout, std::uint64_t fileSize, const EVP_MD *md,
                 std::vector<unsigned char> *digest)
{
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)
        return false;
    std::vector<unsigned char> buffer(1024 * 1024);
    for (const ByteRange &range : imageDigestRanges(layout, fileSize)) {
        std::uint64_t done = 0;
        while (done < range.size) {
            const std::size_t chunk =
                std::size_t(std::min<std::uint64_t>(buffer.size(), range.size - done));
            if (!readAt(fd, range.offset + done, buffer.data(), chunk) ||
                EVP_DigestUpdate(context.get(), buffer.data(), chunk) != 1)
                return false;
            done += chunk;
        }
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), out, &length) != 1)
        return false;
    digest->assign(out, out + length);
    return true;
}

unsigned long chainStatus(int error)
{
    switch (error) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return kTrustUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return kTrustChaining;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return kTrustExpired;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return kTrustCertSignature;
    case X509_V_ERR_INVALID_PURPOSE:
        return kTrustWrongUsage;
    default:
        return kTrustFail;
    }
}

// Like Windows, a certificate without an extended key usage may sign anything; one with it
// must list code signing, anywhere in the chain.
bool allowsCodeSigning(X509 *certificate)
{
    if (!(X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE))
        return true;
    return X509_get_extended_key_usage(certificate) & (XKU_CODE_SIGN | XKU_ANYEKU);
}

std::vector<unsigned char> derOf(const X509_NAME *name)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    if (length <= 0)
        return {};
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::wstring textOf(const X509_NAME *name)
{
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char *utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, value);
        if (length >= 0) {
            const std::string text(reinterpret_cast<char *>(utf8), std::size_t(length));
            OPENSSL_free(utf8);
            return fromUtf8(text);
        }
    }
    char *line = X509_NAME_oneline(name, nullptr, 0);
    const std::string text = line ? line : "";
    OPENSSL_free(line);
    return fromUtf8(text);
}

bool isSelfSigned(X509 *certificate)
{
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

// The signer and the chain above it, as far as it could be built.
SignerIdentity identityOf(X509 *signer, STACK_OF(X509) * chain)
{
    SignerIdentity identity;
    identity.subject = derOf(X509_get_subject_name(signer));
    identity.subjectText = textOf(X509_get_subject_name(signer));
    identity.issuerText = textOf(X509_get_issuer_name(signer));
    if (!chain || sk_X509_num(chain) == 0) {
        if (!isSelfSigned(signer))
            identity.issuers.push_back(derOf(X509_get_issuer_name(signer)));
        return identity;
    }
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509 *certificate = sk_X509_value(chain, i);
        if (!isSelfSigned(certificate))
            identity.issuers.push_back(derOf(X509_get_issuer_name(certificate)));
    }
    return identity;
}

// The CRL at a distribution point this stand-in can reach: a file:// address (DER or PEM).
Owned<X509_CRL> crlAt(const std::string &uri)
{
    static const std::string kScheme = "file://";
    if (uri.compare(0, kScheme.size(), kScheme) != 0)
        return nullptr;
    Owned<BIO> file(BIO_new_file(uri.substr(kScheme.size()).c_str(), "rb"));
    if (!file)
        return nullptr;
    Owned<X509_CRL> crl(d2i_X509_CRL_bio(file.get(), nullptr));
    if (crl)
        return crl;
    BIO_reset(file.get());
    return Owned<X509_CRL>(PEM_read_bio_X509_CRL(file.get(), nullptr, nullptr, nullptr));
}

// One certificate against its issuer's revocation list: 0 when a current list signed by
// the issuer does not name it, kTrustRevoked when it does; otherwise the reason no list
// could be had, as Windows names it.
unsigned long revocationOf(X509 *certificate, X509 *issuer)
{
    Owned<STACK_OF(DIST_POINT)> points(static_cast<STACK_OF(DIST_POINT) *>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
    if (!points)
        return kTrustNoRevocationCheck;
    for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
        const DIST_POINT *point = sk_DIST_POINT_value(points.get(), i);
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        const GENERAL_NAMES *names = point->distpoint->name.fullname;
        for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
            const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, k);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING *uri = name->d.uniformResourceIdentifier;
            const std::string address(reinterpret_cast<const char *>(ASN1_STRING_get0_data(uri)),
                                      std::size_t(ASN1_STRING_length(uri)));
            Owned<X509_CRL> crl = crlAt(address);
            // A list that is not the issuer's, or out of date, is as good as none.
            if (!crl ||
                X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0 ||
                X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1 ||
                !X509_CRL_get0_nextUpdate(crl.get()) ||
                X509_cmp_current_time(X509_CRL_get0_nextUpdate(crl.get())) <= 0)
                continue;
            X509_REVOKED *entry = nullptr;
            return X509_CRL_get0_by_cert(crl.get(), &entry, certificate) == 1 ? kTrustRevoked : 0;
        }
    }
    return kTrustRevocationOffline;
}

// Every certificate of a verified chain but its root. A revoked one decides; otherwise the
// first that could not be checked is reported in *unknown.
unsigned long checkRevocation(STACK_OF(X509) * chain, unsigned long *unknown)
{
    *unknown = 0;
    for (int i = 0; i + 1 < sk_X509_num(chain); ++i) {
        const unsigned long status =
            revocationOf(sk_X509_value(chain, i), sk_X509_value(chain, i + 1));
        if (status == kTrustRevoked)
            return status;
        if (status != 0 && *unknown == 0)
            *unknown = status;
    }
    return 0;
}

void verifyChain(PKCS7 *p7, const std::string &extraTrustedPem, RevocationCheck revocation,
                 AuthenticodeCheck *result)
{
    result->status = kTrustBadDigest;
    STACK_OF(X509) *signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (!signers || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return;
    }
    X509 *signer = sk_X509_value(signers, 0); // owned by p7
    sk_X509_free(signers);
    result->signer = identityOf(signer, nullptr);

    result->status = kTrustFail;
    Owned<X509_STORE> store(X509_STORE_new());
    if (!store || X509_STORE_load_path(store.get(), kSystemCertificates) != 1)
        return;
    if (!extraTrustedPem.empty()) {
        Owned<BIO> pem(BIO_new_mem_buf(extraTrustedPem.data(), int(extraTrustedPem.size())));
        while (pem) {
            Owned<X509> certificate(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
            if (!certificate)
                break;
            X509_STORE_add_cert(store.get(), certificate.get());
        }
    }

    // The certificates carried in the signature only help to build the chain; trust comes
    // from the stores alone.
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, p7->d.sign->cert) != 1)
        return;
    const bool verified = X509_verify_cert(context.get()) == 1;
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(context.get());
    result->signer = identityOf(signer, chain);
    if (!verified) {
        result->status = chainStatus(X509_STORE_CTX_get_error(context.get()));
        return;
    }

    for (int i = 0; i < sk_X509_num(chain); ++i) {
        if (!allowsCodeSigning(sk_X509_value(chain, i))) {
            result->status = kTrustWrongUsage;
            return;
        }
    }
    if (!(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE)) {
        result->status = kTrustWrongUsage;
        return;
    }
    result->status = 0;
    if (revocation == RevocationCheck::WholeChain)
        result->status = checkRevocation(chain, &result->revocationStatus);
}

unsigned long verifyOpenFile(int fd, const std::string &extraTrustedPem, RevocationCheck revocation,
                             AuthenticodeCheck *result)
{
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return kTrustNoSignature;
    const auto fileSize = std::uint64_t(status.st_size);

    std::vector<unsigned char> head(std::size_t(std::min<std::uint64_t>(fileSize, kPeHeadBytes)));
    if (!readAt(fd, 0, head.data(), head.size()))
        return kTrustNoSignature;
    PeImageLayout layout;
    switch (parsePeHeaders(head.data(), head.size(), fileSize, &layout)) {
    case PeParseResult::NotPe:
        return kTrustSubjectFormUnknown;
    case PeParseResult::BadCertificateTable:
        return kTrustBadDigest;
    case PeParseResult::Ok:
        break;
    }
    if (layout.certTableSize == 0)
        return kTrustNoSignature;
    if (layout.certTableSize > kMaxCertificateTable)
        return kTrustBadDigest;

    std::vector<unsigned char> table(layout.certTableSize);
    if (!readAt(fd, layout.certTableOffset, table.data(), table.size()))
        return kTrustBadDigest;
    std::size_t derOffset = 0;
    std::size_t derSize = 0;
    if (!findSignedData(table.data(), table.size(), &derOffset, &derSize))
        return kTrustBadDigest;

    // The SignedData must be exactly the DER object the table announced.
    const unsigned char *der = table.data() + derOffset;
    Owned<PKCS7> p7(d2i_PKCS7(nullptr, &der, long(derSize)));
    if (!p7 || der != table.data() + derOffset + derSize || !PKCS7_type_is_signed(p7.get()))
        return kTrustBadDigest;
    PKCS7_SIGNED *signedData = p7->d.sign;
    if (!signedData || sk_PKCS7_SIGNER_INFO_num(signedData->signer_info) != 1)
        return kTrustBadDigest;

    // Its content is an SpcIndirectDataContent naming the image's digest.
    PKCS7 *content = signedData->contents;
    if (!content || !content->type || !content->d.other ||
        content->d.other->type != V_ASN1_SEQUENCE)
        return kTrustBadDigest;
    if (!sameOid(OBJ_get0_data(content->type), OBJ_length(content->type), kSpcIndirectDataOid))
        return kTrustBadDigest;
    const ASN1_STRING *sequence = content->d.other->value.sequence;
    SpcIndirectData indirect;
    if (!parseSpcIndirectData(ASN1_STRING_get0_data(sequence),
                              std::size_t(ASN1_STRING_length(sequence)), &indirect) ||
        !sameOid(indirect.dataType, indirect.dataTypeSize, kSpcPeImageDataOid))
        return kTrustBadDigest;
    const EVP_MD *md = digestFor(indirect.digestAlgorithm, indirect.digestAlgorithmSize);
    if (!md || std::size_t(EVP_MD_get_size(md)) != indirect.digestSize)
        return kTrustBadDigest;

    // The signer's signature over that content. Authenticode digests the content without its
    // outer tag and length. The chain is checked separately below, for code signing rather
    // than for S/MIME.
    Owned<BIO> signedContent(
        BIO_new_mem_buf(indirect.signedContent, int(indirect.signedContentSize)));
    if (!signedContent || PKCS7_verify(p7.get(), nullptr, nullptr, signedContent.get(), nullptr,
                                       PKCS7_NOVERIFY | PKCS7_BINARY) != 1)
        return kTrustBadDigest;

    std::vector<unsigned char> actual;
    if (!digestImage(fd, layout, fileSize, md, &actual) || actual.size() != indirect.digestSize ||
        CRYPTO_memcmp(actual.data(), indirect.digest, actual.size()) != 0)
        return kTrustBadDigest;

    verifyChain(p7.get(), extraTrustedPem, revocation, result);
    return result->status;
}

AuthenticodeCheck checkOpenFile(int fd, const std::string &extraTrustedPem,
                                RevocationCheck revocation)
{
    AuthenticodeCheck result;
    result.status = verifyOpenFile(fd, extraTrustedPem, revocation, &result);
    // OpenSSL keeps its error queue per thread; leave nothing behind for the next caller.
    ERR_clear_error();
    return result;
}

} // namespace

unsigned long verifyAuthenticode(const std::wstring &path, const std::string &extraTrustedPem)
{
    return checkAuthenticode(path, extraTrustedPem, RevocationCheck::None).status;
}

AuthenticodeCheck checkAuthenticode(const std::wstring &path, const std::string &extraTrustedPem,
                                    RevocationCheck revocation)
{
    // Windows reports a file it cannot open as unsigned, too (with the reason in the last
    // error).
    const Fd fd(::open(toUtf8(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return AuthenticodeCheck();
    return checkOpenFile(fd.get(), extraTrustedPem, revocation);
}

AuthenticodeCheck checkAuthenticode(const HeldFile &file, const std::string &extraTrustedPem,
                                    RevocationCheck revocation)
{
    if (!file.isHeld())
        return AuthenticodeCheck();
    return checkOpenFile(int(file.nativeHandle()), extraTrustedPem, revocation);
}

bool samePublisher(const SignerIdentity &a, const SignerIdentity &b)
{
    return !a.isEmpty() && !b.isEmpty() && a.subject == b.subject && a.issuers == b.issuers;
}

} // namespace winsys
