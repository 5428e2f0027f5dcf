#include "releaseswitch.h"

#include "filedigest.h"
#include "fileops.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

namespace {

// A journal of many thousand entries is a few MiB; anything far larger is not ours.
constexpr qint64 kMaxJournalSize = 64 * 1024 * 1024;

// A scanner or the client's own start holds a file for moments; a hold that outlasts this
// is not going to end while the user waits.
constexpr int kFirstRetryMs = 50;
constexpr int kRetryBudgetMs = 5000;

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
                   : QStringLiteral("Interrupted switch left %1 file(s) holding neither release "
                                    "(%2); the other new files are in place, and the next "
                                    "update replaces these")
                         .arg(neither.size())
                         .arg(neither.join(QStringLiteral(", ")));
        break;
    case Blocked:
        line = QStringLiteral("Interrupted switch could not be completed: %1; what this start "
                              "moved is back, and the journal stays until %2 can be moved")
                   .arg(failure, blockedPath);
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

template<typename Step> unsigned long ReleaseSwitch::retried(Step step)
{
    unsigned long code = step();
    int delay = kFirstRetryMs;
    for (int waited = 0;
         code != 0 && winsys::isHeldByAnotherProgram(code) && waited < kRetryBudgetMs;) {
        const int wait = qMin(delay, kRetryBudgetMs - waited);
        m_files.wait(wait);
        waited += wait;
        delay *= 2;
        code = step();
    }
    return code;
}

unsigned long ReleaseSwitch::move(const QString &from, const QString &to, QList<Move> *done)
{
    const unsigned long code = retried([&] { return m_files.move(from, to); });
    if (code == 0)
        done->append({from, to});
    return code;
}

bool ReleaseSwitch::run(const QList<SwitchEntry> &entries, QString *error)
{
    const QString journal = switchjournal::path(m_installDir);
    // A journal that remains names files that a start could not resolve; a switch over them
    // would write its own journal in its place and lose what that one knew.
    if (QFileInfo::exists(journal)) {
        *error = QStringLiteral("An interrupted switch is not resolved yet (%1 remains)")
                     .arg(QDir::toNativeSeparators(journal));
        return false;
    }
    m_switchId = switchjournal::newSwitchId();
    if (!switchjournal::write(m_files, m_installDir, m_switchId, entries, error))
        return false;
    QList<Move> done;
    for (const SwitchEntry &entry : entries) {
        if (forward(entry, &done, error))
            continue;
        // Back to the old release; the new files stay staged. A file that could not be put
        // back leaves the journal to the next start.
        if (putBack(done)) {
            complete(entries);
        }
        return false;
    }
    complete(entries);
    return true;
}

bool ReleaseSwitch::forward(const SwitchEntry &entry, QList<Move> *done, QString *error)
{
    const QString installed = target(entry);
    // Tried first and asked about only when it fails: a switch of thousands of small files
    // is made of little else than these renames.
    unsigned long code = move(installed, aside(entry), done);
    if (code != 0 && QFileInfo::exists(installed)) {
        *error = QStringLiteral("Cannot move %1 aside (error %2)").arg(entry.path).arg(code);
        return false;
    }
    code = move(SwitchEntry::stagedPath(installed), installed, done);
    if (code != 0) {
        *error =
            QStringLiteral("Cannot put the new %1 in place (error %2)").arg(entry.path).arg(code);
        return false;
    }
    return true;
}

bool ReleaseSwitch::putBack(const QList<Move> &moves)
{
    bool undone = true;
    QList<Move> ignored;
    for (int i = moves.size() - 1; i >= 0; --i)
        undone = move(moves.at(i).to, moves.at(i).from, &ignored) == 0 && undone;
    return undone;
}

void ReleaseSwitch::flushFolders(const QList<SwitchEntry> &entries)
{
    QSet<QString> folders;
    for (const SwitchEntry &entry : entries)
        folders.insert(QFileInfo(target(entry)).path());
    for (const QString &folder : qAsConst(folders))
        m_files.flushFolder(folder);
}

void ReleaseSwitch::complete(const QList<SwitchEntry> &entries)
{
    // The journal goes only once every rename is on disk: until then a power cut may still
    // undo some of them, and the next start must find the journal to see to it. FAT32 and
    // exFAT write renames out in any order, and Windows has no flush of one folder: there the
    // whole volume is flushed, once.
    flushFolders(entries);
    if (winsys::fileSystemNeedsVolumeFlush(m_files.fileSystem(m_installDir).toStdWString()))
        m_files.flushVolume(m_installDir);
    const QString journal = switchjournal::path(m_installDir);
    retried([&] { return m_files.remove(journal); });
    m_files.flushFolder(m_installDir);
}

void ReleaseSwitch::discardOldFiles(const QList<SwitchEntry> &entries)
{
    for (const SwitchEntry &entry : entries) {
        if (!entry.hadOldFile())
            continue;
        // Not retried: a file that cannot go now goes at the restart, by a name that no
        // later switch takes.
        const QString old = aside(entry);
        if (m_files.remove(old) != 0 && QFileInfo::exists(old))
            m_files.scheduleDeleteAtReboot(old);
    }
}

void ReleaseSwitch::sweepOldFiles()
{
    if (QFileInfo::exists(switchjournal::path(m_installDir)))
        return;
    static const QRegularExpression ours(QStringLiteral("\\.[0-9a-f]{8}_Old$"));
    const QLatin1String legacy("_Old");
    QDirIterator it(m_installDir, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = it.fileName();
        if (!name.endsWith(legacy, Qt::CaseInsensitive))
            continue;
        // An older updater's name counts only beside the file it was the old version of, so
        // that nothing else of that name in the folder is taken for one.
        if (ours.match(name).hasMatch() ||
            QFileInfo(path.left(path.size() - legacy.size())).isFile())
            m_files.remove(path);
    }
}

SwitchRecovery ReleaseSwitch::recover()
{
    SwitchRecovery recovery;
    const QString journal = switchjournal::path(m_installDir);
    QFile file(journal);
    if (!file.exists()) {
        sweepOldFiles();
        return recovery;
    }
    const QByteArray bytes =
        file.open(QIODevice::ReadOnly) ? file.read(kMaxJournalSize) : QByteArray();
    file.close();
    const switchjournal::Contents contents = switchjournal::decode(bytes);
    const QList<SwitchEntry> &entries = contents.entries;
    m_switchId = contents.switchId;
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
                         holds(aside(entry), entry.oldSize, entry.oldMd5);
        const bool finishable = state.targetNew || state.stagedNew;
        const bool undoable = !entry.hadOldFile() || state.targetOld || state.asideOld;
        canFinish = canFinish && finishable;
        canUndo = canUndo && undoable;
        if (!finishable && !undoable)
            recovery.neither.append(entry.path);
    }

