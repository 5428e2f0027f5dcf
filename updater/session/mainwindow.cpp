#include "mainwindow.h"

#include "deploymentprofile.h"
#include "desktopuser.h"
#include "downloadmanager.h"
#include "dwaterprogress.h"
#include "formatbytes.h"
#include "heldinstaller.h"
#include "installedversion.h"
#include "installerdownload.h"
#include "installersignature.h"
#include "manifestcheck.h"
#include "manifestkeys.h"
#include "manifestrecord.h"
#include "manifestsignature.h"
#include "messageboxes.h"
#include "rebootdeletion.h"
#include "trustedca.h"
#include "ui_mainwindow.h"
#include "updaterlog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>

namespace {

const char kMainStyleSheet[] = R"(#Body{
background-image: url();
}
QMainWindow{
/*border:1px solid rgb(247, 115, 7);*/
}
QWidget#centralWidget{
/*border:1px solid rgb(235, 235,235);*/
border-radius:5px;
background-image: url(:/images/bg.png);
}
QWidget#wgTitle{
border-top-left-radius:5px;
border-top-right-radius:5px;
}
QWidget#wgBody{
border-bottom-left-radius:5px;border-bottom-right-radius:5px;
}
QPushButton#btnLogo,QPushButton#btnMin,QPushButton#btnClose{
border-radius:0px;
background-color:rgba(0,0,0,0);
border-style:none;
outline: none;
}
QPushButton#btnClose:hover{
background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,stop:0 rgba(238,0,0,128),stop:1 rgba(238,44,44,255));
}
QPushButton#btnMin:hover{
background-color:qlineargradient(spread:pad,x1:0,y1:1,x2:0,y2:0,stop:0 rgba(235, 235, 235, 255), stop:1 rgba(214, 214, 214, 255));
})";

// Code points of the compiled-in icon font (Font Awesome 4).
constexpr char16_t kIconClose = 0xF00D;    // a cross
constexpr char16_t kIconMinimize = 0xF068; // a minus

const char kIconFontResource[] = ":/font/fontawesome-webfont.ttf";
const char kCanMoveProperty[] = "CanMove";

// The family of the icon font, registered once per process; empty if it cannot be loaded.
QString iconFontFamily()
{
    static const QString family = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontResource));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QString() : families.first();
    }();
    return family;
}

const char kTooLargeProperty[] = "manifestTooLarge";

QString uiText(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

QString infoTitle()
{
    return QCoreApplication::translate("QObject", "提示");
}

// An address the session may fetch from: valid, https, with a host and no user part.
bool isAcceptableHttpsUrl(const QUrl &url)
{
    return url.isValid() &&
           url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !url.host(QUrl::FullyDecoded).isEmpty() && url.userInfo().isEmpty();
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), m_nam(new QNetworkAccessManager(this)),
      m_installDir(QCoreApplication::applicationDirPath())
{
    ui->setupUi(this);
    // Kept here rather than in the form, so that the style has one source.
    setStyleSheet(QString::fromUtf8(kMainStyleSheet));
    connect(ui->btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(ui->btnMin, &QPushButton::clicked, this, &QWidget::showMinimized);

    setUpWindow();

    // The download workers rely on it; a failure shows in their transfers.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

MainWindow::~MainWindow()
{
    // The session is over whatever state it was in: the aborted request below must end
    // silently, not in a message box shown from inside the destructor.
    m_updating = false;
    if (m_manifestReply)
        m_manifestReply->abort();
    if (m_installer)
        m_installer->cancel();
    if (m_manager) {
        m_manager->stop();
        delete m_manager;
        m_manager = nullptr;
    }
    curl_global_cleanup();
    delete ui;
}

void MainWindow::setUpWindow()
{
    // No minimise or maximise hint: the window minimises through its own button only.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(width(), height());
    // The rounded, shadowed outline comes from the background picture's alpha channel.
    setAttribute(Qt::WA_TranslucentBackground);
    installEventFilter(this);
    setProperty(kCanMoveProperty, true);

    const QString family = iconFontFamily();
    if (!family.isEmpty()) {
        QFont iconFont(family);
        iconFont.setPointSize(10);
        ui->btnClose->setFont(iconFont);
        ui->btnMin->setFont(iconFont);
        ui->btnClose->setText(QString(QChar(kIconClose)));
        ui->btnMin->setText(QString(QChar(kIconMinimize)));
    } else {
        // Without the icon font its code points would show as empty boxes.
        ui->btnClose->setText(QStringLiteral("\u00D7"));
        ui->btnMin->setText(QStringLiteral("\u2212"));
    }

    setWindowTitle(QCoreApplication::translate("UPDATE", "更新助手"));
    ui->label_6->setText(QCoreApplication::translate("UPDATE", "正在获取文件信息"));
    ui->label_5->setText(QCoreApplication::translate("UPDATE", "正在连接服务器..."));
    ui->label_2->setText(
        QCoreApplication::translate("UPDATE", "更新过程中请暂时不要使用%1软件并保持网络畅通")
            .arg(g_productName));

    ui->waterProgress->start();
    ui->waterProgress->setValue(0);

    ui->labelSpeed->setVisible(true);
    ui->labelSpeed->clear();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    auto *widget = qobject_cast<QWidget *>(watched);
    const QVariant canMove = watched->property(kCanMoveProperty);
    if (widget == nullptr || canMove.userType() != QMetaType::Bool || !canMove.toBool()) {
        return QMainWindow::eventFilter(watched, event);
    }

    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) {
            break;
        }
        m_dragging = true;
        m_dragOffset = mouse->screenPos().toPoint() - widget->pos();
        return true;
    }
    case QEvent::MouseButtonRelease:
        m_dragging = false;
        return true;
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_dragging || !(mouse->buttons() & Qt::LeftButton)) {
            break;
        }
        widget->move(mouse->screenPos().toPoint() - m_dragOffset);
        return true;
    }
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::startManifestRequest()
{
    if (m_manifestReply)
        return;
    m_updating = true;
    m_signed = !manifestKeys().isEmpty();

    const QUrl url(kManifestUrl, QUrl::TolerantMode);
    if (!isAcceptableHttpsUrl(url)) {
        onError(uiText("更新地址配置无效，必须使用 HTTPS。"));
        return;
    }
    startSmallRequest(url, kManifestSizeLimit, &MainWindow::onManifestFinished);
}

