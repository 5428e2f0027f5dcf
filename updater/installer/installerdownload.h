#pragma once

#include "transferdeadline.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QSaveFile;
class QTimer;
class QUrl;

// The largest complete installer accepted; exactly this size is still fine.
constexpr qint64 kInstallerMaxBytes = 536870912; // 512 MiB
// The download fails when neither data nor progress arrives for this long,
constexpr int kInstallerIdleTimeoutMs = 60000;
// and when it has not ended by its deadline (transferdeadline.h), alone on the slowest line.
// Data trickling in keeps restarting the idle time-out, so without a deadline a server could
// hold the download open for ever. The size is the announced length, or kInstallerMaxBytes
// while (or when) the server announces none.

// Downloads the complete installer once, over HTTPS with Qt's network access, into a
// QSaveFile: the target appears only when the download is complete, and a failure leaves an
// earlier file of that name as it was. It does not check what it downloaded. GUI thread only.
class InstallerDownload final : public QObject
{
    Q_OBJECT

public:
    explicit InstallerDownload(QObject *parent = nullptr);
    ~InstallerDownload() override; // ends a download in flight like cancel()

    // Begins the one download of this object. Connect finished first: a refusal of the
    // address or the destination is reported from within this call. Ignored while a
    // download runs and once one has ended.
    void start(const QUrl &url, const QString &destinationPath);
    // Ends the download without any signal; the target stays as it was.
    void cancel();

    // For tests that cannot wait a minute for a stall to be noticed. While the download
    // runs, the silence is counted anew from the call.
    void setIdleTimeout(int ms);
    // For tests that cannot wait for the deadline; set before start. bytesPerSecond > 0.
    void setDeadline(int baseMs, qint64 bytesPerSecond)
    {
        m_deadlineBaseMs = baseMs;
        m_slowestBytesPerSecond = bytesPerSecond;
    }

signals:
    // totalBytes is -1 while the server has announced no length.
    void progress(qlonglong receivedBytes, qlonglong totalBytes);
    // Once per started download, unless cancel came first. installerPath is the absolute
    // target on success; errorMessage is translated and set on failure only.
    void finished(bool success, QString installerPath, QString errorMessage);

private:
    void onReadyRead();
    void onDownloadProgress(qint64 received, qint64 total);
    void onMetaDataChanged();
    // Fails the download when an answer that is not a 2xx passes kErrorBodyLimit; true then.
    bool failIfErrorBodyTooLong(qint64 received, qint64 total);
    void onTimeout();
    // (Re)starts the deadline, counted from the start, for a download of `size` bytes.
    void armDeadline(qint64 size);
    void onFinished();
    // Ends the download: aborts the request and discards the partial file. Emits finished
    // with the message unless `silent`. Does nothing once the download has ended.
    void end(const QString &message, bool silent);
    void failWith(const QString &message) { end(message, false); }

    QNetworkAccessManager *m_nam = nullptr;
    QNetworkReply *m_reply = nullptr;
    QSaveFile *m_file = nullptr;
    QTimer *m_timer = nullptr;
    QTimer *m_deadline = nullptr;
    QElapsedTimer m_started;
    qint64 m_deadlineSize = -1; // the size the deadline is counted for
    QString m_path;
    qint64 m_received = 0;
    bool m_done = false;
    int m_idleTimeoutMs = kInstallerIdleTimeoutMs;
    qint64 m_deadlineBaseMs = kTransferDeadlineBaseMs;
    qint64 m_slowestBytesPerSecond = kSlowestLineBytesPerSecond;
};
