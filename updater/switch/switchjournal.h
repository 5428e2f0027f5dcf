#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

class SwitchFiles;

// One installed file that a switch replaces: the new file, verified and waiting beside it
// under its staged name, and what the file held before, so that either release can be told
// apart on disk by size and MD5 alone.
struct SwitchEntry
{
    QString path; // as the manifest names it: "/bin/core.dll"
    qint64 size = 0;
    QString md5;         // of the new file, lower or upper case
    qint64 oldSize = -1; // of the installed file before the switch; -1: there was none
    QString oldMd5;      // empty when it could not be read; then its size alone tells it

    bool hadOldFile() const { return oldSize >= 0; }
    // Where the new file waits, and where the installed one goes, both beside the target. The
    // aside name carries the switch's own id: a file still in use is deleted at the next
    // restart by that name, and a later switch before the restart must not lend the same
    // name to the only copy of a file. An empty id is the name older updaters used.
    static QString stagedPath(const QString &target) { return target + QStringLiteral(".~tmp"); }
    static QString asidePath(const QString &target, const QString &switchId)
    {
        return switchId.isEmpty() ? target + QStringLiteral("_Old")
                                  : target + QLatin1Char('.') + switchId + QStringLiteral("_Old");
    }
};

// The record of a switch in progress, in the installation folder: written whole and flushed
// before the first file changes, removed once the last is in place. A process that dies in
// between leaves it for the next start, which makes the installation one release again.
//
// Text, one JSON object per line: a header naming the switch's id and the count, one line per entry
// in the order of the switch, and a last line with the MD5 of every byte before it. A journal that
// lacks its last line or whose digest does not match is damaged: its entry lines are still
// read one by one, but nothing it says is taken on trust.
namespace switchjournal {

// The journal's file in the installation folder.
QString path(const QString &installDir);

// A new switch's id: 8 random hex digits.
QString newSwitchId();
// Whether the text is such an id.
bool isSwitchId(const QString &text);

QByteArray encode(const QString &switchId, const QList<SwitchEntry> &entries);

struct Contents
{
    QString switchId;           // from the header, or (header lost) the entries' aside names
    QList<SwitchEntry> entries; // every entry line that reads as one, in order
    bool whole = false;         // header, entries and digest all present and matching
};
// Never fails: what cannot be read is left out and the contents are not whole. Entries
// whose paths break the manifest's path rule, or whose aside name is not the one the
// switch's id gives, are left out too.
Contents decode(const QByteArray &bytes);

// Writes the journal under a temporary name, flushes it to disk and renames it into place,
// so that what the next start finds is either no journal or this one whole.
bool write(SwitchFiles &files, const QString &installDir, const QString &switchId,
           const QList<SwitchEntry> &entries, QString *error);
// The same with the system's files and a new id.
bool write(const QString &installDir, const QList<SwitchEntry> &entries, QString *error);

} // namespace switchjournal
