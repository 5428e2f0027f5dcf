// A task's patch: fetched beside the target (resumable like any download), applied from the
// installed file into a file of its own ("<target>.~patched", so that whole-file bytes kept
// in "<target>.~tmp" survive it), and verified as a download is.

#include "bsdpatchfile.h"
#include "curltransfer.h"
#include "mappingbudget.h"
#include "partialdownload.h"
#include "zstdpatch.h"

#include <QFile>
#include <QFileInfo>

DownloadWorker::PatchOutcome DownloadWorker::patchInto(const TaskInfo &task, const QString &target,
                                                       const QString &patched, Fetched *fetched,
                                                       QString *reason)
{
    const QString patchFile = target + QStringLiteral(".~patch");
    const QString err =
        fetch({task.patchPath, task.patchSize, task.patchHash, task.patchSha256, patchFile},
              task.index, fetched);
    if (!err.isEmpty()) {
        *reason = err;
        if (!fetched->refused)
            return PatchOutcome::Failed; // cut, stopped, or "not now": its bytes stay
        partialdownload::discard(patchFile);
        *reason = QStringLiteral("the patch did not download: %1").arg(err);
        return PatchOutcome::Dropped;
    }

    // The three files are mapped whole while the patch applies; the process's budget of
    // address space is shared with the other workers' patches.
    const qint64 mapped = QFileInfo(target).size() + task.patchSize + task.size;
    const MappingReservation reservation(MappingBudget::process(), mapped, m_stop);
    if (!reservation.held()) {
        if (m_stop.load(std::memory_order_relaxed) != 0) {
            *reason = transfer::uiText("用户取消");
            return PatchOutcome::Failed; // the patch stays fetched for the next run
        }
        partialdownload::discard(patchFile);
        *reason = QStringLiteral("the files are too large to patch in this process");
        return PatchOutcome::Dropped;
    }
    QString digest;
    QString why;
    const bool applied =
        task.patchFormat == PatchFormat::Bsdiff
            ? bsdpatch::applyFile(target, patchFile, patched, task.size, &digest, &why, &m_stop)
            : zstdpatch::apply(target, patchFile, patched, task.size, &digest, &why, &m_stop);
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        QFile::remove(patched);
        *reason = transfer::uiText("用户取消");
        return PatchOutcome::Failed;
    }
    partialdownload::discard(patchFile);
    if (applied && QFileInfo(patched).size() == task.size &&
        digest.compare(task.hash, Qt::CaseInsensitive) == 0 &&
        sha256Matches(patched, task.sha256, &m_stop))
        return PatchOutcome::Applied;
    QFile::remove(patched);
    *reason = applied ? QStringLiteral("the patched file does not match the manifest") : why;
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        *reason = transfer::uiText("用户取消");
        return PatchOutcome::Failed;
    }
    return PatchOutcome::Dropped;
}
