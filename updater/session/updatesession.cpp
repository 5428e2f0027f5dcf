#include "updatesession.h"

#include "deploymentprofile.h"
#include "desktopuser.h"
#include "downloadmanager.h"
#include "errorbodylimit.h"
#include "fileops.h"
#include "fileusersprobe.h"
#include "formatbytes.h"
#include "heldfile.h"
#include "heldinstaller.h"
#include "heldprogram.h"
#include "installerdownload.h"
#include "installerverification.h"
#include "manifestcheck.h"
#include "manifestkeys.h"
#include "manifestrecord.h"
#include "manifestsignature.h"
#include "privatefolder.h"
#include "publisherpin.h"
#include "releaseswitch.h"
#include "trustedca.h"
#include "updaterlog.h"
#include "updaterverification.h"
#include "versionbaseline.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

namespace {

const char kTooLargeProperty[] = "manifestTooLarge";
const char kStatusFailureProperty[] = "manifestStatusFailure";
// The first pause between two attempts to take the updater's name, and the longest.
constexpr int kFirstTakeNameDelayMs = 50;
constexpr int kLongestTakeNameDelayMs = 1000;

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString uiText(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

// How the user is told which file another program holds: by its path in the installation,
// in the system's spelling. The place to name the holding program too.
} // namespace

UpdateSession::UpdateSession(SessionPrompts *prompts, QObject *parent)
    : QObject(parent), m_prompts(prompts), m_nam(new QNetworkAccessManager(this)),
      m_installDir(QCoreApplication::applicationDirPath()),
      m_runningUpdater(QCoreApplication::applicationFilePath()), m_pin(new PublisherPin)
{
    qRegisterMetaType<SessionEnding>();
}

UpdateSession::~UpdateSession()
{
    // The aborted request must end silently, not in a box shown from the destructor.
    m_state = State::Ended;
    stopEverything();
    delete m_manager;
}

void UpdateSession::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

void UpdateSession::stopEverything()
{
    if (m_manifestReply)
        m_manifestReply->abort();
    // Nothing they report on their way out reaches the ended session.
    if (m_installer) {
        m_installer->disconnect(this);
        m_installer->cancel();
    }
    // The cancelled download left its folder empty: it goes, too.
    if (m_heldInstaller) {
        m_heldInstaller->discard();
        m_heldInstaller.reset();
    }
    if (m_manager) {
        m_manager->disconnect(this);
        m_manager->stop();
    }
}

QString UpdateSession::installedUpdater() const
{
    return QDir(m_installDir).absoluteFilePath(kUpdaterFileName);
}

QString UpdateSession::stagedUpdater() const
{
    // Where the updater-only pass stages the release's updater: the download's own name.
    return installedUpdater() + QStringLiteral(".~tmp");
}

void UpdateSession::startManifestRequest()
{
    if (m_state != State::Idle || m_takingName.isValid())
        return;
    // Started by the previous updater from where its pass staged this one: nothing installed
    // has changed yet, and this process takes the updater's name before anything else.
    if (QDir::cleanPath(QFileInfo(m_runningUpdater).absoluteFilePath()) ==
        QDir::cleanPath(stagedUpdater())) {
        m_takingName.start();
        m_takeNameDelayMs = kFirstTakeNameDelayMs;
        takeUpdaterName();
        return;
    }
    beginSession();
}

void UpdateSession::takeUpdaterName()
{
    if (m_state != State::Idle)
        return;
    // One atomic rename (MoveFileExW with REPLACE_EXISTING and WRITE_THROUGH on Windows), never
    // a copy: a kill or a power cut leaves the installation either updater, whole. Windows
    // renames a running program's file, this one's, but replaces none: the previous updater,
    // which released the lock this process waited for, may still be exiting.
    const QString installed = installedUpdater();
    const unsigned long code =
        winsys::replaceFileAtomically(native(stagedUpdater()), native(installed));
    if (code == 0) {
        writeUpdaterLog(QStringLiteral("New updater took its name: %1").arg(installed));
        // Windows goes on naming this program by the path it started from: from now on it is
        // the installed updater, whose signer is the one to pin.
        m_runningUpdater = installed;
        m_takingName.invalidate();
        beginSession();
        return;
    }
    if (winsys::isHeldByAnotherProgram(code) && m_takingName.elapsed() < kTakeNameTimeoutMs) {
        if (m_takeNameDelayMs == kFirstTakeNameDelayMs)
            writeUpdaterLog(QStringLiteral("The installed updater %1 is still in use (error=%2); "
                                           "trying again.")
                                .arg(installed)
                                .arg(code));
        QTimer::singleShot(m_takeNameDelayMs, this, &UpdateSession::takeUpdaterName);
        m_takeNameDelayMs = qMin(m_takeNameDelayMs * 2, kLongestTakeNameDelayMs);
        return;
    }
    m_takingName.invalidate();
    // The previous updater stays whole in place, and its next run finds this file staged and
    // verified, and hands over again.
    writeUpdaterLog(QStringLiteral("Updater hand-over failed: the new updater cannot take the "
                                   "name %1 (error=%2); the previous updater stays in place.")
                        .arg(installed)
                        .arg(code));
    onError(uiText("新版升级程序启动失败，请重新运行更新。"));
}

void UpdateSession::beginSession()
{
    // A switch that a crash cut short is finished or undone before anything else, so that the
    // installation is one release again even when no server can be reached.
    const SwitchRecovery recovery =
        ReleaseSwitch(m_installDir, m_switchFiles ? *m_switchFiles : SwitchFiles::system())
            .recover();
    if (recovery.kind != SwitchRecovery::NoJournal)
        writeUpdaterLog(recovery.logLine());
    // Until the interrupted switch is resolved no other may start, or it would mix releases.
    if (recovery.journalRemains()) {
        const QString file = QDir::toNativeSeparators(recovery.blockedPath.mid(1));
        const QString holders = winsys::programsHolding(
            fileUsers(), QDir(m_installDir).absoluteFilePath(recovery.blockedPath.mid(1)));
        const QString text =
            holders.isEmpty()
                ? uiText("上次更新未能完成：文件 %1 正被其他程序占用。请关闭占用它的程序后重新运"
                         "行更新。")
                      .arg(file)
                : uiText("上次更新未能完成：文件 %1 正被 %2 占用。请关闭它后重新运行更新。")
                      .arg(file, holders);
        writeUpdaterLog(text);
        emit statusChanged(uiText("更新失败"));
        end(SessionEnding::Failed, text);
        return;
    }
    m_signed = !manifestKeys().isEmpty();
    *m_pin = PublisherPin::ofProgram(m_runningUpdater);
    if (m_pin->pins())
        writeUpdaterLog(QStringLiteral("Running updater signed by %1: the new updater and the "
                                       "full installer must be signed by the same publisher.")
                            .arg(m_pin->publisher()));
    setState(State::FetchingManifest);

    const QUrl url(kManifestUrl, QUrl::TolerantMode);
    if (!isAcceptableHttpsUrl(url)) {
        onError(uiText("更新地址配置无效，必须使用 HTTPS。"));
        return;
    }
    startSmallRequest(url, kManifestSizeLimit, &UpdateSession::onManifestFinished);
}

void UpdateSession::cancel()
{
    if (!isUpdating())
        return;
    setState(State::Ended);
    m_ending = {SessionEnding::Cancelled, QString(), false};
    stopEverything();
    emit ended(m_ending);
}

// The reply itself is released once it has been read.
struct UpdateSession::SmallReply
{
    bool statusIsNumber = false;
    int status = 0;
    bool tooLarge = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;

