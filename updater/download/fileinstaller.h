#pragma once

#include <QString>

// Puts a verified download in the place of an installed file, for a worker that installs
// at once. The download manager's passes do not: they stage every file, and the updater's own
// file is never replaced here (the new updater takes its name itself).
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
