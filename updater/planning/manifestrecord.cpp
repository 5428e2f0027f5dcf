/*
 * Keeps a single whole number in a small text file. Reading tells a file that does not exist,
 * which counts as 0, from one that cannot be used, which fails.
 */
#include "manifestrecord.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// A decimal number of seconds and a line feed; far more than any value needs.
constexpr qint64 kMaxRecordBytes = 64;

} // namespace

bool ManifestRecord::read(qint64 *issued) const
{
    const QFileInfo info(m_path);
    if (!info.exists()) {
        *issued = 0;
        return true;
    }
    QFile file(m_path);
    // From here on each failure leaves *issued as the caller had it, so its value means something
    // only after true.
    if (!info.isFile() || info.size() > kMaxRecordBytes || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll().trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    if (!ok || value < 0)
        return false;
    *issued = value;
    return true;
}

bool ManifestRecord::write(qint64 issued) const
{
    // Leaving before commit() drops the new text, and the earlier record stays as it was.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QByteArray::number(issued) + '\n';
    if (file.write(text) != text.size())
        return false;
    return file.commit();
}
