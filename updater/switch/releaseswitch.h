#pragma once

#include "switchjournal.h"

#include <QList>
#include <QString>

// The file operations of a switch. Virtual so that tests can make this machine behave like
// Windows with a file in use (renamed freely, never deleted), which nothing here produces for
// real.
class SwitchFiles
{
public:
    virtual ~SwitchFiles() = default;
    // Fails when `to` exists.
    virtual bool move(const QString &from, const QString &to);
    virtual bool remove(const QString &path);
    virtual bool flushFolder(const QString &folder);
    virtual void scheduleDeleteAtReboot(const QString &path);

    static SwitchFiles &system();
};

// What the start of a run found of an earlier switch and did about it.
struct SwitchRecovery
{
    enum Kind
    {
        NoJournal,  // no switch was interrupted
        Finished,   // every new file was whole: the installation is the new release
        Undone,     // the old files are back; the new ones wait, verified, for the next run
        Unresolved, // some file holds neither release; the next pass replaces it
    };
    Kind kind = NoJournal;
    bool damaged = false; // the journal could not be read whole
    int entries = 0;      // the entries read from it
    QStringList neither;  // Unresolved: the files that hold neither release
    QString failure;      // a step that failed on the way, if any

    // The updater log's line for it (English); empty for NoJournal.
    QString logLine() const;
};

// Puts a release whose files have all been downloaded and verified beside their targets
// (SwitchEntry::stagedPath) in place in one step, as far as a file system allows: the
// journal is written first, each installed file is moved aside (SwitchEntry::asidePath)
// and the new one takes its name, and the journal goes once the last is in place. A file
// in use is moved aside like any other (Windows lets a running program or a loaded library
// be renamed, not deleted) and deleted at the next restart of Windows.
//
// recover() is the other half, for the next start after a process died in the middle.
// GUI thread or any one thread; the installation must not change under it.
class ReleaseSwitch
{
public:
    explicit ReleaseSwitch(const QString &installDir, SwitchFiles &files = SwitchFiles::system());

    // Switches every entry. On failure the entries already switched are put back, the new
    // files stay staged for the next run, and *error says what failed; the installation is
    // then the old release. The old files stay aside, for discardOldFiles.
    bool run(const QList<SwitchEntry> &entries, QString *error);

    // Deletes the old files that a completed switch moved aside; those still in use go at
    // the next restart of Windows. Separate from run because deleting costs far more than
    // renaming (freeing the blocks), and nothing waits for it: any thread, after run.
    void discardOldFiles(const QList<SwitchEntry> &entries);

    // Looks for the journal of an interrupted switch and makes the installation one release
    // again: the new one when every new file is still whole (in place or staged), else the
    // old one from the moved-aside files. Files are judged by their size and MD5 alone.
    SwitchRecovery recover();

private:
    QString target(const SwitchEntry &entry) const { return m_installDir + entry.path; }
    bool forward(const SwitchEntry &entry, QString *error);
    bool backward(const SwitchEntry &entry, QString *error);
    // After the last rename: makes the renames durable, then removes the journal.
    void complete(const QList<SwitchEntry> &entries);
    bool flushFolders(const QList<SwitchEntry> &entries);

    QString m_installDir;
    SwitchFiles &m_files;
};