    if (entries.isEmpty()) {
        // Nothing to compare with: the next pass compares every file with the manifest.
        complete(entries);
        recovery.kind = SwitchRecovery::Unresolved;
        return recovery;
    }
    QList<Move> done;
    const auto blocked = [&](const SwitchEntry &entry, const QString &failure) {
        putBack(done);
        recovery.kind = SwitchRecovery::Blocked;
        recovery.blockedPath = entry.path;
        recovery.failure = failure;
        return recovery;
    };
    if (canFinish || !canUndo) {
        // Forward. When neither release can be made whole from what is here, the new one
        // comes as near as it can: the next pass compares every file with the manifest and
        // fetches what differs, which the server has for the new release only.
        for (int i = 0; i < entries.size(); ++i) {
            const State &state = states.at(i);
            if (state.targetNew || !state.stagedNew)
                continue;
            const QString installed = target(entries.at(i));
            QString failure;
            // What holds neither release is worth nothing, and its aside name may be taken by
            // the old file already.
            if (!state.targetOld && entries.at(i).hadOldFile() && QFileInfo::exists(installed) &&
                retried([&] { return m_files.remove(installed); }) != 0)
                return blocked(entries.at(i),
                               QStringLiteral("Cannot remove %1").arg(entries.at(i).path));
            if (!forward(entries.at(i), &done, &failure))
                return blocked(entries.at(i), failure);
        }
        complete(entries);
        discardOldFiles(entries);
        recovery.kind = canFinish ? SwitchRecovery::Finished : SwitchRecovery::Unresolved;
    } else {
        for (int i = entries.size() - 1; i >= 0; --i) {
            const SwitchEntry &entry = entries.at(i);
            const State &state = states.at(i);
            const QString installed = target(entry);
            const QString staged = SwitchEntry::stagedPath(installed);
            unsigned long code = 0;
            if (state.targetNew) {
                // Kept verified under its staged name, so the next run need not fetch it.
                if (QFileInfo::exists(staged))
                    retried([&] { return m_files.remove(staged); });
                code = move(installed, staged, &done);
            } else if (!state.targetOld && QFileInfo::exists(installed)) {
                code = retried([&] { return m_files.remove(installed); }); // neither release
            }
            if (code == 0 && !state.targetOld && state.asideOld)
                code = move(aside(entry), installed, &done);
            if (code != 0)
                return blocked(entry, QStringLiteral("Cannot put the old %1 back (error %2)")
                                          .arg(entry.path)
                                          .arg(code));
        }
        complete(entries);
        recovery.kind = SwitchRecovery::Undone;
    }
    sweepOldFiles();
    return recovery;
}
