#include "filedigest.h"

#include <QCryptographicHash>
#include <QIODevice>

QString md5Hex(QIODevice *device)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    char block[65536];
    for (;;) {
        const qint64 got = device->read(block, sizeof block);
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        hash.addData(block, int(got));
    }
    return QString::fromLatin1(hash.result().toHex());
}
