#include "zstdpatch.h"

#include "fileops.h"
#include "zstdpatch_p.h"

#include <QFile>
#include <QtEndian>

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

namespace detail {

bool applyMapped(const QString &oldPath, const QString &patchPath, const QString &outPath,
                 qint64 newSize, QString *md5, QString *reason, const Decoder &decode)
{
    md5->clear();
    MappedFile old;
    MappedFile patch;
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
    // An empty file maps to nothing, and there is nothing to write.
    uchar *target = newSize > 0 ? out.map(0, newSize) : nullptr;
    if (newSize > 0 && !target) {
        *reason = QStringLiteral("cannot map %1: %2").arg(outPath, out.errorString());
        return false;
    }

    *reason = decode(old.data(), old.size(), patch.data(), patch.size(), target, newSize);
    if (reason->isEmpty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(newSize > 0 ? target : reinterpret_cast<const uchar *>(""), size_t(newSize),
                       digest, &length, EVP_md5(), nullptr) == 1)
            *md5 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
    }
    if (target)
        out.unmap(target);
    // Its write-out starts now, while the caller verifies it, as a download's does while it
    // arrives: the flush before the swap then finds little left to write.
    winsys::startWriteback(out.handle(), 0, newSize);
    out.close();
    return reason->isEmpty();
}

} // namespace detail

bool apply(const QString &oldPath, const QString &patchPath, const QString &outPath, qint64 newSize,
           QString *md5, QString *reason)
{
    return detail::applyMapped(
        oldPath, patchPath, outPath, newSize, md5, reason,
        [](const uchar *old, qint64 oldSize, const uchar *patch, qint64 patchSize, uchar *out,
           qint64 newSize) {
            // zstd would refuse another format too, but not in words that say what happened.
            if (patchSize < 4 || qFromLittleEndian<quint32>(patch) != ZSTD_MAGICNUMBER)
                return QStringLiteral("the patch is not a zstd patch");
            std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
            if (!context)
                return QStringLiteral("out of memory");
            size_t result = ZSTD_DCtx_refPrefix(context.get(), old, size_t(oldSize));
            if (!ZSTD_isError(result))
                result = ZSTD_decompressDCtx(context.get(), out, size_t(newSize), patch,
                                             size_t(patchSize));
            if (ZSTD_isError(result))
                return QStringLiteral("the patch does not decode: %1")
                    .arg(detail::zstdError(result));
            if (qint64(result) != newSize)
                return QStringLiteral("the patch makes %1 bytes, not %2").arg(result).arg(newSize);
            return QString();
        });
}

} // namespace zstdpatch
