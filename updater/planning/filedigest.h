#pragma once

#include <QString>

#include <atomic>

class QIODevice;

// The MD5 of everything left to read on an open device, as 32 lower-case hex digits;
// empty when a read fails. Streams in fixed blocks, so memory stays flat for any size.
QString md5Hex(QIODevice *device);

// The SHA-256 of everything left to read on an open device, as 64 lower-case hex digits;
// empty when a read fails. Asked for only when the manifest is signed, so the common pass
// pays for one digest. A non-zero *stop ends the reading between two blocks (empty too).
QString sha256Hex(QIODevice *device, const std::atomic<int> *stop = nullptr);
