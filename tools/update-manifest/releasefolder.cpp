#include "releasefolder.h"

#include "filedigest.h"
#include "manifestcheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

struct FoundFile
{
    QString manifestPath; // "/" + path relative to the release folder
    QString localPath;
    qint64 size = 0;
};

// Collects the regular files below folder. Fails on anything that is neither a folder, a
// regular file nor a symbolic link (devices, sockets, pipes).
bool collect(const QDir &top, const QString &folder, QList<FoundFile> *files, QStringList *notes,
             QString *error)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString manifestPath =
            QLatin1Char('/') + top.relativeFilePath(entry.absoluteFilePath());
        if (entry.isSymLink()) {
            notes->append(
                QStringLiteral("%1: symbolic link, not followed and not listed").arg(manifestPath));
        } else if (entry.isDir()) {
            if (!collect(top, entry.absoluteFilePath(), files, notes, error))
                return false;
        } else if (entry.isFile()) {
            files->append({manifestPath, entry.absoluteFilePath(), entry.size()});
        } else {
            *error = QStringLiteral("%1: not a regular file").arg(manifestPath);
            return false;
        }
    }
    return true;
}

ReleaseManifest fail(ReleaseManifest result, const QString &error)
{
    result.ok = false;
    result.error = error;
    return result;
}

} // namespace

ReleaseManifest makeReleaseManifest(const QString &rootText, const QString &dir,
                                    const ReleaseValidity &validity)
{
    ReleaseManifest result;

    QString root;
    bool upgraded = false;
    if (!acceptManifestRoot(rootText, &root, &upgraded)) {
        return fail(result,
                    QStringLiteral("root %1: %2")
                        .arg(rootText, QCoreApplication::translate(
                                           "UPDATE", "更新文件根地址无效，必须使用 HTTPS。")));
    }
    if (upgraded)
        result.notes.append(QStringLiteral("root upgraded to %1").arg(root));

    const QFileInfo top(dir);
    if (!top.isDir())
        return fail(result, QStringLiteral("%1: not a folder").arg(dir));

    QList<FoundFile> files;
    QString error;
    if (!collect(QDir(top.absoluteFilePath()), top.absoluteFilePath(), &files, &result.notes,
                 &error))
        return fail(result, error);
    std::sort(files.begin(), files.end(), [](const FoundFile &a, const FoundFile &b) {
        return a.manifestPath < b.manifestPath;
    });

    // Every rule before any hashing, so that a refusal comes at once.
    QHash<QString, QString> byLowerPath;
    for (const FoundFile &file : qAsConst(files)) {
        if (!isSafeManifestPath(file.manifestPath)) {
            return fail(result, QStringLiteral("%1: name not allowed in a manifest (letters "
                                               "A-Z a-z, digits and . _ - only; no . or .. names)")
                                    .arg(file.manifestPath));
        }
        const QString lower = file.manifestPath.toLower();
        const auto other = byLowerPath.constFind(lower);
        if (other != byLowerPath.constEnd()) {
            return fail(result, QStringLiteral("%1 and %2 differ only in letter case")
                                    .arg(other.value(), file.manifestPath));
        }
        byLowerPath.insert(lower, file.manifestPath);
        if (file.size < 1)
            return fail(result, QStringLiteral("%1: empty file").arg(file.manifestPath));
        if (file.size > kMaxFileSize) {
            return fail(result, QStringLiteral("%1: %2 bytes, over the limit of %3 bytes per file")
                                    .arg(file.manifestPath)
                                    .arg(file.size)
                                    .arg(kMaxFileSize));
        }
        if (result.totalBytes > kMaxTotalSize - file.size) {
            return fail(result,
                        QStringLiteral("%1: the total size passes the limit of %2 bytes here")
                            .arg(file.manifestPath)
                            .arg(kMaxTotalSize));
        }
        result.totalBytes += file.size;
    }

    QJsonArray entries;
    for (const FoundFile &file : qAsConst(files)) {
        QFile local(file.localPath);
        if (!local.open(QIODevice::ReadOnly))
            return fail(result,
                        QStringLiteral("%1: %2").arg(file.manifestPath, local.errorString()));
        const QString digest = md5Hex(&local);
        const QString sha256 = local.seek(0) ? sha256Hex(&local) : QString();
        // Whatever was hashed must be exactly what was measured: a file that changes while
        // the manifest is made would otherwise be published with a wrong size or hash.
        if (digest.isEmpty() || sha256.isEmpty() || local.size() != file.size) {
            return fail(result,
                        QStringLiteral("%1: could not be read whole").arg(file.manifestPath));
        }
        QJsonObject entry;
        entry.insert(QStringLiteral("Path"), file.manifestPath);
        entry.insert(QStringLiteral("Hash"), digest);
        entry.insert(QStringLiteral("Size"), double(file.size));
        entry.insert(QStringLiteral("Sha256"), sha256);
        entries.append(entry);
    }

    QJsonObject manifest;
    manifest.insert(QStringLiteral("root"), root);
    manifest.insert(QStringLiteral("files"), entries);
    manifest.insert(QStringLiteral("issued"), double(validity.issued));
    manifest.insert(QStringLiteral("expires"), double(validity.expires));
    if (!validity.installer.isEmpty()) {
        QFile installer(validity.installer);
        if (!installer.open(QIODevice::ReadOnly))
            return fail(result,
                        QStringLiteral("%1: %2").arg(validity.installer, installer.errorString()));
        const qint64 size = installer.size();
        const QString sha256 = sha256Hex(&installer);
        if (sha256.isEmpty() || size < 1 || installer.size() != size)
            return fail(result,
                        QStringLiteral("%1: could not be read whole").arg(validity.installer));
        QJsonObject member;
        member.insert(QStringLiteral("Sha256"), sha256);
        member.insert(QStringLiteral("Size"), double(size));
        manifest.insert(QStringLiteral("FullInstaller"), member);
    }
    const QByteArray json = QJsonDocument(manifest).toJson(QJsonDocument::Indented);

    // The updater's own verdict on what is about to be published.
    const ManifestOutcome verdict =
        checkManifest(json, QString(), {}, DestDirCheck::Skip, DigestRule::Md5AndSha256);
    if (verdict.kind == ManifestOutcome::Kind::Refused)
        return fail(result, verdict.message);

    result.ok = true;
    result.json = json;
    result.entryCount = files.size();
    return result;
}