    bool succeeded() const
    {
        return error == QNetworkReply::NoError && statusIsNumber && status >= 200 && status <= 299;
    }

    static SmallReply takeApart(QNetworkReply *reply)
    {
        SmallReply answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                            .toInt(&answer.statusIsNumber);
        answer.tooLarge = reply->property(kTooLargeProperty).toBool();
        answer.error = reply->error();
        // A reply ended for a long error body reports the status failure it was.
        const QVariant statusFailure = reply->property(kStatusFailureProperty);
        answer.errorText =
            statusFailure.isValid() ? statusFailure.toString() : reply->errorString();
        if (answer.error == QNetworkReply::NoError)
            answer.body = reply->readAll();
        reply->deleteLater();
        return answer;
    }
};

void UpdateSession::startSmallRequest(const QUrl &url, qint64 sizeLimit,
                                      void (UpdateSession::*finished)(const SmallReply &))
{
    // Redirects are not followed: Qt 5 leaves them to the caller, and this one refuses them.
    m_manifestReply = m_nam->get(uncachedHttpsRequest(url));
    m_manifestReply->setProperty(kTooLargeProperty, false);
    connect(m_manifestReply, &QNetworkReply::downloadProgress, this,
            [this, sizeLimit](qint64 bytesReceived, qint64 bytesTotal) {
                if (!m_manifestReply)
                    return;
                // Before the size limit: an error page is no manifest too large but the
                // failure its status says.
                if (isErrorBodyTooLong(m_manifestReply, bytesReceived, bytesTotal)) {
                    m_manifestReply->setProperty(kStatusFailureProperty,
                                                 statusFailureText(m_manifestReply));
                    m_manifestReply->abort();
                } else if (bytesReceived > sizeLimit || bytesTotal > sizeLimit) {
                    m_manifestReply->setProperty(kTooLargeProperty, true);
                    m_manifestReply->abort();
                }
            });

    // A total time, not an idle time; the timer dies with the reply.
    auto *timeout = new QTimer(m_manifestReply);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, m_manifestReply, &QNetworkReply::abort);
    timeout->start(kManifestTimeoutMs);

