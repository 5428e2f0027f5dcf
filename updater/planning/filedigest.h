#pragma once

#include <QString>

class QIODevice;

// The MD5 of everything left to read on an open device, as 32 lower-case hex digits;
// empty when a read fails. Streams in fixed blocks, so memory stays flat for any size.
QString md5Hex(QIODevice *device);
