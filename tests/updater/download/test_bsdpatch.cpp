// The applier of executable-class patches against patches put together by hand: what a sound
// patch makes, and that every lie a patch can tell (in its header, its streams or its
// records) is refused with its reason rather than read or written past either file.
#include "bsdpatch.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

namespace {

using Bytes = std::vector<std::uint8_t>;
using bsdpatch::Control;

Bytes pattern(std::size_t size, std::uint32_t seed)
{
    Bytes bytes(size);
    for (std::uint8_t &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = std::uint8_t(seed >> 16);
    }
    return bytes;
}

Bytes frame(const Bytes &content, int windowLog = bsdpatch::kWindowLog)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    Bytes out(ZSTD_compressBound(content.size()));
    const size_t size =
        ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(ZSTD_isError(size) ? 0 : size);
    return out;
}

void putU64(Bytes *to, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        (*to)[at + i] = std::uint8_t(value >> (8 * i));
}

// A patch in parts, each of which a case may falsify before it is put together.
struct Parts
{
    Bytes magic{bsdpatch::kMagic, bsdpatch::kMagic + sizeof bsdpatch::kMagic};
    std::uint32_t version = bsdpatch::kVersion;
    std::uint32_t flags = 0;
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    std::vector<Control> controls;
    Bytes controlTail; // raw bytes after the records
    Bytes diff;
    Bytes extra;
    // Applied to the compressed streams (control, diff, extra) before their lengths are taken.
    std::function<void(Bytes *[3])> editFrames;
    std::optional<std::uint64_t> lengths[3]; // instead of the true ones
    std::size_t keep = SIZE_MAX;             // bytes of the patch kept
};

Bytes build(const Parts &parts)
{
    Bytes records;
    for (const Control &c : parts.controls) {
        Bytes record(24);
        putU64(&record, 0, c.add);
        putU64(&record, 8, c.copy);
        putU64(&record, 16, std::uint64_t(c.seek));
        records.insert(records.end(), record.begin(), record.end());
    }
    records.insert(records.end(), parts.controlTail.begin(), parts.controlTail.end());
    Bytes frames[3] = {frame(records), frame(parts.diff), frame(parts.extra)};
    Bytes *edited[3] = {&frames[0], &frames[1], &frames[2]};
    if (parts.editFrames)
        parts.editFrames(edited);

    Bytes patch(bsdpatch::kHeaderSize, 0);
    std::memcpy(patch.data(), parts.magic.data(), 8);
    putU64(&patch, 8, parts.version | std::uint64_t(parts.flags) << 32);
    putU64(&patch, 16, parts.oldSize);
    putU64(&patch, 24, parts.newSize);
    for (int i = 0; i < 3; ++i) {
        putU64(&patch, 32 + 8 * i, parts.lengths[i].value_or(frames[i].size()));
        patch.insert(patch.end(), frames[i].begin(), frames[i].end());
    }
    patch.resize(std::min(patch.size(), parts.keep));
    return patch;
}

// The new file that the fixture's records make, put together independently of them.
struct Fixture
{
    Bytes old = pattern(4096, 1);
    Bytes now;
    Parts parts;

    Fixture()
    {
        // A changed copy of old[0, 1000), 100 new bytes, then old[1500, 2500), old[0, 96)
        // and 4 new bytes: the three records below, each ending with a seek.
        Bytes first(old.begin(), old.begin() + 1000);
        for (int i = 0; i < 1000; i += 97)
            first[i] ^= 0x5a;
        const Bytes fresh = pattern(104, 2);
        now = first;
        now.insert(now.end(), fresh.begin(), fresh.begin() + 100);
        now.insert(now.end(), old.begin() + 1500, old.begin() + 2500);
        now.insert(now.end(), old.begin(), old.begin() + 96);
        now.insert(now.end(), fresh.begin() + 100, fresh.end());

        parts.oldSize = old.size();
        parts.newSize = now.size();
        parts.controls = {{1000, 100, 500}, {1000, 0, -2500}, {96, 4, 0}};
        const std::size_t diffAt[] = {0, 1100, 2100};
        const std::size_t oldAt[] = {0, 1500, 0};
        const std::size_t adds[] = {1000, 1000, 96};
        for (int r = 0; r < 3; ++r)
            for (std::size_t i = 0; i < adds[r]; ++i)
                parts.diff.push_back(std::uint8_t(now[diffAt[r] + i] - old[oldAt[r] + i]));
        parts.extra.assign(fresh.begin(), fresh.end());
    }
};

std::string applyTo(const Bytes &old, const Bytes &patch, Bytes *out)
{
    return bsdpatch::apply(old.data(), old.size(), patch.data(), patch.size(), out->data(),
                           out->size());
}

TEST(BsdPatch, appliesASoundPatch)
{
    Fixture f;
    Bytes out(f.now.size());
    EXPECT_EQ(applyTo(f.old, build(f.parts), &out), "");
    EXPECT_EQ(out, f.now);
}