    connect(m_manifestReply, &QNetworkReply::finished, this, [this, timeout, finished] {
        if (!m_manifestReply)
            return;
        timeout->stop();
        QNetworkReply *reply = m_manifestReply;
        m_manifestReply = nullptr;
        const SmallReply answer = SmallReply::takeApart(reply);
        if (isUpdating()) // otherwise the session was cancelled meanwhile
            (this->*finished)(answer);
    });
}

void UpdateSession::onManifestFinished(const SmallReply &answer)
{
    const QByteArray &body = answer.body;
    if (answer.tooLarge || body.size() > kManifestSizeLimit) {
        onError(uiText("更新清单超过允许大小。"));
    } else if (!answer.succeeded()) {
        onError(uiText("获取更新清单失败：%1").arg(answer.errorText));
    } else if (body.isEmpty()) {
        onError(uiText("服务器返回了空更新清单。"));
    } else if (m_signed) {
        // Nothing of the manifest is read until its signature has been checked; these bytes
        // are the only ones both passes will see.
        m_manifestBytes = body;
        const QUrl url(kManifestSignatureUrl, QUrl::TolerantMode);
        if (!isAcceptableHttpsUrl(url)) {
            onError(uiText("更新地址配置无效，必须使用 HTTPS。"));
            return;
        }
        setState(State::FetchingSignature);
        startSmallRequest(url, kManifestSignatureSizeLimit, &UpdateSession::onSignatureFinished);
    } else {
        emit statusChanged(uiText("连接成功，正在解析更新列表..."));
        m_manifestBytes = body;
        startPass(State::UpdatingUpdater);
    }
}

