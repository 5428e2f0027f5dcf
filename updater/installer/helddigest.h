#pragma once

#include <QByteArray>
#include <QCryptographicHash>

namespace winsys {
class HeldFile;
}

// The digest of a held file, read through the hold rather than by its name, as lower-case
// hex; empty when a read fails.
QByteArray heldDigestHex(const winsys::HeldFile &file, QCryptographicHash::Algorithm algorithm);
