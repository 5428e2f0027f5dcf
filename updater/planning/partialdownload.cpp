/*
 * Lets a later run carry on an interrupted download. A small JSON record beside the temporary file
 * says which size, hash and server validator its bytes belong to. resumableBytes compares that
 * record with the file wanted now and returns how many bytes can be kept, or 0 to start over.
 */
#include "partialdownload.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace partialdownload {

namespace {

const QLatin1String kTemporarySuffix(".~tmp");
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordSize = 4096;

bool readRecord(const QString &temporary, Record *record)
{
    QFile file(recordPath(temporary));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordSize)
        return false;
    // Text that is not JSON yields an empty object, which the test of Size then refuses.
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonValue size = object.value(QLatin1String("Size"));
    if (!size.isDouble())
        return false;
    record->size = qint64(size.toDouble());
    record->hash = object.value(QLatin1String("Hash")).toString();
    record->validator = object.value(QLatin1String("Validator")).toString().toLatin1();
    return true;
}

// A validator goes back to the server in a header line: printable ASCII only.
bool isHeaderSafe(const QByteArray &value)
{
    for (const char c : value) {
        if (uchar(c) < 0x20 || uchar(c) > 0x7e)
            return false;
    }
    return true;
}

} // namespace

QString recordPath(const QString &temporary)
{
    // "a.dll.~tmp" becomes "a.dll.~resume", but "a.dll.~patch" becomes "a.dll.~patch.~resume", so
    // the transfers for one file do not share a record.
    QString base = temporary;
    if (base.endsWith(kTemporarySuffix))
        base.chop(kTemporarySuffix.size());
    return base + QLatin1String(".~resume");
}

QByteArray validatorOf(const QByteArray &etag, const QByteArray &lastModified)
{
    const QByteArray tag = etag.trimmed();
    // A weak tag, W/"...", does not promise identical bytes; it fails the quote test and the date
    // is used instead. The size test refuses a lone quote, which both starts and ends with one.
    if (tag.startsWith('"') && tag.endsWith('"') && tag.size() >= 2)
        return isHeaderSafe(tag) ? tag : QByteArray();
    const QByteArray date = lastModified.trimmed();
    return isHeaderSafe(date) ? date : QByteArray();
}

bool writeRecord(const QString &temporary, const Record &record)
{
    QJsonObject object;
    object.insert(QLatin1String("Size"), double(record.size));
    object.insert(QLatin1String("Hash"), record.hash);
    object.insert(QLatin1String("Validator"), QString::fromLatin1(record.validator));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    QFile file(recordPath(temporary));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

qint64 resumableBytes(const QString &temporary, qint64 size, const QString &hash,
                      QByteArray *validator)
{
    // Cleared first, so that a validator is handed out only together with a count above 0.
    if (validator)
        validator->clear();
    if (!isResumable(size))
        return 0;
    Record record;
    if (!readRecord(temporary, &record) || record.size != size ||
        record.hash.compare(hash, Qt::CaseInsensitive) != 0 || record.validator.isEmpty() ||
        !isHeaderSafe(record.validator))
        return 0;
    const QFileInfo info(temporary);
    // A file already at full length gives 0 too, as there is no remainder to request.
    if (!info.isFile() || info.size() <= 0 || info.size() >= size)
        return 0;
    if (validator)
        *validator = record.validator;
    return info.size();
}

void forgetRecord(const QString &temporary, qint64 size)
{
    if (isResumable(size))
        QFile::remove(recordPath(temporary));
}

void discard(const QString &temporary)
{
    QFile::remove(temporary);
    QFile::remove(recordPath(temporary));
}

} // namespace partialdownload
