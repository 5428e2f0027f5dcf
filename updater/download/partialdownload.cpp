/*
 * Keeps the bytes of an interrupted transfer usable by storing a small JSON record beside them.
 * validatorOf picks the name that the server's version goes by, writeRecord stores it with the
 * size and hash, and resumableBytes later checks all three against the wanted entry and answers
 * with a byte count, 0 meaning a start from nothing. No state is held in memory between calls: the
 * disk is the state, and recordPath is what ties a record to its bytes. removeStale sweeps a whole
 * folder by the same naming scheme, working back from a file's suffixes to its target.
 */
#include "partialdownload.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>

namespace partialdownload {

namespace {

const QLatin1String kTemporarySuffix(".~tmp");
const QLatin1String kRecordSuffix(".~resume");
const QLatin1String kPatchSuffix(".~patch");
const QLatin1String kPatchedSuffix(".~patched");
const QLatin1String kCompressedSuffix(".~zst");
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr qint64 kMaxRecordSize = 4096;
// Far above any file an update may list, and exact as a double.
constexpr double kLargestSize = double(qint64(1) << 40);

bool readRecord(const QString &temporary, Record *record)
{
    QFile file(recordPath(temporary));
    // The size is checked before reading, so an oversized file is rejected whole rather than
    // parsed from its first 4096 bytes.
    return file.open(QIODevice::ReadOnly) && file.size() <= kMaxRecordSize &&
           parseRecord(file.read(kMaxRecordSize), record);
}

// Whether the record beside `temporary` names exactly this version of a file.
bool recordNames(const QString &temporary, qint64 size, const QString &hash)
{
    Record record;
    return readRecord(temporary, &record) && record.size == size &&
           record.hash.compare(hash, Qt::CaseInsensitive) == 0;
}

// A validator goes back to the server in a header line: printable ASCII only.
bool isHeaderSafe(const QByteArray &value)
{
    for (const char c : value) {
        // This rejects CR and LF, which would end the header line early. An empty value passes, so
        // callers test for emptiness themselves.
        if (uchar(c) < 0x20 || uchar(c) > 0x7e)
            return false;
    }
    return true;
}

} // namespace

QString recordPath(const QString &temporary)
{
    QString base = temporary;
    // Only the .~tmp suffix is replaced; others are kept, so "a.dll.~tmp" gives "a.dll.~resume"
    // while "a.dll.~patch" gives "a.dll.~patch.~resume", and the two records never collide.
    if (base.endsWith(kTemporarySuffix))
        base.chop(kTemporarySuffix.size());
    return base + QLatin1String(".~resume");
}

QByteArray validatorOf(const QByteArray &etag, const QByteArray &lastModified)
{
    const QByteArray tag = etag.trimmed();
    // Any tag at all settles the answer here, so an unusable one such as W/"x" yields empty and
    // never falls through to the date. The length test rejects a lone quote, which both starts and
    // ends with one.
    if (!tag.isEmpty())
        return tag.startsWith('"') && tag.endsWith('"') && tag.size() >= 2 && isHeaderSafe(tag)
                   ? tag
                   : QByteArray();
    const QByteArray date = lastModified.trimmed();
    return isHeaderSafe(date) ? date : QByteArray();
}

bool parseRecord(const QByteArray &bytes, Record *record)
{
    // Bytes that are not valid JSON give an empty object, whose missing Size then fails the check
    // below.
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    const QJsonValue size = object.value(QLatin1String("Size"));
    if (!size.isDouble())
        return false;
    // Converting a double out of range (1e300) to an integer is undefined, not a large number.
    const double d = size.toDouble();
    if (!(d >= 0 && d <= kLargestSize) || std::floor(d) != d)
        return false;
    // The caller's record is written only from here on, so a rejected one leaves it untouched. A
    // missing Hash or Validator becomes empty rather than an error.
    record->size = qint64(d);
    record->hash = object.value(QLatin1String("Hash")).toString();
    record->validator = object.value(QLatin1String("Validator")).toString().toLatin1();
    return true;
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
    // Cleared before any early return, so a result of 0 always comes with an empty validator.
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
    // A file already at full length is not resumable, since no bytes would be left to ask for: of
    // 100000 wanted, 40000 on disk returns 40000, but 100000 returns 0.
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
    // The bytes go first: if only the record survives, resumableBytes finds no file and returns 0.
    QFile::remove(temporary);
    QFile::remove(recordPath(temporary));
}

int removeStale(const QString &destDir, const QHash<QString, Wanted> &wanted)
{
    // Collected first: the walk must not see its own removals.
    QStringList found;
    QDirIterator it(destDir,
                    {QStringLiteral("*.~tmp"), QStringLiteral("*.~resume"),
                     QStringLiteral("*.~patch"), QStringLiteral("*.~zst"),
                     QStringLiteral("*.~patched")},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();

    int removed = 0;
    const auto remove = [&removed](const QString &path) {
        if (QFile::remove(path))
            ++removed;
    };
    const auto entryOf = [&](const QString &stem) {
        // Only the folder's own length is cut off, so with destDir "C:/App" the key for
        // "C:/App/bin/A.dll" is "/bin/a.dll", leading slash included. The keys of `wanted` must
        // follow the same form.
        return wanted.constFind(stem.mid(destDir.size()).toLower());
    };
    for (const QString &file : qAsConst(found)) {
        const bool isRecord = file.endsWith(kRecordSuffix);
        QString base = isRecord ? file.chopped(kRecordSuffix.size()) : file;
        if (base.endsWith(kPatchedSuffix)) {
            const auto entry = entryOf(base.chopped(kPatchedSuffix.size()));
            // A result file has no size or hash to compare, so it stays as long as its target
            // still offers a patch or a compressed copy.
            if (entry == wanted.constEnd() || (entry->patchSize == 0 && entry->compressedSize == 0))
                remove(file);
            continue;
        }
        // The transfer the file belongs to, and the version of its bytes the release wants
        // (size 0: none).
        QLatin1String transfer = kTemporarySuffix;
        // "a.dll.~patch.~resume" arrives here as "a.dll.~patch" and matches the patch suffix.
        // "a.dll.~resume" arrives as plain "a.dll", matches nothing and keeps the default, which
        // is right because its bytes are in "a.dll.~tmp".
        for (const QLatin1String &suffix : {kPatchSuffix, kCompressedSuffix, kTemporarySuffix}) {
            if (base.endsWith(suffix)) {
                transfer = suffix;
                base.chop(suffix.size());
                break;
            }
        }
        const auto entry = entryOf(base);
        qint64 size = 0;
        QString hash;
        if (entry != wanted.constEnd()) {
            size = transfer == kPatchSuffix        ? entry->patchSize
                   : transfer == kCompressedSuffix ? entry->compressedSize
                                                   : entry->size;
            hash = transfer == kPatchSuffix        ? entry->patchHash
                   : transfer == kCompressedSuffix ? entry->compressedHash
                                                   : entry->hash;
        }
        if (size == 0) {
            remove(file);
            continue;
        }
        // A record for another version takes its bytes with it.
        const QString temporary = base + transfer;
        // Bytes are not judged on their own turn, only through their record, so the order in which
        // the walk found the two does not matter. Bytes without a record stay here, and
        // resumableBytes returns 0 for them.
        if (isRecord && !recordNames(temporary, size, hash)) {
            remove(file);
            remove(temporary);
        }
    }
    return removed;
}

} // namespace partialdownload
