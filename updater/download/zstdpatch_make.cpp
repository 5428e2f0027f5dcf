// Making patches, apart from applying them: the updater only applies, and a program that
// never calls make() does not link zstd's compressor.
#include "zstdpatch.h"

#include "zstdpatch_p.h"

#include <QSaveFile>

#include <climits>
#include <memory>

namespace zstdpatch {

using detail::MappedFile;
using detail::zstdError;

namespace {

struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// The smallest window that reaches from the end of the new file back to the start of the
// old one, within what every decoder (32-bit ones included) accepts.
int windowLogFor(qint64 span)
{
    constexpr int kSmallest = 10; // zstd's least
    constexpr int kLargest = 30;  // the most a 32-bit decoder accepts: 1 GiB, two 512 MiB files
    int log = kSmallest;
    while (log < kLargest && (qint64(1) << log) < span)
        ++log;
    return log;
}

} // namespace

bool make(const QString &oldPath, const QString &newPath, const QString &patchPath, int level,
          QString *reason)
{
    MappedFile old;
    MappedFile now;
    if ((!oldPath.isEmpty() && !old.open(oldPath, reason)) || !now.open(newPath, reason))
        return false;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context) {
        *reason = QStringLiteral("out of memory");
        return false;
    }
    ZSTD_CCtx *c = context.get();
    const size_t results[] = {
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level),
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLogFor(old.size() + now.size())),
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1),
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1),
        ZSTD_CCtx_refPrefix(c, old.data(), size_t(old.size())),
    };
    for (const size_t result : results) {
        if (ZSTD_isError(result)) {
            *reason = zstdError(result);
            return false;
        }
    }
    // With one worker, as zstd's own command line compresses: its long-distance matches then
    // reach the whole prefix at every level, while the single-threaded optimal parser (levels
    // 16 and up) drops most of them (a 64 MiB file with 1 % changed: a patch of 4.8 MB
    // instead of 0.7 MB). A library built without threads keeps the single-threaded mode.
    ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, 1);
    QByteArray patch(int(qMin<size_t>(ZSTD_compressBound(size_t(now.size())), INT_MAX)),
                     Qt::Uninitialized);
    const size_t written =
        ZSTD_compress2(c, patch.data(), size_t(patch.size()), now.data(), size_t(now.size()));
    if (ZSTD_isError(written)) {
        *reason = zstdError(written);
        return false;
    }
    QSaveFile file(patchPath);
    if (!file.open(QIODevice::WriteOnly) || file.write(patch.constData(), qint64(written)) < 0 ||
        !file.commit()) {
        *reason = QStringLiteral("cannot write %1: %2").arg(patchPath, file.errorString());
        return false;
    }
    return true;
}

bool compress(const QString &path, const QString &compressedPath, int level, QString *reason)
{
    return make(QString(), path, compressedPath, level, reason);
}

} // namespace zstdpatch
