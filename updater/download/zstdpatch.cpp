#define ZSTD_STATIC_LINKING_ONLY // the decoder writing straight into the new file's mapping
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

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Patch bytes handed to the decoder at a time. A zstd block makes at most 128 KiB, and even
// a patch of nothing but references to the old file decodes this much in a small fraction
// of a second, so a stop is seen soon whatever the file's size.
constexpr size_t kPatchPiece = 16 * 1024;

// Decodes the whole patch into `target` (newSize bytes), in pieces, feeding each decoded
// stretch to the digest while it is still in the cache. Returns zstd's last result (an error
// code, or 0 once the frame is complete) and the bytes made in *made; false in *complete
// when stopped.
size_t decodeInPieces(ZSTD_DCtx *context, const uchar *patch, qint64 patchSize, uchar *target,
                      qint64 newSize, EVP_MD_CTX *digest, const std::atomic<int> *stop,
                      qint64 *made, bool *stopped)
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
            EVP_DigestUpdate(digest, target + before, out.pos - before);
        if (ZSTD_isError(result))
            break;
    }
    *made = qint64(out.pos);
    return result;
}

} // namespace

bool fitsAddressSpace(qint64 oldSize, qint64 patchSize, qint64 newSize)
{
    if (sizeof(void *) > 4)
        return true;
    return oldSize + patchSize + newSize <= kMaxMapped32;
}

bool apply(const QString &oldPath, const QString &patchPath, const QString &outPath, qint64 newSize,
           QString *md5, QString *reason, const std::atomic<int> *stop)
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
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> digest(EVP_MD_CTX_new());
    if (!context || !digest || EVP_DigestInit_ex(digest.get(), EVP_md5(), nullptr) != 1) {
        out.unmap(target);
        *reason = QStringLiteral("out of memory");
        return false;
    }
    // The patch's window reaches over the old file and the new one; the decoder allocates
    // nothing for it here, so the largest window this build can address is allowed.
    size_t result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                        ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
    if (!ZSTD_isError(result))
        result = ZSTD_DCtx_refPrefix(context.get(), old.data(), size_t(old.size()));
    qint64 made = 0;
    bool stopped = false;
    if (!ZSTD_isError(result))
        result = decodeInPieces(context.get(), patch.data(), patch.size(), target, newSize,
                                digest.get(), stop, &made, &stopped);
    if (!ZSTD_isError(result) && !stopped && result == 0 && made == newSize) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(digest.get(), md, &length) == 1)
            *md5 = QString::fromLatin1(
                QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex());
    }
    out.unmap(target);
    // Its write-out starts now, while the caller verifies it, as a download's does while it
    // arrives: the flush before the swap then finds little left to write.
    winsys::startWriteback(out.handle(), 0, newSize);
    out.close();
    if (stopped) {
        *reason = QStringLiteral("stopped");
        return false;
    }
    if (ZSTD_isError(result)) {
        *reason = QStringLiteral("the patch does not decode: %1").arg(detail::zstdError(result));
        return false;
    }
    if (result != 0 || made != newSize) {
        *reason = result != 0 ? QStringLiteral("the patch does not decode: it ends mid-frame")
                              : QStringLiteral("the patch makes %1 bytes, not %2").arg(made).arg(newSize);
        return false;
    }
    return true;
}

} // namespace zstdpatch
