#include "downloadworker.h"

#include "filedigest.h"
#include "fileinstaller.h"
#include "threadhandoff.h"
#include "trustedca.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

struct TransferContext
{
    QFile *file = nullptr;
    DownloadWorker *worker = nullptr;
    int index = 0;
    qint64 lastReported = 0;
    const std::atomic<int> *stop = nullptr;
    qint64 expectedSize = 0;
    bool sizeMismatch = false;
    CURL *handle = nullptr; // to read the status of the response being received
};

// Messages for the user, in the translation context of the whole update.
QString uiText(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

size_t writeCallback(char *data, size_t size, size_t count, void *user)
{
    auto *context = static_cast<TransferContext *>(user);
    const size_t n = size * count;
    return context->file->write(data, qint64(n)) == qint64(n) ? n : 0;
}

bool receivingSuccessResponse(CURL *handle)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

int progressCallback(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto *context = static_cast<TransferContext *>(user);
    if (context->stop->load(std::memory_order_relaxed) != 0)
        return 1;
    // libcurl counts the body of a redirect it is about to follow like any other; the
    // manifest size only speaks of the file itself, the 2xx response.
    if (!receivingSuccessResponse(context->handle))
        return 0;
    if (dlnow > context->expectedSize) {
        context->sizeMismatch = true;
        return 1;
    }
    if (dltotal > 0 && dltotal != context->expectedSize) {
        context->sizeMismatch = true;
        return 1;
    }
    if (dlnow - context->lastReported >= 65536 || (dltotal > 0 && dlnow >= dltotal)) {
        context->lastReported = dlnow;
        markHandoffSent(context->worker);
        emit context->worker->progressUpdated(context->index, dlnow, dltotal);
    }
    return 0;
}

// Adds the build's extra CA certificates to the store that libcurl has already filled from
// the system, so they are trusted in addition to it, never instead of it.
CURLcode addExtraCertificates(CURL *, void *sslContext, void *user)
{
    const auto *pem = static_cast<const QByteArray *>(user);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(sslContext));
    BIO *bio = BIO_new_mem_buf(pem->constData(), pem->size());
    if (!bio)
        return CURLE_OUT_OF_MEMORY;
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate); // a certificate already there is fine
        X509_free(certificate);
    }
    ERR_clear_error(); // the loop ends on the end of the data
    BIO_free(bio);
    return CURLE_OK;
}

// Trust the operating system's certificate store (on Windows its root store). A null
// handle is refused here rather than handed to libcurl.
CURLcode enableNativeCa(CURL *handle)
{
    if (!handle)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    return curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
}

} // namespace

DownloadWorker::DownloadWorker(int id, QObject *parent) : QObject(parent), m_id(id) {}

void DownloadWorker::setLocations(const QString &root, const QString &destDir)
{
    m_root = root;
    m_destDir = destDir;
}

void DownloadWorker::setFileInstaller(FileInstaller *installer)
{
    m_installer = installer;
}

bool DownloadWorker::md5Matches(const QString &path, const QString &expectedHex)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString digest = md5Hex(&file);
    return !digest.isEmpty() && QString::compare(digest, expectedHex, Qt::CaseInsensitive) == 0;
}

bool DownloadWorker::sha256Matches(const QString &path, const QString &expectedHex)
{
    if (expectedHex.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QString digest = sha256Hex(&file);
    return !digest.isEmpty() && QString::compare(digest, expectedHex, Qt::CaseInsensitive) == 0;
}

void DownloadWorker::doDownload(TaskInfo task)
{
    markHandoffReceived(this);
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        markHandoffSent(this);
        emit downloadFinished(task.index, false, uiText("用户取消"));
        return;
    }
    const QString target = m_destDir + task.path;
    const QString temporary = target + QStringLiteral(".~tmp");
    bool ok = false;
    const QString err = transfer(task, target, temporary, &ok);
    markHandoffSent(this);
    emit downloadFinished(task.index, ok, err);
}

// Everything between the start and the one downloadFinished; returns the message.
QString DownloadWorker::transfer(const TaskInfo &task, const QString &target,
                                 const QString &temporary, bool *ok)
{
    *ok = false;
    QDir().mkpath(QFileInfo(target).absolutePath());

    CURL *handle = curl_easy_init();
    if (!handle)
        return uiText("curl init 失败");

    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly)) {
        curl_easy_cleanup(handle);
        return uiText("无法创建临时文件");
    }

    TransferContext context;
    context.file = &file;
    context.worker = this;
    context.index = task.index;
    context.stop = &m_stop;
    context.expectedSize = task.size;
    context.handle = handle;
    char errorBuffer[CURL_ERROR_SIZE];
    memset(errorBuffer, 0, sizeof errorBuffer);
    const QByteArray url =
        QUrl(m_root + task.path, QUrl::TolerantMode).toEncoded(QUrl::FullyEncoded);
    const QByteArray extraPem = extraCaPem();

    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
    const CURLcode caResult = enableNativeCa(handle);
    if (caResult != CURLE_OK) {
        file.close();
        curl_easy_cleanup(handle);
        QFile::remove(temporary);
        return uiText("无法启用 Windows 系统证书库: %1")
            .arg(QString::fromLatin1(curl_easy_strerror(caResult)));
    }
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &context);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    if (!extraPem.isEmpty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, addExtraCertificates);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &extraPem);
    }

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    file.close();
    curl_easy_cleanup(handle);

    QString err;
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        err = uiText("用户取消");
    } else if (context.sizeMismatch) {
        err = uiText("文件长度与更新清单不一致");
    } else if (result != CURLE_OK) {
        const QString reason = errorBuffer[0] != '\0'
                                   ? QString::fromUtf8(errorBuffer)
                                   : QString::fromLatin1(curl_easy_strerror(result));
        err = uiText("下载失败: %1").arg(reason);
    } else if (static_cast<unsigned long>(status - 200) > 99) {
        err = uiText("下载服务器返回 HTTP %1").arg(status);
    } else if (QFileInfo(temporary).size() != task.size) {
        err = uiText("文件长度校验失败");
    } else if (!md5Matches(temporary, task.hash)) {
        err = uiText("校验失败(MD5不匹配)");
    } else if (!sha256Matches(temporary, task.sha256)) {
        err = uiText("校验失败(SHA-256不匹配)");
    } else {
        FileInstaller &installer = m_installer ? *m_installer : FileInstaller::system();
        *ok = installer.install(temporary, target);
        if (!*ok)
            err = uiText("重命名失败");
    }
    if (!*ok)
        QFile::remove(temporary);
    return err;
}
