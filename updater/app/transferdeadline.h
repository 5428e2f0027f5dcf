#pragma once

#include <QtGlobal>

// A transfer of a file (one of the update's, a patch, the complete installer) must end by a
// deadline counted from its start: time for the connection and the request, plus what the
// bytes it carries take at the slowest line the updater accepts. The rules for silence
// (libcurl's low-speed rule, the installer's idle time-out) are kept quiet for ever by data
// that trickles in just fast enough; the deadline ends such a transfer all the same, while
// one that keeps above the rate ends before it, however large its file.
constexpr qint64 kTransferDeadlineBaseMs = 30000;
// The slowest line accepted. A transfer alone on it (the complete installer) is held to all
// of it; transfers that run side by side share it, and each is held to its share.
constexpr qint64 kSlowestLineBytesPerSecond = 20 * 1024;

// The deadline of a transfer of `bytes` at `bytesPerSecond` (1 at least), in milliseconds
// after its start. In 64 bits without overflow, even for the largest file at a byte a second.
constexpr qint64 transferDeadlineMs(qint64 bytes, qint64 baseMs, qint64 bytesPerSecond)
{
    const qint64 rate = bytesPerSecond > 1 ? bytesPerSecond : 1;
    const qint64 size = bytes > 0 ? bytes : 0;
    return baseMs + size / rate * 1000 + size % rate * 1000 / rate;
}