TEST(BsdPatch, firstRecordMayOnlyMoveTheOldPosition)
{
    Fixture f;
    // Starts reading old at 1500 and copies its last byte through a seek to the very end.
    f.parts.controls = {{0, 0, 1500}, {1000, 0, 4096 - 2500 - 1}, {1, 0, 0}};
    f.parts.newSize = 1001;
    f.parts.diff.assign(1001, 0);
    f.parts.extra.clear();
    Bytes expected(f.old.begin() + 1500, f.old.begin() + 2500);
    expected.push_back(f.old.back());
    Bytes out(1001);
    EXPECT_EQ(applyTo(f.old, build(f.parts), &out), "");
    EXPECT_EQ(out, expected);
}

TEST(BsdPatch, emptyFiles)
{
    Parts parts; // from nothing to nothing: three empty frames
    Bytes out;
    EXPECT_EQ(applyTo(Bytes(), build(parts), &out), "");

    parts.newSize = 3;
    parts.controls = {{0, 3, 0}};
    parts.extra = {1, 2, 3};
    out.resize(3);
    EXPECT_EQ(applyTo(Bytes(), build(parts), &out), "");
    EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// A record that makes far more than a piece: a stretch of the old file with every byte
// changed, then as many new bytes.
struct LongRecords
{
    static constexpr std::size_t kSize = 5 * bsdpatch::kPiece + 123;
    Bytes old = pattern(kSize, 7);
    Bytes now;
    Parts parts;

    LongRecords()
    {
        const Bytes fresh = pattern(kSize, 8);
        now = old;
        for (std::uint8_t &b : now)
            b = std::uint8_t(b ^ 0x5a);
        parts.oldSize = kSize;
        parts.newSize = 2 * kSize;
        parts.controls = {{kSize, kSize, 0}};
        for (std::size_t i = 0; i < kSize; ++i)
            parts.diff.push_back(std::uint8_t(now[i] - old[i]));
        parts.extra = fresh;
        now.insert(now.end(), fresh.begin(), fresh.end());
    }
};

// The stretches handed on are the whole new file, in order, none over a piece: what the
// caller digests from them is the file's digest.
TEST(BsdPatch, handsOnEveryStretchInBoundedPieces)
{
    LongRecords f;
    const Bytes patch = build(f.parts);
    Bytes out(f.now.size());
    Bytes seen;
    std::size_t largest = 0;
    const std::string err = bsdpatch::apply(
        f.old.data(), f.old.size(), patch.data(), patch.size(), out.data(), out.size(), nullptr,
        [&](const std::uint8_t *stretch, std::size_t size) {
            EXPECT_EQ(stretch, out.data() + seen.size());
            seen.insert(seen.end(), stretch, stretch + size);
            largest = std::max(largest, size);
        });
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, f.now);
    EXPECT_EQ(seen, f.now);
    EXPECT_LE(largest, bsdpatch::kPiece);
}

// A stop raised while a long record is being made ends the work before its next piece,
// whether it is raised in its diff part or its extra part.
TEST(BsdPatch, stopEndsTheWorkWithinARecord)
{
    LongRecords f;
    const Bytes patch = build(f.parts);
    for (const std::size_t stopAfter : {std::size_t(1), std::size_t(7)}) {
        Bytes out(f.now.size());
        std::atomic<int> stop{0};
        std::size_t pieces = 0;
        const std::string err = bsdpatch::apply(
            f.old.data(), f.old.size(), patch.data(), patch.size(), out.data(), out.size(),
            &stop, [&](const std::uint8_t *, std::size_t) {
                if (++pieces == stopAfter)
                    stop = 1;
            });
        EXPECT_EQ(err, "stopped") << "stop after piece " << stopAfter;
        EXPECT_EQ(pieces, stopAfter);
    }
    std::atomic<int> stopped{1};
    Bytes out(f.now.size());
    EXPECT_EQ(bsdpatch::apply(f.old.data(), f.old.size(), patch.data(), patch.size(), out.data(),
                              out.size(), &stopped),
              "stopped");
}

struct Damage
{
    const char *name;
    std::function<void(Parts *)> damage;
    const char *reason; // a part of it
};

class Refusal : public testing::TestWithParam<Damage>
{
};

TEST_P(Refusal, isCleanWithItsReason)
{
    Fixture f;
    GetParam().damage(&f.parts);
    const Bytes patch = build(f.parts);
    // Exactly as large as the files: a read or write past them is AddressSanitizer's.
    Bytes out(f.now.size());
    const std::string reason = applyTo(f.old, patch, &out);
    EXPECT_NE(reason.find(GetParam().reason), std::string::npos) << reason;
}

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

