// The task from start to delivery: the offers the comparison found in turn (a patch from the
// installed version, the compressed file), else (or when each is dropped) the whole file;
// then the verified file goes to the FileInstaller, and the manager hears how it came.

#include "curltransfer.h"
#include "filedigest.h"
#include "fileinstaller.h"
#include "fileops.h"
#include "partialdownload.h"
#include "threadhandoff.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using transfer::uiText;

DownloadWorker::DownloadWorker(int id, QObject *parent) : QObject(parent), m_id(id) {}

DownloadWorker::~DownloadWorker()
{
    if (m_abandoned)
        return;
    // The thread has ended (Qt's wait, which ThreadSanitizer cannot see), so everything its
    // tasks did to the handle happened before this.
    markHandoffReceived(this);
    releaseConnections();
    EVP_MD_CTX_free(m_digest);
    EVP_MD_free(m_md5);
}

void DownloadWorker::setLocations(const QString &root, const QString &destDir)
{
    m_root = root;
    m_destDir = destDir;
}

void DownloadWorker::setFileInstaller(FileInstaller *installer)
{
    m_installer = installer;
}

bool DownloadWorker::md5Matches(const QString &path, const QString &expectedHex)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString digest = md5Hex(&file);
    return !digest.isEmpty() && QString::compare(digest, expectedHex, Qt::CaseInsensitive) == 0;
}

bool DownloadWorker::sha256Matches(const QString &path, const QString &expectedHex,
                                   const std::atomic<int> *stop)
{
    if (expectedHex.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString digest = sha256Hex(&file, stop);
    return !digest.isEmpty() && QString::compare(digest, expectedHex, Qt::CaseInsensitive) == 0;
}

void DownloadWorker::doDownload(TaskInfo task)
{
    markHandoffReceived(this);
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        markHandoffSent(this);
        emit downloadFinished(task.index, false, uiText("用户取消"));
        return;
    }
    bool ok = false;
    const QString err = deliver(task, m_destDir + task.path, &ok);
    markHandoffSent(this);
    emit downloadFinished(task.index, ok, err);
}

// Everything between the start and the one downloadFinished; returns the message.
QString DownloadWorker::deliver(const TaskInfo &task, const QString &target, bool *ok)
{
    *ok = false;
    // Five workers create the folders of a new release side by side. Qt's mkpath on Windows
    // gives up when another thread creates a parent folder between two of its steps (it then
    // climbs to the drive and fails there); the next call finds that parent and goes through.
    // A folder that cannot be made shows as the temporary file's failure.
    const QString folder = QFileInfo(target).absolutePath();
    for (int attempt = 0; attempt < 3 && !QDir().mkpath(folder); ++attempt) {
    }
    const QString temporary = target + QStringLiteral(".~tmp");

    Fetched fetched;
    QString source = temporary;
    int delivery = Whole;
    for (const TransferOffer &offer : task.offers) {
        const QString made = target + QStringLiteral(".~patched");
        QString reason;
        const OfferOutcome outcome = makeFromOffer(task, offer, target, made, &fetched, &reason);
        if (outcome == OfferOutcome::Failed)
            return reason;
        if (outcome == OfferOutcome::Made) {
            delivery = offer.kind == TransferOffer::Patch ? Patched : Decompressed;
            source = made;
            break;
        }
        // The next offer or the whole file, at once and in this attempt; the manager never
        // offers this one again.
        markHandoffSent(this);
        emit offerDropped(task.index, reason);
        fetched = Fetched();
    }
    if (source == temporary) {
        const QString err =
            fetch({task.path, task.size, task.hash, task.sha256, temporary}, task.index, &fetched);
        if (!err.isEmpty())
            return err;
        delivery = fetched.fromByte > 0 ? Resumed : Whole;
    }

    if (m_staging) {
        // Verified: it waits on disk, under the name the switch takes it from, for the rest
        // of the release; a stop now leaves it for the next run. A file made from an offer replaces
        // whole-file bytes an earlier run kept, which it has made useless.
        // Renamed in one step, never copied: a staged file is trusted as whole by the next run
        // and by the hand-over to a new updater.
        if (source != temporary) {
            partialdownload::discard(temporary);
            if (winsys::replaceFileAtomically(QDir::toNativeSeparators(source).toStdWString(),
                                              QDir::toNativeSeparators(temporary).toStdWString()) !=
                0) {
                QFile::remove(source);
                return uiText("重命名失败");
            }
        }
        if (winsys::flushFileToDisk(QDir::toNativeSeparators(temporary).toStdWString()) != 0)
            return uiText("无法写入临时文件");
    } else {
        if (m_stop.load(std::memory_order_relaxed) != 0) {
            QFile::remove(source);
            return uiText("用户取消");
        }
        FileInstaller &installer = m_installer ? *m_installer : FileInstaller::system();
        if (!installer.install(source, target)) {
            QFile::remove(source);
            return uiText("重命名失败");
        }
    }
    markHandoffSent(this);
    emit fileDelivered(task.index, delivery, fetched.fromByte, fetched.networkBytes);
    *ok = true;
    return QString();
}
