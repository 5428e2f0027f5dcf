#include "downloadmanager.h"

#include "downloadworker.h"
#include "fileusersprobe.h"
#include "formatbytes.h"
#include "freespace.h"
#include "manifestcheck.h"
#include "prepareworker.h"
#include "releaseswitch.h"
#include "threadhandoff.h"
#include "threadhandover.h"
#include "threadid.h"
#include "updaterlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QThread>

int g_nErrCount = 0;

namespace {

constexpr int kTickMs = 1000;
constexpr unsigned long kQuitWaitMs = 5000;
constexpr unsigned long kTerminateWaitMs = 2000;
// How often the switch looks whether the programs it waits for have closed.
constexpr int kClosePollMs = 250;

// Each transfer's deadline counts on its share of the line.
static_assert(DownloadManager::kWorkerCount == DownloadWorker::kPassTransfers,
              "the workers and the transfers sharing the line differ in number");

} // namespace

DownloadManager::DownloadManager(QObject *parent) : QObject(parent)
{
    registerTaskInfoMetaTypes();
    m_timer.setInterval(kTickMs);
    connect(&m_timer, &QTimer::timeout, this, &DownloadManager::tick);
    m_closeTimer.setInterval(kClosePollMs);
    connect(&m_closeTimer, &QTimer::timeout, this, &DownloadManager::checkProgramsClosed);
    qDebug() << "[DM] constructed, thread:" << qulonglong(winsys::currentThreadId());
}

DownloadManager::~DownloadManager()
{
    stop();
}

void DownloadManager::loadManifest(const QByteArray &json, const QString &destDir,
                                   const QStringList &requiredPaths, DigestRule digestRule)
{
    const ManifestOutcome outcome =
        checkManifest(json, destDir, requiredPaths, DestDirCheck::Required, digestRule);
    switch (outcome.kind) {
    case ManifestOutcome::Kind::Refused:
        emit error(outcome.message);
        return;
    case ManifestOutcome::Kind::NothingToDo:
        emit alreadyLatest();
        return;
    case ManifestOutcome::Kind::Accepted:
        break;
    }
    m_root = outcome.root;
    m_destDir = outcome.destDir;
    m_digestRule = digestRule;
    m_wholeRelease = requiredPaths.isEmpty();
    startPreparation(outcome.selected, m_wholeRelease);
}

void DownloadManager::startPreparation(const QJsonArray &entries, bool wholeRelease)
{
    m_prepareThread = new QThread;
    auto *worker = new PrepareWorker(entries, m_destDir, m_digestRule);
    worker->setStaging(true);
    worker->setRemovesStaleTransfers(wholeRelease);
    worker->moveToThread(m_prepareThread);
    const std::shared_ptr<ThreadHandover> preparation =
        ThreadHandover::attach(m_prepareThread, worker);
    m_preparation = preparation;
    connect(m_prepareThread, &QThread::started, worker, &PrepareWorker::doWork);
    connect(worker, &PrepareWorker::workDone, this,
            [this, preparation, worker](const QList<TaskInfo> &tasks, qlonglong totalBytes) {
                markHandoffReceived(worker);
                onPrepareDone(*preparation, tasks, totalBytes);
            });
    m_prepareThread->start(QThread::InheritPriority);
}

void DownloadManager::onPrepareDone(ThreadHandover &preparation, const QList<TaskInfo> &tasks,
                                    qlonglong totalBytes)
{
    qDebug() << "[DM] workDone tasks=" << tasks.size() << "totalBytes=" << totalBytes;

    // Quit, wait, delete the thread, then the worker; unless stop has already let them go,
    // in which case their own end releases them.
    m_prepareThread = nullptr;
    preparation.finish(kQuitWaitMs);
    m_preparation.reset();

    if (tasks.isEmpty()) {
        emit alreadyLatest();
        return;
    }

    m_tasks = tasks;
    m_queue.clear();
    m_failCount = 0;
    m_doneCount = 0;
    for (int i = 0; i < m_tasks.size(); ++i) {
        TaskInfo &task = m_tasks[i];
        // Verified by an earlier run that ended before its switch or hand-over: done already.
        if (task.staged) {
            task.status = Done;
            ++m_doneCount;
        } else {
            task.staged = false;
            m_queue.append(i);
        }
    }
    m_totalBytes = totalBytes;
    m_lastRecvBytes = 0;
    m_recvBytes = 0;
    m_deliveredBytes = 0;
    m_deliveredNetworkBytes = 0;
    m_taskNetworkBytes.fill(0, m_tasks.size());

    writeUpdaterLog(QCoreApplication::translate("UPDATE", "待更新 %1 个文件，总计 %2")
                        .arg(m_tasks.size())
                        .arg(formatBytes(m_totalBytes)));
    if (m_doneCount > 0)
        writeUpdaterLog(
            QStringLiteral("Kept from an earlier run: %1 verified file(s), not fetched again")
                .arg(m_doneCount));
    if (!checkFreeSpace())
        return;
    emit prepareReady();
}

