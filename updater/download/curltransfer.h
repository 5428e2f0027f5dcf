#pragma once

// One HTTPS request over libcurl and its response into an open file: the option list, the
// callbacks that write and digest the body, decide what a response's body is (the file, the
// rest of it, or an answer that is not the file), report progress and watch the stop flag
// and the deadline, and the trust store of a worker's connections. What to ask for and what
// to keep of the outcome is the fetch's business (resumedfetch.cpp).

#include "downloadworker.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <curl/curl.h>
#include <openssl/evp.h>

#include <atomic>

namespace transfer {

// Messages for the user, in the translation context of the whole update.
inline QString uiText(const char *text)
{
    return QCoreApplication::translate("UPDATE", text);
}

// What the callbacks of one request share with the fetch that made it.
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
    // The validator sent in If-Range with the range asked for; a 206 must name it again.
    QByteArray sentValidator;
    // A 206 named another version of the file than the one asked for.
    bool otherVersion = false;
    // The final response's headers have been read and its body is being taken.
    bool settled = false;
    // Body bytes of the answer being received that is not the file (a redirect's, an error
    // page's), and whether they passed kErrorBodyLimit and so ended the transfer.
    qint64 errorBody = 0;
    bool errorBodyCut = false;
    // Whether what is on disk may be kept for a later attempt: a body was being taken and a
    // record names it.
    bool keepable = false;
    // The deadline of the request being made, counted from its start, for the bytes its
    // response carries: the whole file until a response brings only the rest asked for.
    DownloadWorker::TransferLimits limits;
    QElapsedTimer started;
    qint64 deadlineMs = 0;
    // The deadline passed, and the request ended as timed out.
    bool timedOut = false;
};

bool startDigest(TransferContext *context);

// One request and its response into the open file; the rest from context->resumeFrom with
// If-Range: validator when that is above 0. CURLE_NOT_BUILT_IN stands for a refused
// certificate-store option, whose own code is then in *status. A request past its deadline
// ends with CURLE_OPERATION_TIMEDOUT, as libcurl's own time-outs do.
CURLcode performRequest(CURL *handle, const QByteArray &url, TransferContext *context,
                        DownloadWorker::TrustStore *trust, const QByteArray &validator,
                        char *errorBuffer, long *status);

} // namespace transfer