void UpdateSession::onSignatureFinished(const SmallReply &answer)
{
    const QByteArray &body = answer.body;
    if (answer.tooLarge || body.size() > kManifestSignatureSizeLimit) {
        onError(uiText("更新清单签名超过允许大小。"));
        return;
    }
    if (!answer.succeeded()) {
        onError(uiText("获取更新清单签名失败：%1").arg(answer.errorText));
        return;
    }
    QByteArray keyId;
    const SignatureVerdict verdict =
        verifyManifestSignature(m_manifestBytes, body, manifestKeys(), &keyId);
    if (verdict != SignatureVerdict::Valid) {
        onError(signatureRefusalMessage(verdict));
        return;
    }
    if (!acceptFreshManifest())
        return;
    writeUpdaterLog(
        QStringLiteral("Manifest signature verified: key=%1").arg(QString::fromLatin1(keyId)));
    emit statusChanged(uiText("连接成功，正在解析更新列表..."));
    startPass(State::UpdatingUpdater);
}

bool UpdateSession::acceptFreshManifest()
{
    const ManifestRecord record(QDir(m_installDir).absoluteFilePath(kManifestRecordFileName));
    qint64 newestAccepted = 0;
    if (!record.read(&newestAccepted)) {
        onError(uiText("无法读取或记录本机已接受的更新清单时间。"));
        return false;
    }
    qint64 issued = 0;
    const Freshness freshness = checkManifestFreshness(
        m_manifestBytes, QDateTime::currentSecsSinceEpoch(), newestAccepted, &issued);
    if (freshness != Freshness::Fresh) {
        onError(freshnessRefusalMessage(freshness));
        return false;
    }
    // Before any file changes: a session cut short later still has moved the mark, so a
    // replay of the older manifest cannot follow it.
    if (issued != newestAccepted && !record.write(issued)) {
        onError(uiText("无法读取或记录本机已接受的更新清单时间。"));
        return false;
    }
    return true;
}

void UpdateSession::startPass(State pass)
{
    setState(pass);
    g_nErrCount = 0;
    if (m_manager) {
        // It may be the sender of the signal being handled.
        m_manager->stop();
        m_manager->deleteLater();
    }
    m_manager = new DownloadManager(this);
    connect(m_manager, &DownloadManager::totalProgress, this, &UpdateSession::onTotalProgress);
    connect(m_manager, &DownloadManager::totalSpeed, this, [this](double bps) {
        emit speedChanged(formatBytes(qint64(bps)) + QStringLiteral("/s"));
    });
    connect(m_manager, &DownloadManager::allDone, this, &UpdateSession::onAllDone);
    connect(m_manager, &DownloadManager::alreadyLatest, this, &UpdateSession::onAlreadyLatest);
    connect(m_manager, &DownloadManager::error, this, &UpdateSession::onError);
    connect(m_manager, &DownloadManager::prepareReady, this, &UpdateSession::onPrepareReady);
    const QStringList required =
        pass == State::UpdatingUpdater ? QStringList{kUpdaterManifestPath} : QStringList{};
    m_manager->loadManifest(m_manifestBytes, m_installDir, required,
                            m_signed ? DigestRule::Md5AndSha256 : DigestRule::Md5Only);
}

void UpdateSession::onPrepareReady()
{
    qDebug() << "[session] prepareReady, tasks=" << m_manager->taskCount();
    emit headlineChanged(uiText("正在更新"));
    if (m_state == State::UpdatingFiles) {
        emit statusChanged(uiText("正在多线程下载，共 %1 个文件...").arg(m_manager->taskCount()));
        // Only the full pass switches files that a running client may use.
        m_manager->setFileUsersProbe(&fileUsers());
        if (m_closeWaitMs >= 0)
            m_manager->setCloseWaitLimit(m_closeWaitMs);
        connect(m_manager, &DownloadManager::waitingForPrograms, this,
                [this](const QString &names) {
                    emit statusChanged(uiText("正在等待 %1 关闭...").arg(names));
                });
    } else {
        emit statusChanged(uiText("正在更新升级程序，请稍候..."));
    }
    m_manager->start();
}