bool DownloadManager::checkFreeSpace()
{
    // Every staged file stands beside the installed one until the switch, and an offer beside
    // both while it is decoded; what an earlier run left on disk is there already.
    qint64 needed = kSpaceMargin;
    for (const TaskInfo &task : qAsConst(m_tasks)) {
        if (task.status != Done)
            needed += task.offers.isEmpty() ? task.transferSize : task.size + task.transferSize;
    }
    QString reason;
    const qint64 available = winsys::availableSpace(m_destDir, &reason);
    if (available < 0) {
        // Not knowing is no reason to refuse: the transfers report a full disk themselves.
        writeUpdaterLog(reason);
        return true;
    }
    if (available >= needed)
        return true;
    writeUpdaterLog(QStringLiteral("Not enough free space for the update: %1 needed, %2 free")
                        .arg(needed)
                        .arg(available));
    emit error(QCoreApplication::translate("UPDATE", "磁盘空间不足：更新需要 %1 可用空间，安装目录"
                                                     "所在磁盘只剩 %2。请释放空间后重新更新。")
                   .arg(formatBytes(needed), formatBytes(available)));
    return false;
}

void DownloadManager::start()
{
    qDebug() << "[DM] start() tasks=" << m_tasks.size() << "bytes=" << m_totalBytes
             << "thread:" << qulonglong(winsys::currentThreadId());
    if (m_tasks.isEmpty())
        return;

    m_running = true;
    if (!m_queue.isEmpty())
        createWorkers();
    emit totalProgress(m_doneCount, m_tasks.size(), 0, m_totalBytes);
    emit totalSpeed(0);
    if (m_queue.isEmpty()) {
        // Every file was staged by an earlier run: only the switch (or the hand-over) is left.
        finishPass();
        return;
    }
    for (int wid = 0; wid < kWorkerCount; ++wid)
        dispatch(wid);
    m_timer.start();
    qDebug() << "[DM] start() timer started, workers dispatched";
}

void DownloadManager::createWorkers()
{
    for (int i = 0; i < kWorkerCount; ++i) {
        auto *thread = new QThread;
        auto *worker = new DownloadWorker(i);
        worker->setLocations(m_root, m_destDir);
        worker->setStaging(true);
        worker->moveToThread(thread);
        connect(worker, &DownloadWorker::progressUpdated, this, &DownloadManager::onProgress);
        connect(worker, &DownloadWorker::downloadFinished, this, &DownloadManager::onFinish);
        connect(worker, &DownloadWorker::fileDelivered, this, &DownloadManager::onDelivered);
        connect(worker, &DownloadWorker::offerDropped, this, &DownloadManager::onOfferDropped);
        connect(worker, &DownloadWorker::bytesTransferred, this,
                &DownloadManager::onBytesTransferred);
        m_workers.append(worker);
        m_threads.append(thread);
        m_workerTask.append(-1);
        thread->start(QThread::InheritPriority);
    }
}

void DownloadManager::dispatch(int wid)
{
    QMutexLocker locker(&m_mutex);
    if (m_queue.isEmpty()) {
        m_workerTask[wid] = -1;
        return;
    }
    const int idx = m_queue.takeFirst();
    m_workerTask[wid] = idx;
    m_tasks[idx].status = Running;
    markHandoffSent(m_workers[wid]);
    QMetaObject::invokeMethod(m_workers[wid], "doDownload", Qt::QueuedConnection,
                              Q_ARG(TaskInfo, m_tasks[idx]));
}

