#include "curltransfer.h"

#include "errorbodylimit.h"
#include "fileops.h"
#include "partialdownload.h"
#include "threadhandoff.h"
#include "transferdeadline.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

namespace transfer {

namespace {

// How much of a file is written before its write-out to the disk is started, so that the
// flush before the file is put in place waits for the last stretch only. Small files are
// left to that flush alone.
constexpr qint64 kWritebackStep = 1024 * 1024;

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

// The deadline for a response that carries `bytes` of the file.
qint64 deadlineFor(const TransferContext *context, qint64 bytes)
{
    return transferDeadlineMs(bytes, context->limits.deadlineBaseMs,
                              context->limits.slowestBytesPerSecond);
}

long responseStatus(CURL *handle)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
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
// the transfer: a range that does not fit (counted as a length that disagrees), or a 206
// that names another version of the file than If-Range did (a server or a cache that
// ignored If-Range would append a foreign tail).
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
        if (partialdownload::validatorOf(context->etag, context->lastModified) !=
            context->sentValidator) {
            context->otherVersion = true;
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
    // Still counted from the request's start: the rest of the file, or the whole of it for a
    // server that answers the range with the whole file.
    context->deadlineMs = deadlineFor(context, context->expectedSize - context->offset);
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
    // libcurl calls back about once a second even when nothing arrives. A file whose bytes
    // are all in is past crawling: its transfer is ending.
    if (context->started.hasExpired(context->deadlineMs) &&
        context->written < context->expectedSize) {
        context->timedOut = true;
        return 1;
    }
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

bool startDigest(TransferContext *context)
{
    return EVP_DigestInit_ex(context->digest, context->md5, nullptr) == 1;
}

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
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, context->limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, context->limits.lowSpeedSeconds);
    if (!trust->extraPem.isEmpty()) {
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, trust);
    }
    // The rest of a kept file, and only if the server still has the version it came from
    // (If-Range); otherwise it answers with the whole file.
    curl_slist *headers = nullptr;
    QByteArray range;
    context->sentValidator.clear();
    if (context->resumeFrom > 0) {
        context->sentValidator = validator;
        range = QByteArray::number(context->resumeFrom) + '-';
        curl_easy_setopt(handle, CURLOPT_RANGE, range.constData());
        headers = curl_slist_append(nullptr, ("If-Range: " + validator).constData());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    }

    // libcurl's own time-out (CURLOPT_TIMEOUT) is fixed when the request starts; this
    // deadline follows what the response turns out to carry, so the progress callback keeps it.
    // Until a response says, it may be the whole file, whatever was asked for.
    context->timedOut = false;
    context->deadlineMs = deadlineFor(context, context->expectedSize);
    context->started.start();
    CURLcode result = curl_easy_perform(handle);
    if (context->timedOut) {
        // In libcurl's words for its own time-out, so that the log reads the same whichever
        // rule ended the transfer.
        const long long elapsed = context->started.elapsed();
        if (context->settled)
            snprintf(errorBuffer, CURL_ERROR_SIZE,
                     "Operation timed out after %lld milliseconds with %lld out of %lld bytes "
                     "received",
                     elapsed, static_cast<long long>(context->written - context->offset),
                     static_cast<long long>(context->expectedSize - context->offset));
        else
            snprintf(errorBuffer, CURL_ERROR_SIZE,
                     "Operation timed out after %lld milliseconds with 0 bytes received", elapsed);
        result = CURLE_OPERATION_TIMEDOUT;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, status);
    // The kept handle must not point at this request's buffers and context once they are gone.
    curl_easy_reset(handle);
    curl_slist_free_all(headers);
    return result;
}

} // namespace transfer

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
