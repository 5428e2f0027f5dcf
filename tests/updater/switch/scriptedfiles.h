#pragma once

#include "fileops.h"
#include "switchfiles.h"

#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>

// This machine behaving like Windows with some files in use, and like a process that dies
// after a number of file operations (from then on nothing it asks for happens); it can
// also record every step that took effect, for the crash replays.
//
// "In use" is the running client or a loaded library: renamed freely (the name it takes is in
// use too), never deleted. "Held" is a file another program has open without delete sharing
// (a virus scanner): neither renamed nor deleted, for a number of tries or for good.
class ScriptedFiles final : public SwitchFiles
{
public:
    struct Step
    {
        enum Kind
        {
            Move,
            Remove,
            Write,
            FlushFile,
            Replace,
            FlushFolder,
            FlushVolume,
        };
        Kind kind;
        QString path; // relative to the installation
        QString to;   // Move, Replace
        QByteArray bytes;
        // What a power cut cannot undo once it is done: the steps before it are on disk.
        // Folders are flushed only on volumes that log their metadata in order, so on the
        // FAT volume these replays act out only the file flush, the write-through replace and
        // the volume flush count.
        bool barrier() const { return kind == FlushFile || kind == Replace || kind == FlushVolume; }
    };

    explicit ScriptedFiles(const QString &root = QString()) : m_root(root) {}

    QSet<QString> inUse;
    QHash<QString, int> held; // path: refusals left, -1 for good
    QStringList scheduled;
    int operationsLeft = -1; // -1: never dies
    QString failMoveFrom;    // a file whose rename fails for another reason
    QString fileSystemName = QStringLiteral("NTFS");
    QList<int> waits;
    QList<Step> *record = nullptr;

    bool dead() const { return operationsLeft == 0; }

    unsigned long move(const QString &from, const QString &to) override
    {
        if (!step())
            return kDead;
        if (refusedByHolder(from))
            return winsys::heldByAnotherProgramCode();
        if (from == failMoveFrom)
            return kOtherFailure;
        const unsigned long code = SwitchFiles::move(from, to);
        if (code != 0)
            return code;
        if (inUse.remove(from))
            inUse.insert(to);
        recorded({Step::Move, relative(from), relative(to), {}});
        return 0;
    }
    unsigned long remove(const QString &path) override
    {
        if (!step())
            return kDead;
        if (refusedByHolder(path))
            return winsys::heldByAnotherProgramCode();
        if (inUse.contains(path))
            return winsys::heldByAnotherProgramCode(); // Windows: access denied
        const unsigned long code = SwitchFiles::remove(path);
        if (code == 0)
            recorded({Step::Remove, relative(path), {}, {}});
        return code;
    }
    unsigned long writeFile(const QString &path, const QByteArray &bytes) override
    {
        if (!step())
            return kDead;
        const unsigned long code = SwitchFiles::writeFile(path, bytes);
        if (code == 0)
            recorded({Step::Write, relative(path), {}, bytes});
        return code;
    }
    unsigned long flushFile(const QString &path) override
    {
        if (!step())
            return kDead;
        recorded({Step::FlushFile, relative(path), {}, {}});
        // No test here pulls the plug: the disk's own flushes would only cost the replays
        // their time on a busy disk.
        return QFileInfo::exists(path) ? 0 : kOtherFailure;
    }
    unsigned long replace(const QString &from, const QString &to) override
    {
        if (!step())
            return kDead;
        const unsigned long code = SwitchFiles::replace(from, to);
        if (code == 0)
            recorded({Step::Replace, relative(from), relative(to), {}});
        return code;
    }
    unsigned long flushFolder(const QString &folder) override
    {
        if (!step())
            return kDead;
        recorded({Step::FlushFolder, relative(folder), {}, {}});
        return 0;
    }
    QString fileSystem(const QString &) override { return fileSystemName; }
    unsigned long flushVolume(const QString &path) override
    {
        if (!step())
            return kDead;
        recorded({Step::FlushVolume, relative(path), {}, {}});
        return 0; // the real one would flush the whole disk of this machine
    }
    void scheduleDeleteAtReboot(const QString &path) override
    {
        if (step())
            scheduled.append(path);
    }
    void wait(int milliseconds) override { waits.append(milliseconds); }

private:
    static constexpr unsigned long kDead = 0xDEAD;
    static constexpr unsigned long kOtherFailure = 0xFA11;

    bool step()
    {
        if (operationsLeft == 0)
            return false;
        if (operationsLeft > 0)
            --operationsLeft;
        return true;
    }
    bool refusedByHolder(const QString &path)
    {
        const auto it = held.find(path);
        if (it == held.end() || it.value() == 0)
            return false;
        if (it.value() > 0)
            --it.value();
        return true;
    }
    QString relative(const QString &path) const
    {
        return path.startsWith(m_root) ? path.mid(m_root.size()) : path;
    }
    void recorded(const Step &step)
    {
        if (record)
            record->append(step);
    }

    QString m_root;
};
