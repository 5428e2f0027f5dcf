#include "zstdpatch.h"

#include "fileops.h"

#include <QFile>
#include <QSaveFile>

#include <openssl/evp.h>
#include <zstd.h>

#include <memory>

namespace zstdpatch {

namespace {

// A read-only mapping of a whole file; an empty file maps to nothing.
class MappedFile
{
public:
    bool open(const QString &path, QString *reason)
    {
        m_file.setFileName(path);
        if (!m_file.open(QIODevice::ReadOnly)) {
            *reason = QStringLiteral("cannot open %1: %2").arg(path, m_file.errorString());
            return false;
        }
        m_size = m_file.size();
        if (m_size == 0)
            return true;
        m_data = m_file.map(0, m_size);
        if (!m_data) {
            *reason = QStringLiteral("cannot map %1: %2").arg(path, m_file.errorString());
            return false;
        }
        return true;
    }
    const uchar *data() const { return m_data; }
    qint64 size() const { return m_size; }

private:
    QFile m_file; // unmapped when closed
    uchar *m_data = nullptr;
    qint64 m_size = 0;
};

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};
struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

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
        *reason = QStringLiteral("the patch does not decode: %1").arg(zstdError(result));
        return false;
    }
    if (qint64(result) != newSize) {
        *reason = QStringLiteral("the patch makes %1 bytes, not %2").arg(result).arg(newSize);
        return false;
    }
    return true;
}

bool make(const QString &oldPath, const QString &newPath, const QString &patchPath, int level,
          QString *reason)
{
    MappedFile old;
    MappedFile now;
    if (!old.open(oldPath, reason) || !now.open(newPath, reason))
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

} // namespace zstdpatch
