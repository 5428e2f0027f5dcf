#include "installerdownload.h"

#include "errorbodylimit.h"
#include "trustedca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include <limits>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

} // namespace

InstallerDownload::InstallerDownload(QObject *parent)
    : QObject(parent), m_nam(new QNetworkAccessManager(this)), m_timer(new QTimer(this)),
      m_deadline(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &InstallerDownload::onTimeout);
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, &InstallerDownload::onTimeout);
}

InstallerDownload::~InstallerDownload()
{
    end(QString(), true);
}

void InstallerDownload::start(const QUrl &url, const QString &destinationPath)
{
    if (m_reply || m_done)
        return;

    // Checked before anything touches the network or the disk: the installer is run with
    // administrator rights, so it must come from the server we authenticate.
    if (!isAcceptableHttpsUrl(url)) {
        failWith(translated("完整安装包地址无效，必须使用 HTTPS。"));
        return;
    }
    if (!QDir().mkpath(QFileInfo(destinationPath).absolutePath())) {
        failWith(translated("无法创建完整安装包临时目录。"));
        return;
    }
    m_path = QFileInfo(destinationPath).absoluteFilePath();
    m_file = new QSaveFile(m_path, this);
    if (!m_file->open(QIODevice::WriteOnly)) {
        failWith(translated("无法创建完整安装包临时文件。"));
        return;
    }

    QNetworkRequest request = uncachedHttpsRequest(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    m_reply = m_nam->get(request);
    m_timer->start(m_idleTimeoutMs);
    m_started.start();
    armDeadline(kInstallerMaxBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &InstallerDownload::onReadyRead);
    connect(m_reply, &QNetworkReply::downloadProgress, this,
            &InstallerDownload::onDownloadProgress);
    connect(m_reply, &QNetworkReply::finished, this, &InstallerDownload::onFinished);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &InstallerDownload::onMetaDataChanged);
}

void InstallerDownload::cancel()
{
    end(QString(), true);
}

void InstallerDownload::setIdleTimeout(int ms)
{
    m_idleTimeoutMs = ms;
    if (m_timer->isActive())
        m_timer->start(m_idleTimeoutMs);
}

void InstallerDownload::onReadyRead()
{
    if (!m_reply || !m_file || m_done)
        return;
    const QByteArray chunk = m_reply->readAll();
    if (chunk.isEmpty())
        return;
    if (m_received > kInstallerMaxBytes - chunk.size()) {
        failWith(translated("完整安装包超过允许大小。"));
        return;
    }
    if (m_file->write(chunk) != chunk.size()) {
        failWith(translated("写入完整安装包临时文件失败。"));
        return;
    }
    m_received += chunk.size();
    m_timer->start(m_idleTimeoutMs);
}

void InstallerDownload::onDownloadProgress(qint64 received, qint64 total)
{
    if (m_done || failIfErrorBodyTooLong(received, total))
        return;
    // An announced length above the cap fails here, before its bytes arrive.
    if (received > kInstallerMaxBytes || total > kInstallerMaxBytes) {
        failWith(translated("完整安装包超过允许大小。"));
        return;
    }
    m_timer->start(m_idleTimeoutMs);
    if (total >= 0)
        armDeadline(total);
    emit progress(received, total);
}

// A redirect that Qt follows reports no progress while Qt reads its body (and drops it), so
// its announced length is all there is to go by.
void InstallerDownload::onMetaDataChanged()
{
    if (m_done)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    failIfErrorBodyTooLong(0, length.isValid() ? length.toLongLong() : -1);
}

// Before the cap: an error page, or a redirect's note, is no installer too large but the
// failure its status says. Ending the download releases the reply, which also ends an answer
// that Qt itself counts as finished while it redirects (abort alone would do nothing).
bool InstallerDownload::failIfErrorBodyTooLong(qint64 received, qint64 total)
{
    if (!isErrorBodyTooLong(m_reply, received, total))
        return false;
    failWith(translated("完整安装包下载失败：%1").arg(statusFailureText(m_reply)));
    return true;
}

void InstallerDownload::armDeadline(qint64 size)
{
    if (size == m_deadlineSize)
        return;
    m_deadlineSize = size;
    const qint64 totalMs = transferDeadlineMs(size, m_deadlineBaseMs, m_slowestBytesPerSecond);
    const qint64 leftMs = qMax<qint64>(totalMs - m_started.elapsed(), 0);
    m_deadline->start(int(qMin<qint64>(leftMs, std::numeric_limits<int>::max())));
}

void InstallerDownload::onTimeout()
{
    failWith(translated("完整安装包下载超时。"));
}

void InstallerDownload::onFinished()
{
    if (!m_reply || m_done)
        return;

    const QByteArray rest = m_reply->readAll();
    if (!rest.isEmpty()) {
        if (m_received > kInstallerMaxBytes - rest.size() || !m_file ||
            m_file->write(rest) != rest.size()) {
            failWith(translated("写入完整安装包临时文件失败。"));
            return;
        }
        m_received += rest.size();
    }

    bool isNumber = false;
    const int status =
        m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(&isNumber);
    const QNetworkReply::NetworkError error = m_reply->error();
    const QString errorText = m_reply->errorString();
    const QUrl finalUrl = m_reply->url();
    if (error != QNetworkReply::NoError || !isNumber || status < 200 || status > 299) {
        failWith(translated("完整安装包下载失败：%1").arg(errorText));
        return;
    }
    if (!isAcceptableHttpsUrl(finalUrl) || m_received <= 0) {
        failWith(translated("完整安装包响应无效。"));
        return;
    }

    m_timer->stop();
    m_deadline->stop();
    if (m_file && m_file->commit()) {
        m_done = true;
        m_reply->deleteLater();
        m_reply = nullptr;
        m_file->deleteLater();
        m_file = nullptr;
        emit finished(true, m_path, QString());
        return;
    }
    failWith(translated("保存完整安装包失败。"));
}

void InstallerDownload::end(const QString &message, bool silent)
{
    if (m_done)
        return;
    m_done = true;
    m_timer->stop();
    m_deadline->stop();
    if (m_reply) {
        QNetworkReply *reply = m_reply;
        m_reply = nullptr;
        // abort() emits finished at once; that must not come back into this object.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (m_file) {
        // The temporary file goes with the object; the target is left as it was.
        m_file->cancelWriting();
        delete m_file;
        m_file = nullptr;
    }
    if (!silent)
        emit finished(false, QString(), message);
}
