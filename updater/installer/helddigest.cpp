/*
 * Hashes a held file from offset 0 in pieces of up to 1 MiB until a read returns zero bytes; a
 * failed read discards the partial hash.
 */
#include "helddigest.h"

#include "heldfile.h"

#include <vector>

QByteArray heldDigestHex(const winsys::HeldFile &file, QCryptographicHash::Algorithm algorithm)
{
    QCryptographicHash hash(algorithm);
    std::vector<char> buffer(1024 * 1024);
    quint64 offset = 0;
    for (;;) {
        std::size_t got = 0;
        if (file.readAt(offset, buffer.data(), buffer.size(), &got) != 0)
            return QByteArray();
        if (got == 0)
            return hash.result().toHex();
        hash.addData(buffer.data(), int(got));
        offset += got;
    }
}
