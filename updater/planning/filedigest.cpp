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
        // A file answers a short read only at its end; asking again would cost one more
        // system call per file, which shows over thousands of small files.
        if (got < qint64(sizeof block) && !device->isSequential())
            break;
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString sha256Hex(QIODevice *device, const std::atomic<int> *stop)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        if (stop && stop->load(std::memory_order_relaxed) != 0)
            return QString();
        const qint64 got = device->read(block.data(), block.size());
        if (got < 0)
            return QString();
        if (got == 0)
            break;
        hash.addData(block.constData(), int(got));
    }
    return QString::fromLatin1(hash.result().toHex());
}
