#include "bsdpatch.h"

#include <zstd.h>

#include <cstring>
#include <memory>

namespace bsdpatch {

namespace {

std::uint64_t readU64(const std::uint8_t *p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

std::uint32_t readU32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

struct DCtxFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// One of the three streams, decoded on demand into the caller's buffer: the decoder keeps
// its own window (at most kWindowLog) and nothing else.
class Stream
{
public:
    Stream(const char *name, const std::uint8_t *data, std::size_t size)
        : m_name(name), m_input{data, size, 0}
    {
    }

    std::string open()
    {
        m_context.reset(ZSTD_createDCtx());
        if (!m_context)
            return "out of memory";
        const size_t result =
            ZSTD_DCtx_setParameter(m_context.get(), ZSTD_d_windowLogMax, kWindowLog);
        return ZSTD_isError(result) ? ZSTD_getErrorName(result) : std::string();
    }

    // Exactly `size` bytes into `into`.
    std::string read(std::uint8_t *into, std::size_t size)
    {
        ZSTD_outBuffer output{into, size, 0};
        while (output.pos < output.size) {
            if (m_frameDone && m_input.pos == m_input.size)
                return m_name + std::string(" stream ends early");
            const std::string err = step(&output);
            if (!err.empty())
                return err;
        }
        return std::string();
    }

    // The stream must end here: its frame complete, and no byte left over on either side.
    std::string finish()
    {
        std::uint8_t spare = 0;
        while (!(m_frameDone && m_input.pos == m_input.size)) {
            ZSTD_outBuffer output{&spare, 1, 0};
            const std::string err = step(&output);
            if (!err.empty())
                return err;
            if (output.pos != 0)
                return m_name + std::string(" stream runs long");
        }
        return std::string();
    }

private:
    std::string step(ZSTD_outBuffer *output)
    {
        const size_t inputBefore = m_input.pos;
        const size_t outputBefore = output->pos;
        const size_t result = ZSTD_decompressStream(m_context.get(), output, &m_input);
        if (ZSTD_isError(result))
            return m_name + std::string(" stream does not decode: ") + ZSTD_getErrorName(result);
        m_frameDone = result == 0;
        // Nothing taken and nothing given: the frame was cut short.
        if (m_input.pos == inputBefore && output->pos == outputBefore &&
            !(m_frameDone && m_input.pos == m_input.size))
            return m_name + std::string(" stream ends early");
        return std::string();
    }

    const char *m_name;
    ZSTD_inBuffer m_input;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> m_context;
    // At a frame's end; a new frame may follow, which zstd then starts on its own.
    bool m_frameDone = true;
};

} // namespace

bool hasMagic(const std::uint8_t *patch, std::size_t patchSize)
{
    return patchSize >= sizeof kMagic && std::memcmp(patch, kMagic, sizeof kMagic) == 0;
}

std::string readHeader(const std::uint8_t *patch, std::size_t patchSize, Header *header)
{
    if (patchSize < kHeaderSize)
        return "the patch is shorter than its header";
    if (!hasMagic(patch, patchSize))
        return "the patch's magic is not this format's";
    if (readU32(patch + 8) != kVersion)
        return "the patch's version is not 1";
    if (readU32(patch + 12) != 0)
        return "the patch has flags this updater does not know";
    header->oldSize = readU64(patch + 16);
    header->newSize = readU64(patch + 24);
    header->controlLength = readU64(patch + 32);
    header->diffLength = readU64(patch + 40);
    header->extraLength = readU64(patch + 48);
    // Compared one at a time, so that lengths near 2^64 cannot wrap their sum round.
    std::uint64_t rest = patchSize - kHeaderSize;
    for (const std::uint64_t length :
         {header->controlLength, header->diffLength, header->extraLength}) {
        if (length == 0)
            return "a stream of the patch is missing";
        if (length > rest)
            return "the patch's streams are longer than the patch";
        rest -= length;
    }
    if (rest != 0)
        return "the patch has bytes after its streams";
    return std::string();
}

std::string apply(const std::uint8_t *old, std::size_t oldSize, const std::uint8_t *patch,
                  std::size_t patchSize, std::uint8_t *out, std::size_t newSize,
                  const std::atomic<int> *stop, const Made &made)
{
    Header header;
    std::string err = readHeader(patch, patchSize, &header);
    if (!err.empty())
        return err;
    if (header.oldSize != oldSize)
        return "the patch is for an old file of " + std::to_string(header.oldSize) +
               " bytes, not " + std::to_string(oldSize);
    if (header.newSize != newSize)
        return "the patch makes " + std::to_string(header.newSize) + " bytes, not " +
               std::to_string(newSize);

    const std::uint8_t *data = patch + kHeaderSize;
    Stream controls("the control", data, size_t(header.controlLength));
    data += header.controlLength;
    Stream diff("the diff", data, size_t(header.diffLength));
    data += header.diffLength;
    Stream extra("the extra", data, size_t(header.extraLength));
    for (Stream *stream : {&controls, &diff, &extra}) {
        err = stream->open();
        if (!err.empty())
            return err;
    }

    // A single control may make the whole file: it is worked through in bounded pieces, so
    // that a stop is seen soon and each piece is digested while it is still in the cache.
    const auto piece = [&](std::uint64_t newPos, std::size_t size) -> bool {
        if (stop && stop->load(std::memory_order_relaxed) != 0)
            return false;
        if (made && size > 0)
            made(out + newPos, size);
        return true;
    };
    std::uint64_t oldPos = 0;
    std::uint64_t newPos = 0;
    bool first = true;
    while (newPos < newSize) {
        if (stop && stop->load(std::memory_order_relaxed) != 0)
            return "stopped";
        std::uint8_t record[kControlSize];
        err = controls.read(record, sizeof record);
        if (!err.empty())
            return err;
        const std::uint64_t add = readU64(record);
        const std::uint64_t copy = readU64(record + 8);
        const std::int64_t seek = std::int64_t(readU64(record + 16));
        const std::uint64_t room = newSize - newPos;
        if (add > room || copy > room - add)
            return "a control passes the end of the new file";
        // Only the first may, to set where the old file is first read: any other would be
        // work without progress, as many times as a small patch can say it.
        if (add == 0 && copy == 0 && !first)
            return "a control makes nothing";
        first = false;
        if (add > oldSize - oldPos)
            return "a control passes the end of the old file";

        for (std::uint64_t left = add; left > 0;) {
            const std::size_t size = std::size_t(left < kPiece ? left : kPiece);
            err = diff.read(out + newPos, size);
            if (!err.empty())
                return err;
            std::uint8_t *to = out + newPos;
            const std::uint8_t *from = old + oldPos;
            for (std::size_t i = 0; i < size; ++i)
                to[i] = std::uint8_t(to[i] + from[i]);
            if (!piece(newPos, size))
                return "stopped";
            newPos += size;
            oldPos += size;
            left -= size;
        }

        for (std::uint64_t left = copy; left > 0;) {
            const std::size_t size = std::size_t(left < kPiece ? left : kPiece);
            err = extra.read(out + newPos, size);
            if (!err.empty())
                return err;
            if (!piece(newPos, size))
                return "stopped";
            newPos += size;
            left -= size;
        }

        // -(seek + 1) cannot overflow, even for the most negative seek.
        if (seek < 0 ? std::uint64_t(-(seek + 1)) >= oldPos
                     : std::uint64_t(seek) > oldSize - oldPos)
            return "a control seeks outside the old file";
        oldPos = seek < 0 ? oldPos - std::uint64_t(-(seek + 1)) - 1 : oldPos + std::uint64_t(seek);
    }
    for (Stream *stream : {&controls, &diff, &extra}) {
        err = stream->finish();
        if (!err.empty())
            return err;
    }
    return std::string();
}

} // namespace bsdpatch
