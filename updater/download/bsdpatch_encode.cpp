// Writing patches, apart from applying them: the updater only applies, and a program that
// never encodes does not link zstd's compressor for it.
#include "bsdpatch.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace bsdpatch {

namespace {

// Shifting rather than copying memory gives little-endian on any host, as readU64 expects: 0x0102
// becomes 02 01 and six zeros.
void putU64(std::uint8_t *p, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        p[i] = std::uint8_t(value >> (8 * i));
}

struct CCtxFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

// Appends bytes as one zstd frame; empty on success.
std::string appendFrame(const std::uint8_t *bytes, std::size_t size, int level,
                        std::vector<std::uint8_t> *to, std::uint64_t *length)
{
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    if (!context)
        return "out of memory";
    ZSTD_CCtx *c = context.get();
    // The window is set explicitly because a high level may otherwise choose one above kWindowLog,
    // which the applier's decoder refuses.
    for (const size_t result : {ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level),
                                ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, kWindowLog)}) {
        if (ZSTD_isError(result))
            return ZSTD_getErrorName(result);
    }
    const std::size_t start = to->size();
    // Room for the worst case, so incompressible bytes still fit; the resize below cuts the buffer
    // back to what was written.
    to->resize(start + ZSTD_compressBound(size));
    const size_t written = ZSTD_compress2(c, to->data() + start, to->size() - start, bytes, size);
    if (ZSTD_isError(written))
        return ZSTD_getErrorName(written);
    to->resize(start + written);
    *length = written;
    return std::string();
}

} // namespace

std::string encode(const Streams &streams, std::uint64_t oldSize, std::uint64_t newSize, int level,
                   std::vector<std::uint8_t> *patch)
{
    std::vector<std::uint8_t> records(streams.controls.size() * kControlSize);
    std::uint8_t *record = records.data();
    for (const Control &control : streams.controls) {
        putU64(record, control.add);
        putU64(record + 8, control.copy);
        // A negative seek travels as its two's complement: -1 becomes eight 0xff bytes, which
        // apply() casts back to -1.
        putU64(record + 16, std::uint64_t(control.seek));
        record += kControlSize;
    }

    // The header's place is taken first, so that each frame is appended straight into its final
    // position; the lengths are known only afterwards.
    patch->assign(kHeaderSize, 0);
    std::uint8_t *header = patch->data();
    std::copy(kMagic, kMagic + sizeof kMagic, header);
    header[8] = std::uint8_t(kVersion); // the rest of the version, and the flags, are 0
    putU64(header + 16, oldSize);
    putU64(header + 24, newSize);
    std::uint64_t lengths[3] = {};
    const std::vector<std::uint8_t> *parts[3] = {&records, &streams.diff, &streams.extra};
    // An empty stream still gets a frame of a few bytes, which matters because readHeader refuses
    // a length of 0.
    for (int i = 0; i < 3; ++i) {
        const std::string err =
            appendFrame(parts[i]->data(), parts[i]->size(), level, patch, &lengths[i]);
        if (!err.empty())
            return err;
    }
    // The lengths go to offsets 32, 40 and 48. The data pointer is fetched again, as appending the
    // frames may have moved the buffer and left `header` dangling.
    for (int i = 0; i < 3; ++i)
        putU64(patch->data() + 32 + 8 * i, lengths[i]);
    return std::string();
}

} // namespace bsdpatch
