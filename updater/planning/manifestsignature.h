#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// The publisher's signature over the manifest and the manifest's validity period. A build
// that names manifest keys trusts a manifest only when a key it knows signed its exact
// bytes, so that whoever controls the download server cannot make installations run code
// of their choosing, nor roll them back to, or freeze them on, an older release.
//
// The signature file, Update.json.sig beside Update.json, has one line per signing key:
//   <key id: 16 lower-case hex digits> <space> <Ed25519 signature, base64, 88 characters> LF
// where the key id is the first 8 bytes of the SHA-256 of the 32 raw public-key bytes.

// The largest signature file accepted: room for a few dozen keys, far more than a rotation.
constexpr qint64 kManifestSignatureSizeLimit = 4096;

// A manifest issued more than this far ahead of the local clock is refused: a publisher
// clock off by hours still works, a value in milliseconds does not lock machines out.
constexpr qint64 kMaxIssuedAheadSeconds = 86400;

// Raw Ed25519 public key length.
constexpr int kManifestKeyBytes = 32;

// The key id of a raw public key (16 lower-case hex digits); empty for a wrong length.
QByteArray manifestKeyId(const QByteArray &rawKey);

// Reads ";"-separated base64 public keys (spaces around each are ignored; empty items are
// skipped). False with an English reason naming the bad item when one is not the base64 of
// exactly 32 bytes.
bool parseManifestKeys(const QString &text, QList<QByteArray> *rawKeys, QString *error = nullptr);

enum class SignatureVerdict
{
    Valid,        // a line with a known key id carries a valid signature
    Empty,        // no bytes at all
    Malformed,    // any line not in the format above (a final line feed included)
    UnknownKey,   // well-formed, but no line names a key this build knows
    BadSignature, // a known key's line does not verify over these bytes
};

// Checks the signature file against the manifest's exact bytes. Reads nothing else and
// never parses the manifest. *keyId receives the id of the key that verified.
SignatureVerdict verifyManifestSignature(const QByteArray &manifest,
                                         const QByteArray &signatureFile,
                                         const QList<QByteArray> &rawKeys,
                                         QByteArray *keyId = nullptr);

// The user's message for a refusal, translated in "UPDATE"; empty for Valid.
QString signatureRefusalMessage(SignatureVerdict verdict);

// One signature line for the file, signature being the 64 raw signature bytes.
QByteArray signatureLine(const QByteArray &rawKey, const QByteArray &signature);

enum class Freshness
{
    Fresh,
    Missing,           // issued or expires absent, or not a whole number of seconds >= 0
    Expired,           // now is at or past expires
    IssuedInFuture,    // issued lies more than kMaxIssuedAheadSeconds ahead of now
    OlderThanAccepted, // issued is older than the newest accepted; an equal one is fine
};

// Checks the top-level "issued" and "expires" (seconds since 1970-01-01 UTC) of a manifest
// whose signature has been verified. *issued receives the value when it could be read.
Freshness checkManifestFreshness(const QByteArray &manifest, qint64 now, qint64 newestAccepted,
                                 qint64 *issued = nullptr);

// The user's message for a refusal, translated in "UPDATE"; empty for Fresh.
QString freshnessRefusalMessage(Freshness freshness);
