#include "prepareworker.h"

#include "filedigest.h"
#include "threadhandoff.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

namespace {

// Cheapest test first: a missing file or one of another length is never opened, so only
// files that may well be current are hashed.
bool isCurrent(const QString &localPath, qint64 size, const QString &hash)
{
    // The length query reads the whole status, existence included, so asking it first spares
    // the separate existence query a lone exists() would make.
    const QFileInfo info(localPath);
    const qint64 length = info.size();
    if (!info.exists() || length != size)
        return false;
    // Also refuses a folder standing where the file should be, whatever size it reports.
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString digest = md5Hex(&file);
    file.close();
    return !digest.isEmpty() && digest.compare(hash, Qt::CaseInsensitive) == 0;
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

        if (isCurrent(m_destDir + path, size, hash))
            continue;

        TaskInfo task;
        task.path = path;
        task.hash = hash;
        if (m_digestRule == DigestRule::Md5AndSha256)
            task.sha256 = entry.value(QLatin1String("Sha256")).toString();
        task.size = size;
        task.index = tasks.size();
        task.received = 0;
        task.status = Pending;
        task.retries = 0;
        tasks.append(task);
        totalBytes += size;
    }
    markHandoffSent(this);
    emit workDone(tasks, totalBytes);
}
