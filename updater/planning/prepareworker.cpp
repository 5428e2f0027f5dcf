#include "prepareworker.h"

#include "filedigest.h"
#include "manifestcheck.h"
#include "partialdownload.h"
#include "threadhandoff.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace {

// The MD5 of a file, or empty when it cannot be opened or read (a folder included).
QString md5Of(const QString &localPath)
{
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return md5Hex(&file);
}

// Whether a file staged by an earlier run is this entry's, whole and verified: its size
// first, then its digests. Its transfer record, if any, has done its work.
bool isStagedWhole(const QString &staged, qint64 size, const QString &hash, const QString &sha256)
{
    const QFileInfo info(staged);
    if (!info.isFile() || info.size() != size)
        return false;
    const QString digest = md5Of(staged);
    if (digest.isEmpty() || digest.compare(hash, Qt::CaseInsensitive) != 0)
        return false;
    if (!sha256.isEmpty()) {
        QFile file(staged);
        if (!file.open(QIODevice::ReadOnly) ||
            sha256Hex(&file).compare(sha256, Qt::CaseInsensitive) != 0)
            return false;
    }
    partialdownload::forgetRecord(staged, size);
    return true;
}

} // namespace

PrepareWorker::PrepareWorker(const QJsonArray &files, const QString &destDir, DigestRule digestRule,
                             QObject *parent)
    : QObject(parent), m_files(files), m_destDir(destDir), m_digestRule(digestRule)
{
}

void PrepareWorker::doWork()
{
    QList<TaskInfo> tasks;
    qint64 totalBytes = 0;
    for (const QJsonValue &element : m_files) {
        const QJsonObject entry = element.toObject();
        const QString path = entry.value(QLatin1String("Path")).toString();
        const QString hash = entry.value(QLatin1String("Hash")).toString();
        // The entries have passed the manifest checks, so the size is a whole number in
        // range and the conversion is exact.
        const qint64 size = static_cast<qint64>(entry.value(QLatin1String("Size")).toDouble(0));

        // Cheapest test first: a missing file or one of another length is only hashed when a
        // patch might start from it, or when a staged pass must name it in its journal. The
        // length query reads the whole status, existence included.
        const QString localPath = m_destDir + path;
        const QString staged = localPath + QLatin1String(".~tmp");
        const QFileInfo info(localPath);
        const bool sameLength = info.exists() && info.size() == size;
        const QList<PatchEntry> patches = readPatches(entry);
        const QString digest =
            sameLength || ((!patches.isEmpty() || m_staging) && info.isFile()) ? md5Of(localPath)
                                                                               : QString();
        if (sameLength && !digest.isEmpty() && digest.compare(hash, Qt::CaseInsensitive) == 0) {
            // Left by a pass that failed before its switch, for the version now installed.
            // Asked about first: a current file is the common case and its question the
            // cheaper one.
            if (m_staging && QFileInfo::exists(staged))
                partialdownload::discard(staged);
            continue;
        }

        TaskInfo task;
        task.path = path;
        task.hash = hash;
        if (m_digestRule == DigestRule::Md5AndSha256)
            task.sha256 = entry.value(QLatin1String("Sha256")).toString();
        task.size = size;
        if (m_staging && info.isFile()) {
            task.installedSize = info.size();
            task.installedHash = digest;
        }
        if (m_staging && isStagedWhole(staged, size, hash, task.sha256)) {
            task.staged = true;
            task.transferSize = 0;
        } else {
            // What may make the file with fewer bytes: a patch from exactly the installed
            // version and the compressed file, where this updater can use them; bytes that an
            // interrupted earlier run left do not cross the network again. Only what crosses
            // less than the whole file is offered, the smallest first.
            const qint64 whole = size - partialdownload::resumableBytes(staged, size, hash);
            QList<QPair<qint64, TransferOffer>> offers;
            const auto offer = [&](TransferOffer candidate, const QLatin1String &suffix) {
                if (m_digestRule != DigestRule::Md5AndSha256)
                    candidate.sha256.clear();
                const qint64 left = candidate.size - partialdownload::resumableBytes(
                                                         localPath + suffix, candidate.size,
                                                         candidate.hash);
                if (left < whole)
                    offers.append({left, candidate});
            };
            for (const PatchEntry &patch : patches) {
                if (!digest.isEmpty() && patch.from == digest && patch.knownFormat)
                    offer(patch.offer, QLatin1String(".~patch"));
            }
            TransferOffer compressed;
            if (readCompressed(entry, &compressed))
                offer(compressed, QLatin1String(".~zst"));
            std::stable_sort(offers.begin(), offers.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (const auto &candidate : qAsConst(offers))
                task.offers.append(candidate.second);
            task.transferSize = offers.isEmpty() ? whole : offers.first().first;
        }
        task.index = tasks.size();
        task.received = 0;
        task.status = Pending;
        task.retries = 0;
        tasks.append(task);
        totalBytes += task.transferSize;
    }
    if (m_removesStale) {
        QHash<QString, partialdownload::Wanted> wanted;
        for (const TaskInfo &task : qAsConst(tasks)) {
            partialdownload::Wanted files{task.size, task.hash};
            // The first offer of each kind is the one whose bytes a transfer file can hold.
            for (auto it = task.offers.crbegin(); it != task.offers.crend(); ++it) {
                if (it->kind == TransferOffer::Patch) {
                    files.patchSize = it->size;
                    files.patchHash = it->hash;
                } else {
                    files.compressedSize = it->size;
                    files.compressedHash = it->hash;
                }
            }
            wanted.insert(task.path.toLower(), files);
        }
        partialdownload::removeStale(m_destDir, wanted);
    }
    markHandoffSent(this);
    emit workDone(tasks, totalBytes);
}
