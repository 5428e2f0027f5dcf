/*
 * Decides in two separate steps whether a manifest may be used. verifyManifestSignature reads the
 * whole signature file, then pairs the given keys with the lines that carry their ids until one
 * signature verifies over the manifest's bytes. checkManifestFreshness parses the JSON and
 * compares its two times with the clock and the newest accepted value, both handed in by the
 * caller; it checks no signature, so it belongs after the first step. Nothing is kept between
 * calls, and each verdict type has its own function for the user's message.
 */
#include "manifestsignature.h"

#include "manifestcheck.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <openssl/evp.h>

#include <memory>

namespace {

constexpr int kKeyIdHexDigits = 16;
constexpr int kSignatureBytes = 64;
constexpr int kSignatureBase64Chars = 88;
// "<id> <signature>" without the line feed.
constexpr int kLineChars = kKeyIdHexDigits + 1 + kSignatureBase64Chars;

bool isLowerHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// Strict standard base64 of exactly `bytes` bytes: the right length, the right padding, and
// no bits set past the data (otherwise several texts would stand for one value).
bool decodeStrictBase64(const QByteArray &text, int bytes, QByteArray *decoded)
{
    // Base64 turns 3 bytes into 4 characters and fills up the last group with '='. A 32-byte key
    // gives padding 1 and 44 characters, a 64-byte signature padding 2 and 88.
    const int padding = (3 - bytes % 3) % 3;
    const int chars = (bytes + 2) / 3 * 4;
    if (text.size() != chars)
        return false;
    for (int i = 0; i < chars - padding; ++i) {
        if (!isBase64Char(text.at(i)))
            return false;
    }
    for (int i = chars - padding; i < chars; ++i) {
        if (text.at(i) != '=')
            return false;
    }
    // Decoding ignores the spare bits of the last digit: "QQ==" and "QR==" both give the one byte
    // 'A'. Only the first comes out again when that byte is encoded, so the comparison refuses the
    // second.
    const QByteArray raw = QByteArray::fromBase64(text);
    if (raw.size() != bytes || raw.toBase64() != text)
        return false;
    *decoded = raw;
    return true;
}

// Deleters for unique_ptr, so that each return from ed25519Verifies frees the OpenSSL objects.
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

bool ed25519Verifies(const QByteArray &rawKey, const QByteArray &message,
                     const QByteArray &signature)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(rawKey.constData()),
        size_t(rawKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Ed25519 hashes the message itself: no digest is named, and it is verified in one go.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means verified. A mismatch gives 0 and an error may give a negative number, so
    // testing for non-zero would take an error for success.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

QString translated(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

} // namespace

QByteArray manifestKeyId(const QByteArray &rawKey)
{
    if (rawKey.size() != kManifestKeyBytes)
        return QByteArray();
    return QCryptographicHash::hash(rawKey, QCryptographicHash::Sha256).left(8).toHex();
}

bool parseManifestKeys(const QString &text, QList<QByteArray> *rawKeys, QString *error)
{
    // Gathered locally, so that *rawKeys is unchanged when a later item is bad. Text without any
    // item succeeds with an empty list.
    QList<QByteArray> keys;
    const QStringList items = text.split(QLatin1Char(';'));
    for (const QString &item : items) {
        const QString trimmed = item.trimmed();
        if (trimmed.isEmpty())
            continue;
        QByteArray raw;
        if (!decodeStrictBase64(trimmed.toLatin1(), kManifestKeyBytes, &raw)) {
            if (error)
                *error = QStringLiteral("not the base64 of a 32-byte Ed25519 public key: %1")
                             .arg(trimmed);
            return false;
        }
        keys.append(raw);
    }
    *rawKeys = keys;
    return true;
}

SignatureVerdict verifyManifestSignature(const QByteArray &manifest,
                                         const QByteArray &signatureFile,
                                         const QList<QByteArray> &rawKeys, QByteArray *keyId)
{
    if (signatureFile.isEmpty())
        return SignatureVerdict::Empty;
    // The final line feed is required, then cut off before the split, which would otherwise yield
    // an empty last line and refuse the file.
    if (!signatureFile.endsWith('\n'))
        return SignatureVerdict::Malformed;

    struct Line
    {
        QByteArray id;
        QByteArray signature;
    };
    QList<Line> lines;
    // The whole file is read before any key is tried: one bad line refuses it all, so the
    // format cannot drift between publishers.
    for (const QByteArray &text : signatureFile.left(signatureFile.size() - 1).split('\n')) {
        // The length is tested first, which keeps the at() calls in range. A blank line fails
        // here, and so does one ending in CR LF, being 106 characters instead of 105.
        if (text.size() != kLineChars || text.at(kKeyIdHexDigits) != ' ')
            return SignatureVerdict::Malformed;
        for (int i = 0; i < kKeyIdHexDigits; ++i) {
            if (!isLowerHex(text.at(i)))
                return SignatureVerdict::Malformed;
        }
        Line line;
        line.id = text.left(kKeyIdHexDigits);
        if (!decodeStrictBase64(text.mid(kKeyIdHexDigits + 1), kSignatureBytes, &line.signature))
            return SignatureVerdict::Malformed;
        lines.append(line);
    }

    // Tells the two refusals apart at the end. A failed signature under a known id does not stop
    // the search, since another line or key may still verify.
    bool knownKey = false;
    for (const QByteArray &key : rawKeys) {
        const QByteArray id = manifestKeyId(key);
        for (const Line &line : qAsConst(lines)) {
            // The id only selects which key to try; the proof is the verification below. A key of
            // the wrong length has an empty id and is passed over.
            if (id.isEmpty() || line.id != id)
                continue;
            knownKey = true;
            if (ed25519Verifies(key, manifest, line.signature)) {
                if (keyId)
                    *keyId = id;
                return SignatureVerdict::Valid;
            }
        }
    }
    return knownKey ? SignatureVerdict::BadSignature : SignatureVerdict::UnknownKey;
}

QString signatureRefusalMessage(SignatureVerdict verdict)
{
    // Without a default label, a compiler can warn when a verdict is added but has no text here.
    switch (verdict) {
    case SignatureVerdict::Valid:
        break;
    case SignatureVerdict::Empty:
        return translated("服务器返回了空的更新清单签名。");
    case SignatureVerdict::Malformed:
        return translated("更新清单签名格式无效。");
    case SignatureVerdict::UnknownKey:
        return translated("更新清单未由受信任的密钥签名。");
    case SignatureVerdict::BadSignature:
        return translated("更新清单签名无效，清单可能被篡改。");
    }
    return QString();
}

// Builds the form that verifyManifestSignature parses, line feed included. The caller must pass a
// 32-byte key and a 64-byte signature for the line to have the right length.
QByteArray signatureLine(const QByteArray &rawKey, const QByteArray &signature)
{
    return manifestKeyId(rawKey) + ' ' + signature.toBase64() + '\n';
}

// The first check that fails gives the verdict, so a manifest both expired and older than the
// accepted one is reported as Expired.
Freshness checkManifestFreshness(const QByteArray &manifest, qint64 now, qint64 newestAccepted,
                                 qint64 *issued)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifest, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return Freshness::Missing;
    const QJsonObject top = document.object();
    qint64 issuedAt = 0;
    qint64 expiresAt = 0;
    // Refusing negative times also keeps the subtraction further down from overflowing: its lowest
    // result is -86400.
    if (!isWholeJsonNumber(top.value(QLatin1String("issued")), &issuedAt) || issuedAt < 0 ||
        !isWholeJsonNumber(top.value(QLatin1String("expires")), &expiresAt) || expiresAt < 0)
        return Freshness::Missing;
    // Handed out before the times are judged, so the caller also gets it with a refusal such as
    // Expired. Having a value does not mean that the manifest passed.
    if (issued)
        *issued = issuedAt;
    if (now >= expiresAt)
        return Freshness::Expired;
    // Written as a subtraction: issued may be near the top of the range.
    if (issuedAt - kMaxIssuedAheadSeconds > now)
        return Freshness::IssuedInFuture;
    // With newestAccepted 0, which ManifestRecord::read gives when nothing is recorded, no
    // manifest is refused here.
    if (issuedAt < newestAccepted)
        return Freshness::OlderThanAccepted;
    return Freshness::Fresh;
}

QString freshnessRefusalMessage(Freshness freshness)
{
    switch (freshness) {
    case Freshness::Fresh:
        break;
    case Freshness::Missing:
        return translated("更新清单缺少有效的签发时间(issued)或过期时间(expires)。");
    case Freshness::Expired:
        return translated("更新清单已过期，请稍后重试。");
    case Freshness::IssuedInFuture:
        return translated("更新清单的签发时间晚于本机时间超过一天，请检查系统时间。");
    case Freshness::OlderThanAccepted:
        return translated("更新清单比本机已接受的更旧，已拒绝回退。");
    }
    return QString();
}
