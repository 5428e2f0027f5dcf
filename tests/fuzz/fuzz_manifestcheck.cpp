// Manifests come from the network: whatever bytes arrive, the checks must answer with a
// refusal or an outcome, never crash, hang or read out of bounds.
#include "manifestcheck.h"

#include <QByteArray>
#include <QDir>
#include <QJsonObject>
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
    checkManifest(json, QString(), {}, DestDirCheck::Skip);
    if (outcome.kind == ManifestOutcome::Kind::Accepted) {
        // What passed must obey the path rule the checks promise.
        for (const auto &entry : outcome.selected) {
            const QString path = entry.toObject().value(QStringLiteral("Path")).toString();
            if (!isSafeManifestPath(path))
                __builtin_trap();
            // And so must every patch, no larger than its file.
            const qint64 size = qint64(entry.toObject().value(QStringLiteral("Size")).toDouble());
            const QList<PatchEntry> patches = readPatches(entry.toObject());
            if (patches.size() > kMaxPatchesPerFile)
                __builtin_trap();
            for (const PatchEntry &patch : patches) {
                if (!isSafeManifestPath(patch.path) || patch.size < 1 || patch.size > size)
                    __builtin_trap();
            }
        }
    }
    QString root;
    acceptManifestRoot(QString::fromUtf8(json), &root);
    isSafeManifestPath(QString::fromUtf8(json));
    return 0;
}