void DownloadManager::onProgress(int idx, qlonglong rcv, qlonglong tot)
{
    Q_UNUSED(tot)
    markHandoffReceived(sender());
    if (idx < 0 || idx >= m_tasks.size())
        return;
    TaskInfo &task = m_tasks[idx];
    m_recvBytes += rcv - task.received;
    task.received = rcv;
    // More than the comparison planned crosses when a server will not resume: the total
    // shown grows with it rather than be passed.
    m_totalBytes = qMax(m_totalBytes, m_recvBytes);
    qDebug() << "[DM] onProgress idx=" << idx << "rcv=" << rcv << "recvBytes=" << m_recvBytes;
    emitProgress();
}

void DownloadManager::onFinish(int idx, bool ok, QString err)
{
    markHandoffReceived(sender());
    if (idx < 0 || idx >= m_tasks.size())
        return;
    TaskInfo &task = m_tasks[idx];
    if (ok) {
        task.received = task.size;
        task.status = Done;
        ++m_doneCount;
        qDebug() << "[DM] onFinish OK  idx=" << idx << task.path << "done=" << m_doneCount
                 << "fail=" << m_failCount;
    } else if (task.retries >= kMaxRetries) {
        task.status = Failed;
        ++m_failCount;
        ++g_nErrCount;
        qDebug() << "[DM] onFinish FAIL idx=" << idx << task.path << "done=" << m_doneCount
                 << "fail=" << m_failCount << "g_nErrCount=" << g_nErrCount;
        writeUpdaterLog(QCoreApplication::translate("UPDATE", "最终失败(已重试%1次): %2 - %3")
                            .arg(kMaxRetries)
                            .arg(task.path, err));
    } else {
        // The failed attempt's bytes crossed the network; those it left on disk are not
        // fetched again, so they stay counted.
        ++task.retries;
        task.status = Pending;
        task.received = 0;
        m_queue.append(idx);
        qDebug() << "[DM] onFinish RETRY idx=" << idx << task.path << "attempt=" << task.retries
                 << "/" << kMaxRetries << "err=" << err;
        writeUpdaterLog(QCoreApplication::translate("UPDATE", "重试 %1/%2: %3 - %4")
                            .arg(task.retries)
                            .arg(kMaxRetries)
                            .arg(task.path, err));
    }
    emitProgress();

    const int wid = m_workerTask.indexOf(idx);
    if (wid >= 0)
        dispatch(wid);

    if (m_doneCount + m_failCount >= m_tasks.size())
        finishPass();
}

void DownloadManager::finishPass()
{
    m_running = false;
    m_timer.stop();
    if (m_deliveredBytes > 0 || m_deliveredNetworkBytes > 0)
        writeUpdaterLog(
            QCoreApplication::translate("UPDATE", "共传输 %1，完整文件共 %2，节省 %3")
                .arg(formatBytes(m_deliveredNetworkBytes), formatBytes(m_deliveredBytes),
                     formatBytes(qMax<qint64>(0, m_deliveredBytes - m_deliveredNetworkBytes))));
    if (m_wholeRelease && m_failCount > 0) {
        writeUpdaterLog(QStringLiteral("Nothing was switched, the installed release is whole; "
                                       "%1 verified file(s) wait for the next run")
                            .arg(m_doneCount));
    } else if (m_wholeRelease) {
        switchOnceUnused();
        return;
    }
    emit allDone();
}

void DownloadManager::switchOnceUnused()
{
    // Windows renames a loaded program or library without a word, and a client left running
    // would go on with a folder that holds the other release; a file it holds without
    // delete sharing would undo every switch. So its programs close first.
    m_switchTargets.clear();
    for (const TaskInfo &task : qAsConst(m_tasks)) {
        const QFileInfo target(m_destDir + task.path);
        if (task.installedSize >= 0 && target.exists())
            m_switchTargets << target.absoluteFilePath();
    }
    if (!m_fileUsers)
        m_fileUsers = &winsys::FileUsersProbe::system();
    QList<winsys::RunningProgram> users;
    QString reason;
    if (!m_fileUsers->find(m_switchTargets, QString(), &users, &reason)) {
        // Not knowing is no reason to keep the release back: the switch itself still refuses
        // a file that cannot be moved, and puts everything back.
        writeUpdaterLog(
            QStringLiteral("Cannot tell which programs use the files to switch: %1").arg(reason));
        switchAndFinish();
        return;
    }
    if (users.isEmpty()) {
        switchAndFinish();
        return;
    }
    QStringList found;
    for (const winsys::RunningProgram &user : qAsConst(users))
        found << QStringLiteral("%1 (process %2)").arg(user.name).arg(user.processId);
    writeUpdaterLog(QStringLiteral("Asking the programs that use the files to switch to close: %1")
                        .arg(found.join(QStringLiteral(", "))));
    emit waitingForPrograms(winsys::programNames(users));
    if (!m_fileUsers->askToClose(m_switchTargets, &reason))
        writeUpdaterLog(QStringLiteral("Cannot ask them to close: %1").arg(reason));
    m_closeClock.start();
    m_closeTimer.start();
}

