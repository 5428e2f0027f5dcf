// One file into its temporary file, with what an earlier attempt left of it: the bytes kept
// and their record are checked and digested first, only the rest is asked for, and the
// outcome decides what stays for the next attempt. The request itself is curltransfer's.

#include "curltransfer.h"
#include "partialdownload.h"
#include "threadhandoff.h"
#include "trustedca.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

using transfer::uiText;

namespace {

// Kept bytes are digested this much at a time, with a look at the stop flag between two
// pieces: half a gigabyte kept on a slow disk takes far longer than a stop may wait.
constexpr qint64 kKeptPiece = 1024 * 1024;

enum class KeptDigest
{
    Done,
    Failed,
    Stopped,
};

// Feeds the first `length` bytes of the file into the digest, leaving the file positioned
// after them: a resumed download's digest covers the whole file, as a fresh one's does.
KeptDigest digestKeptBytes(QFile *file, qint64 length, EVP_MD_CTX *digest,
                           const std::atomic<int> &stop)
{
    if (!file->seek(0))
        return KeptDigest::Failed;
    QByteArray block(int(kKeptPiece), Qt::Uninitialized);
    qint64 left = length;
    while (left > 0) {
        if (stop.load(std::memory_order_relaxed) != 0)
            return KeptDigest::Stopped;
        const qint64 n = file->read(block.data(), qMin<qint64>(left, block.size()));
        if (n <= 0 || EVP_DigestUpdate(digest, block.constData(), size_t(n)) != 1)
            return KeptDigest::Failed;
        left -= n;
    }
    return KeptDigest::Done;
}

// Statuses that say "not now" rather than "not this": the bytes kept stay for a later try.
bool saysNotNow(long status)
{
    return status >= 500 || status == 408 || status == 429;
}

} // namespace

// Downloads a file of the update into its temporary file and verifies it; an empty message
// when the temporary file holds exactly the file asked for.
QString DownloadWorker::fetch(const Wanted &task, int index, Fetched *fetched)
{
    const QString &temporary = task.temporary;
    *fetched = Fetched();

    const QByteArray extraPem = extraCaPem();
    auto *handle = static_cast<CURL *>(handleFor(extraPem));
    if (!handle)
        return uiText("curl init 失败");
    if (!m_md5)
        m_md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (!m_digest)
        m_digest = EVP_MD_CTX_new();

    transfer::TransferContext context;
    context.temporary = temporary;
    context.digest = m_digest;
    context.md5 = m_md5;
    context.worker = this;
    context.index = index;
    context.stop = &m_stop;
    context.expectedSize = task.size;
    context.expectedHash = task.hash;
    context.handle = handle;
    context.limits = m_limits;
    if (!m_md5 || !m_digest || !transfer::startDigest(&context))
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
    const KeptDigest keptDigest =
        kept > 0 ? digestKeptBytes(&file, kept, m_digest, m_stop) : KeptDigest::Done;
    if (keptDigest == KeptDigest::Stopped)
        return uiText("用户取消"); // the bytes and their record stay as they were
    if (kept > 0 && keptDigest == KeptDigest::Done) {
        context.resumeFrom = kept;
        context.keepable = true; // until a response replaces the kept bytes
        context.written = kept;
        context.writebackStart = kept;
    } else if (kept > 0 &&
               (!file.resize(0) || !file.seek(0) || !transfer::startDigest(&context))) {
        partialdownload::discard(temporary);
        return uiText("无法创建临时文件");
    }

    char errorBuffer[CURL_ERROR_SIZE];
    long status = 0;
    const QByteArray url =
        QUrl(m_root + task.path, QUrl::TolerantMode).toEncoded(QUrl::FullyEncoded);
    CURLcode result =
        transfer::performRequest(handle, url, &context, &m_trust, validator, errorBuffer, &status);
    if (result == CURLE_HTTP_RETURNED_ERROR && status == 416 && context.resumeFrom > 0 &&
        m_stop.load(std::memory_order_relaxed) == 0) {
        // The server has no such range (the file behind the address is shorter now): the
        // whole file, from its first byte.
        context.resumeFrom = 0;
        context.keepable = false;
        context.written = 0;
        context.writebackStart = 0;
        context.lastReported = 0;
        if (file.resize(0) && file.seek(0) && transfer::startDigest(&context))
            result = transfer::performRequest(handle, url, &context, &m_trust, QByteArray(),
                                              errorBuffer, &status);
    }
    fetched->networkBytes = context.network;
    if (context.network > 0) {
        markHandoffSent(this);
        emit bytesTransferred(index, context.network);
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
    // attempt, and so do those kept when the server only said "not now" (5xx, 408, 429);
    // those of a refused answer or of a file that fails its checks never do.
    bool keep = false;
    // The server refused the file, or what it sent is not the file the manifest names.
    bool refused = true;
    if (m_stop.load(std::memory_order_relaxed) != 0) {
        err = uiText("用户取消");
        keep = true;
        refused = false;
    } else if (context.otherVersion) {
        err = uiText("下载服务器上的文件已更换");
        refused = false;
    } else if (context.sizeMismatch) {
        err = uiText("文件长度与更新清单不一致");
    } else if (context.errorBodyCut) {
        // The answer was a failure from its status line on; its length changes nothing.
        err = uiText("下载服务器返回 HTTP %1").arg(status);
        refused = !saysNotNow(status);
    } else if (result != CURLE_OK) {
        const QString reason = errorBuffer[0] != '\0'
                                   ? QString::fromUtf8(errorBuffer)
                                   : QString::fromLatin1(curl_easy_strerror(result));
        err = uiText("下载失败: %1").arg(reason);
        keep = result != CURLE_HTTP_RETURNED_ERROR || saysNotNow(status);
        refused = !keep;
    } else if (static_cast<unsigned long>(status - 200) > 99) {
        err = uiText("下载服务器返回 HTTP %1").arg(status);
        refused = !saysNotNow(status);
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
    } else if (!sha256Matches(temporary, task.sha256, &m_stop)) {
        err = m_stop.load(std::memory_order_relaxed) != 0 ? uiText("用户取消")
                                                         : uiText("校验失败(SHA-256不匹配)");
        refused = m_stop.load(std::memory_order_relaxed) == 0;
    }
    if (err.isEmpty()) {
        partialdownload::forgetRecord(temporary, task.size);
        fetched->fromByte = context.offset;
        refused = false;
    } else if (!(keep && context.keepable && context.written > 0) ||
               partialdownload::resumableBytes(temporary, task.size, task.hash) == 0) {
        partialdownload::discard(temporary);
    }
    fetched->refused = refused;
    return err;
}
