#pragma once

// Two builds of one program, as far as a differ can tell: instructions of 2 to 6 bytes, a
// quarter of them calls and jumps to nearby instructions (32-bit relative) or references to
// any (32-bit absolute), and a later build with a few stretches of new code inserted. Every
// reference that spans an insertion, and every absolute one past it, changes, so the builds
// differ in a few bytes throughout, as a rebuilt program's do. Qt-free, for the tests and the
// benchmark alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace codelike {

struct Pair
{
    std::vector<std::uint8_t> old;
    std::vector<std::uint8_t> now;
};

namespace detail {

struct Instruction
{
    std::uint8_t kind; // 0 plain, 1 relative, 2 absolute
    std::uint8_t length;
    std::uint8_t bytes[6];
    std::size_t target; // an instruction of the old build
};

inline Instruction randomInstruction(std::mt19937 *random, std::size_t count, std::size_t at)
{
    Instruction in{};
    const unsigned roll = (*random)() % 8;
    if (roll < 6) {
        in.kind = 0;
        in.length = std::uint8_t(2 + (*random)() % 5);
        in.bytes[0] = std::uint8_t(0x40 + (*random)() % 48);
        for (int i = 1; i < in.length; ++i)
            in.bytes[i] = std::uint8_t((*random)() % 24);
    } else if (roll == 6) {
        in.kind = 1;
        in.length = 5;
        in.bytes[0] = 0xe8;
        const std::int64_t target = std::int64_t(at) + std::int64_t((*random)() % 2048) - 1024;
        in.target = std::size_t(std::clamp<std::int64_t>(target, 0, std::int64_t(count) - 1));
    } else {
        in.kind = 2;
        in.length = 5;
        in.bytes[0] = 0xb8;
        in.target = (*random)() % count;
    }
    return in;
}

} // namespace detail

// old of about `size` bytes; the new build has `insertions` stretches of 1 to 64 new
// instructions. The same seed gives the same pair.
inline Pair make(std::size_t size, int insertions, std::uint32_t seed)
{
    using detail::Instruction;
    std::mt19937 random(seed);
    const std::size_t count = std::max<std::size_t>(size / 4, 1);
    std::vector<Instruction> code(count);
    for (std::size_t i = 0; i < count; ++i)
        code[i] = detail::randomInstruction(&random, count, i);
    // The new build: the old instructions in order, new ones before some of them.
    std::vector<std::vector<Instruction>> insertedBefore(count);
    for (int k = 0; k < insertions; ++k) {
        std::vector<Instruction> &stretch = insertedBefore[random() % count];
        const unsigned length = 1 + random() % 64;
        for (unsigned n = 0; n < length; ++n)
            stretch.push_back(detail::randomInstruction(&random, count, random() % count));
    }

    // Where each old instruction starts in either build.
    std::vector<std::uint32_t> oldAt(count);
    std::vector<std::uint32_t> newAt(count);
    std::uint32_t oldOffset = 0;
    std::uint32_t newOffset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const Instruction &in : insertedBefore[i])
            newOffset += in.length;
        oldAt[i] = oldOffset;
        newAt[i] = newOffset;
        oldOffset += code[i].length;
        newOffset += code[i].length;
    }

    const auto put = [](std::vector<std::uint8_t> *to, const Instruction &in,
                        const std::vector<std::uint32_t> &at) {
        const std::uint32_t here = std::uint32_t(to->size());
        if (in.kind == 0) {
            to->insert(to->end(), in.bytes, in.bytes + in.length);
            return;
        }
        const std::uint32_t value =
            in.kind == 1 ? at[in.target] - (here + 5) : 0x400000 + at[in.target];
        to->push_back(in.bytes[0]);
        for (int b = 0; b < 4; ++b)
            to->push_back(std::uint8_t(value >> (8 * b)));
    };
    Pair pair;
    pair.old.reserve(oldOffset);
    pair.now.reserve(newOffset);
    for (std::size_t i = 0; i < count; ++i) {
        put(&pair.old, code[i], oldAt);
        for (const Instruction &in : insertedBefore[i])
            put(&pair.now, in, newAt);
        put(&pair.now, code[i], newAt);
    }
    return pair;
}

} // namespace codelike
