#pragma once

#include "taskinfo.h"

#include <QObject>
#include <QString>

#include <atomic>

class FileInstaller;

// Downloads one file of the update at a time over HTTPS with libcurl, verifies it and puts
// it in place. Lives on a thread of its own; every doDownload ends with exactly one
// downloadFinished. It neither retries nor logs: the manager does both.
class DownloadWorker final : public QObject
{
    Q_OBJECT

public:
    explicit DownloadWorker(int id, QObject *parent = nullptr);

    // The checked root address (no trailing "/") and the cleaned installation folder. Set
    // before the worker moves to its thread.
    void setLocations(const QString &root, const QString &destDir);

    // Callable from any thread: the running transfer ends at its next progress report and
    // every later task ends at once as cancelled. Never undone.
    void requestStop() { m_stop.store(1, std::memory_order_relaxed); }

    int id() const { return m_id; }

    // Lets tests stand in for a Windows file system with the target in use.
    void setFileInstaller(FileInstaller *installer);

    // True when the file's MD5 equals the hexadecimal digest, in either case. The file is
    // streamed through the hash, never read whole.
    static bool md5Matches(const QString &path, const QString &expectedHex);
    // The same for SHA-256; an empty expectedHex (an unsigned manifest) always matches.
    static bool sha256Matches(const QString &path, const QString &expectedHex);

public slots:
    void doDownload(TaskInfo task);
    void stopWork() { requestStop(); }

signals:
    void progressUpdated(int index, qlonglong received, qlonglong total);
    void downloadFinished(int index, bool ok, QString err);

private:
    QString transfer(const TaskInfo &task, const QString &target, const QString &temporary,
                     bool *ok);

    int m_id = 0;
    QString m_root;
    QString m_destDir;
    std::atomic<int> m_stop{0};
    FileInstaller *m_installer = nullptr;
};
