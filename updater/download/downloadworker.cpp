#include "downloadworker.h"

#include "bsdpatchfile.h"
#include "errorbodylimit.h"
#include "filedigest.h"
#include "fileinstaller.h"
#include "fileops.h"
#include "partialdownload.h"
#include "threadhandoff.h"
#include "trustedca.h"
#include "zstdpatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// How much of a file is written before its write-out to the disk is started, so that the
// flush before the file is put in place waits for the last stretch only. Small files are
// left to that flush alone.
constexpr qint64 kWritebackStep = 1024 * 1024;

struct TransferContext
{
    QFile *file = nullptr;
    QString temporary;
    EVP_MD_CTX *digest = nullptr;
    const EVP_MD *md5 = nullptr;
    qint64 written = 0; // bytes of the file in hand, kept ones included
    qint64 network = 0; // bytes received over the network, whatever became of them
    qint64 writebackStart = 0;
    DownloadWorker *worker = nullptr;
    int index = 0;
    qint64 lastReported = 0;
    const std::atomic<int> *stop = nullptr;
    qint64 expectedSize = 0;
    QString expectedHash;
    bool sizeMismatch = false;
    CURL *handle = nullptr; // to read the status of the response being received

    // Resuming: the bytes kept from an earlier attempt, asked for from here on.
    qint64 resumeFrom = 0;
    // Where this response's body starts in the file: resumeFrom for a range taken, else 0.
    qint64 offset = 0;
    // The headers of the response being received; a redirect's are forgotten at the next.
    QByteArray contentRange;
    QByteArray etag;
    QByteArray lastModified;
    // The final response's headers have been read and its body is being taken.
    bool settled = false;
    // Body bytes of the answer being received that is not the file (a redirect's, an error
    // page's), and whether they passed kErrorBodyLimit and so ended the transfer.
    qint64 errorBody = 0;
    bool errorBodyCut = false;
    // Whether what is on disk may be kept for a later attempt: a body was being taken and a
    // record names it.
    bool keepable = false;
};

// Messages for the user, in the translation context of the whole update.
QString uiText(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

// The digest takes exactly the bytes that the temporary file took, as they arrive, so that
// the file is never read back for its check.
size_t writeCallback(char *data, size_t size, size_t count, void *user)
{
    auto *context = static_cast<TransferContext *>(user);
    const size_t n = size * count;
    // Only a success carries the file. What libcurl hands over of any other answer (a 3xx
    // it does not follow; 4xx and 5xx end at their headers) is dropped, and a long one ends
    // the transfer rather than keep it going.
    if (!context->settled) {
        context->network += qint64(n);
        context->errorBody += qint64(n);
        if (context->errorBody > kErrorBodyLimit) {
            context->errorBodyCut = true;
            return 0;
        }
        return n;
    }
    if (context->file->write(data, qint64(n)) != qint64(n))
        return 0;
    if (EVP_DigestUpdate(context->digest, data, n) != 1)
        return 0;
    context->network += qint64(n);
    context->written += qint64(n);
    if (context->written - context->writebackStart >= kWritebackStep) {
        winsys::startWriteback(context->file->handle(), context->writebackStart,
                               context->written - context->writebackStart);
        context->writebackStart = context->written;
    }
    return n;
}

long responseStatus(CURL *handle)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

bool startDigest(TransferContext *context)
{
    return EVP_DigestInit_ex(context->digest, context->md5, nullptr) == 1;
}

// "bytes <first>-<last>/<total>" naming exactly the rest of the file from `from`.
bool isRangeOfRest(const QByteArray &contentRange, qint64 from, qint64 size)
{
    const QByteArray expected = "bytes " + QByteArray::number(from) + '-' +
                                QByteArray::number(size - 1) + '/' + QByteArray::number(size);
    return contentRange == expected;
}

// At the end of a final response's headers: decides what its body is. A 206 is taken only
// as exactly the rest that was asked for; any other success status carries the whole file,
// so the kept bytes go and the file starts again at its first byte. Returns false to end
// the transfer (a range that does not fit, counted as a length that disagrees).
bool settleResponse(TransferContext *context)
{
    const long status = responseStatus(context->handle);
    if (status < 200 || status > 299)
        return true; // a redirect to follow, or a failure that FAILONERROR reports
    if (status == 206) {
        if (context->resumeFrom == 0 ||
            !isRangeOfRest(context->contentRange, context->resumeFrom, context->expectedSize)) {
            context->sizeMismatch = true;
            return false;
        }
        context->offset = context->resumeFrom;
    } else {
        if (context->written > 0) {
            if (!context->file->resize(0) || !context->file->seek(0) || !startDigest(context))
                return false;
            context->written = 0;
            context->writebackStart = 0;
        }
        context->offset = 0;
        // The record names the bytes about to arrive, before any of them is written; a
        // server that names none gets no record, and its bytes are not kept.
        const QByteArray validator =
            partialdownload::validatorOf(context->etag, context->lastModified);
        context->keepable =
            partialdownload::isResumable(context->expectedSize) && !validator.isEmpty() &&
            partialdownload::writeRecord(context->temporary,
                                         {context->expectedSize, context->expectedHash, validator});
        if (!context->keepable)
            partialdownload::forgetRecord(context->temporary, context->expectedSize);
    }
    context->settled = true;
    return true;
}

size_t headerCallback(char *data, size_t size, size_t count, void *user)
{
    auto *context = static_cast<TransferContext *>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, int(n)).trimmed();
    if (line.startsWith("HTTP/")) {
        context->contentRange.clear();
        context->etag.clear();
        context->lastModified.clear();
        context->settled = false;
        context->errorBody = 0;
        return n;
    }
    // Once per response: trailers after a chunked body end with an empty line too.
    if (line.isEmpty())
        return context->settled || settleResponse(context) ? n : 0;
    const int colon = line.indexOf(':');
    if (colon <= 0)
        return n;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-range")
        context->contentRange = value;
    else if (name == "etag")
        context->etag = value;
    else if (name == "last-modified")
        context->lastModified = value;
    return n;
}

