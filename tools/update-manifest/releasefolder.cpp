#include "releasefolder.h"

#include "bsdiff.h"
#include "bsdpatchfile.h"
#include "filedigest.h"
#include "manifestcheck.h"
#include "zstdpatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>

const QLatin1String kPatchFolder(".patches");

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
        if (manifestPath == QLatin1Char('/') + kPatchFolder && entry.isDir()) {
            continue; // the patches that make writes, not files of the release
        } else if (entry.isSymLink()) {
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

struct Digests
{
    QString md5;
    QString sha256;
    qint64 size = -1;
};

Digests digestsOf(const QString &path)
{
    Digests digests;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return digests;
    digests.md5 = md5Hex(&file);
    digests.sha256 = file.seek(0) ? sha256Hex(&file) : QString();
    digests.size = file.size();
    return digests;
}

// The old version of a release file in an earlier release: the same path, or one that
// differs in letter case only (the installation's file system does not tell them apart).
QString oldVersionOf(const QString &previous, const QString &manifestPath)
{
    QString current = previous;
    for (const QString &segment : manifestPath.mid(1).split(QLatin1Char('/'))) {
        const QString exact = current + QLatin1Char('/') + segment;
        if (QFileInfo::exists(exact)) {
            current = exact;
            continue;
        }
        const QStringList names = QDir(current).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                          QDir::Hidden | QDir::System);
        const auto match = std::find_if(names.cbegin(), names.cend(), [&](const QString &name) {
            return name.compare(segment, Qt::CaseInsensitive) == 0;
        });
        if (match == names.cend())
            return QString();
        current += QLatin1Char('/') + *match;
    }
    const QFileInfo found(current);
    return found.isFile() && !found.isSymLink() ? current : QString();
}

// The patch formats the tool makes, each with the updater's own applier to prove it.
struct PatchFormatCode
{
    const char *name; // as the manifest's "Format" has it
    const char *extension;
    bool (*make)(const QString &, const QString &, const QString &, int, QString *);
    bool (*apply)(const QString &, const QString &, const QString &, qint64, QString *, QString *,
                  const std::atomic<int> *);
};

const PatchFormatCode kPatchFormats[] = {
    {kPatchFormatZstd, ".zst", zstdpatch::make, zstdpatch::apply},
    {kPatchFormatBsdiff, ".bsz", bsdiff::make, bsdpatch::applyFile},
};

// What an installation of each earlier release (in the order of PatchOptions) gets for one
// file: kUnchanged, kNoPatch, or the size of its patch.
constexpr qint64 kUnchanged = 0;
constexpr qint64 kNoPatch = -1;