void DownloadManager::checkProgramsClosed()
{
    QList<winsys::RunningProgram> users;
    QString reason;
    if (!m_fileUsers->find(m_switchTargets, QString(), &users, &reason)) {
        m_closeTimer.stop();
        writeUpdaterLog(
            QStringLiteral("Cannot tell which programs use the files to switch: %1").arg(reason));
        switchAndFinish();
        return;
    }
    if (users.isEmpty()) {
        m_closeTimer.stop();
        writeUpdaterLog(QStringLiteral("The programs using the files to switch have closed"));
        switchAndFinish();
        return;
    }
    if (m_closeClock.elapsed() < m_closeWaitMs)
        return;
    m_closeTimer.stop();
    // Nothing changed: the verified files stay staged, so the next run only switches.
    QStringList found;
    for (const winsys::RunningProgram &user : qAsConst(users))
        found << QStringLiteral("%1 (process %2)").arg(user.name).arg(user.processId);
    writeUpdaterLog(QStringLiteral("Switch not started: %1 did not close within %2 s; nothing was "
                                   "switched, the installed release is whole; %3 verified "
                                   "file(s) wait for the next run")
                        .arg(found.join(QStringLiteral(", ")))
                        .arg(m_closeWaitMs / 1000)
                        .arg(m_doneCount));
    emit error(QCoreApplication::translate("UPDATE", "%1 仍在运行，正在使用需要替换的文件。当前版本"
                                                     "未被修改，请关闭 %1 后重新运行更新。")
                   .arg(winsys::programNames(users)));
}

void DownloadManager::switchAndFinish()
{
    if (switchRelease())
        emit allDone();
}

bool DownloadManager::switchRelease()
{
    QList<SwitchEntry> entries;
    entries.reserve(m_tasks.size());
    for (const TaskInfo &task : qAsConst(m_tasks))
        entries.append({task.path, task.size, task.hash, task.installedSize, task.installedHash});
    QElapsedTimer clock;
    clock.start();
    QString reason;
    ReleaseSwitch releaseSwitch(m_destDir);
    if (!releaseSwitch.run(entries, &reason)) {
        writeUpdaterLog(QStringLiteral("Switch to the new release failed: %1").arg(reason));
        emit error(QCoreApplication::translate("UPDATE", "无法替换已安装的文件，当前版本未被修改：%1")
                       .arg(reason));
        return false;
    }
    writeUpdaterLog(QStringLiteral("Switched %1 file(s) to the new release in %2 ms")
                        .arg(entries.size())
                        .arg(clock.elapsed()));
    // The old files are garbage now; deleting them costs more than the switch did, so it
    // goes on while the session ends and the client starts (stop waits for it).
    // The old files' names carry the id of this switch.
    m_discard = QThread::create(
        [releaseSwitch, entries]() mutable { releaseSwitch.discardOldFiles(entries); });
    m_discard->start(QThread::LowPriority);
    return true;
}

void DownloadManager::onBytesTransferred(int idx, qlonglong networkBytes)
{
    markHandoffReceived(sender());
    if (idx < 0 || idx >= m_tasks.size())
        return;
    m_deliveredNetworkBytes += networkBytes;
    m_taskNetworkBytes[idx] += networkBytes;
}

