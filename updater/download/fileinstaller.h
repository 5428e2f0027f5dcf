#pragma once

#include <QString>

// Puts a verified download in the place of an installed file.
//
// The steps are virtual so that tests can make this machine behave like Windows with the
// target in use (a running program or a loaded library cannot be replaced or deleted),
// which nothing here can produce for real.
class FileInstaller
{
public:
    virtual ~FileInstaller() = default;

    // Replaces target with temporary. The temporary file is flushed to disk first; an
    // existing target is replaced in one atomic step. If the target is in use it is moved
    // aside to target + "_Old", which is deleted at the next restart of Windows, and the
    // new file takes its name. If that last rename fails, the old file is moved back, so
    // the installation never loses the file. False when the target does not hold the new
    // file afterwards.
    bool install(const QString &temporary, const QString &target);

    // Undoes an install() that moved the installed file aside: the file at target goes and
    // target + "_Old" takes its name again. False when there is nothing to put back or it
    // could not be put back.
    bool restorePrevious(const QString &target);

    // The system's implementation.
    static FileInstaller &system();

protected:
    virtual bool exists(const QString &path);
    virtual bool flushToDisk(const QString &path);
    virtual bool replaceAtomically(const QString &from, const QString &to);
    virtual bool remove(const QString &path);
    // Fails when `to` exists.
    virtual bool rename(const QString &from, const QString &to);
    virtual void scheduleDeleteAtReboot(const QString &path);
};

// Always moves the installed file aside, even where it could be replaced in one step (here, a
// running program's file can be), so that restorePrevious() can undo the install: for the
// updater's own file while the new one has yet to pass its check. On Windows the running
// updater's file is moved aside anyway.
class PreviousKeepingInstaller final : public FileInstaller
{
protected:
    bool replaceAtomically(const QString &, const QString &) override { return false; }
};