int progressCallback(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    auto *context = static_cast<TransferContext *>(user);
    if (context->stop->load(std::memory_order_relaxed) != 0)
        return 1;
    // libcurl counts the body of a redirect it is about to follow like any other; the
    // manifest size only speaks of the file itself, the 2xx response, whose headers tell
    // where in the file its body starts. libcurl reads a followed redirect's body to its end
    // (to keep the connection) without handing it over, so only here can a long one be
    // stopped.
    if (!context->settled) {
        if (dlnow > kErrorBodyLimit) {
            context->errorBodyCut = true;
            return 1;
        }
        return 0;
    }
    const qint64 rest = context->expectedSize - context->offset;
    if (dlnow > rest) {
        context->sizeMismatch = true;
        return 1;
    }
    if (dltotal > 0 && dltotal != rest) {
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

bool addCertificates(X509_STORE *store, const QByteArray &pem)
{
    BIO *bio = BIO_new_mem_buf(pem.constData(), pem.size());
    if (!bio)
        return false;
    while (X509 *certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate); // a certificate already there is fine
        X509_free(certificate);
    }
    ERR_clear_error(); // the loop ends on the end of the data
    BIO_free(bio);
    return true;
}

// Trusts the build's extra CA certificates in addition to the system's, never instead.
//
// libcurl has just filled this context's own store from the system (with its verification
// flags). The first connection of a worker adds the extra certificates to that store once;
// as libcurl keeps no store cache while the native CA option is set, no other connection
// holds that store yet. From then on the store is only read: every later connection of the
// worker is handed it in place of its own, so what is trusted stays exactly the same and the
// extra certificates are not parsed again for every handshake.
CURLcode useTrustStore(CURL *, void *sslContext, void *user)
{
    auto *trust = static_cast<DownloadWorker::TrustStore *>(user);
    auto *context = static_cast<SSL_CTX *>(sslContext);
    if (trust->store) {
        SSL_CTX_set1_cert_store(context, trust->store);
        return CURLE_OK;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(context);
    if (!store || !addCertificates(store, trust->extraPem) || X509_STORE_up_ref(store) != 1)
        return CURLE_OUT_OF_MEMORY;
    trust->store = store;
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

DownloadWorker::~DownloadWorker()
{
    if (m_abandoned)
        return;
    // The thread has ended (Qt's wait, which ThreadSanitizer cannot see), so everything its
    // tasks did to the handle happened before this.
    markHandoffReceived(this);
    releaseConnections();
    EVP_MD_CTX_free(m_digest);
    EVP_MD_free(m_md5);
}

void DownloadWorker::releaseConnections()
{
    if (m_handle)
        curl_easy_cleanup(static_cast<CURL *>(m_handle));
    m_handle = nullptr;
    X509_STORE_free(m_trust.store);
    m_trust.store = nullptr;
}

void *DownloadWorker::handleFor(const QByteArray &extraPem)
{
    // Connections verified under other extra certificates are not reused.
    if (m_handle && extraPem != m_trust.extraPem)
        releaseConnections();
    m_trust.extraPem = extraPem;
    if (m_handle)
        curl_easy_reset(static_cast<CURL *>(m_handle));
    else
        m_handle = curl_easy_init();
    return m_handle;
}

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
    bool ok = false;
    const QString err = deliver(task, m_destDir + task.path, &ok);
    markHandoffSent(this);
    emit downloadFinished(task.index, ok, err);
}

// Everything between the start and the one downloadFinished; returns the message.
QString DownloadWorker::deliver(const TaskInfo &task, const QString &target, bool *ok)
{
    *ok = false;
    QDir().mkpath(QFileInfo(target).absolutePath());
    const QString temporary = target + QStringLiteral(".~tmp");

    Fetched fetched;
    int delivery = Whole;
    if (!task.patchPath.isEmpty()) {
        QString reason;
        if (patchInto(task, target, temporary, &fetched, &reason)) {
            delivery = Patched;
        } else if (m_stop.load(std::memory_order_relaxed) != 0) {
            return uiText("用户取消");
        } else {
            // The whole file, at once and in this attempt; the manager never offers the
            // patch again.
            markHandoffSent(this);
            emit patchDropped(task.index, reason);
            fetched = Fetched();
        }
    }
    if (delivery != Patched) {
        const QString err =
            fetch({task.path, task.size, task.hash, task.sha256, temporary}, task.index, &fetched);
        if (!err.isEmpty())
            return err;
        delivery = fetched.fromByte > 0 ? Resumed : Whole;
    }

    if (m_stop.load(std::memory_order_relaxed) != 0) {
        QFile::remove(temporary);
        return uiText("用户取消");
    }
    FileInstaller &installer = m_installer ? *m_installer : FileInstaller::system();
    if (!installer.install(temporary, target)) {
        QFile::remove(temporary);
        return uiText("重命名失败");
    }
    markHandoffSent(this);
    emit fileDelivered(task.index, delivery, fetched.fromByte, fetched.networkBytes);
    *ok = true;
    return QString();
}

// The patch is fetched beside the target (resumable like any download), applied into the
// temporary file and the result verified as a download is. False with the reason when any
// of it fails: the caller then fetches the whole file.
bool DownloadWorker::patchInto(const TaskInfo &task, const QString &target,
                               const QString &temporary, Fetched *fetched, QString *reason)
{
    const QString patchFile = target + QStringLiteral(".~patch");
    if (!zstdpatch::fitsAddressSpace(QFileInfo(target).size(), task.patchSize, task.size)) {
        partialdownload::discard(patchFile);
        *reason = QStringLiteral("the files are too large to patch in this process");
        return false;
    }
    const QString err =
        fetch({task.patchPath, task.patchSize, task.patchHash, task.patchSha256, patchFile},
              task.index, fetched);
    if (!err.isEmpty()) {
        if (m_stop.load(std::memory_order_relaxed) == 0)
            partialdownload::discard(patchFile);
        *reason = QStringLiteral("the patch did not download: %1").arg(err);
        return false;
    }
    QString digest;
    const bool applied =
        task.patchFormat == PatchFormat::Bsdiff
            ? bsdpatch::applyFile(target, patchFile, temporary, task.size, &digest, reason)
            : zstdpatch::apply(target, patchFile, temporary, task.size, &digest, reason);
    QFile::remove(patchFile);
    if (applied && QFileInfo(temporary).size() == task.size &&
        digest.compare(task.hash, Qt::CaseInsensitive) == 0 &&
        sha256Matches(temporary, task.sha256))
        return true;
    if (applied)
        *reason = QStringLiteral("the patched file does not match the manifest");
    QFile::remove(temporary);
    return false;
}

namespace {

// Feeds the first `length` bytes of the file into the digest, leaving the file positioned
// after them: a resumed download's digest covers the whole file, as a fresh one's does.
bool digestKeptBytes(QFile *file, qint64 length, EVP_MD_CTX *digest)
{
    if (!file->seek(0))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    qint64 left = length;
    while (left > 0) {
        const qint64 n = file->read(block.data(), qMin<qint64>(left, block.size()));
        if (n <= 0 || EVP_DigestUpdate(digest, block.constData(), size_t(n)) != 1)
            return false;
        left -= n;
    }
    return true;
}

// One request and its response into the open file. CURLE_NOT_BUILT_IN stands for a refused
// certificate-store option, whose own code is then in *status.
CURLcode performRequest(CURL *handle, const QByteArray &url, TransferContext *context,
                        DownloadWorker::TrustStore *trust, const QByteArray &validator,
                        char *errorBuffer, long *status)
{
    memset(errorBuffer, 0, CURL_ERROR_SIZE);
    *status = 0;

    // The whole table again for every request, in its order: the reset before left nothing.
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L);
    const CURLcode caResult = enableNativeCa(handle);
    if (caResult != CURLE_OK) {
        curl_easy_reset(handle);
        *status = long(caResult);
        return CURLE_NOT_BUILT_IN;
    }
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, context);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, context);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, context);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 30L);
    if (!trust->extraPem.isEmpty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust);
    }
    // The rest of a kept file, and only if the server still has the version it came from
    // (If-Range); otherwise it answers with the whole file.
    curl_slist *headers = nullptr;
    QByteArray range;
    if (context->resumeFrom > 0) {
        range = QByteArray::number(context->resumeFrom) + '-';
        curl_easy_setopt(handle, CURLOPT_RANGE, range.constData());
        headers = curl_slist_append(nullptr, ("If-Range: " + validator).constData());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    }

    const CURLcode result = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
    // The kept handle must not point at this request's buffers and context once they are gone.
    curl_easy_reset(handle);
    curl_slist_free_all(headers);
    return result;
}

} // namespace