void DownloadManager::onDelivered(int idx, int delivery, qlonglong fromByte, qlonglong)
{
    markHandoffReceived(sender());
    if (idx < 0 || idx >= m_tasks.size())
        return;
    const TaskInfo &task = m_tasks[idx];
    m_deliveredBytes += task.size;
    // Every attempt's bytes for this file, not only the last one's.
    const qint64 networkBytes = m_taskNetworkBytes[idx];
    QString line;
    switch (delivery) {
    case DownloadWorker::Patched:
        line = QCoreApplication::translate("UPDATE", "已用补丁更新: %1，传输 %2，完整文件 %3")
                   .arg(task.path, formatBytes(networkBytes), formatBytes(task.size));
        break;
    case DownloadWorker::Decompressed:
        line = QCoreApplication::translate("UPDATE", "已下载压缩文件: %1，传输 %2，完整文件 %3")
                   .arg(task.path, formatBytes(networkBytes), formatBytes(task.size));
        break;
    case DownloadWorker::Resumed:
        line = QCoreApplication::translate("UPDATE", "已续传: %1，从 %2 处继续，传输 %3")
                   .arg(task.path, formatBytes(fromByte), formatBytes(networkBytes));
        break;
    default:
        line = QCoreApplication::translate("UPDATE", "已下载完整文件: %1，传输 %2")
                   .arg(task.path, formatBytes(networkBytes));
        break;
    }
    writeUpdaterLog(line);
}

namespace {

QString offerName(const TaskInfo &task)
{
    if (task.offers.isEmpty())
        return QCoreApplication::translate("UPDATE", "完整文件");
    return task.offers.first().kind == TransferOffer::Patch
               ? QCoreApplication::translate("UPDATE", "补丁")
               : QCoreApplication::translate("UPDATE", "压缩文件");
}

} // namespace

void DownloadManager::onOfferDropped(int idx, QString reason)
{
    markHandoffReceived(sender());
    if (idx < 0 || idx >= m_tasks.size())
        return;
    TaskInfo &task = m_tasks[idx];
    if (task.offers.isEmpty())
        return;
    const QString dropped = offerName(task);
    task.offers.removeFirst();
    writeUpdaterLog(QCoreApplication::translate("UPDATE", "%1未采用，改用%2: %3 - %4")
                        .arg(dropped, offerName(task), task.path, reason));
    // The next transfer now crosses instead of what was left of this one, whose bytes that
    // came stay counted.
    const qint64 next = task.offers.isEmpty() ? task.size : task.offers.first().size;
    m_totalBytes += next + task.received - task.transferSize;
    task.transferSize = next;
    task.received = 0;
    emitProgress();
}

void DownloadManager::tick()
{
    const qint64 delta = m_recvBytes - m_lastRecvBytes;
    m_lastRecvBytes = m_recvBytes;
    qDebug() << "[DM] tick() spd=" << delta << "recv=" << m_recvBytes << "done=" << m_doneCount
             << "fail=" << m_failCount;
    emit totalSpeed(double(delta));
    emitProgress();
}

void DownloadManager::emitProgress()
{
    emit totalProgress(m_doneCount + m_failCount, m_tasks.size(), m_recvBytes, m_totalBytes);
}

void DownloadManager::stop()
{
    m_running = false;
    m_timer.stop();
    m_closeTimer.stop();

    for (DownloadWorker *worker : qAsConst(m_workers))
        worker->requestStop();
    for (int i = 0; i < m_threads.size(); ++i) {
        QThread *thread = m_threads[i];
        thread->quit();
        if (!thread->wait(kQuitWaitMs)) {
            thread->terminate();
            thread->wait(kTerminateWaitMs);
            // Ended mid-call, its libcurl handle may be in any state: left, not released.
            m_workers[i]->abandonConnections();
        }
    }
    // Each worker releases its kept handle and connections here, its thread having ended.
    qDeleteAll(m_threads);
    m_threads.clear();
    qDeleteAll(m_workers);
    m_workers.clear();
    m_workerTask.clear();

    if (m_discard) {
        m_discard->wait();
        delete m_discard;
        m_discard = nullptr;
    }

    if (m_prepareThread) {
        m_prepareThread->quit();
        m_prepareThread->wait(kQuitWaitMs);
        m_prepareThread = nullptr;
        // The comparison cannot be cancelled and may still be hashing: let go, and the
        // thread's end releases the thread and the worker, even after this manager is gone.
        if (m_preparation)
            m_preparation->abandon();
        m_preparation.reset();
    }
}
