#include "bsdpatchfile.h"

#include "bsdpatch.h"
#include "zstdpatch_p.h"

namespace bsdpatch {

bool applyFile(const QString &oldPath, const QString &patchPath, const QString &outPath,
               qint64 newSize, QString *md5, QString *reason)
{
    return zstdpatch::detail::applyMapped(
        oldPath, patchPath, outPath, newSize, md5, reason,
        [](const uchar *old, qint64 oldSize, const uchar *patch, qint64 patchSize, uchar *out,
           qint64 newSize) {
            return QString::fromStdString(
                apply(old, size_t(oldSize), patch, size_t(patchSize), out, size_t(newSize)));
        });
}

} // namespace bsdpatch
