#include "bsdiff.h"

#include "zstdpatch_p.h"

#include <QSaveFile>

#include <divsufsort.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace bsdiff {

namespace {

// The old file's suffixes in sorted order: the longest match of any text in the old file is
// next to where the text would sort among them.
class SuffixIndex
{
public:
    SuffixIndex(const std::uint8_t *old, std::size_t size) : m_old(old), m_size(size) {}

    bool build()
    {
        if (m_size == 0)
            return true;
        m_suffixes.resize(m_size);
        return divsufsort(m_old, m_suffixes.data(), saidx_t(m_size)) == 0;
    }

    // The length of the longest prefix of text[0, size) found in the old file, and where.
    std::size_t longest(const std::uint8_t *text, std::size_t size, std::size_t *at) const
    {
        *at = 0;
        if (m_size == 0 || size == 0)
            return 0;
        std::size_t low = 0;
        std::size_t high = m_size;
        while (low < high) {
            const std::size_t middle = low + (high - low) / 2;
            if (sortsBefore(std::size_t(m_suffixes[middle]), text, size))
                low = middle + 1;
            else
                high = middle;
        }
        std::size_t best = 0;
        // low - 1 wraps round past the end when low is 0.
        for (const std::size_t rank : {low, low - 1}) {
            if (rank >= m_size)
                continue;
            const std::size_t suffix = std::size_t(m_suffixes[rank]);
            const std::size_t length = common(suffix, text, size);
            if (length > best) {
                best = length;
                *at = suffix;
            }
        }
        return best;
    }

private:
    bool sortsBefore(std::size_t suffix, const std::uint8_t *text, std::size_t size) const
    {
        const std::size_t length = m_size - suffix;
        const int order = std::memcmp(m_old + suffix, text, std::min(length, size));
        return order < 0 || (order == 0 && length < size);
    }

    std::size_t common(std::size_t suffix, const std::uint8_t *text, std::size_t size) const
    {
        const std::size_t limit = std::min(m_size - suffix, size);
        std::size_t length = 0;
        while (length < limit && m_old[suffix + length] == text[length])
            ++length;
        return length;
    }

    const std::uint8_t *m_old;
    std::size_t m_size;
    std::vector<saidx_t> m_suffixes;
};

} // namespace

