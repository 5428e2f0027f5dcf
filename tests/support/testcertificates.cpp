/*
 * Makes X.509 certificates and private keys with OpenSSL and writes them as PEM files for a test
 * HTTPS server and its clients. create takes a CA from given files or makes one, makes a second CA
 * unrelated to it, then signs three server certificates, each with a new key. CAs and servers
 * alike go through issue, and save writes each new pair under a base name. The path methods
 * rebuild those names from m_folder and baseName, so create has to run first. A failure ends
 * create at once and leaves the files written so far.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <utility>

// Made in process with libcrypto rather than with the openssl command: a Windows test program
// (under Wine, or on Windows itself) has no such command to run, and one code path then serves
// every tree.

namespace {

// Deleters for the unique_ptr aliases below: each OpenSSL type has its own free function, and the
// many early returns rely on them to release what was made.
struct KeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertificateFree
{
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Turned into seconds in issue: 30 days are 2,592,000. A long has 32 bits on Windows, so more than
// 24,855 days would overflow there.
constexpr long kValidDays = 30;

// These names must match those in the leaves table of create, which names the files when they are
// written.
QString baseName(TestCertificates::Server which)
{
    switch (which) {
    case TestCertificates::Server::Trusted:
        return QStringLiteral("server");
    case TestCertificates::Server::WrongHost:
        return QStringLiteral("wronghost");
    case TestCertificates::Server::Untrusted:
        return QStringLiteral("untrusted");
    }
    // Reached only by a value outside the cases above; the path built from it would end in "/.pem"
    // or "/.key".
    return {};
}

// The reason OpenSSL gives for its last failure, after what we were doing.
bool fail(QString *error, const QString &what)
{
    if (error) {
        char reason[256] = {};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        *error = QStringLiteral("%1: %2").arg(what, QString::fromLatin1(reason));
    }
    // Drops whatever else is queued, so that a later failure does not report a reason left over
    // from this one.
    ERR_clear_error();
    return false;
}

// An unreadable file and an empty one look the same to the caller: both give no bytes.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncates first, so that a shorter text leaves no tail of an older file; a partial write counts
// as a failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray bioText(BIO *bio)
{
    // data points into the BIO's own memory; the QByteArray copies it, so the result outlives the
    // BIO.
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

// Null when OpenSSL cannot make the key; callers test for that before they use it.
Key newKey()
{
    return Key(EVP_EC_gen("P-256"));
}

// One extension in openssl's configuration syntax, with the issuer known for the key ids.
bool addExtension(X509 *certificate, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The key id extensions are worked out from these two: "hash" from the subject's public key,
    // "keyid" from the issuer.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key named commonName, with the extensions given; self-signed when
// issuer is null, else signed by issuer and issuerKey.
Certificate issue(EVP_PKEY *key, const char *commonName,
                  const std::initializer_list<std::pair<int, const char *>> &extensions,
                  X509 *issuer, EVP_PKEY *issuerKey)
{
    Certificate certificate(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    if (!certificate || X509_set_version(certificate.get(), 2) != 1)
        return nullptr;

    // A random serial: a client that caches what it has seen must never take a certificate of
    // one run for another of the same CA.
    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
        return nullptr;
    // DER integers are signed: a first byte of 0xff would need a zero byte before it, making 17
    // bytes. Masked to 0x7f, the serial fits in 16.
    serialBytes[0] &= 0x7f; // positive
    BIGNUM *serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
    const bool serialSet =
        serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
    BN_free(serial);
    if (!serialSet)
        return nullptr;

    // Valid from a little before now, for a clock that reads a second behind ours.
    if (!X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -300) ||
        !X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidDays * 24 * 60 * 60))
        return nullptr;

    // This points into the certificate, so the entry is added in place and there is nothing to
    // free.
    X509_NAME *subject = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                                   0) != 1)
        return nullptr;
    // A self-signed certificate is its own signer, so its subject has to be filled in before it is
    // copied as the issuer name.
    X509 *signer = issuer ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1)
        return nullptr;

    // The public key must be set by now, because the subject key id is a hash of it. That id goes
    // in before the authority key id, which a self-signed certificate takes from itself.
    for (const auto &[nid, value] : extensions)
        if (!addExtension(certificate.get(), signer, nid, value))
            return nullptr;
    // Key ids, as openssl adds them: Windows' chain engine finds the issuer by them.
    if (!addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") ||
        !addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always"))
        return nullptr;

    // Signing comes last, since the signature covers all the fields above and a later change would
    // break it. Success returns the signature's size, not 1, hence the test for zero or less.
    if (X509_sign(certificate.get(), issuer ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return certificate;
}

Certificate issueCa(EVP_PKEY *key, const char *commonName)
{
    // Clients accept a certificate as an issuer by CA:TRUE and keyCertSign; the null issuer makes
    // it self-signed.
    return issue(key, commonName,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"}},
                 nullptr, nullptr);
}

Certificate issueServer(EVP_PKEY *key, const char *commonName, const char *subjectAltName, X509 *ca,
                        EVP_PKEY *caKey)
{
    // Clients match the host against subjectAltName, so commonName serves only as a label here.
    return issue(key, commonName,
                 {{NID_basic_constraints, "CA:FALSE"},
                  {NID_key_usage, "digitalSignature,keyEncipherment"},
                  {NID_ext_key_usage, "serverAuth"},
                  {NID_subject_alt_name, subjectAltName}},
                 ca, caKey);
}

// Writes <folder>/<name>.pem and <name>.key (PKCS #8, unencrypted).
bool save(const QString &folder, const QString &name, X509 *certificate, EVP_PKEY *key,
          QString *error)
{
    // Both texts are encoded in memory first, so an encoding failure leaves neither file behind.
    Bio pem(BIO_new(BIO_s_mem()));
    Bio pemKey(BIO_new(BIO_s_mem()));
    if (!pem || !pemKey || PEM_write_bio_X509(pem.get(), certificate) != 1 ||
        PEM_write_bio_PrivateKey(pemKey.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(error, QStringLiteral("cannot encode %1").arg(name));
    const QString base = folder + QLatin1Char('/') + name;
    if (!writeFile(base + QStringLiteral(".pem"), bioText(pem.get())) ||
        !writeFile(base + QStringLiteral(".key"), bioText(pemKey.get()))) {
        // Not through fail: a file error puts no reason in OpenSSL's queue.
        if (error)
            *error = QStringLiteral("cannot write %1.pem or %1.key").arg(base);
        return false;
    }
    return true;
}

bool loadCa(const QString &pemPath, const QString &keyPath, Certificate &certificate, Key &key,
            QString *error)
{
    // The BIOs read these arrays in place without a copy, so the arrays are declared first and
    // outlive them.
    const QByteArray pem = readFile(pemPath);
    const QByteArray pemKey = readFile(keyPath);
    Bio certificateBio(BIO_new_mem_buf(pem.constData(), pem.size()));
    Bio keyBio(BIO_new_mem_buf(pemKey.constData(), pemKey.size()));
    if (certificateBio)
        certificate.reset(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (keyBio)
        key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    // A missing file ends here too: its empty text holds no PEM block, so the pointer stays null.
    if (!certificate || !key)
        return fail(error, QStringLiteral("cannot read the CA %1").arg(pemPath));
    return true;
}

} // namespace

bool TestCertificates::create(const QString &folder, QString *error, const QString &caPem,
                              const QString &caKey)
{
    if (error)
        error->clear();
    // Absolute, so that the paths handed out later still hold if the working directory changes.
    m_folder = QDir(folder).absolutePath();
    if (!QDir().mkpath(m_folder)) {
        if (error)
            *error = QStringLiteral("cannot create %1").arg(m_folder);
        return false;
    }

    // These own the CA until create returns; the leaves table only borrows their pointers.
    Certificate ca;
    Key caPrivate;
    // caPem alone decides: once it is given, caKey must name a readable key as well.
    if (!caPem.isEmpty()) {
        // The files go over as they are: a test may compare them with what it was built with.
        if (!loadCa(caPem, caKey, ca, caPrivate, error))
            return false;
        if (!writeFile(caFile(), readFile(caPem)) || !writeFile(caKeyFile(), readFile(caKey))) {
            if (error)
                *error = QStringLiteral("cannot copy the CA %1").arg(caPem);
            return false;
        }
    } else {
        caPrivate = newKey();
        if (caPrivate)
            ca = issueCa(caPrivate.get(), "Vantor Test CA");
        // Covers a failed key too, since ca then stays null.
        if (!ca)
            return fail(error, QStringLiteral("cannot make the test CA"));
        if (!save(m_folder, QStringLiteral("ca"), ca.get(), caPrivate.get(), error))
            return false;
    }

    Key roguePrivate = newKey();
    const Certificate rogue =
        roguePrivate ? issueCa(roguePrivate.get(), "Untrusted Test CA") : nullptr;
    if (!rogue)
        return fail(error, QStringLiteral("cannot make the untrusted CA"));
    if (!save(m_folder, QStringLiteral("rogue"), rogue.get(), roguePrivate.get(), error))
        return false;

    // Each bad certificate has one flaw: "wronghost" comes from the main CA but names another
    // host, while "untrusted" has the same host names as "server" but comes from the rogue CA. A
    // refusal thus points to a single check.
    const struct
    {
        const char *name;
        const char *subjectAltName;
        X509 *issuer;
        EVP_PKEY *issuerKey;
    } leaves[] = {
        {"server", "IP:127.0.0.1,DNS:localhost", ca.get(), caPrivate.get()},
        {"wronghost", "DNS:other.invalid", ca.get(), caPrivate.get()},
        {"untrusted", "IP:127.0.0.1,DNS:localhost", rogue.get(), roguePrivate.get()},
    };
    for (const auto &leaf : leaves) {
        const Key key = newKey();
        const Certificate certificate = key ? issueServer(key.get(), leaf.name, leaf.subjectAltName,
                                                          leaf.issuer, leaf.issuerKey)
                                            : nullptr;
        if (!certificate)
            return fail(
                error,
                QStringLiteral("cannot make the certificate %1").arg(QLatin1String(leaf.name)));
        if (!save(m_folder, QLatin1String(leaf.name), certificate.get(), key.get(), error))
            return false;
    }
    return true;
}

// Read from disk at each call; empty when the file cannot be read.
QByteArray TestCertificates::caPem() const
{
    return readFile(caFile());
}

QString TestCertificates::certificateFile(Server which) const
{
    return m_folder + QLatin1Char('/') + baseName(which) + QStringLiteral(".pem");
}

// Belongs with certificateFile for the same value: each server has its own key, and a mixed pair
// does not match.
QString TestCertificates::keyFile(Server which) const
{
    return m_folder + QLatin1Char('/') + baseName(which) + QStringLiteral(".key");
}
