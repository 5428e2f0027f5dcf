#include "zstdpatch.h"

#include "fileops.h"
#include "zstdpatch_p.h"

#include <QFile>

#include <openssl/evp.h>
#include <zstd.h>

#include <memory>

namespace zstdpatch {

namespace {

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

} // namespace

bool fitsAddressSpace(qint64 oldSize, qint64 patchSize, qint64 newSize)
{
    if (sizeof(void *) > 4)
        return true;
    return oldSize + patchSize + newSize <= kMaxMapped32;
}

bool apply(const QString &oldPath, const QString &patchPath, const QString &outPath, qint64 newSize,
           QString *md5, QString *reason)
{
    md5->clear();
    detail::MappedFile old;
    detail::MappedFile patch;
    if (!old.open(oldPath, reason) || !patch.open(patchPath, reason))
        return false;
    if (!fitsAddressSpace(old.size(), patch.size(), newSize)) {
        *reason = QStringLiteral("the files do not fit in this process's address space");
        return false;
    }
    if (patch.size() == 0) {
        *reason = QStringLiteral("the patch is empty");
        return false;
    }

    QFile out(outPath);
    if (!out.open(QIODevice::ReadWrite | QIODevice::Truncate) || !out.resize(newSize)) {
        *reason = QStringLiteral("cannot create %1: %2").arg(outPath, out.errorString());
        return false;
    }
    if (const unsigned long code = winsys::reserveFileSpace(out.handle(), newSize)) {
        *reason = QStringLiteral("no room for %1 bytes (system error %2)").arg(newSize).arg(code);
        return false;
    }
    uchar *target = out.map(0, newSize);
    if (!target) {
        *reason = QStringLiteral("cannot map %1: %2").arg(outPath, out.errorString());
        return false;
    }

    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context) {
        *reason = QStringLiteral("out of memory");
        return false;
    }
    size_t result = ZSTD_DCtx_refPrefix(context.get(), old.data(), size_t(old.size()));
    if (!ZSTD_isError(result))
        result = ZSTD_decompressDCtx(context.get(), target, size_t(newSize), patch.data(),
                                     size_t(patch.size()));
    if (!ZSTD_isError(result) && qint64(result) == newSize) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(target, size_t(newSize), digest, &length, EVP_md5(), nullptr) == 1)
            *md5 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
    }
    out.unmap(target);
    // Its write-out starts now, while the caller verifies it, as a download's does while it
    // arrives: the flush before the swap then finds little left to write.
    winsys::startWriteback(out.handle(), 0, newSize);
    out.close();
    if (ZSTD_isError(result)) {
        *reason = QStringLiteral("the patch does not decode: %1").arg(detail::zstdError(result));
        return false;
    }
    if (qint64(result) != newSize) {
        *reason = QStringLiteral("the patch makes %1 bytes, not %2").arg(result).arg(newSize);
        return false;
    }
    return true;
}

} // namespace zstdpatch