std::string diff(const std::uint8_t *old, std::size_t oldSize, const std::uint8_t *now,
                 std::size_t newSize, bsdpatch::Streams *streams)
{
    if (oldSize >= std::size_t(INT_MAX))
        return "the old file is too large for a suffix array";
    SuffixIndex index(old, oldSize);
    if (!index.build())
        return "the old file's suffix array could not be built";
    streams->controls.clear();
    streams->diff.clear();
    streams->extra.clear();
    streams->diff.reserve(newSize);

    // A pairing of the files maps the new file's byte i to the old file's byte i + offset;
    // whether that byte is the same under it.
    const auto agrees = [&](std::size_t i, std::int64_t offset) {
        const std::int64_t j = std::int64_t(i) + offset;
        return j >= 0 && std::uint64_t(j) < oldSize && old[j] == now[i];
    };

    std::size_t scan = 0;
    std::size_t length = 0; // of the match at scan
    std::size_t pos = 0;    // where it is in the old file
    // Where the pairing in force began in either file, and its offset.
    std::size_t lastScan = 0;
    std::size_t lastPos = 0;
    std::int64_t lastOffset = 0;
    while (scan < newSize) {
        // How many bytes of [scan, scored) the pairing in force gets right; it is taken back
        // by one as scan moves on, so it may dip below 0 until the next match is scored.
        std::int64_t oldScore = 0;
        scan += length;
        std::size_t scored = scan;
        for (; scan < newSize; ++scan) {
            length = index.longest(now + scan, newSize - scan, &pos);
            for (; scored < scan + length; ++scored)
                oldScore += agrees(scored, lastOffset) ? 1 : 0;
            // A match that the pairing in force gives anyway is passed over whole; one that
            // beats it by more than 8 bytes starts a new pairing.
            if ((std::int64_t(length) == oldScore && length != 0) ||
                std::int64_t(length) > oldScore + 8)
                break;
            oldScore -= agrees(scan, lastOffset) ? 1 : 0;
        }
        if (std::int64_t(length) == oldScore && scan != newSize)
            continue;

        // The pairing in force reaches forwards from where it began while more than half of
        // its bytes agree, at its best such length.
        std::size_t forward = 0;
        {
            std::int64_t agreed = 0;
            std::int64_t best = 0;
            for (std::size_t i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
                agreed += old[lastPos + i] == now[lastScan + i] ? 1 : 0;
                ++i;
                if (2 * agreed - std::int64_t(i) > 2 * best - std::int64_t(forward)) {
                    best = agreed;
                    forward = i;
                }
            }
        }
        // The new match reaches backwards the same way.
        std::size_t backward = 0;
        if (scan < newSize) {
            std::int64_t agreed = 0;
            std::int64_t best = 0;
            for (std::size_t i = 1; scan >= lastScan + i && pos >= i; ++i) {
                agreed += old[pos - i] == now[scan - i] ? 1 : 0;
                if (2 * agreed - std::int64_t(i) > 2 * best - std::int64_t(backward)) {
                    best = agreed;
                    backward = i;
                }
            }
        }
        // Where the two reaches overlap, each byte goes to the side that gets it right.
        if (lastScan + forward > scan - backward) {
            const std::size_t overlap = (lastScan + forward) - (scan - backward);
            std::int64_t gain = 0;
            std::int64_t bestGain = 0;
            std::size_t split = 0;
            for (std::size_t i = 0; i < overlap; ++i) {
                const std::size_t at = scan - backward + i;
                gain += now[at] == old[lastPos + forward - overlap + i] ? 1 : 0;
                gain -= now[at] == old[pos - backward + i] ? 1 : 0;
                if (gain > bestGain) {
                    bestGain = gain;
                    split = i + 1;
                }
            }
            forward = forward - overlap + split;
            backward -= split;
        }

        for (std::size_t i = 0; i < forward; ++i)
            streams->diff.push_back(std::uint8_t(now[lastScan + i] - old[lastPos + i]));
        const std::size_t copyEnd = scan - backward;
        streams->extra.insert(streams->extra.end(), now + lastScan + forward, now + copyEnd);
        const std::size_t nextPos = scan < newSize ? pos - backward : lastPos + forward;
        const bsdpatch::Control control{forward, copyEnd - (lastScan + forward),
                                        std::int64_t(nextPos) - std::int64_t(lastPos + forward)};
        // A record that makes nothing only moves the old position: the one before moves it
        // instead (the applier takes no empty records but the first).
        if (control.add == 0 && control.copy == 0 && !streams->controls.empty())
            streams->controls.back().seek += control.seek;
        else
            streams->controls.push_back(control);

        lastScan = copyEnd;
        lastPos = nextPos;
        lastOffset = std::int64_t(pos) - std::int64_t(scan);
    }
    return std::string();
}

bool make(const QString &oldPath, const QString &newPath, const QString &patchPath, int level,
          QString *reason)
{
    zstdpatch::detail::MappedFile old;
    zstdpatch::detail::MappedFile now;
    if (!old.open(oldPath, reason) || !now.open(newPath, reason))
        return false;
    bsdpatch::Streams streams;
    std::string err =
        diff(old.data(), std::size_t(old.size()), now.data(), std::size_t(now.size()), &streams);
    std::vector<std::uint8_t> patch;
    if (err.empty())
        err = bsdpatch::encode(streams, std::uint64_t(old.size()), std::uint64_t(now.size()), level,
                               &patch);
    if (!err.empty()) {
        *reason = QString::fromStdString(err);
        return false;
    }
    QSaveFile file(patchPath);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(patch.data()), qint64(patch.size())) < 0 ||
        !file.commit()) {
        *reason = QStringLiteral("cannot write %1: %2").arg(patchPath, file.errorString());
        return false;
    }
    return true;
}

} // namespace bsdiff
