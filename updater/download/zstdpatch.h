#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>

// Per-file patches in zstd's patch mode: the new file compressed with the old file as its
// prefix, so that every stretch the two share costs a few bytes of reference.
//
// Applying maps the old file, the patch and the new file and decodes, a piece at a time, straight
// into the new file's mapping: the decoder then needs no window of its own, and the private
// memory it adds is its context alone (well under a megabyte), whatever the files' sizes.
// The old file is opened for reading only and shared, so a loaded library or the running
// updater can be the old file.
namespace zstdpatch {

// In a 32-bit process the three mappings must find room in its 2 GiB of address space
// beside everything else there; a patch whose files together exceed this is not taken.
// A 64-bit process has no such limit.
constexpr qint64 kMaxMapped32 = qint64(768) * 1024 * 1024;

// Whether a patch of these sizes can be applied in this process.
bool fitsAddressSpace(qint64 oldSize, qint64 patchSize, qint64 newSize);

// Writes the file of newSize bytes that the patch makes from oldPath into outPath
// (replaced), and its MD5 as lower-case hex into *md5, taken from each stretch as it is
// decoded rather than read back. The caller compares the digests. False with a short
// English reason on any failure, outPath then in any state. The patch is decoded a piece at
// a time, and a non-zero *stop ends the work between two pieces (false, reason "stopped").
bool apply(const QString &oldPath, const QString &patchPath, const QString &outPath, qint64 newSize,
           QString *md5, QString *reason, const std::atomic<int> *stop = nullptr);

// Makes the patch from oldPath to newPath at the given level, with a window that covers
// both files, as the publisher's tool does. False with a reason.
bool make(const QString &oldPath, const QString &newPath, const QString &patchPath, int level,
          QString *reason);

// A whole file compressed on its own is a patch from nothing: one zstd frame, decoded as a
// patch is, into a mapping of the new file. Its window is then the file itself, which the
// 32-bit budget of mapped bytes already counts, so compress() may use one as large as the file
// (long-distance matching included) at no cost in the updater's memory.
bool decompress(const QString &compressedPath, const QString &outPath, qint64 newSize,
                QString *md5, QString *reason, const std::atomic<int> *stop = nullptr);
bool compress(const QString &path, const QString &compressedPath, int level, QString *reason);

} // namespace zstdpatch
