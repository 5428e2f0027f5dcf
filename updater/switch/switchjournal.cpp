/*
 * Turns a switch's entries into the journal's text and back, and puts that text in place on disk.
 * encode writes a header, one line per entry and a closing digest; decode walks the same lines,
 * keeps every entry that passes readEntry, and reports separately whether the whole was intact.
 * The switch id ties the parts together: aside names are built from it, and when the header is
 * lost the first good entry supplies it. write runs encode's bytes through SwitchFiles in a fixed
 * order: temporary file, flush, replace.
 */
#include "switchjournal.h"

#include "manifestcheck.h"
#include "switchfiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace switchjournal {

namespace {

const QLatin1String kJournalName("Update.switch");
const QLatin1String kKind("release-switch");
// 2: the aside names carry the switch's id. A journal of version 1 (an older updater's,
// aside names "<target>_Old") is still read.
constexpr int kVersion = 2;

// Compact JSON holds no raw line feed, since one inside a string is escaped, so the byte added
// here marks the end of a record reliably and decode can split on it.
QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool isMd5(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return pattern.match(text).hasMatch();
}

// The id an entry's aside name carries, or an empty string for an older updater's name.
bool asideId(const QString &path, const QString &aside, QString *id)
{
    if (aside == SwitchEntry::asidePath(path, QString())) {
        id->clear();
        return true;
    }
    // For "/bin/core.dll" and "/bin/core.dll.0a1b2c3d_Old" this skips the path and the dot and
    // takes "0a1b2c3d". The name is then rebuilt from that id and compared whole, so extra or
    // altered characters around it are refused.
    const QString candidate = aside.mid(path.size() + 1, 8);
    if (!isSwitchId(candidate) || aside != SwitchEntry::asidePath(path, candidate))
        return false;
    *id = candidate;
    return true;
}

// `*switchId` is null until the header or an entry has said it.
bool readEntry(const QJsonObject &object, SwitchEntry *entry, QString *switchId)
{
    const QString path = object.value(QLatin1String("Path")).toString();
    // The other two names are stored for whoever reads the journal by eye; the switch only
    // ever uses the ones derived from the path and the id, so a damaged line cannot point
    // elsewhere.
    QString id;
    if (!isSafeManifestPath(path) ||
        object.value(QLatin1String("Staged")).toString() != SwitchEntry::stagedPath(path) ||
        !asideId(path, object.value(QLatin1String("Aside")).toString(), &id))
        return false;
    // The first good entry sets the id when the header gave none, and every later entry must
    // agree. An older updater's name leaves id null, so it is stored as an empty but non-null
    // string; otherwise the next entry would count as the first again and could bring in a
    // different id.
    if (switchId->isNull())
        *switchId = id.isNull() ? QLatin1String("") : id;
    else if (*switchId != id)
        return false;
    qint64 size = 0;
    qint64 oldSize = 0;
    const QString md5 = object.value(QLatin1String("Md5")).toString();
    const QString oldMd5 = object.value(QLatin1String("OldMd5")).toString();
    // An old size of -1 is legal and means there was no installed file; anything lower is refused.
    // An empty old MD5 is accepted too, because the old file may have been unreadable.
    if (!isWholeJsonNumber(object.value(QLatin1String("Size")), &size) || size < 0 || !isMd5(md5) ||
        !isWholeJsonNumber(object.value(QLatin1String("OldSize")), &oldSize) || oldSize < -1 ||
        (!oldMd5.isEmpty() && !isMd5(oldMd5)))
        return false;
    entry->path = path;
    entry->size = size;
    entry->md5 = md5;
    entry->oldSize = oldSize;
    // Without an old file a digest has nothing to describe, so it is dropped even if the line
    // carries one.
    entry->oldMd5 = oldSize < 0 ? QString() : oldMd5;
    return true;
}

} // namespace

QString path(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath(kJournalName);
}

QString newSwitchId()
{
    // Padded with zeros to the fixed width isSwitchId demands: 0x2f becomes "0000002f".
    return QStringLiteral("%1").arg(QRandomGenerator::system()->generate(), 8, 16,
                                    QLatin1Char('0'));
}

bool isSwitchId(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{8}$"));
    return pattern.match(text).hasMatch();
}

