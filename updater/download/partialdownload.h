#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

// What an interrupted download leaves beside the installed file, so that a later attempt,
// in this run or the next, asks only for the rest.
//
// The bytes stay in the download's temporary file; a small record beside it says which
// manifest entry they belong to (its Size and Hash) and how the server named that version
// of the file (a strong ETag, or else Last-Modified when the server sends no ETag at all).
// The next attempt sends the name back in If-Range, so a server whose file has changed
// since answers with the whole new file instead of a foreign tail, and a 206 must name the
// same version. Without a record, or with one for another entry or without a name, the
// bytes are not trusted and the download starts from the first byte.
//
// The files of one transfer beside its target: "<target>.~tmp" (the file being fetched),
// "<target>.~patch" (its patch being fetched), "<target>.~zst" (its compressed copy being
// fetched), each with its record ("<target>.~resume", "<target>.~patch.~resume",
// "<target>.~zst.~resume"), and "<target>.~patched" (a patch being applied or a compressed
// copy being decoded).
namespace partialdownload {

struct Record
{
    qint64 size = 0;
    QString hash;         // MD5 hex of the whole file, compared ignoring case
    QByteArray validator; // the strong ETag as sent (quotes included), or Last-Modified
};

// Files below this size are never resumed: fetching them again costs less than keeping a
// record for every one of them (a write, and a removal once the file is in place).
constexpr qint64 kMinResumableSize = 64 * 1024;

inline bool isResumable(qint64 size)
{
    return size >= kMinResumableSize;
}

// The record's file for a temporary file: "<file>.~tmp" -> "<file>.~resume".
QString recordPath(const QString &temporary);

// The validator a response offers: its strong ETag; its Last-Modified only when it has no
// ETag at all (a date may not stand in If-Range for a weak tag, whose version it cannot
// tell apart); else empty, a response that cannot be resumed safely.
QByteArray validatorOf(const QByteArray &etag, const QByteArray &lastModified);

// Reads a record's bytes. Size must be a whole number in range: a damaged record is not
// one, whatever it holds.
bool parseRecord(const QByteArray &bytes, Record *record);

// Replaces the record. Not flushed to disk: a record torn by a crash no longer reads as one,
// and bytes it wrongly vouched for would still fail the file's digest.
bool writeRecord(const QString &temporary, const Record &record);

// How many bytes of the temporary file an attempt for this entry may keep: those of the
// file when a record for the same Size and Hash with a validator lies beside it and the
// file is shorter than the entry; otherwise 0 (at once, for a file that is not resumable).
// *validator receives the record's name.
qint64 resumableBytes(const QString &temporary, qint64 size, const QString &hash,
                      QByteArray *validator = nullptr);

// Removes the record of the temporary file of an entry of `size` bytes. Entries too small to
// be resumed never have one, and cost no call to the file system.
void forgetRecord(const QString &temporary, qint64 size);

// Removes the temporary file and its record.
void discard(const QString &temporary);

// What the current release still wants resumed beside one of its files: the entry's own
// Size and Hash for "<target>.~tmp", its patch's for "<target>.~patch" when a patch is
// offered (patchSize 0: none), and its compressed copy's for "<target>.~zst" (the same).
struct Wanted
{
    qint64 size = 0;
    QString hash;
    qint64 patchSize = 0;
    QString patchHash;
    qint64 compressedSize = 0;
    QString compressedHash;
};

// Removes, under the installation folder, every transfer file that no entry of the release
// wants any more: those of files no longer listed or already current, records for another
// version of a file, a patch's or compressed copy's bytes when none is offered, and
// results left half made. `wanted` is keyed by the target's path under the folder, lower case (the
// installation's file system ignores case). Returns the number of files removed.
int removeStale(const QString &destDir, const QHash<QString, Wanted> &wanted);

} // namespace partialdownload