// The patches of one file of the release, from each earlier release that has another
// version of it, each kept only when it crosses fewer bytes than wholeTransfer (the compressed
// copy, or the file): the updater would never take a larger one. False with *error when one
// cannot be made or does not apply. *fromRelease receives what each earlier release's
// installations get.
bool makePatches(const FoundFile &file, const QString &newMd5, const QString &dir,
                 const PatchOptions &options, qint64 wholeTransfer, QJsonArray *patches,
                 QVector<qint64> *fromRelease, QStringList *notes, QString *error)
{
    QHash<QString, qint64> seen; // old version's MD5 -> what its installations get
    fromRelease->fill(kNoPatch, options.previousReleases.size());
    // Newest release first: with more earlier versions than a file may carry, the recent
    // ones, which most installations have, win.
    for (int release = options.previousReleases.size() - 1; release >= 0; --release) {
        const QString &previous = options.previousReleases.at(release);
        const QString old = oldVersionOf(previous, file.manifestPath);
        if (old.isEmpty())
            continue;
        const Digests from = digestsOf(old);
        if (from.md5.isEmpty())
            continue;
        if (from.md5 == newMd5 || seen.contains(from.md5)) {
            (*fromRelease)[release] = from.md5 == newMd5 ? kUnchanged : seen.value(from.md5);
            continue;
        }
        seen.insert(from.md5, kNoPatch);
        if (patches->size() >= kMaxPatchesPerFile)
            continue;

        // One patch in each format asked for; the smallest is kept (the first on a tie).
        const QString stem =
            QLatin1Char('/') + kPatchFolder + file.manifestPath + QLatin1Char('/') + from.md5;
        const PatchFormatCode *best = nullptr;
        Digests patch;
        QStringList sizes;
        for (const PatchFormatCode &format : kPatchFormats) {
            if (!options.formats.contains(QLatin1String(format.name)))
                continue;
            const QString patchFile = dir + stem + QLatin1String(format.extension);
            QDir().mkpath(QFileInfo(patchFile).absolutePath());
            QString reason;
            if (!format.make(old, file.localPath, patchFile, options.level, &reason)) {
                *error = QStringLiteral("%1: no %2 patch from %3: %4")
                             .arg(file.manifestPath, QLatin1String(format.name), old, reason);
                return false;
            }
            const Digests made = digestsOf(patchFile);
            sizes.append(QStringLiteral("%1 %2").arg(QLatin1String(format.name)).arg(made.size));
            if (best && made.size >= patch.size) {
                QFile::remove(patchFile);
                continue;
            }
            if (best)
                QFile::remove(dir + stem + QLatin1String(best->extension));
            best = &format;
            patch = made;
        }
        if (!best)
            continue;
        const QString patchPath = stem + QLatin1String(best->extension);
        const QString patchFile = dir + patchPath;
        if (patch.size >= wholeTransfer) {
            QFile::remove(patchFile);
            notes->append(QStringLiteral("%1: the patch from %2 is %3 bytes, no fewer than the "
                                         "%4 of the %5: left out (%6)")
                              .arg(file.manifestPath, previous)
                              .arg(patch.size)
                              .arg(wholeTransfer)
                              .arg(wholeTransfer < file.size ? QStringLiteral("compressed copy")
                                                             : QStringLiteral("file"))
                              .arg(sizes.join(QLatin1String(", "))));
            continue;
        }
        // Applied as the updater will apply it, before it is published.
        QTemporaryDir scratch;
        const QString result = scratch.filePath(QStringLiteral("applied"));
        QString appliedMd5;
        QString reason;
        if (!scratch.isValid() ||
            !best->apply(old, patchFile, result, file.size, &appliedMd5, &reason, nullptr) ||
            appliedMd5 != newMd5) {
            *error = QStringLiteral("%1: the %2 patch from %3 does not give the file back%4")
                         .arg(file.manifestPath, QLatin1String(best->name), old,
                              reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
            return false;
        }
        QJsonObject member;
        member.insert(QStringLiteral("From"), from.md5);
        member.insert(QStringLiteral("Path"), patchPath);
        member.insert(QStringLiteral("Hash"), patch.md5);
        member.insert(QStringLiteral("Size"), double(patch.size));
        member.insert(QStringLiteral("Sha256"), patch.sha256);
        // Left out for zstd's, as before the member existed: updaters from then read them.
        if (QLatin1String(best->name) != QLatin1String(kPatchFormatZstd))
            member.insert(QStringLiteral("Format"), QLatin1String(best->name));
        patches->append(member);
        seen.insert(from.md5, patch.size);
        (*fromRelease)[release] = patch.size;
        notes->append(QStringLiteral("%1: patch from %2, %3 bytes for %4, %5 kept (%6)")
                          .arg(file.manifestPath, previous)
                          .arg(patch.size)
                          .arg(file.size)
                          .arg(QLatin1String(best->name), sizes.join(QLatin1String(", "))));
    }
    return true;
}

// The compressed copy of one file, kept when it saves at least a tenth: *member names it and
// *size is its size; otherwise *size is 0. False with *error when it cannot be made or does
// not decode to the file.
bool makeCompressed(const FoundFile &file, const QString &newMd5, const QString &dir, int level,
                    QJsonObject *member, qint64 *size, QString *error)
{
    *size = 0;
    const QString path =
        QLatin1Char('/') + kPatchFolder + file.manifestPath + QLatin1String("/whole.zst");
    const QString compressedFile = dir + path;
    QDir().mkpath(QFileInfo(compressedFile).absolutePath());
    QString reason;
    if (!zstdpatch::compress(file.localPath, compressedFile, level, &reason)) {
        *error = QStringLiteral("%1: cannot compress it: %2").arg(file.manifestPath, reason);
        return false;
    }
    const Digests made = digestsOf(compressedFile);
    if (made.size > file.size - file.size / 10) {
        QFile::remove(compressedFile);
        return true;
    }
    // Decoded as the updater will decode it, before it is published.
    QTemporaryDir scratch;
    QString decodedMd5;
    if (!scratch.isValid() ||
        !zstdpatch::decompress(compressedFile, scratch.filePath(QStringLiteral("decoded")),
                               file.size, &decodedMd5, &reason) ||
        decodedMd5 != newMd5) {
        *error = QStringLiteral("%1: the compressed copy does not give the file back%2")
                     .arg(file.manifestPath,
                          reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
        return false;
    }
    member->insert(QStringLiteral("Path"), path);
    member->insert(QStringLiteral("Hash"), made.md5);
    member->insert(QStringLiteral("Size"), double(made.size));
    member->insert(QStringLiteral("Sha256"), made.sha256);
    *size = made.size;
    return true;
}

// The table of what each choice crosses: per file the whole file, its compressed copy and its
// patch from each earlier release; in total, what an installation of each earlier release, and
// one of none, would fetch taking the smallest for each file.
class TransferTable
{
public:
    explicit TransferTable(const QStringList &previousReleases) : m_releases(previousReleases)
    {
        m_totals.fill(0, previousReleases.size());
    }

    void add(const QString &path, qint64 whole, qint64 compressed,
             const QVector<qint64> &fromRelease)
    {
        const qint64 fresh = compressed > 0 ? compressed : whole;
        m_whole += whole;
        m_fresh += fresh;
        QStringList patches;
        for (int i = 0; i < fromRelease.size(); ++i) {
            const qint64 patch = fromRelease.at(i);
            patches << (patch == kUnchanged ? QStringLiteral("-")
                        : patch == kNoPatch ? QStringLiteral("none")
                                            : QString::number(patch));
            m_totals[i] += patch == kUnchanged ? 0 : patch == kNoPatch ? fresh : qMin(patch, fresh);
        }
        m_lines << QStringLiteral("%1: whole %2, compressed %3%4")
                       .arg(path)
                       .arg(whole)
                       .arg(compressed > 0 ? QString::number(compressed) : QStringLiteral("none"))
                       .arg(patches.isEmpty() ? QString()
                                              : QStringLiteral(", patch from each earlier release "
                                                               "(oldest first) ") +
                                                    patches.join(QLatin1Char(' ')));
    }

    QStringList lines() const
    {
        QStringList lines = m_lines;
        lines << QStringLiteral("in total: whole files %1; an installation of no earlier "
                                "release fetches %2")
                     .arg(m_whole)
                     .arg(m_fresh);
        for (int i = 0; i < m_releases.size(); ++i)
            lines << QStringLiteral("in total: an installation of %1 fetches %2 (%3 % of the "
                                    "whole files)")
                         .arg(m_releases.at(i))
                         .arg(m_totals.at(i))
                         .arg(m_whole > 0 ? 100.0 * double(m_totals.at(i)) / double(m_whole) : 0.0,
                              0, 'f', 1);
        return lines;
    }

private:
    QStringList m_releases;
    QStringList m_lines;
    QVector<qint64> m_totals;
    qint64 m_whole = 0;
    qint64 m_fresh = 0;
};

} // namespace

ReleaseManifest makeReleaseManifest(const QString &rootText, const QString &dir,
                                    const ReleaseValidity &validity, const PatchOptions &patches)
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
            return fail(result,
                        QStringLiteral("%1: name not allowed in a manifest (letters A-Z a-z, "
                                       "digits and . _ - only; no . or .. names, no name ending "
                                       "in a dot, no Windows device name such as CON, NUL, "
                                       "COM1 or LPT1, with or without an extension; none "
                                       "of the names the updater gives its own files: "
                                       "/Update.switch, or a name ending in _Old, .~tmp, "
                                       ".~resume, .~patch, .~zst or .~patched)")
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

    const QString releaseDir = top.absoluteFilePath();
    const QString patchDir = releaseDir + QLatin1Char('/') + kPatchFolder;
    if (!QDir(patchDir).removeRecursively())
        return fail(result, QStringLiteral("%1: cannot clear it").arg(patchDir));
    QJsonArray entries;
    TransferTable table(patches.previousReleases);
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
        // The compressed copy first: a patch is worth keeping only if it is smaller.
        QJsonObject compressed;
        qint64 compressedSize = 0;
        if (patches.compressed &&
            !makeCompressed(file, digest, releaseDir, patches.level, &compressed, &compressedSize,
                            &error))
            return fail(result, error);
        QJsonArray filePatches;
        QVector<qint64> fromRelease;
        if (!makePatches(file, digest, releaseDir, patches,
                         compressedSize > 0 ? compressedSize : file.size, &filePatches,
                         &fromRelease, &result.notes, &error))
            return fail(result, error);
        if (!filePatches.isEmpty())
            entry.insert(QStringLiteral("Patches"), filePatches);
        if (compressedSize > 0)
            entry.insert(QStringLiteral("Compressed"), compressed);
        table.add(file.manifestPath, file.size, compressedSize, fromRelease);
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
    result.transferReport = table.lines();
    return result;
}
