#pragma once

#include "switchfiles.h"
#include "switchjournal.h"

#include <QList>
#include <QString>
#include <QStringList>

// What the start of a run found of an earlier switch and did about it.
struct SwitchRecovery
{
    enum Kind
    {
        NoJournal,  // no switch was interrupted
        Finished,   // every new file was whole: the installation is the new release
        Undone,     // the old files are back; the new ones wait, verified, for the next run
        Unresolved, // some file holds neither release; the next pass replaces it
        Blocked,    // a file could not be moved (another program holds it): what this start
                    // moved is back, the journal stays, and no switch may start until a later
                    // start resolves it
    };
    Kind kind = NoJournal;
    bool damaged = false; // the journal could not be read whole
    int entries = 0;      // the entries read from it
    QStringList neither;  // Unresolved: the files that hold neither release
    QString blockedPath;  // Blocked: the file, as the manifest names it
    QString failure;      // Blocked: the step that failed, with the system's code

    bool journalRemains() const { return kind == Blocked; }
    // The updater log's line for it (English); empty for NoJournal.
    QString logLine() const;
};

// Puts a release whose files have all been downloaded and verified beside their targets
// (SwitchEntry::stagedPath) in place in one step, as far as a file system allows: the
// journal is written first, each installed file is moved aside (SwitchEntry::asidePath,
// under this switch's own id) and the new one takes its name, and the journal goes once the
// last is in place and on disk. A file in use is moved aside like any other (Windows lets a
// running program or a loaded library be renamed, not deleted) and deleted at the next
// restart of Windows. A step that another program's hold refuses (a virus scanner) is tried
// again for a few seconds before the switch gives up.
//
// recover() is the other half, for the next start after a process died in the middle.
// GUI thread or any one thread; the installation must not change under it.
class ReleaseSwitch
{
public:
    explicit ReleaseSwitch(const QString &installDir, SwitchFiles &files = SwitchFiles::system());

    // Switches every entry. On failure the entries already switched are put back, the new
    // files stay staged for the next run, and *error says what failed; the installation is
    // then the old release. The old files stay aside, for discardOldFiles. Refuses to start
    // while the journal of an earlier switch remains: that switch is not resolved.
    bool run(const QList<SwitchEntry> &entries, QString *error);

    // The id of the switch that run or recover last dealt with.
    QString switchId() const { return m_switchId; }

    // Deletes the old files that a completed switch (switchId()) moved aside; those still in
    // use go at the next restart of Windows. Separate from run because deleting costs far
    // more than renaming (freeing the blocks), and nothing waits for it: any thread, after run.
    void discardOldFiles(const QList<SwitchEntry> &entries);

    // Looks for the journal of an interrupted switch and makes the installation one release
    // again: the new one when every new file is still whole (in place or staged), else the
    // old one from the moved-aside files. Files are judged by their size and MD5 alone.
    // All or nothing: what it cannot finish it puts back, and the journal stays. Without a
    // journal (or once it is resolved) it deletes the old files earlier switches left aside.
    SwitchRecovery recover();

    // The old files that no journal needs any more: "<target>.<id>_Old" of any switch whose
    // clean-up was cut short, and an older updater's "<target>_Old" beside its target. Files
    // still in use stay (they go at the next restart). Only while no journal exists.
    void sweepOldFiles();

private:
    struct Move
    {
        QString from;
        QString to;
    };

    QString target(const SwitchEntry &entry) const { return m_installDir + entry.path; }
    QString aside(const SwitchEntry &entry) const
    {
        return SwitchEntry::asidePath(target(entry), m_switchId);
    }
    // Runs the step again while another program's hold refuses it, for a few seconds in all.
    template<typename Step> unsigned long retried(Step step);
    unsigned long move(const QString &from, const QString &to, QList<Move> *done);
    bool forward(const SwitchEntry &entry, QList<Move> *done, QString *error);
    // Undoes the moves, newest first; false when one of them could not be undone.
    bool putBack(const QList<Move> &moves);
    // After the last rename: makes the renames durable, then removes the journal.
    void complete(const QList<SwitchEntry> &entries);
    void flushFolders(const QList<SwitchEntry> &entries);

    QString m_installDir;
    SwitchFiles &m_files;
    QString m_switchId;
};
