#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

// The state of one download task. 2 is not used.
enum TaskStatus : int
{
    Pending = 0, // waiting in the queue
    Running = 1, // handed to a worker
    Done = 3,    // downloaded and verified
    Failed = 4,  // failed for good after the last retry
};

// How a patch is encoded, as its manifest entry's "Format" names it.
enum class PatchFormat : int
{
    Zstd = 0,   // no Format, or "zstd": zstd with the old file as its prefix (zstdpatch.h)
    Bsdiff = 1, // "bsdiff-zstd": the executable class (bsdpatch.h)
};

// Something smaller than the file that makes it: a patch from the installed version, or the
// whole file compressed. Each has its own digests and size, checked before it is used.
struct TransferOffer
{
    enum Kind : int
    {
        Patch = 0,
        Compressed = 1, // a zstd frame of the whole file
    };
    Kind kind = Patch;
    PatchFormat format = PatchFormat::Zstd; // of a patch
    QString path;                           // under the root, as the manifest names it
    QString hash;
    QString sha256; // empty unless the manifest is signed
    qint64 size = 0;
};

// One file to download. Travels between threads by value: from the comparison to the
// download manager, and from the manager to a download worker.
struct TaskInfo
{
    QString path; // manifest Path, with the manifest's letter case
    QString hash; // manifest Hash, either case
    // manifest Sha256, either case; empty unless the manifest is signed, and then the
    // download must match it too
    QString sha256;
    qint64 size = 0;
    int index = 0; // position in the task list; names the task in worker signals
    // What may make the file with fewer bytes, the smallest transfer first; the whole file
    // follows the last of them. A worker takes the first, and the next when one is dropped.
    QList<TransferOffer> offers;
    // What the comparison expects to cross the network for this file: the first offer, or the
    // part of the file that no earlier attempt left on disk.
    qint64 transferSize = 0;
    // A full pass's staging: the installed file as the comparison found it, for the
    // switch's journal (size -1: there was none; an empty hash: it could not be read), and
    // whether an earlier run left this very file downloaded and verified under its staged
    // name, so that nothing needs to cross the network for it.
    qint64 installedSize = -1;
    QString installedHash;
    bool staged = false;
    // Kept by the download manager only.
    qint64 received = 0;
    int status = Pending;
    int retries = 0;
};

Q_DECLARE_METATYPE(TaskInfo)

// Registers "TaskInfo" and "QList<TaskInfo>" for queued signals and queued calls by name.
// Idempotent; call before the first cross-thread delivery.
void registerTaskInfoMetaTypes();