void UpdateSession::onTotalProgress(int done, int total, qlonglong bytes, qlonglong all)
{
    Q_UNUSED(done)
    Q_UNUSED(total)
    if (all <= 0)
        return;
    emit progressChanged(int(bytes * 100 / all));
    emit statusChanged(QStringLiteral("%1: %2 / %3")
                           .arg(uiText("正在更新"), formatBytes(bytes), formatBytes(all)));
}

void UpdateSession::onAlreadyLatest()
{
    if (m_state == State::UpdatingFiles) {
        emit progressChanged(100);
        emit headlineChanged(uiText("已是最新版本"));
        emit statusChanged(uiText("没有可更新文件"));
        end(SessionEnding::UpToDate);
        return;
    }
    if (checkIncrementalBaseline())
        startPass(State::UpdatingFiles);
}

void UpdateSession::onError(const QString &message)
{
    const QString text = uiText("更新失败：%1").arg(message);
    writeUpdaterLog(text);
    emit statusChanged(uiText("更新失败"));
    end(SessionEnding::Failed, text);
}

void UpdateSession::onAllDone()
{
    emit progressChanged(100);
    if (g_nErrCount > 0) {
        writeUpdaterLog(uiText("%1个文件更新失败").arg(g_nErrCount));
        end(SessionEnding::FilesFailed,
            uiText("更新未完成，有 %1 个文件更新失败。请检查网络后重新更新。").arg(g_nErrCount));
    } else if (m_state == State::UpdatingFiles) {
        end(SessionEnding::Updated);
    } else {
        handOffToNewUpdater();
    }
}

void UpdateSession::handOffToNewUpdater()
{
    // The pass left the new updater staged beside the installed one, which stays untouched
    // until the new process, once this one has quit, takes its name. Held where it lies from
    // its checks until it has started: the installation folder may be one that users can
    // write, and nobody may swap the file in between.
    const QString newUpdater = stagedUpdater();
    // Before the hold, which a change of the file's status would void: here a program must
    // carry the execute bit to start, which the download did not give it.
    (void)winsys::copyPermissions(native(installedUpdater()), native(newUpdater));
    winsys::HeldFile held;
    const unsigned long code = held.holdInPlace(native(newUpdater));
    QString reason;
    bool byPublisher = false;
    EntryDigest listed;
    if (code != 0) {
        reason =
            QStringLiteral("Cannot hold the new updater %1 (error=%2).").arg(newUpdater).arg(code);
    } else if (!readEntryDigest(m_manifestBytes, kUpdaterManifestPath, &listed)) {
        reason = QStringLiteral("The manifest does not list the updater.");
    } else {
        const UpdaterVerdict verdict = verifyNewUpdater(held, listed, *m_pin);
        if (!verdict.revocationNote.isEmpty())
            writeUpdaterLog(verdict.revocationNote);
        if (verdict.refusal != UpdaterVerdict::None)
            reason = verdict.reason;
        byPublisher = verdict.refusal == UpdaterVerdict::Publisher;
    }
    if (!reason.isEmpty()) {
        held.release();
        refuseNewUpdater(newUpdater, reason, byPublisher);
        return;
    }
    emit newUpdaterVerified(newUpdater);

    // The new updater gets the same rights as this one: it is started directly, not as the
    // desktop user, and only as the held file at its staged name, in the installation folder
    // (its folder, which it serves).
    QString error;
    const winsys::HeldStart started = winsys::startHeldProgram(
        held, QStringLiteral("new updater"), newUpdater, {kHandoffSwitch}, m_installDir, &error);
    held.release();
    if (started == winsys::HeldStart::Started) {
        writeUpdaterLog(QStringLiteral("Verified new updater started: %1").arg(newUpdater));
        end(SessionEnding::HandedOff);
    } else if (started == winsys::HeldStart::NotTheHeldFile) {
        refuseNewUpdater(newUpdater, error, false);
    } else {
        // The staged file stays: it is verified, and the next run hands over to it again.
        writeUpdaterLog(QStringLiteral("Updater hand-over failed: %1").arg(error));
        onError(uiText("新版升级程序启动失败，请重新运行更新。"));
    }
}

