#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>

// RssAnon of /proc/self/status in KiB: the private memory resident, without the pages of
// mapped files; 0 where there is none.
inline qint64 anonymousKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}
