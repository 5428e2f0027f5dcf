#define ZSTD_STATIC_LINKING_ONLY // the decoder writing straight into the new file's mapping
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

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Patch bytes handed to the decoder at a time. A zstd block makes at most 128 KiB, and even
// a patch of nothing but references to the old file decodes this much in a small fraction
// of a second, so a stop is seen soon whatever the file's size.
constexpr size_t kPatchPiece = 16 * 1024;

// Decodes the whole patch into `target` (newSize bytes), in pieces, handing each decoded
// stretch to `made` while it is still in the cache. Returns zstd's last result (an error
// code, or 0 once the frame is complete) and the bytes made in *made; true in *stopped when
// stopped.
size_t decodeInPieces(ZSTD_DCtx *context, const uchar *patch, qint64 patchSize, uchar *target,
                      qint64 newSize, const std::atomic<int> *stop, const detail::Made &made,
                      qint64 *madeBytes, bool *stopped)
{
    // The decoder writes into the mapping and reads its history there, so it keeps no
    // window of its own: the output buffer is the same on every call.
    ZSTD_outBuffer out = {target, size_t(newSize), 0};
    ZSTD_inBuffer in = {patch, 0, 0};
    size_t result = 1;
    *stopped = false;
    while (result != 0 && in.size < size_t(patchSize)) {
        if (stop && stop->load(std::memory_order_relaxed) != 0) {
            *stopped = true;
            break;
        }
        in.size = qMin(size_t(patchSize), in.size + kPatchPiece);
        const size_t before = out.pos;
        // What the piece allows: a piece ending inside a block leaves the rest for the next.
        do {
            const size_t pos = in.pos;
            const size_t outPos = out.pos;
            result = ZSTD_decompressStream(context, &out, &in);
            if (ZSTD_isError(result) || (in.pos == pos && out.pos == outPos))
                break;
        } while (result != 0 && in.pos < in.size);
        if (out.pos > before)
            made(target + before, out.pos - before);
        if (ZSTD_isError(result))
            break;
    }
    *madeBytes = qint64(out.pos);
    return result;
}

QString decodeZstd(const uchar *old, qint64 oldSize, const uchar *patch, qint64 patchSize,
                   uchar *target, qint64 newSize, const std::atomic<int> *stop,
                   const detail::Made &made)
{
    // zstd would refuse another format too, but not in words that say what happened.
    if (patchSize < 4 || qFromLittleEndian<quint32>(patch) != ZSTD_MAGICNUMBER)
        return QStringLiteral("the patch is not a zstd frame");
    std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
    if (!context)
        return QStringLiteral("out of memory");
    // The patch's window reaches over the old file and the new one; the decoder allocates
    // nothing for it here, so the largest window this build can address is allowed. Without
    // an old file (a compressed copy) the prefix is none.
    size_t result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                        ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_refPrefix(context.get(), old, size_t(oldSize));
    qint64 madeBytes = 0;
    bool stopped = false;
    if (!ZSTD_isError(result))
        result = decodeInPieces(context.get(), patch, patchSize, target, newSize, stop, made,
                                &madeBytes, &stopped);
    if (stopped)
        return QStringLiteral("stopped");
    if (ZSTD_isError(result))
        return QStringLiteral("the patch does not decode: %1").arg(detail::zstdError(result));
    if (result != 0)
        return QStringLiteral("the patch does not decode: it ends mid-frame");
    if (madeBytes != newSize)
        return QStringLiteral("the patch makes %1 bytes, not %2").arg(madeBytes).arg(newSize);
    return QString();
}

} // namespace

bool fitsAddressSpace(qint64 oldSize, qint64 patchSize, qint64 newSize)
{
    if (sizeof(void *) > 4)
        return true;
    return oldSize + patchSize + newSize <= kMaxMapped32;
}

namespace detail {

bool applyMapped(const QString &oldPath, const QString &patchPath, const QString &outPath,
                 qint64 newSize, QString *md5, QString *reason, const std::atomic<int> *stop,
                 const Decoder &decode)
{
    md5->clear();
    MappedFile old;
    MappedFile patch;
    if ((!oldPath.isEmpty() && !old.open(oldPath, reason)) || !patch.open(patchPath, reason))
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

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
        if (target)
            out.unmap(target);
        *reason = QStringLiteral("out of memory");
        return false;
    }
    qint64 digested = 0;
    *reason = decode(old.data(), old.size(), patch.data(), patch.size(), target, newSize, stop,
                     [&](const uchar *stretch, size_t size) {
                         EVP_DigestUpdate(digest.get(), stretch, size);
                         digested += qint64(size);
                     });
    // A digest of fewer bytes than the file would vouch for bytes nobody looked at.
    if (reason->isEmpty() && digested == newSize) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest.get(), md, &length) == 1)
            *md5 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex());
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
           QString *md5, QString *reason, const std::atomic<int> *stop)
{
    return detail::applyMapped(oldPath, patchPath, outPath, newSize, md5, reason, stop,
                               decodeZstd);
}

bool decompress(const QString &compressedPath, const QString &outPath, qint64 newSize,
                QString *md5, QString *reason, const std::atomic<int> *stop)
{
    return detail::applyMapped(QString(), compressedPath, outPath, newSize, md5, reason, stop,
                               decodeZstd);
}

} // namespace zstdpatch