// The reply itself is released once it has been read.
struct MainWindow::SmallReply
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
        answer.errorText = reply->errorString();
        if (answer.error == QNetworkReply::NoError)
            answer.body = reply->readAll();
        reply->deleteLater();
        return answer;
    }
};

QNetworkReply *MainWindow::startSmallRequest(const QUrl &url, qint64 sizeLimit,
                                             void (MainWindow::*finished)(const SmallReply &))
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (!extraCaPem().isEmpty()) {
        // Only when the build names extra CA certificates: they are added to the system's,
        // and verification stays as it is.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        addExtraCaCertificates(tls);
        request.setSslConfiguration(tls);
    }

    m_manifestReply = m_nam->get(request);
    m_manifestReply->setProperty(kTooLargeProperty, false);
    connect(m_manifestReply, &QNetworkReply::downloadProgress, this,
            [this, sizeLimit](qint64 bytesReceived, qint64 bytesTotal) {
                if (!m_manifestReply)
                    return;
                if (bytesReceived > sizeLimit || bytesTotal > sizeLimit) {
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
        if (m_updating) // otherwise closing was confirmed meanwhile
            (this->*finished)(answer);
    });
    return m_manifestReply;
}

void MainWindow::onManifestFinished(const SmallReply &answer)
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
        startSmallRequest(url, kManifestSignatureSizeLimit, &MainWindow::onSignatureFinished);
    } else {
        ui->label_5->setText(uiText("连接成功，正在解析更新列表..."));
        m_manifestBytes = body;
        startPass(0, m_manifestBytes);
    }
}

void MainWindow::onSignatureFinished(const SmallReply &answer)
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
    ui->label_5->setText(uiText("连接成功，正在解析更新列表..."));
    startPass(0, m_manifestBytes);
}

bool MainWindow::acceptFreshManifest()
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

void MainWindow::startPass(int fullPass, const QByteArray &manifest)
{
    m_fullPass = fullPass;
    g_nErrCount = 0;
    if (m_manager) {
        // It may be the sender of the signal being handled.
        m_manager->stop();
        m_manager->deleteLater();
    }
    m_manager = new DownloadManager(this);
    connect(m_manager, &DownloadManager::totalProgress, this, &MainWindow::onTotalProgress);
    connect(m_manager, &DownloadManager::totalSpeed, this, &MainWindow::onTotalSpeed);
    connect(m_manager, &DownloadManager::allDone, this, &MainWindow::onAllDone);
    connect(m_manager, &DownloadManager::alreadyLatest, this, &MainWindow::onAlreadyLatest);
    connect(m_manager, &DownloadManager::error, this, &MainWindow::onError);
    connect(m_manager, &DownloadManager::prepareReady, this, &MainWindow::onPrepareReady);
    const QStringList required = fullPass == 0 ? QStringList{kUpdaterManifestPath} : QStringList{};
    m_manager->loadManifest(manifest, m_installDir, required,
                            m_signed ? DigestRule::Md5AndSha256 : DigestRule::Md5Only);
}

