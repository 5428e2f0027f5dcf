// The differ and the applier together: each pair of files comes back byte for byte, and
// patches are as small as the differ promises where it matters (rebuilt code whose addresses
// moved everywhere).
#include "bsdiff.h"

#include "codelike.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::uint8_t &b : bytes)
        b = std::uint8_t(random());
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Pair
{
    const char *name;
    Bytes old;
    Bytes now;
    std::size_t largestPatch;
};

std::vector<Pair> pairs()
{
    const Bytes base = randomBytes(256 * 1024, 1);
    Bytes edited = base;
    for (std::size_t at = 500; at < edited.size(); at += 20000)
        edited[at] ^= 0xff;
    const codelike::Pair code = codelike::make(1 << 20, 40, 7);
    const Bytes head(base.begin(), base.begin() + 100000);
    return {
        {"Identical", base, base, 200},
        {"ScatteredEdits", base, edited, 1000},
        {"Grown", base, concat({randomBytes(3000, 2), base, randomBytes(5000, 3)}), 9000},
        {"Shrunk", base, Bytes(base.begin() + 1000, base.begin() + 120000), 300},
        {"EmptyOld", Bytes(), randomBytes(5000, 4), 5200},
        {"EmptyNew", base, Bytes(), 100},
        {"BothEmpty", Bytes(), Bytes(), 100},
        {"Unrelated", randomBytes(5000, 5), randomBytes(7000, 6), 7300},
        // Moved around: the tail first, then the head again, twice.
        {"Reordered", base, concat({Bytes(base.begin() + 100000, base.end()), head, head}), 400},
        // Every address past an insertion moves: zstd's patch of this pair is many times
        // larger (see the benchmark), since each changed address breaks its match.
        {"ShiftedCode", code.old, code.now, code.now.size() / 12},
    };
}

class RoundTrip : public testing::TestWithParam<Pair>
{
};

TEST_P(RoundTrip, givesTheNewFileBack)
{
    const Pair &pair = GetParam();
    bsdpatch::Streams streams;
    ASSERT_EQ(
        bsdiff::diff(pair.old.data(), pair.old.size(), pair.now.data(), pair.now.size(), &streams),
        "");
    std::vector<std::uint8_t> patch;
    ASSERT_EQ(bsdpatch::encode(streams, pair.old.size(), pair.now.size(), 19, &patch), "");
    EXPECT_LE(patch.size(), pair.largestPatch);

    Bytes out(pair.now.size());
    EXPECT_EQ(bsdpatch::apply(pair.old.data(), pair.old.size(), patch.data(), patch.size(),
                              out.data(), out.size()),
              "");
    EXPECT_TRUE(out == pair.now);
}

INSTANTIATE_TEST_SUITE_P(BsdDiff, RoundTrip, testing::ValuesIn(pairs()),
                         [](const testing::TestParamInfo<Pair> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
