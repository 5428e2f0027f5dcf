#pragma once

#include <QByteArray>
#include <QString>

// Every step a switch, its journal and its recovery take on the file system, and nothing
// else: so that a test can make this machine behave like Windows with a file in use (renamed
// freely, never deleted, or held without delete sharing), record what a run did, and replay
// what a kill or a power cut would have left of it. Each step returns 0 or the system's
// error code (winsys/fileops.h).
class SwitchFiles
{
public:
    virtual ~SwitchFiles() = default;

    // Fails when `to` exists. Not durable until the folder is flushed.
    virtual unsigned long move(const QString &from, const QString &to);
    virtual unsigned long remove(const QString &path);
    // Creates or truncates `path` and writes the bytes, without waiting for the disk.
    virtual unsigned long writeFile(const QString &path, const QByteArray &bytes);
    virtual unsigned long flushFile(const QString &path);
    // Puts `from` in the place of `to` in one step and waits until that is on disk.
    virtual unsigned long replace(const QString &from, const QString &to);
    virtual unsigned long flushFolder(const QString &folder);
    // The file system of the volume that holds `path`; empty when it cannot be told.
    virtual QString fileSystem(const QString &path);
    // Writes every change of the volume that holds `path` to disk.
    virtual unsigned long flushVolume(const QString &path);
    virtual void scheduleDeleteAtReboot(const QString &path);
    // Between two tries of a step that another program's hold refused.
    virtual void wait(int milliseconds);

    static SwitchFiles &system();
};
