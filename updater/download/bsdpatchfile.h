#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>

// Patches of the executable class (bsdpatch.h) applied to files, as zstdpatch::apply applies
// today's: the old file and the patch mapped, the new file written through a mapping, within
// the same address-space budget (zstdpatch::fitsAddressSpace). Only the three decoders'
// windows are private memory, whatever the files' sizes.
namespace bsdpatch {

// Writes the file of newSize bytes that the patch makes from oldPath into outPath
// (replaced), and its MD5 as lower-case hex into *md5, taken from each piece as it is made.
// False with a short English reason on any failure (a patch of another format included),
// outPath then in any state. A non-zero *stop ends the work between two pieces (false,
// reason "stopped").
bool applyFile(const QString &oldPath, const QString &patchPath, const QString &outPath,
               qint64 newSize, QString *md5, QString *reason,
               const std::atomic<int> *stop = nullptr);

} // namespace bsdpatch
