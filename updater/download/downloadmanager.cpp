#include "downloadmanager.h"

#include "formatbytes.h"
#include "manifestcheck.h"
#include "prepareworker.h"
#include "threadhandover.h"
#include "threadid.h"
#include "updaterlog.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QThread>

int g_nErrCount = 0;

namespace {

constexpr int kTickMs = 1000;
constexpr unsigned long kQuitWaitMs = 5000;

} // namespace

DownloadManager::DownloadManager(QObject *parent) : QObject(parent)
{
    registerTaskInfoMetaTypes();
    m_timer.setInterval(kTickMs);
    // timeout is connected to tick() together with the downloads.
    qDebug() << "[DM] constructed, thread:" << qulonglong(winsys::currentThreadId());
}

DownloadManager::~DownloadManager()
{
    stop();
}

void DownloadManager::loadManifest(const QByteArray &json, const QString &destDir,
                                   const QStringList &requiredPaths)
{
    const ManifestOutcome outcome = checkManifest(json, destDir, requiredPaths);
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
    startPreparation(outcome.selected);
}

void DownloadManager::startPreparation(const QJsonArray &entries)
{
    m_prepareThread = new QThread;
    auto *worker = new PrepareWorker(entries, m_destDir);
    worker->moveToThread(m_prepareThread);
    const std::shared_ptr<ThreadHandover> preparation =
        ThreadHandover::attach(m_prepareThread, worker);
    m_preparation = preparation;
    connect(m_prepareThread, &QThread::started, worker, &PrepareWorker::doWork);
    connect(worker, &PrepareWorker::workDone, this,
            [this, preparation](const QList<TaskInfo> &tasks, qlonglong totalBytes) {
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
    for (int i = 0; i < m_tasks.size(); ++i)
        m_queue.append(i);
    m_totalBytes = totalBytes;
    m_failCount = 0;
    m_doneCount = 0;
    m_lastRecvBytes = 0;
    m_recvBytes = 0;

    writeUpdaterLog(QCoreApplication::translate("UPDATE", "待更新 %1 个文件，总计 %2")
                        .arg(m_tasks.size())
                        .arg(formatBytes(m_totalBytes)));
    emit prepareReady();
}

void DownloadManager::stop()
{
    m_running = false;
    m_timer.stop();

    // Here the download workers are cancelled, and their threads and they are torn down,
    // once DownloadWorker exists.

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