void MainWindow::onPrepareReady()
{
    qDebug() << "[MW] prepareReady, tasks=" << m_manager->taskCount();
    ui->label_6->setText(uiText("正在更新"));
    if (m_fullPass == 1)
        ui->label_5->setText(uiText("正在多线程下载，共 %1 个文件...").arg(m_manager->taskCount()));
    else
        ui->label_5->setText(uiText("正在更新升级程序，请稍候..."));
    m_manager->start();
}

void MainWindow::onTotalProgress(int done, int total, qlonglong bytes, qlonglong all)
{
    Q_UNUSED(done)
    Q_UNUSED(total)
    qDebug() << "onTotalProgress" << bytes << all;
    if (all <= 0)
        return;
    ui->waterProgress->setValue(int(bytes * 100 / all));
    ui->label_5->setText(QStringLiteral("%1: %2 / %3")
                             .arg(uiText("正在更新"), formatBytes(bytes), formatBytes(all)));
}

void MainWindow::onTotalSpeed(double bps)
{
    qDebug() << "[MW] onTotalSpeed bps=" << bps;
    ui->labelSpeed->setText(formatBytes(qint64(bps)) + QStringLiteral("/s"));
}

void MainWindow::onAlreadyLatest()
{
    if (m_fullPass == 1) {
        m_updating = false;
        ui->waterProgress->setValue(100);
        ui->label_6->setText(uiText("已是最新版本"));
        ui->label_5->setText(uiText("没有可更新文件"));
        launchClientAndQuit();
        return;
    }
    if (checkIncrementalBaseline())
        startPass(1, m_manifestBytes);
}

void MainWindow::onError(QString msg)
{
    m_updating = false;
    writeUpdaterLog(uiText("更新失败：%1").arg(msg));
    ui->label_5->setText(uiText("更新失败"));
    showInfoBox(this, infoTitle(), uiText("更新失败：%1").arg(msg));
    QCoreApplication::quit();
}

void MainWindow::onAllDone()
{
    m_updating = false;
    ui->waterProgress->setValue(100);
    if (g_nErrCount <= 0) {
        if (m_fullPass == 1)
            launchClientAndQuit();
        else
            handOffToNewUpdater();
        return;
    }
    writeUpdaterLog(uiText("%1个文件更新失败").arg(g_nErrCount));
    showInfoBox(
        this, infoTitle(),
        uiText("更新未完成，有 %1 个文件更新失败。请检查网络后重新更新。").arg(g_nErrCount));
    QCoreApplication::quit();
}

void MainWindow::launchClientAndQuit()
{
    const QString client = QDir(m_installDir).absoluteFilePath(kClientFileName);
    QString error;
    if (!winsys::startProcessAsDesktopUser(client, m_installDir, &error)) {
        // Never translated: the product's name is part of this text.
        writeUpdaterLog(QStringLiteral("更新后自动启动 Vantor 失败：%1").arg(error));
        showInfoBox(this, infoTitle(),
                    uiText("更新完成，但未能自动启动 Vantor。请从桌面快捷方式手动打开。"));
    }
    QCoreApplication::quit();
}

void MainWindow::handOffToNewUpdater()
{
    const QString newUpdater = QDir(m_installDir).absoluteFilePath(kUpdaterFileName);
    // The new updater gets the same rights as this one: it is started directly, not as the
    // desktop user.
    if (QFileInfo(newUpdater).isFile() &&
        QProcess::startDetached(newUpdater, {kHandoffSwitch}, m_installDir)) {
        m_updating = false;
        QCoreApplication::quit();
        return;
    }
    onError(uiText("新版升级程序启动失败，请重新运行更新。"));
}

bool MainWindow::checkIncrementalBaseline()
{
    const QString client = QDir(m_installDir).absoluteFilePath(kClientFileName);
    const winsys::InstalledVersionCheck result =
        winsys::checkInstalledClientVersion(client, kIncrementalBaseline);
    if (result.allowed)
        return true;
    writeUpdaterLog(QStringLiteral("Incremental update blocked: %1").arg(result.error));
    startFullInstaller();
    return false;
}

