/*
 * Joins the Qt-free applier to the file handling shared with the zstd patches: applyMapped is
 * given the paths and a callback that runs apply() on the buffers.
 */
#include "bsdpatchfile.h"

#include "bsdpatch.h"
#include "zstdpatch_p.h"

namespace bsdpatch {

bool applyFile(const QString &oldPath, const QString &patchPath, const QString &outPath,
               qint64 newSize, QString *md5, QString *reason, const std::atomic<int> *stop)
{
    return zstdpatch::detail::applyMapped(
        oldPath, patchPath, outPath, newSize, md5, reason, stop,
        [](const uchar *old, qint64 oldSize, const uchar *patch, qint64 patchSize, uchar *out,
           qint64 newSize, const std::atomic<int> *stop, const zstdpatch::detail::Made &made) {
            // An empty std::string becomes an empty QString, so success stays the empty reason.
            return QString::fromStdString(apply(old, size_t(oldSize), patch, size_t(patchSize),
                                                out, size_t(newSize), stop, made));
        });
}

} // namespace bsdpatch
