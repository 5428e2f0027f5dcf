#pragma once

#include "manifestcheck.h"
#include "taskinfo.h"

#include <QJsonArray>
#include <QObject>
#include <QString>

// Compares checked manifest entries with the installed files, off the GUI thread, and
// reports the files that need downloading. Never fails: whatever cannot be confirmed as
// current becomes a task.
class PrepareWorker final : public QObject
{
    Q_OBJECT

public:
    // files: entries that passed checkManifest with digestRule; destDir: the cleaned
    // installation folder. Installed files are compared by MD5 under either rule.
    PrepareWorker(const QJsonArray &files, const QString &destDir,
                  DigestRule digestRule = DigestRule::Md5Only, QObject *parent = nullptr);

    // For a pass that stages every file before it switches them together: each task also
    // names the installed file's size and MD5, files an earlier run left staged and verified
    // become tasks with nothing to transfer, and a staged file of an entry that turned out
    // current goes. Set before the work starts.
    void setStaging(bool staging) { m_staging = staging; }
    // With the whole release in files: once the comparison is done, removes the transfer
    // files that no task wants (partialdownload::removeStale), so that what an earlier run
    // left for a file now current, or no longer listed, does not stay for ever.
    void setRemovesStaleTransfers(bool removes) { m_removesStale = removes; }

signals:
    // tasks in manifest order with index 0, 1, 2 ...; totalBytes is the sum of their sizes.
    void workDone(QList<TaskInfo> tasks, qlonglong totalBytes);

public slots:
    // Runs the comparison once and ends with workDone. No cancel: it always runs through.
    void doWork();

private:
    const QJsonArray m_files;
    const QString m_destDir;
    const DigestRule m_digestRule;
    bool m_staging = false;
    bool m_removesStale = false;
};
