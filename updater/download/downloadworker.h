#pragma once

#include "taskinfo.h"
#include "transferdeadline.h"

#include <QObject>
#include <QString>

#include <atomic>

class FileInstaller;
struct evp_md_ctx_st;
struct evp_md_st;
struct x509_store_st;

// Downloads one file of the update at a time over HTTPS with libcurl, verifies it and puts
// it in place. Lives on a thread of its own; every doDownload ends with exactly one
// downloadFinished. It neither retries nor logs: the manager does both.
//
// A file's bytes through the worker, one source file per step:
//   downloadworker.cpp  the task: its offers in turn (a patch, the compressed file), else
//                       (or when each is dropped) the whole file, then delivery to the
//                       FileInstaller
//   offerstep.cpp       an offer: fetched, applied or decoded into a file of its own, verified
//   resumedfetch.cpp    one file into its temporary file, resuming what an earlier attempt
//                       kept (partialdownload.h names those files)
//   curltransfer.cpp    the request over libcurl, its callbacks and the kept connection
//
// The worker keeps one libcurl handle for all its tasks, so that files from the same server
// ride the connection that the previous file opened, and a TLS context with its trust store
// is built only for a new connection. The handle is made on the worker's thread by its first
// task and used only there; the worker's destructor releases it, so the worker must be
// deleted only after its thread has ended.
class DownloadWorker final : public QObject
{
    Q_OBJECT

public:
    explicit DownloadWorker(int id, QObject *parent = nullptr);
    ~DownloadWorker() override;

    // For a worker whose thread was terminated: its handle and connections may be in any
    // state, so the destructor leaves them alone rather than touch them.
    void abandonConnections() { m_abandoned = true; }

    // The checked root address (no trailing "/") and the cleaned installation folder. Set
    // before the worker moves to its thread.
    void setLocations(const QString &root, const QString &destDir);

    // Callable from any thread: the running transfer ends at its next progress report and
    // every later task ends at once as cancelled. Never undone.
    void requestStop() { m_stop.store(1, std::memory_order_relaxed); }

    int id() const { return m_id; }

    // Staging: a verified file is flushed to disk and left under its temporary name, for the
    // switch of the whole release or the hand-over to a new updater, instead of being put in
    // place. Every pass of the download manager stages. Set before the worker moves to its
    // thread.
    void setStaging(bool staging) { m_staging = staging; }

    // Lets tests stand in for a Windows file system with the target in use.
    void setFileInstaller(FileInstaller *installer);

    // Transfers of a pass that run at once, one per worker, sharing the line.
    static constexpr int kPassTransfers = 5;
    // What ends a transfer (the file, a patch, a compressed copy) that has stalled or crawls.
    // Either ends it as a time-out: its bytes stay for the next attempt.
    struct TransferLimits
    {
        // libcurl's low-speed rule: below this many bytes a second for this many seconds.
        long lowSpeedBytesPerSecond = 1024;
        long lowSpeedSeconds = 30;
        // The deadline (transferdeadline.h) for the bytes the response carries: the rest of a
        // resumed file, or the whole file when that is what comes. Each of a pass's transfers
        // is held to its share of the slowest line.
        qint64 deadlineBaseMs = kTransferDeadlineBaseMs;
        qint64 slowestBytesPerSecond = kSlowestLineBytesPerSecond / kPassTransfers;
    };
    // Tests shorten the limits; the defaults are the updater's. Set before the worker moves
    // to its thread.
    void setTransferLimits(const TransferLimits &limits) { m_limits = limits; }

    // True when the file's MD5 equals the hexadecimal digest, in either case. The file is
    // streamed through the hash, never read whole. (Downloads hash their bytes as they
    // arrive instead.)
    static bool md5Matches(const QString &path, const QString &expectedHex);
    // The same for SHA-256; an empty expectedHex (an unsigned manifest) always matches. A
    // non-zero *stop ends the reading early, as a mismatch.
    static bool sha256Matches(const QString &path, const QString &expectedHex,
                              const std::atomic<int> *stop = nullptr);

    // How a file that was put in place came over the network.
    enum Delivery
    {
        Whole,   // the whole file
        Resumed, // the rest of what an earlier attempt left
        Patched, // a patch applied to the installed file
        Decompressed, // the compressed file, decoded
    };

    // What the trust store of this worker's connections is built from; see the source.
    struct TrustStore
    {
        QByteArray extraPem;
        x509_store_st *store = nullptr;
    };

public slots:
    void doDownload(TaskInfo task);
    void stopWork() { requestStop(); }

signals:
    // received: body bytes of the current response, as they cross the network.
    void progressUpdated(int index, qlonglong received, qlonglong total);
    void downloadFinished(int index, bool ok, QString err);
    // Just before a successful downloadFinished: how the file came, from which byte of it a
    // resumed transfer started, and the bytes that crossed the network in this attempt.
    void fileDelivered(int index, int delivery, qlonglong fromByte, qlonglong networkBytes);
    // The task's first offer was not used, for the reason given (untranslated); the same
    // attempt goes on with the next offer or the whole file, and later attempts must not
    // offer this one again.
    void offerDropped(int index, QString reason);
    // Bytes that crossed the network in one transfer of the task (the file or its patch),
    // whatever came of them; sent before downloadFinished.
    void bytesTransferred(int index, qlonglong networkBytes);

private:
    // One file to fetch into a temporary file: the update's file itself, or an offer.
    struct Wanted
    {
        QString path; // under the root
        qint64 size = 0;
        QString hash;
        QString sha256;
        QString temporary;
    };
    struct Fetched
    {
        qint64 fromByte = 0;     // where a resumed transfer started in the file
        qint64 networkBytes = 0; // that crossed the network
        // A failure that is the file's, not the moment's: a 4xx, or bytes that are not the
        // file the manifest names. An offer is dropped for these only.
        bool refused = false;
    };
    enum class OfferOutcome
    {
        Made,    // the verified file is in the offer's own file
        Dropped, // the next offer or the whole file instead, for the reason given
        Failed,  // the attempt fails with the message given; the next one tries the offer again
    };
    QString deliver(const TaskInfo &task, const QString &target, bool *ok);
    OfferOutcome makeFromOffer(const TaskInfo &task, const TransferOffer &offer,
                               const QString &target, const QString &made, Fetched *fetched,
                               QString *reason);
    QString fetch(const Wanted &task, int index, Fetched *fetched);
    // The kept handle, made on first use; null when libcurl cannot make one.
    void *handleFor(const QByteArray &extraPem);
    void releaseConnections();

    int m_id = 0;
    void *m_handle = nullptr; // CURL *, used on the worker's thread only
    TrustStore m_trust;
    evp_md_st *m_md5 = nullptr;
    evp_md_ctx_st *m_digest = nullptr;
    bool m_abandoned = false;
    QString m_root;
    QString m_destDir;
    std::atomic<int> m_stop{0};
    FileInstaller *m_installer = nullptr;
    bool m_staging = false;
    TransferLimits m_limits;
};