// Downloads a file of the update into its temporary file and verifies it; an empty message
// when the temporary file holds exactly the file asked for.
QString DownloadWorker::fetch(const Wanted &task, int index, Fetched *fetched)
{
    const QString &temporary = task.temporary;

    const QByteArray extraPem = extraCaPem();
    auto *handle = static_cast<CURL *>(handleFor(extraPem));
    if (!handle)
        return uiText("curl init 失败");
    if (!m_md5)
        m_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!m_digest)
        m_digest = EVP_MD_CTX_new();

    TransferContext context;
    context.temporary = temporary;
    context.digest = m_digest;
    context.md5 = m_md5;
    context.worker = this;
    context.index = index;
    context.stop = &m_stop;
    context.expectedSize = task.size;
    context.expectedHash = task.hash;
    context.handle = handle;
    if (!m_md5 || !m_digest || !startDigest(&context))
        return uiText("校验失败(MD5不匹配)");

    // Bytes an earlier attempt left for this very entry are kept and only the rest is asked
    // for; anything else left there goes.
    QByteArray validator;
    const qint64 kept =
        partialdownload::resumableBytes(temporary, task.size, task.hash, &validator);
    if (kept == 0)
        partialdownload::forgetRecord(temporary, task.size);
    QFile file(temporary);
    // Unbuffered: each piece that libcurl hands over goes to the system at once, so that its
    // write-out can be started while the transfer runs.
    const QIODevice::OpenMode mode = kept > 0 ? QIODevice::ReadWrite | QIODevice::Unbuffered
                                              : QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (!file.open(mode))
        return uiText("无法创建临时文件");
    context.file = &file;
    if (kept > 0 && digestKeptBytes(&file, kept, m_digest)) {
        context.resumeFrom = kept;
        context.keepable = true; // until a response replaces the kept bytes
        context.written = kept;
        context.writebackStart = kept;
    } else if (kept > 0 && (!file.resize(0) || !file.seek(0) || !startDigest(&context))) {
        partialdownload::discard(temporary);
        return uiText("无法创建临时文件");
    }

    char errorBuffer[CURL_ERROR_SIZE];
    long status = 0;
    const QByteArray url =
        QUrl(m_root + task.path, QUrl::TolerantMode).toEncoded(QUrl::FullyEncoded);
    CURLcode result =
        performRequest(handle, url, &context, &m_trust, validator, errorBuffer, &status);
    if (result == CURLE_HTTP_RETURNED_ERROR && status == 416 && context.resumeFrom > 0 &&
        m_stop.load(std::memory_order_relaxed) == 0) {
        // The server has no such range (the file behind the address is shorter now): the
        // whole file, from its first byte.
        context.resumeFrom = 0;
        context.keepable = false;
        context.written = 0;
        context.writebackStart = 0;
        context.lastReported = 0;
        if (file.resize(0) && file.seek(0) && startDigest(&context))
            result =
                performRequest(handle, url, &context, &m_trust, QByteArray(), errorBuffer, &status);
    }
    if (result == CURLE_NOT_BUILT_IN) {
        // The certificate-store option was refused; its message stands alone.
        file.close();
        partialdownload::discard(temporary);
        return uiText("无法启用 Windows 系统证书库: %1")
            .arg(QString::fromLatin1(curl_easy_strerror(CURLcode(status))));
    }
    file.close();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const QString received =
        EVP_DigestFinal_ex(m_digest, digest, &digestLength) == 1
            ? QString::fromLatin1(
                  QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)).toHex())
            : QString();

    QString err;
    // Bytes of a body that was cut short, or whose reading was stopped, stay for the next
    // attempt; those of a refused answer or of a file that fails its checks never do.
    bool keep = false;
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        err = uiText("用户取消");
        keep = true;
    } else if (context.sizeMismatch) {
        err = uiText("文件长度与更新清单不一致");
    } else if (context.errorBodyCut) {
        // The answer was a failure from its status line on; its length changes nothing.
        err = uiText("下载服务器返回 HTTP %1").arg(status);
    } else if (result != CURLE_OK) {
        const QString reason = errorBuffer[0] != '\0'
                                   ? QString::fromUtf8(errorBuffer)
                                   : QString::fromLatin1(curl_easy_strerror(result));
        err = uiText("下载失败: %1").arg(reason);
        keep = result != CURLE_HTTP_RETURNED_ERROR;
    } else if (static_cast<unsigned long>(status - 200) > 99) {
        err = uiText("下载服务器返回 HTTP %1").arg(status);
    } else if (QFileInfo(temporary).size() != task.size) {
        // What the disk holds, not what was handed to it.
        err = uiText("文件长度校验失败");
    } else if (received.isEmpty() || context.written != task.size ||
               QString::compare(received, task.hash, Qt::CaseInsensitive) != 0 ||
               !QFile(temporary).open(QIODevice::ReadOnly)) {
        // The digest is that of the bytes written. A file that cannot be opened for reading
        // now (a scanner may hold a new file on Windows) fails as it did when the check read
        // it back.
        err = uiText("校验失败(MD5不匹配)");
    } else if (!sha256Matches(temporary, task.sha256)) {
        err = uiText("校验失败(SHA-256不匹配)");
    }
    if (err.isEmpty()) {
        partialdownload::forgetRecord(temporary, task.size);
        fetched->fromByte = context.offset;
        fetched->networkBytes = context.network;
    } else if (!(keep && context.keepable && context.written > 0) ||
               partialdownload::resumableBytes(temporary, task.size, task.hash) == 0) {
        partialdownload::discard(temporary);
    }
    return err;
}
