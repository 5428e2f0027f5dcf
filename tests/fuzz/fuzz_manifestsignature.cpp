// The signature file and the manifest's period come from the network before anything is
// trusted: whatever bytes arrive, the reader and the checks must answer, never crash, hang
// or read out of bounds, and only a real signature may pass.
#include "manifestcheck.h"
#include "manifestsignature.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// The seed corpus signs this manifest with the key below; its private half was thrown away
// once the seeds were made.
const QByteArray kManifest = "{\"root\":\"https://server/app\",\"files\":[],"
                             "\"issued\":1700000000,\"expires\":1800000000}";
const unsigned char kPublicKey[32] = {
    0x25, 0x63, 0xe4, 0x24, 0x81, 0xfc, 0x52, 0xa6, 0x99, 0xa6, 0x9e, 0x2b, 0x18, 0xd8, 0x28, 0xb7,
    0xa3, 0xf5, 0x4c, 0xc7, 0xc0, 0x21, 0x01, 0xb6, 0x50, 0xdd, 0x28, 0xc1, 0xfc, 0xd5, 0x75, 0x81};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const QList<QByteArray> keys{
        QByteArray(reinterpret_cast<const char *>(kPublicKey), int(sizeof kPublicKey))};

    // The input as the signature file of the known manifest, and as a manifest signed by
    // the input's first line: only the seeds' own valid lines may verify.
    const SignatureVerdict verdict = verifyManifestSignature(kManifest, input, keys);
    if (verdict == SignatureVerdict::Valid && !input.contains(' '))
        __builtin_trap();
    verifyManifestSignature(input, input, keys);
    signatureRefusalMessage(verdict);

    // The input as a signed manifest's period, at the ends of the clock and of the record.
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    const qint64 clocks[] = {0, 1700000000, kMax};
    for (const qint64 now : clocks) {
        for (const qint64 newest : clocks) {
            qint64 issued = -1;
            const Freshness freshness = checkManifestFreshness(input, now, newest, &issued);
            if (freshness == Freshness::Fresh && (issued < newest || issued < 0))
                __builtin_trap();
            freshnessRefusalMessage(freshness);
        }
    }

    InstallerDigest digest;
    if (readInstallerDigest(input, &digest) && (digest.size < 1 || digest.sha256.size() != 64))
        __builtin_trap();
    QList<QByteArray> parsed;
    parseManifestKeys(QString::fromLatin1(input), &parsed);
    for (const QByteArray &key : parsed) {
        if (key.size() != 32)
            __builtin_trap();
    }
    return 0;
}
