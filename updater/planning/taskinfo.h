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
    // Kept by the download manager only.
    qint64 received = 0;
    int status = Pending;
    int retries = 0;
};

Q_DECLARE_METATYPE(TaskInfo)

// Registers "TaskInfo" and "QList<TaskInfo>" for queued signals and queued calls by name.
// Idempotent; call before the first cross-thread delivery.
void registerTaskInfoMetaTypes();
