#include "releaseswitch.h"

#include "filedigest.h"
#include "fileops.h"
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// A journal of many thousand entries is a few MiB; anything far larger is not ours.
constexpr qint64 kMaxJournalSize = 64 * 1024 * 1024;

// Whether the file is exactly that version: its size, then (when known) its MD5.
bool holds(const QString &path, qint64 size, const QString &md5)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != size)
        return false;
    if (md5.isEmpty())
        return true;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && md5Hex(&file).compare(md5, Qt::CaseInsensitive) == 0;
}

} // namespace

bool SwitchFiles::move(const QString &from, const QString &to)
{
    return winsys::moveFile(native(from), native(to)) == 0;
}

bool SwitchFiles::remove(const QString &path)
{
    return QFile::remove(path);
}

bool SwitchFiles::flushFolder(const QString &folder)
{
    return winsys::flushFolder(native(folder)) == 0;
}

void SwitchFiles::scheduleDeleteAtReboot(const QString &path)
{
    winsys::scheduleDeleteAtReboot(path);
}

SwitchFiles &SwitchFiles::system()
{
    static SwitchFiles files;
    return files;
}

QString SwitchRecovery::logLine() const
{
    QString line;
    switch (kind) {
    case NoJournal:
        return QString();
    case Finished:
        line = QStringLiteral("Interrupted switch finished: the %1 file(s) of the new release "
                              "are in place")
                   .arg(entries);
        break;
    case Undone:
        line = QStringLiteral("Interrupted switch undone: the %1 file(s) of the old release are "
                              "back; the new ones wait, verified, for the next update")
                   .arg(entries);
        break;
    case Unresolved:
        line = entries == 0
                   ? QStringLiteral("Interrupted switch: no entry of its journal could be read; "
                                    "the next update replaces what differs")
               : failure.isEmpty()
                   ? QStringLiteral("Interrupted switch left %1 file(s) holding neither release "
                                    "(%2); the next update replaces them")
                         .arg(neither.size())
                         .arg(neither.join(QStringLiteral(", ")))
                   : QStringLiteral("Interrupted switch could not be completed, its journal "
                                    "stays for the next start: %1")
                         .arg(failure);
        break;
    }
    if (damaged)
        line = QStringLiteral("Switch journal damaged (%1 entries readable), the installation "
                              "was compared with both releases. ")
                   .arg(entries) +
               line;
    return line;
}

ReleaseSwitch::ReleaseSwitch(const QString &installDir, SwitchFiles &files)
    : m_installDir(QDir::cleanPath(installDir)), m_files(files)
{
}

bool ReleaseSwitch::run(const QList<SwitchEntry> &entries, QString *error)
{
    if (!switchjournal::write(m_installDir, entries, error))
        return false;
    for (int i = 0; i < entries.size(); ++i) {
        if (forward(entries.at(i), error))
            continue;
        // Back to the old release, newest first; the new files stay staged.
        const SwitchEntry &failed = entries.at(i);
        bool undone = !failed.hadOldFile() || QFileInfo::exists(target(failed));
        for (int j = i - 1; j >= 0; --j) {
            QString ignored;
            undone = backward(entries.at(j), &ignored) && undone;
        }
        // A file that could not be put back leaves the journal to the next start.
        if (undone && flushFolders(entries.mid(0, i)))
            m_files.remove(switchjournal::path(m_installDir));
        return false;
    }
    complete(entries);
    return true;
}

bool ReleaseSwitch::forward(const SwitchEntry &entry, QString *error)
{
    const QString installed = target(entry);
    const QString aside = SwitchEntry::asidePath(installed);
    // Tried first and asked about only when it fails: a switch of thousands of small files
    // is made of little else than these renames.
    bool present = m_files.move(installed, aside);
    if (!present && QFileInfo::exists(installed)) {
        // What an earlier update left aside (a file that was in use then) takes the name.
        m_files.remove(aside);
        present = m_files.move(installed, aside);
        if (!present) {
            *error = QStringLiteral("Cannot move %1 aside").arg(entry.path);
            return false;
        }
    }
    if (!m_files.move(SwitchEntry::stagedPath(installed), installed)) {
        if (present)
            m_files.move(aside, installed);
        *error = QStringLiteral("Cannot put the new %1 in place").arg(entry.path);
        return false;
    }
    return true;
}

bool ReleaseSwitch::backward(const SwitchEntry &entry, QString *error)
{
    const QString installed = target(entry);
    const QString aside = SwitchEntry::asidePath(installed);
    if (!m_files.move(installed, SwitchEntry::stagedPath(installed)) ||
        (entry.hadOldFile() && !m_files.move(aside, installed))) {
        *error = QStringLiteral("Cannot put the old %1 back").arg(entry.path);
        return false;
    }
    return true;
}

