#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QPoint>
#include <QString>

class DownloadManager;
class InstallerDownload;
class QNetworkAccessManager;
class QNetworkReply;

namespace Ui {
class MainWindow;
}

// The updater's only window and the owner of the one update session of the process: a
// small, fixed-size, frameless window that is dragged by any place outside its buttons.
//
// One session: fetch the manifest, run the updater-only pass, then either hand over to a
// replaced updater, or check the installed client and run the full pass, and finally start
// the client again. Every end of a session quits the application.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Drags every watched object that carries the property "CanMove" = true with the left
    // mouse button; the window watches itself.
    bool eventFilter(QObject *watched, QEvent *event) override;

    // The installation folder: the folder of the running updater unless a test sets
    // another before the session starts.
    void setInstallationFolder(const QString &folder) { m_installDir = folder; }

    // The largest manifest body accepted (2 MiB).
    static constexpr qint64 kManifestSizeLimit = 2097152;

public slots:
    // Starts the session; queued once by main on the first turn of the event loop.
    void startManifestRequest();

protected:
    void closeEvent(QCloseEvent *event) override;

private slots:
    void onTotalProgress(int done, int total, qlonglong bytes, qlonglong all);
    void onTotalSpeed(double bps);
    void onAllDone();
    void onAlreadyLatest();
    void onError(QString msg);

private:
    void setUpWindow();
    // What the session reads of a finished small request (mainwindow.cpp).
    struct SmallReply;
    // A GET by the manifest's rules: HTTPS, no cache, no redirect, aborted past sizeLimit
    // bytes or after the manifest time-out. finished runs once, with what the reply brought,
    // unless the session has ended meanwhile.
    QNetworkReply *startSmallRequest(const QUrl &url, qint64 sizeLimit,
                                     void (MainWindow::*finished)(const SmallReply &));
    void onManifestFinished(const SmallReply &answer);
    void onSignatureFinished(const SmallReply &answer);
    // Checks the signed manifest's period and the installation's newest accepted one, and
    // records this one; false after it has ended the session.
    bool acceptFreshManifest();
    bool installerMatchesManifest(const QString &path, QString *error) const;
    void startPass(int fullPass, const QByteArray &manifest);
    void onPrepareReady();
    void launchClientAndQuit();
    void handOffToNewUpdater();
    // True when the installed client may be updated file by file; otherwise it has started
    // the complete installer's download instead.
    bool checkIncrementalBaseline();
    void startFullInstaller();
    void onInstallerProgress(qlonglong receivedBytes, qlonglong totalBytes);
    void onInstallerFinished(bool success, const QString &installerPath,
                             const QString &errorMessage);

    Ui::MainWindow *ui = nullptr;
    DownloadManager *m_manager = nullptr;
    QNetworkAccessManager *m_nam = nullptr;
    QNetworkReply *m_manifestReply = nullptr;
    InstallerDownload *m_installer = nullptr;
    QByteArray m_manifestBytes;
    // The build names manifest keys: the manifest is trusted only once its signature checks.
    bool m_signed = false;
    qint32 m_fullPass = 0;
    bool m_updating = false;
    QPoint m_dragOffset;
    bool m_dragging = false;
    QString m_installDir;
};