void UpdateSession::refuseNewUpdater(const QString &newUpdater, const QString &reason,
                                     bool byPublisher)
{
    // Nothing installed was touched: the refused file goes, and the next run fetches the
    // release's updater again.
    QString outcome;
    if (!QFileInfo::exists(newUpdater) || QFile::remove(newUpdater))
        outcome = QStringLiteral("The refused file was deleted; the installed updater was not "
                                 "changed.");
    else
        outcome = QStringLiteral("The refused file could not be deleted; the installed updater "
                                 "was not changed.");
    writeUpdaterLog(QStringLiteral("Updater hand-over refused: %1 %2").arg(reason, outcome));
    onError(byPublisher
                ? uiText("新版升级程序未通过发布者签名校验，已停止升级。当前版本未被修改，请稍后重"
                         "试。")
                : uiText("新版升级程序未通过校验，已停止升级。请稍后重新运行更新。"));
}

bool UpdateSession::checkIncrementalBaseline()
{
    const QString client = QDir(m_installDir).absoluteFilePath(kClientFileName);
    const InstalledVersionCheck result = checkInstalledClientVersion(client, kIncrementalBaseline);
    if (result.allowed)
        return true;
    writeUpdaterLog(QStringLiteral("Incremental update blocked: %1").arg(result.error));
    startFullInstaller();
    return false;
}

void UpdateSession::startFullInstaller()
{
    if (m_installer || m_heldInstaller)
        return;
    setState(State::DownloadingInstaller);
    const QUrl url(kFullInstallerUrl, QUrl::TolerantMode);

    emit headlineChanged(uiText("正在下载完整安装包"));
    emit statusChanged(uiText("检测到旧运行环境，正在准备安全升级..."));
    emit speedChanged(QString());
    emit progressChanged(0);

    // A new folder that only administrators can change, not the user's temporary folder:
    // between its checks and its start, no process of the user can swap the installer or
    // turn its folder into a junction.
    m_heldInstaller.reset(new winsys::HeldInstaller);
    const QString root = m_installerRoot.isEmpty()
                             ? QString::fromStdWString(winsys::machineDataFolder())
                             : m_installerRoot;
    QString folderError = QStringLiteral("The machine has no shared data folder.");
    if (root.isEmpty() ||
        !m_heldInstaller->createFolder(root, kInstallerFolderRelPath, &folderError)) {
        writeUpdaterLog(QStringLiteral("Full installer folder refused: %1").arg(folderError));
        onInstallerFinished(false, QString(), uiText("无法创建完整安装包临时目录。"));
        return;
    }
    const QString destination =
        QDir(m_heldInstaller->folder()).absoluteFilePath(kFullInstallerFileName);

    m_installer = new InstallerDownload(this);
    connect(m_installer, &InstallerDownload::progress, this, &UpdateSession::onInstallerProgress);
    connect(m_installer, &InstallerDownload::finished, this, &UpdateSession::onInstallerFinished);
    m_installer->start(url, destination);
}

void UpdateSession::onInstallerProgress(qlonglong receivedBytes, qlonglong totalBytes)
{
    if (totalBytes <= 0)
        return;
    emit progressChanged(int(receivedBytes * 100 / totalBytes));
    emit statusChanged(uiText("正在下载完整安装包：%1 / %2")
                           .arg(formatBytes(receivedBytes), formatBytes(totalBytes)));
}