bool ReleaseSwitch::flushFolders(const QList<SwitchEntry> &entries)
{
    QSet<QString> folders;
    for (const SwitchEntry &entry : entries)
        folders.insert(QFileInfo(target(entry)).path());
    bool flushed = true;
    for (const QString &folder : qAsConst(folders))
        flushed = m_files.flushFolder(folder) && flushed;
    return flushed;
}

void ReleaseSwitch::complete(const QList<SwitchEntry> &entries)
{
    // The journal goes only once every rename is on disk: until then a power cut may still
    // undo some of them, and the next start must find the journal to see to it.
    flushFolders(entries);
    m_files.remove(switchjournal::path(m_installDir));
    m_files.flushFolder(m_installDir);
}

void ReleaseSwitch::discardOldFiles(const QList<SwitchEntry> &entries)
{
    for (const SwitchEntry &entry : entries) {
        if (!entry.hadOldFile())
            continue;
        const QString aside = SwitchEntry::asidePath(target(entry));
        if (!m_files.remove(aside) && QFileInfo::exists(aside))
            m_files.scheduleDeleteAtReboot(aside); // still in use
    }
}

SwitchRecovery ReleaseSwitch::recover()
{
    SwitchRecovery recovery;
    const QString journal = switchjournal::path(m_installDir);
    QFile file(journal);
    if (!file.exists())
        return recovery;
    const QByteArray bytes =
        file.open(QIODevice::ReadOnly) ? file.read(kMaxJournalSize) : QByteArray();
    file.close();
    const switchjournal::Contents contents = switchjournal::decode(bytes);
    const QList<SwitchEntry> &entries = contents.entries;
    recovery.damaged = !contents.whole;
    recovery.entries = entries.size();

    // What each file holds now, by content alone.
    struct State
    {
        bool targetNew = false;
        bool stagedNew = false;
        bool targetOld = false;
        bool asideOld = false;
    };
    QVector<State> states(entries.size());
    bool canFinish = true;
    bool canUndo = true;
    for (int i = 0; i < entries.size(); ++i) {
        const SwitchEntry &entry = entries.at(i);
        const QString installed = target(entry);
        State &state = states[i];
        state.targetNew = holds(installed, entry.size, entry.md5);
        state.stagedNew =
            !state.targetNew && holds(SwitchEntry::stagedPath(installed), entry.size, entry.md5);
        state.targetOld = entry.hadOldFile()
                              ? !state.targetNew && holds(installed, entry.oldSize, entry.oldMd5)
                              : !QFileInfo::exists(installed);
        state.asideOld = entry.hadOldFile() && !state.targetOld &&
                         holds(SwitchEntry::asidePath(installed), entry.oldSize, entry.oldMd5);
        const bool finishable = state.targetNew || state.stagedNew;
        const bool undoable = !entry.hadOldFile() || state.targetOld || state.asideOld;
        canFinish = canFinish && finishable;
        canUndo = canUndo && undoable;
        if (!finishable && !undoable)
            recovery.neither.append(entry.path);
    }

    if (entries.isEmpty()) {
        // Nothing to compare with: the next pass compares every file with the manifest.
        m_files.remove(journal);
        recovery.kind = SwitchRecovery::Unresolved;
        return recovery;
    }
    if (canFinish) {
        for (int i = 0; i < entries.size() && recovery.failure.isEmpty(); ++i) {
            if (!states.at(i).targetNew)
                forward(entries.at(i), &recovery.failure);
        }
        if (recovery.failure.isEmpty()) {
            complete(entries);
            discardOldFiles(entries);
            recovery.kind = SwitchRecovery::Finished;
            return recovery;
        }
    } else if (canUndo) {
        for (int i = entries.size() - 1; i >= 0 && recovery.failure.isEmpty(); --i) {
            const SwitchEntry &entry = entries.at(i);
            const State &state = states.at(i);
            const QString installed = target(entry);
            const QString staged = SwitchEntry::stagedPath(installed);
            bool ok = true;
            if (state.targetNew) {
                // Kept verified under its staged name, so the next run need not fetch it.
                m_files.remove(staged);
                ok = m_files.move(installed, staged);
            } else if (!state.targetOld && QFileInfo::exists(installed)) {
                ok = m_files.remove(installed); // holds neither release
            }
            if (ok && !state.targetOld && state.asideOld)
                ok = m_files.move(SwitchEntry::asidePath(installed), installed);
            if (!ok)
                recovery.failure = QStringLiteral("Cannot put the old %1 back").arg(entry.path);
        }
        if (recovery.failure.isEmpty()) {
            flushFolders(entries);
            m_files.remove(journal);
            m_files.flushFolder(m_installDir);
            recovery.kind = SwitchRecovery::Undone;
            return recovery;
        }
    } else {
        // Neither release can be made whole from what is here. The journal can do no more:
        // the next pass compares every file with the manifest and replaces what differs.
        m_files.remove(journal);
        recovery.kind = SwitchRecovery::Unresolved;
        return recovery;
    }
    recovery.kind = SwitchRecovery::Unresolved;
    return recovery;
}
