#pragma once

#include "manifestcheck.h"
#include "taskinfo.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <memory>

class DownloadWorker;
class QJsonArray;
class QThread;
class ThreadHandover;

namespace winsys {
class FileUsersProbe;
}

// Files that failed for good in the current pass: reset by the window before each pass,
// counted up by the download manager, read by the window after allDone. GUI thread only.
extern int g_nErrCount;

// One pass of an update: checks the manifest, compares it with the installation on a
// thread of its own, then downloads what differs. Lives on the GUI thread; a fresh one is
// made for every pass.
class DownloadManager final : public QObject
{
    Q_OBJECT

public:
    static constexpr int kWorkerCount = 5;
    static constexpr int kMaxRetries = 3;
    // How long the full pass waits for the programs that use the files it switches to close.
    static constexpr int kCloseWaitMs = 30000;

    explicit DownloadManager(QObject *parent = nullptr);
    ~DownloadManager() override;

    // Once per manager, after connecting the signals. Ends synchronously in error or
    // alreadyLatest, or starts the comparison, which ends in prepareReady, alreadyLatest or
    // (not enough free space for a full pass) error.
    // Md5AndSha256 only for a manifest whose signature has been verified.
    //
    // Every pass stages its files beside their targets ("<target>.~tmp") and changes nothing
    // installed until all of them are verified. A pass over required paths (the updater's own
    // file) ends there: the session hands over to the staged updater, which takes its name
    // itself once the running one has quit. The full pass (no required paths) then switches
    // its files together (ReleaseSwitch), before allDone. A full pass with files failed for
    // good switches nothing and keeps the verified files for the next run.
    void loadManifest(const QByteArray &json, const QString &destDir,
                      const QStringList &requiredPaths,
                      DigestRule digestRule = DigestRule::Md5Only);
    // Who tells which processes use the files the full pass switches, and asks them to close
    // (FileUsersProbe::system() unless set); it must outlive the manager. Set before start().
    void setFileUsersProbe(winsys::FileUsersProbe *probe) { m_fileUsers = probe; }
    // How long the switch waits for them (kCloseWaitMs unless set).
    void setCloseWaitLimit(int ms) { m_closeWaitMs = ms; }
    // Begins the downloads; once, from the handler of prepareReady.
    void start();
    // Cancels and tears down; idempotent. Never deletes a preparation thread that still runs.
    // Waits for the deletion of the old files that follows a switch.
    void stop();
    int taskCount() const { return m_tasks.size(); }
    // The files verified so far (staged), whole, and every
    // byte that crossed the network in this pass (failed attempts, dropped patches and files
    // that failed for good included).
    qint64 deliveredBytes() const { return m_deliveredBytes; }
    qint64 deliveredNetworkBytes() const { return m_deliveredNetworkBytes; }

signals:
    void totalProgress(int done, int total, qlonglong bytes, qlonglong all);
    void totalSpeed(double bps);
    void prepareReady();
    void alreadyLatest();
    void allDone();
    void error(QString msg);
    // The full pass waits for these programs (their names, for the user) to close before
    // it switches.
    void waitingForPrograms(QString names);

private slots:
    void onProgress(int idx, qlonglong rcv, qlonglong tot);
    void onFinish(int idx, bool ok, QString err);
    void onDelivered(int idx, int delivery, qlonglong fromByte, qlonglong networkBytes);
    void onOfferDropped(int idx, QString reason);
    void onBytesTransferred(int idx, qlonglong networkBytes);
    // Hands the next waiting task to worker wid, or leaves it idle for the rest of the pass.
    void dispatch(int wid);
    void tick();
    // One look, while the switch waits, at whether the programs have closed.
    void checkProgramsClosed();

private:
    // The pass tests look at the hand-out of tasks to workers.
    friend class TestDownloadPass;

    // Room for the staged files and what the system needs beside them.
    static constexpr qint64 kSpaceMargin = 16 * 1024 * 1024;

    void createWorkers();
    // False, after the error, when the installation's volume cannot take the staged files.
    bool checkFreeSpace();
    // The end of the pass, once every task is done or failed for good.
    void finishPass();
    bool switchRelease();
    // Before the switch: the files it replaces must not be in use. Switches at once when they
    // are not; otherwise asks their programs to close and waits for them.
    void switchOnceUnused();
    void switchAndFinish();
    void emitProgress();

    // wholeRelease: every entry of the manifest is compared (the full pass).
    void startPreparation(const QJsonArray &entries, bool wholeRelease);
    // preparation: the thread and worker that produced the result, owned by this pass.
    void onPrepareDone(ThreadHandover &preparation, const QList<TaskInfo> &tasks,
                       qlonglong totalBytes);

    QList<TaskInfo> m_tasks;
    QList<int> m_queue;
    int m_doneCount = 0;
    int m_failCount = 0;
    QMutex m_mutex;
    QVector<DownloadWorker *> m_workers;
    QVector<QThread *> m_threads;
    QVector<int> m_workerTask;
    qint64 m_totalBytes = 0;
    qint64 m_recvBytes = 0;
    qint64 m_lastRecvBytes = 0;
    // For the log: the files put in place, whole, and what crossed the network, in all and
    // per task (every attempt's).
    qint64 m_deliveredBytes = 0;
    qint64 m_deliveredNetworkBytes = 0;
    QVector<qint64> m_taskNetworkBytes;
    QString m_root;
    QString m_destDir;
    DigestRule m_digestRule = DigestRule::Md5Only;
    QTimer m_timer;
    bool m_running = false;
    // The full pass: every entry compared, and the staged files switched at its end.
    bool m_wholeRelease = false;
    // The installed files the switch replaces, and the wait for their programs to close.
    winsys::FileUsersProbe *m_fileUsers = nullptr;
    int m_closeWaitMs = kCloseWaitMs;
    QStringList m_switchTargets;
    QTimer m_closeTimer;
    QElapsedTimer m_closeClock;
    // Deletes the old files after a switch.
    QThread *m_discard = nullptr;
    QThread *m_prepareThread = nullptr;
    std::shared_ptr<ThreadHandover> m_preparation;
};
