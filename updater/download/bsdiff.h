#pragma once

#include "bsdpatch.h"

#include <QString>

// The differ of the executable-class patches (bsdpatch.h), for the publisher's tool only: it
// holds a suffix array of the old file (four bytes per byte) and the new file's streams in
// memory, which the updater, which only applies, never needs.
namespace bsdiff {

// The streams that make now from old, after Colin Percival's "Naive differences of
// executable code": every match of the new file's text in the old one is found through the
// old file's suffix array; a match is taken when it is longer by more than 8 bytes than what
// the current pairing of the files already gives there, and each pairing is then stretched
// forwards and backwards as long as more than half of its bytes agree. Empty on success, else
// why not (an old file of 2 GiB or more).
std::string diff(const std::uint8_t *old, std::size_t oldSize, const std::uint8_t *now,
                 std::size_t newSize, bsdpatch::Streams *streams);

// Makes the patch from oldPath to newPath, its streams compressed at the given zstd level.
// False with a reason.
bool make(const QString &oldPath, const QString &newPath, const QString &patchPath, int level,
          QString *reason);

} // namespace bsdiff
