#include "switchjournal.h"

#include "fileops.h"
#include "manifestcheck.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace switchjournal {

namespace {

const QLatin1String kJournalName("Update.switch");
const QLatin1String kKind("release-switch");
constexpr int kVersion = 1;

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QByteArray line(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

bool isMd5(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return pattern.match(text).hasMatch();
}

bool readEntry(const QJsonObject &object, SwitchEntry *entry)
{
    const QString path = object.value(QLatin1String("Path")).toString();
    // The other two names are stored for whoever reads the journal by eye; the switch only
    // ever uses the ones derived from the path, so a damaged line cannot point elsewhere.
    if (!isSafeManifestPath(path) ||
        object.value(QLatin1String("Staged")).toString() != SwitchEntry::stagedPath(path) ||
        object.value(QLatin1String("Aside")).toString() != SwitchEntry::asidePath(path))
        return false;
    qint64 size = 0;
    qint64 oldSize = 0;
    const QString md5 = object.value(QLatin1String("Md5")).toString();
    const QString oldMd5 = object.value(QLatin1String("OldMd5")).toString();
    if (!isWholeJsonNumber(object.value(QLatin1String("Size")), &size) || size < 0 || !isMd5(md5) ||
        !isWholeJsonNumber(object.value(QLatin1String("OldSize")), &oldSize) || oldSize < -1 ||
        (!oldMd5.isEmpty() && !isMd5(oldMd5)))
        return false;
    entry->path = path;
    entry->size = size;
    entry->md5 = md5;
    entry->oldSize = oldSize;
    entry->oldMd5 = oldSize < 0 ? QString() : oldMd5;
    return true;
}

} // namespace

QString path(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath(kJournalName);
}

QByteArray encode(const QList<SwitchEntry> &entries)
{
    QByteArray text = line({{QStringLiteral("Journal"), kKind},
                            {QStringLiteral("Version"), kVersion},
                            {QStringLiteral("Entries"), entries.size()}});
    for (const SwitchEntry &entry : entries)
        text += line({{QStringLiteral("Path"), entry.path},
                      {QStringLiteral("Staged"), SwitchEntry::stagedPath(entry.path)},
                      {QStringLiteral("Aside"), SwitchEntry::asidePath(entry.path)},
                      {QStringLiteral("Size"), double(entry.size)},
                      {QStringLiteral("Md5"), entry.md5},
                      {QStringLiteral("OldSize"), double(entry.oldSize)},
                      {QStringLiteral("OldMd5"), entry.oldMd5}});
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
    return text + line({{QStringLiteral("End"), entries.size()},
                        {QStringLiteral("Md5"), QString::fromLatin1(digest)}});
}

Contents decode(const QByteArray &bytes)
{
    Contents contents;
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
        if (start == 0) {
            if (object.value(QLatin1String("Journal")).toString() == kKind &&
                object.value(QLatin1String("Version")).toInt() == kVersion)
                isWholeJsonNumber(object.value(QLatin1String("Entries")), &announced);
        } else if (object.contains(QLatin1String("End"))) {
            qint64 count = -1;
            const QByteArray digest =
                QCryptographicHash::hash(bytes.left(start), QCryptographicHash::Md5).toHex();
            ended = isWholeJsonNumber(object.value(QLatin1String("End")), &count) &&
                    count == announced &&
                    object.value(QLatin1String("Md5")).toString().toLatin1() == digest &&
                    end + 1 == bytes.size();
            break;
        } else if (readEntry(object, &entry)) {
            contents.entries.append(entry);
        } else {
            announced = -2; // a line that is no entry: whatever follows, not whole
        }
        start = end + 1;
    }
    contents.whole = ended && announced == contents.entries.size();
    return contents;
}

bool write(const QString &installDir, const QList<SwitchEntry> &entries, QString *error)
{
    const QString target = path(installDir);
    const QString temporary = target + QStringLiteral(".~tmp");
    const QByteArray bytes = encode(entries);
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        *error = QStringLiteral("Cannot write %1: %2").arg(temporary, file.errorString());
        file.close();
        QFile::remove(temporary);
        return false;
    }
    file.close();
    unsigned long code = winsys::flushFileToDisk(native(temporary));
    if (code == 0)
        code = winsys::replaceFileAtomically(native(temporary), native(target));
    if (code != 0) {
        *error = QStringLiteral("Cannot put the switch journal in place (error %1)").arg(code);
        QFile::remove(temporary);
        return false;
    }
    return true;
}

} // namespace switchjournal
