// Manifests come from the network: whatever bytes arrive, the checks must answer with a
// refusal or an outcome, never crash, hang or read out of bounds.
#include "manifestcheck.h"

#include <QByteArray>
#include <QDir>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The installation folder must exist for the updater's checks to reach the entries.
    static const QString destDir = QDir::tempPath();
    const QByteArray json(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const ManifestOutcome outcome =
        checkManifest(json, destDir, {QStringLiteral("/update.exe")}, DestDirCheck::Required);
    // The release tool's variant skips the folder and takes no required path.
    const ManifestOutcome all = checkManifest(json, QString(), {}, DestDirCheck::Skip);
    if (all.kind == ManifestOutcome::Kind::Accepted) {
        // No two entries may be one file to Windows, which ignores case and drops the
        // trailing dots and spaces of every name.
        QSet<QString> windowsNames;
        for (const auto &entry : all.selected) {
            QStringList segments = entry.toObject()
                                       .value(QStringLiteral("Path"))
                                       .toString()
                                       .toLower()
                                       .split(QLatin1Char('/'));
            for (QString &segment : segments) {
                while (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
                    segment.chop(1);
            }
            const QString name = segments.join(QLatin1Char('/'));
            if (windowsNames.contains(name))
                __builtin_trap();
            windowsNames.insert(name);
        }
    }
    if (outcome.kind == ManifestOutcome::Kind::Accepted) {
        // What passed must obey the path rule the checks promise.
        for (const auto &entry : outcome.selected) {
            const QString path = entry.toObject().value(QStringLiteral("Path")).toString();
            if (!isSafeManifestPath(path))
                __builtin_trap();
            // And so must every patch and compressed copy, no larger than its file.
            const qint64 size = qint64(entry.toObject().value(QStringLiteral("Size")).toDouble());
            const QList<PatchEntry> patches = readPatches(entry.toObject());
            if (patches.size() > kMaxPatchesPerFile)
                __builtin_trap();
            QList<TransferOffer> offers;
            for (const PatchEntry &patch : patches)
                offers << patch.offer;
            TransferOffer compressed;
            if (readCompressed(entry.toObject(), &compressed))
                offers << compressed;
            for (const TransferOffer &offer : offers) {
                if (!isSafeManifestPath(offer.path) || offer.size < 1 || offer.size > size)
                    __builtin_trap();
            }
        }
    }
    QString root;
    acceptManifestRoot(QString::fromUtf8(json), &root);
    isSafeManifestPath(QString::fromUtf8(json));
    return 0;
}