void UpdateSession::onInstallerFinished(bool success, const QString &installerPath,
                                        const QString &errorMessage)
{
    if (!success || !m_heldInstaller) {
        writeUpdaterLog(QStringLiteral("Full installer download failed: %1").arg(errorMessage));
        if (m_heldInstaller) {
            m_heldInstaller->discard();
            m_heldInstaller.reset();
        }
        end(SessionEnding::InstallerAbandoned,
            uiText("完整安装包下载失败：%1\n\n当前版本未被修改，请检查网络后重试。")
                .arg(errorMessage));
        return;
    }

    // Held from before its version is read until it has started, so that the file that was
    // checked is the file that runs.
    winsys::HeldInstaller &installer = *m_heldInstaller;
    const InstallerVerdict verdict =
        verifyFullInstaller(installer, installerPath, m_signed ? m_manifestBytes : QByteArray(),
                            kIncrementalBaseline, *m_pin);
    if (!verdict.revocationNote.isEmpty())
        writeUpdaterLog(verdict.revocationNote);
    if (!verdict.accepted) {
        installer.discard();
        m_heldInstaller.reset();
        writeUpdaterLog(
            QStringLiteral("Full installer verification failed: version=%1; version_error=%2; "
                           "signature_error=%3")
                .arg(verdict.version, verdict.versionError, verdict.signatureError));
        end(SessionEnding::InstallerAbandoned,
            uiText("下载的完整安装包未通过签名或版本校验，已停止升级。当前版本未被修改，请稍后重"
                   "试。"));
        return;
    }
    QString startError;
    if (!installer.start(&startError)) {
        writeUpdaterLog(QStringLiteral("Full installer start failed: %1").arg(startError));
        // Its folder was made for this download alone; no later one would reuse it.
        installer.discard();
        m_heldInstaller.reset();
        end(SessionEnding::InstallerAbandoned,
            uiText("完整安装包已下载并校验，但启动失败。当前版本未被修改，请重新运行更新。"));
        return;
    }
    // The installer runs from its folder: both go at the next restart of Windows.
    installer.scheduleDeletion();
    m_heldInstaller.reset();
    writeUpdaterLog(
        QStringLiteral("Verified full installer started: version=%1").arg(verdict.version));
    end(SessionEnding::InstallerStarted);
}

void UpdateSession::end(SessionEnding::Kind kind, const QString &message)
{
    // Once: a stopped pass or download may still report on its way out.
    if (m_ending.kind != SessionEnding::None)
        return;
    // Ended before the box, so that closing the window meanwhile asks nothing.
    setState(State::Ended);
    m_ending.kind = kind;
    m_ending.message = message;
    m_ending.clientStarts = kind == SessionEnding::UpToDate || kind == SessionEnding::Updated ||
                            kind == SessionEnding::InstallerAbandoned;
    if (!message.isEmpty())
        m_prompts->inform(message);
    if (m_ending.clientStarts)
        launchClient();
    emit ended(m_ending);
}

winsys::FileUsersProbe &UpdateSession::fileUsers()
{
    return m_fileUsers ? *m_fileUsers : winsys::FileUsersProbe::system();
}

void UpdateSession::launchClient()
{
    const QString client = QDir(m_installDir).absoluteFilePath(kClientFileName);
    QList<winsys::RunningProgram> users;
    QString error;
    if (!fileUsers().find({client}, client, &users, &error))
        writeUpdaterLog(
            QStringLiteral("Cannot tell whether %1 runs: %2").arg(kClientFileName, error));
    for (const winsys::RunningProgram &user : qAsConst(users)) {
        if (user.isClient) {
            writeUpdaterLog(QStringLiteral("%1 is running already (process %2): not started again")
                                .arg(kClientFileName)
                                .arg(user.processId));
            return;
        }
    }
    if (!winsys::startProcessAsDesktopUser(client, m_installDir, &error)) {
        // Never translated: the product's name is part of this text.
        writeUpdaterLog(QStringLiteral("更新后自动启动 Vantor 失败：%1").arg(error));
        m_prompts->inform(uiText("更新完成，但未能自动启动 Vantor。请从桌面快捷方式手动打开。"));
    }
}
