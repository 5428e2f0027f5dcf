// One of a task's offers: fetched beside the target (resumable like any download), turned into
// the file in a file of its own ("<target>.~patched", so that whole-file bytes kept in
// "<target>.~tmp" survive it) - a patch applied to the installed file, a compressed copy
// decoded - and verified as a download is.

#include "bsdpatchfile.h"
#include "curltransfer.h"
#include "mappingbudget.h"
#include "partialdownload.h"
#include "zstdpatch.h"

#include <QFile>
#include <QFileInfo>

DownloadWorker::OfferOutcome DownloadWorker::makeFromOffer(const TaskInfo &task,
                                                           const TransferOffer &offer,
                                                           const QString &target,
                                                           const QString &made, Fetched *fetched,
                                                           QString *reason)
{
    const bool isPatch = offer.kind == TransferOffer::Patch;
    const QString what = isPatch ? QStringLiteral("patch") : QStringLiteral("compressed file");
    const QString offerFile = target + (isPatch ? QStringLiteral(".~patch") : QStringLiteral(".~zst"));
    const QString err =
        fetch({offer.path, offer.size, offer.hash, offer.sha256, offerFile}, task.index, fetched);
    if (!err.isEmpty()) {
        *reason = err;
        if (!fetched->refused)
            return OfferOutcome::Failed; // cut, stopped, or "not now": its bytes stay
        partialdownload::discard(offerFile);
        *reason = QStringLiteral("the %1 did not download: %2").arg(what, err);
        return OfferOutcome::Dropped;
    }

    // The files are mapped whole while they are decoded; the process's budget of address
    // space is shared with the other workers'.
    const qint64 mapped = (isPatch ? QFileInfo(target).size() : 0) + offer.size + task.size;
    const MappingReservation reservation(MappingBudget::process(), mapped, m_stop);
    if (!reservation.held()) {
        if (m_stop.load(std::memory_order_relaxed) != 0) {
            *reason = transfer::uiText("用户取消");
            return OfferOutcome::Failed; // the offer stays fetched for the next run
        }
        partialdownload::discard(offerFile);
        *reason = QStringLiteral("the files are too large to decode in this process");
        return OfferOutcome::Dropped;
    }
    QString digest;
    QString why;
    bool decoded = false;
    if (!isPatch)
        decoded = zstdpatch::decompress(offerFile, made, task.size, &digest, &why, &m_stop);
    else if (offer.format == PatchFormat::Bsdiff)
        decoded = bsdpatch::applyFile(target, offerFile, made, task.size, &digest, &why, &m_stop);
    else
        decoded = zstdpatch::apply(target, offerFile, made, task.size, &digest, &why, &m_stop);
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        QFile::remove(made);
        *reason = transfer::uiText("用户取消");
        return OfferOutcome::Failed;
    }
    partialdownload::discard(offerFile);
    if (decoded && QFileInfo(made).size() == task.size &&
        digest.compare(task.hash, Qt::CaseInsensitive) == 0 &&
        sha256Matches(made, task.sha256, &m_stop))
        return OfferOutcome::Made;
    QFile::remove(made);
    *reason = decoded ? QStringLiteral("the file made from the %1 does not match the manifest")
                            .arg(what)
                      : why;
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        *reason = transfer::uiText("用户取消");
        return OfferOutcome::Failed;
    }
    return OfferOutcome::Dropped;
}