const Damage kDamages[] = {
    // The header.
    {"HeaderCut", [](Parts *p) { p->keep = 40; }, "shorter than its header"},
    {"Magic", [](Parts *p) { p->magic[7] = 0; }, "magic"},
    {"Version", [](Parts *p) { p->version = 2; }, "version"},
    {"Flags", [](Parts *p) { p->flags = 1; }, "flags"},
    {"OldSize", [](Parts *p) { p->oldSize += 1; }, "old file of 4097 bytes"},
    {"NewSize", [](Parts *p) { p->newSize -= 1; }, "makes 2199 bytes"},
    {"StreamPastThePatch", [](Parts *p) { p->lengths[1] = 1u << 20; }, "longer than the patch"},
    {"LengthsThatWrapRound",
     [](Parts *p) {
         p->editFrames = [p](Bytes *frames[3]) {
             p->lengths[0] = kMax64 - 7;
             p->lengths[1] = frames[0]->size() + frames[1]->size() + 8;
         };
     },
     "longer than the patch"},
    {"BytesAfterTheStreams",
     [](Parts *p) {
         p->editFrames = [p](Bytes *frames[3]) { p->lengths[2] = frames[2]->size() - 1; };
     },
     "bytes after its streams"},
    {"StreamMissing",
     [](Parts *p) {
         p->editFrames = [p](Bytes *frames[3]) {
             p->lengths[0] = frames[0]->size() + frames[1]->size();
             p->lengths[1] = 0;
         };
     },
     "missing"},
    // The streams.
    {"StreamCut",
     [](Parts *p) {
         p->editFrames = [](Bytes *frames[3]) { frames[2]->resize(frames[2]->size() - 3); };
     },
     "extra stream ends early"},
    {"NotAStream",
     [](Parts *p) { p->editFrames = [](Bytes *frames[3]) { *frames[1] = pattern(40, 3); }; },
     "diff stream does not decode"},
    {"DiffShort", [](Parts *p) { p->diff.resize(p->diff.size() - 10); }, "diff stream ends early"},
    {"ExtraShort", [](Parts *p) { p->extra.resize(50); }, "extra stream ends early"},
    {"DiffLong", [](Parts *p) { p->diff.push_back(0); }, "diff stream runs long"},
    {"ExtraLong", [](Parts *p) { p->extra.push_back(0); }, "extra stream runs long"},
    {"SecondFrame",
     [](Parts *p) {
         p->editFrames = [](Bytes *frames[3]) {
             const Bytes more = frame(Bytes(5, 1));
             frames[2]->insert(frames[2]->end(), more.begin(), more.end());
         };
     },
     "extra stream runs long"},
    {"RecordsAfterTheEnd",
     [](Parts *p) {
         p->controls.push_back({1, 0, 0});
     },
     "control stream runs long"},
    {"RecordCut",
     [](Parts *p) {
         p->controls.pop_back();
         p->controlTail = Bytes(12, 0);
     },
     "control stream ends early"},
    // The records.
    {"AddPastTheNewFile", [](Parts *p) { p->controls[2].add += 5; }, "end of the new file"},
    {"CopyPastTheNewFile", [](Parts *p) { p->controls[2].copy += 1; }, "end of the new file"},
    {"AddAndCopyOverflow", [](Parts *p) { p->controls[0].copy = kMax64 - 999; },
     "end of the new file"},
    {"AddPastTheOldFile", [](Parts *p) { p->controls[0].seek = 4096 - 1000 - 10; },
     "end of the old file"},
    {"SeekBeforeTheStart", [](Parts *p) { p->controls[1].seek = -2501; },
     "seeks outside the old file"},
    {"SeekPastTheEnd", [](Parts *p) { p->controls[0].seek = 4096 - 1000 + 1; },
     "seeks outside the old file"},
    {"MostNegativeSeek",
     [](Parts *p) { p->controls[1].seek = std::numeric_limits<std::int64_t>::min(); },
     "seeks outside the old file"},
    {"LargestSeek",
     [](Parts *p) { p->controls[1].seek = std::numeric_limits<std::int64_t>::max(); },
     "seeks outside the old file"},
    {"RecordThatMakesNothing",
     [](Parts *p) {
         p->controls.insert(p->controls.begin() + 1, Control{0, 0, 0});
     },
     "makes nothing"},
};

INSTANTIATE_TEST_SUITE_P(BsdPatch, Refusal, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage> &info) {
                             return std::string(info.param.name);
                         });

// A frame whose window is over the applier's budget is refused before the decoder takes the
// memory, however little the frame itself weighs. (Read whole in one record, a frame needs
// no window at all: zstd then decodes it straight into the new file.)
TEST(BsdPatch, refusesAWindowOverItsBudget)
{
    const std::size_t size = std::size_t(8) << 20;
    Parts parts;
    parts.newSize = size;
    parts.controls = {{0, size / 2, 0}, {0, size / 2, 0}};
    parts.extra.assign(size, 7);
    parts.editFrames = [&](Bytes *frames[3]) {
        *frames[2] = frame(parts.extra, bsdpatch::kWindowLog + 2);
    };
    Bytes out(size);
    const std::string reason = applyTo(Bytes(), build(parts), &out);
    EXPECT_NE(reason.find("extra stream does not decode"), std::string::npos) << reason;
}

} // namespace