QByteArray encode(const QString &switchId, const QList<SwitchEntry> &entries)
{
    QByteArray text = line({{QStringLiteral("Journal"), kKind},
                            {QStringLiteral("Version"), kVersion},
                            {QStringLiteral("Switch"), switchId},
                            {QStringLiteral("Entries"), entries.size()}});
    for (const SwitchEntry &entry : entries)
        text += line({{QStringLiteral("Path"), entry.path},
                      {QStringLiteral("Staged"), SwitchEntry::stagedPath(entry.path)},
                      {QStringLiteral("Aside"), SwitchEntry::asidePath(entry.path, switchId)},
                      {QStringLiteral("Size"), double(entry.size)},
                      {QStringLiteral("Md5"), entry.md5},
                      {QStringLiteral("OldSize"), double(entry.oldSize)},
                      {QStringLiteral("OldMd5"), entry.oldMd5}});
    // Covers the header and all entry lines with their line feeds, which is exactly what decode
    // hashes as the bytes before the last line.
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
    return text + line({{QStringLiteral("End"), entries.size()},
                        {QStringLiteral("Md5"), QString::fromLatin1(digest)}});
}

Contents decode(const QByteArray &bytes)
{
    Contents contents;
    QString switchId; // null: not known yet
    // Negative values stand for a header not read (-1) or a bad line (-2). Neither can equal the
    // number of entries, so the final comparison fails for both.
    qint64 announced = -1;
    bool ended = false;
    qsizetype start = 0;
    while (start < bytes.size()) {
        const qsizetype end = bytes.indexOf('\n', start);
        // A line without its line feed was cut: it is not read, whatever it holds.
        if (end < 0)
            break;
        const QByteArray text = bytes.mid(start, end - start);
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        SwitchEntry entry;
        // The header counts only at the first byte. If it does not fit, switchId stays null and
        // the entries below may still supply it; a version 1 header sets it to empty, which then
        // binds the entries to the older aside names.
        if (start == 0) {
            const int version = object.value(QLatin1String("Version")).toInt();
            const QString id = object.value(QLatin1String("Switch")).toString();
            if (object.value(QLatin1String("Journal")).toString() == kKind &&
                ((version == kVersion && isSwitchId(id)) || (version == 1 && id.isEmpty()))) {
                isWholeJsonNumber(object.value(QLatin1String("Entries")), &announced);
                switchId = version == 1 ? QLatin1String("") : id;
            }
        } else if (object.contains(QLatin1String("End"))) {
            qint64 count = -1;
            const QByteArray digest =
                QCryptographicHash::hash(bytes.left(start), QCryptographicHash::Md5).toHex();
            // The closing line must repeat the header's count, match the digest of everything
            // before it and be the last thing in the file; bytes after it make the journal not
            // whole.
            ended = isWholeJsonNumber(object.value(QLatin1String("End")), &count) &&
                    count == announced &&
                    object.value(QLatin1String("Md5")).toString().toLatin1() == digest &&
                    end + 1 == bytes.size();
            break;
        } else if (readEntry(object, &entry, &switchId)) {
            contents.entries.append(entry);
        } else {
            // Reading goes on after a bad line so that later entries are still recovered. With
            // three entries announced and one damaged, the caller gets two and whole stays false.
            announced = -2; // a line that is no entry: whatever follows, not whole
        }
        start = end + 1;
    }
    contents.whole = ended && announced == contents.entries.size();
    contents.switchId = switchId.isNull() ? QString() : switchId;
    return contents;
}

bool write(SwitchFiles &files, const QString &installDir, const QString &switchId,
           const QList<SwitchEntry> &entries, QString *error)
{
    const QString target = path(installDir);
    const QString temporary = target + QStringLiteral(".~tmp");
    // Each step runs only if the one before gave 0. The flush has to come before the replace: the
    // other way round, a power cut could leave the journal's final name on a file whose bytes
    // never reached the disk.
    unsigned long code = files.writeFile(temporary, encode(switchId, entries));
    if (code == 0)
        code = files.flushFile(temporary);
    if (code == 0)
        code = files.replace(temporary, target);
    if (code != 0) {
        *error = QStringLiteral("Cannot put the switch journal in place (error %1)").arg(code);
        // Reached only on failure; the result is ignored because the first error is the one
        // reported.
        files.remove(temporary);
        return false;
    }
    return true;
}

bool write(const QString &installDir, const QList<SwitchEntry> &entries, QString *error)
{
    return write(SwitchFiles::system(), installDir, newSwitchId(), entries, error);
}

} // namespace switchjournal
