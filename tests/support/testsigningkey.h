#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <openssl/evp.h>

// An Ed25519 publisher key made at test time, never written anywhere: the tests sign their
// manifests with it and give the updater its public half.
class TestSigningKey
{
public:
    TestSigningKey()
    {
        EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (context && EVP_PKEY_keygen_init(context) == 1)
            EVP_PKEY_keygen(context, &m_key);
        EVP_PKEY_CTX_free(context);
    }
    ~TestSigningKey() { EVP_PKEY_free(m_key); }
    TestSigningKey(const TestSigningKey &) = delete;
    TestSigningKey &operator=(const TestSigningKey &) = delete;

    bool isValid() const { return m_key != nullptr && publicKey().size() == 32; }

    // The 32 raw public-key bytes.
    QByteArray publicKey() const
    {
        QByteArray raw(32, '\0');
        size_t length = size_t(raw.size());
        if (!m_key || EVP_PKEY_get_raw_public_key(
                          m_key, reinterpret_cast<unsigned char *>(raw.data()), &length) != 1)
            return QByteArray();
        return raw;
    }

    // 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the public key.
    QByteArray keyId() const
    {
        return QCryptographicHash::hash(publicKey(), QCryptographicHash::Sha256).left(8).toHex();
    }

    // The 64 raw signature bytes over message.
    QByteArray sign(const QByteArray &message) const
    {
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        EVP_MD_CTX *context = EVP_MD_CTX_new();
        const bool ok =
            context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key) == 1 &&
            EVP_DigestSign(context, reinterpret_cast<unsigned char *>(signature.data()), &length,
                           reinterpret_cast<const unsigned char *>(message.constData()),
                           size_t(message.size())) == 1;
        EVP_MD_CTX_free(context);
        return ok ? signature : QByteArray();
    }

    // This key's line of a signature file.
    QByteArray signatureLine(const QByteArray &message) const
    {
        return keyId() + ' ' + sign(message).toBase64() + '\n';
    }

private:
    EVP_PKEY *m_key = nullptr;
};
