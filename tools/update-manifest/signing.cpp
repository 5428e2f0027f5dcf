/*
 * Creates Ed25519 key files, signs messages with them through OpenSSL's EVP calls, and merges
 * signature lines into a signature file. Generating and signing both end up with an EVP_PKEY,
 * export its public half through rawPublicKey and report failure as false with a reason in *error.
 * The deleters below free the OpenSSL objects on every early return. withSignatureLine works on
 * bytes alone and needs no key.
 */
#include "signing.h"

#include <QFile>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *context) const { EVP_PKEY_CTX_free(context); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// show a stale reason. With nothing queued, the text is what alone.
QString opensslError(const char *what)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QStringLiteral("%1 (%2)").arg(QString::fromLatin1(what), QString::fromLatin1(text));
}

bool rawPublicKey(EVP_PKEY *key, QByteArray *raw)
{
    // Capacity going in, bytes written coming out, so the comparison below also catches a key of
    // another size.
    size_t length = 32;
    raw->resize(32);
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char *>(raw->data()), &length) !=
            1 ||
        length != 32)
        return false;
    return true;
}

} // namespace

bool generateSigningKey(const QString &privateKeyPath, QByteArray *rawKey, QString *error)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY *generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &generated) != 1) {
        *error = opensslError("could not make an Ed25519 key");
        return false;
    }
    const Pkey key(generated);
    if (!rawPublicKey(key.get(), rawKey)) {
        *error = opensslError("could not read the public key");
        return false;
    }

    std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the PEM text is unencrypted, and the file's mode is what
    // protects it.
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        *error = opensslError("could not encode the private key");
        return false;
    }
    // Points into pem's own buffer, so pem must live until the write and the wipe are over.
    char *data = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &data);

    // Created with the owner's rights alone from the first byte on, and never over an
    // existing file: a key must not be lost to a typo, nor be readable for a moment.
    const QByteArray path = QFile::encodeName(privateKeyPath);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error =
            QStringLiteral("%1: %2").arg(privateKeyPath, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // The umask can take bits away from the mode given to open; this sets exactly 0600.
    bool written = ::fchmod(fd, 0600) == 0;
    long done = 0;
    // write may take only part: if 100 of 119 bytes went out, the next call starts at data + 100
    // with 19 left.
    while (written && done < length) {
        const ssize_t n = ::write(fd, data + done, size_t(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            done += n;
    }
    written = written && ::fsync(fd) == 0;
    // close comes first in the expression, so the descriptor is released even after a failed
    // write, and its own failure counts too.
    written = ::close(fd) == 0 && written;
    OPENSSL_cleanse(data, size_t(length));
    // A partial file is removed, otherwise O_EXCL would refuse the next attempt at this path.
    if (!written) {
        *error =
            QStringLiteral("%1: %2").arg(privateKeyPath, QString::fromLocal8Bit(strerror(errno)));
        ::unlink(path.constData());
        return false;
    }
    return true;
}

bool signWithKeyFile(const QString &privateKeyPath, const QByteArray &message, QByteArray *rawKey,
                     QByteArray *signature, QString *error)
{
    QFile file(privateKeyPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(privateKeyPath, file.errorString());
        return false;
    }
    QByteArray pemText = file.readAll();
    // The BIO reads pemText in place without copying, so the wipe has to wait until the key is
    // parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pemText.constData(), pemText.size()));
    const Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    OPENSSL_cleanse(pemText.data(), size_t(pemText.size()));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        ERR_clear_error();
        *error = QStringLiteral("%1: not an Ed25519 private key (PEM)").arg(privateKeyPath);
        return false;
    }
    if (!rawPublicKey(key.get(), rawKey)) {
        *error = opensslError("could not read the public key");
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    size_t length = 64;
    signature->resize(64);
    // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
    // call.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature->data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        length != 64) {
        *error = opensslError("could not sign");
        return false;
    }
    return true;
}

QByteArray withSignatureLine(const QByteArray &signatureFile, const QByteArray &line)
{
    // The id keeps its trailing space, so "k1 " does not match a line of "k10". The line must
    // contain a space: an empty id would match every line.
    const QByteArray id = line.left(line.indexOf(' ') + 1);
    QByteArray result;
    bool replaced = false;
    for (const QByteArray &existing : signatureFile.split('\n')) {
        if (existing.isEmpty())
            continue;
        if (existing.startsWith(id)) {
            // The first match gives its place to the new line and further ones are dropped: a, b,
            // a with a new a becomes new a, b. The line is added as it is, so it must bring its
            // own newline.
            if (!replaced)
                result += line;
            replaced = true;
            continue;
        }
        result += existing + '\n';
    }
    if (!replaced)
        result += line;
    return result;
}