void MainWindow::startFullInstaller()
{
    if (m_installer)
        return;
    const QUrl url(kFullInstallerUrl, QUrl::TolerantMode);
    const QString destination = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                                    .absoluteFilePath(kFullInstallerRelPath);

    ui->label_6->setText(uiText("正在下载完整安装包"));
    ui->label_5->setText(uiText("检测到旧运行环境，正在准备安全升级..."));
    ui->labelSpeed->clear();
    ui->waterProgress->setValue(0);

    m_installer = new InstallerDownload(this);
    connect(m_installer, &InstallerDownload::progress, this, &MainWindow::onInstallerProgress);
    connect(m_installer, &InstallerDownload::finished, this, &MainWindow::onInstallerFinished);
    m_installer->start(url, destination);
}

void MainWindow::onInstallerProgress(qlonglong receivedBytes, qlonglong totalBytes)
{
    if (totalBytes <= 0)
        return;
    ui->waterProgress->setValue(int(receivedBytes * 100 / totalBytes));
    ui->label_5->setText(uiText("正在下载完整安装包：%1 / %2")
                             .arg(formatBytes(receivedBytes), formatBytes(totalBytes)));
}

void MainWindow::onInstallerFinished(bool success, const QString &installerPath,
                                     const QString &errorMessage)
{
    if (!success) {
        m_updating = false;
        writeUpdaterLog(QStringLiteral("Full installer download failed: %1").arg(errorMessage));
        showInfoBox(this, infoTitle(),
                    uiText("完整安装包下载失败：%1\n\n当前版本未被修改，请检查网络后重试。")
                        .arg(errorMessage));
        launchClientAndQuit();
        return;
    }

    // The installer is held from before its version is read until it has started, so that
    // the file that was checked is the file that runs.
    winsys::HeldInstaller installer;
    QString versionError;
    QString signatureError;
    QString version;
    bool trusted = false;
    if (installer.open(installerPath, &versionError)) {
        version = winsys::readFileVersion(installer.path(), &versionError);
        trusted = verifyInstallerSignature(installer.path(), &signatureError);
        // A validly signed program is not enough when the manifest is signed: it must be
        // the very installer the publisher listed, not any older one of theirs.
        if (trusted && m_signed && !installerMatchesManifest(installer.path(), &signatureError))
            trusted = false;
    } else {
        signatureError = versionError;
    }

    if (trusted && winsys::isAtLeastIncrementalBaseline(version, kIncrementalBaseline)) {
        if (installer.start()) {
            winsys::scheduleDeleteAtReboot(QFileInfo(installer.path()).absoluteFilePath());
            writeUpdaterLog(
                QStringLiteral("Verified full installer started: version=%1").arg(version));
            m_updating = false;
            QCoreApplication::quit();
            return;
        }
        installer.release();
        m_updating = false;
        showInfoBox(
            this, infoTitle(),
            uiText("完整安装包已下载并校验，但启动失败。当前版本未被修改，请重新运行更新。"));
        launchClientAndQuit();
        return;
    }

    installer.discard();
    m_updating = false;
    writeUpdaterLog(
        QStringLiteral("Full installer verification failed: version=%1; version_error=%2; "
                       "signature_error=%3")
            .arg(version, versionError, signatureError));
    showInfoBox(
        this, infoTitle(),
        uiText("下载的完整安装包未通过签名或版本校验，已停止升级。当前版本未被修改，请稍后重试。"));
    launchClientAndQuit();
}

bool MainWindow::installerMatchesManifest(const QString &path, QString *error) const
{
    InstallerDigest expected;
    if (!readInstallerDigest(m_manifestBytes, &expected)) {
        *error = QStringLiteral("The signed manifest does not describe the full installer.");
        return false;
    }
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || file.size() != expected.size || !hash.addData(&file) ||
        hash.result().toHex() != expected.sha256) {
        *error = QStringLiteral("The full installer does not match the signed manifest "
                                "(SHA-256 or size).");
        return false;
    }
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (!m_updating) {
        event->accept();
        return;
    }
    if (askYesNo(this, infoTitle(), uiText("正在更新中,是否终止并退出?")) != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    m_updating = false;
    if (m_manifestReply)
        m_manifestReply->abort();
    if (m_installer)
        m_installer->cancel();
    if (m_manager)
        m_manager->stop();
    event->accept();
    QCoreApplication::quit();
}
