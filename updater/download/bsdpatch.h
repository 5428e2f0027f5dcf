#pragma once

// Executable-class patches: bsdiff's three streams, each compressed with zstd, behind a
// header of our own. Qt-free, so that the applier can be fuzzed and tested on its own.
//
// A rebuilt program keeps its code but moves it: every call and jump that crosses a moved
// function changes a few bytes. The differ pairs each stretch of the new file with the
// stretch of the old one it most resembles, even when they differ in a byte here and there,
// and sends their bytewise difference (mostly zeros, which zstd all but erases) instead of
// the new bytes; only what resembles nothing in the old file is sent as it is.
//
// Layout, every number little-endian:
//   0  magic "VTRBSDZ\x1a"        8 bytes
//   8  version (1)               u32
//  12  flags (0)                 u32
//  16  old file's size           u64
//  24  new file's size           u64
//  32  control stream's length   u64  (compressed, as stored)
//  40  diff stream's length      u64
//  48  extra stream's length     u64
//  56  the three streams, in that order, each one zstd frame, and nothing after them.
// The control stream is a series of 24-byte records (add: u64, copy: u64, seek: i64): add
// bytes are the diff stream's next bytes added to the old file's bytes at the old position,
// which then moves on by as many; copy bytes are the extra stream's next bytes as they are;
// then the old position moves by seek. Each record but the first makes at least one byte,
// the old position never leaves the old file, and every stream is used up exactly when the
// new file is whole.
//
// Applying needs the old file and the new one addressable (mapped, in the updater) and the
// three decoders' windows, at most kWindowLog each: about 14 MiB of private memory in all,
// whatever the files' sizes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bsdpatch {

constexpr char kMagic[8] = {'V', 'T', 'R', 'B', 'S', 'D', 'Z', '\x1a'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kControlSize = 24;
// The largest window any of the three streams may need (4 MiB): the differ compresses with
// it and the applier refuses a frame that asks for more.
constexpr int kWindowLog = 22;

struct Header
{
    std::uint64_t oldSize = 0;
    std::uint64_t newSize = 0;
    std::uint64_t controlLength = 0;
    std::uint64_t diffLength = 0;
    std::uint64_t extraLength = 0;
};

struct Control
{
    std::uint64_t add = 0;
    std::uint64_t copy = 0;
    std::int64_t seek = 0;
};

// What the differ found, before compression: the records and the bytes they consume.
struct Streams
{
    std::vector<Control> controls;
    std::vector<std::uint8_t> diff;
    std::vector<std::uint8_t> extra;
};

// Whether the patch starts with this format's magic (whatever follows).
bool hasMagic(const std::uint8_t *patch, std::size_t patchSize);

// Reads and checks the header of a patch of patchSize bytes: the magic, version and flags,
// and stream lengths that together are exactly the rest of the patch. Empty when it is
// sound, else why not.
std::string readHeader(const std::uint8_t *patch, std::size_t patchSize, Header *header);

// Told of each stretch of the new file as soon as it is final, in order: together they are
// the whole file.
using Made = std::function<void(const std::uint8_t *stretch, std::size_t size)>;

// Makes the new file of newSize bytes in out from the old file and the patch. Every field is
// checked before use and nothing outside the three buffers is read or written: a damaged or
// lying patch gives a reason (short English text), the new file then in any state. Empty on
// success. The new file is made in pieces of at most kPiece bytes, each handed to `made`;
// between two pieces a non-zero *stop ends the work with the reason "stopped".
constexpr std::size_t kPiece = 16 * 1024;
std::string apply(const std::uint8_t *old, std::size_t oldSize, const std::uint8_t *patch,
                  std::size_t patchSize, std::uint8_t *out, std::size_t newSize,
                  const std::atomic<int> *stop = nullptr, const Made &made = Made());

// Compresses the streams at the given zstd level into a patch for files of these sizes.
// Empty on success, else why not.
std::string encode(const Streams &streams, std::uint64_t oldSize, std::uint64_t newSize, int level,
                   std::vector<std::uint8_t> *patch);

} // namespace bsdpatch
