#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class DownloadManager;
class InstallerDownload;
class PublisherPin;
class QNetworkAccessManager;
class QNetworkReply;
class QUrl;
class SwitchFiles;

namespace winsys {
class FileUsersProbe;
class HeldInstaller;
}

// What the session needs from the person in front of it. The window shows modal boxes;
// tests record the texts.
class SessionPrompts
{
public:
    virtual ~SessionPrompts() = default;
    // An information box with one button; returns once it has been confirmed.
    virtual void inform(const QString &text) = 0;
};

// How a session ended: which ending, the text the user was shown for it (empty when none),
// and whether the installed client was started again.
struct SessionEnding
{
    enum Kind
    {
        None,               // not ended yet
        UpToDate,           // nothing to update
        Updated,            // every file of the full pass is in place
        HandedOff,          // the replaced updater runs on in a process of its own
        InstallerStarted,   // the verified complete installer runs
        InstallerAbandoned, // its download, its check or its start failed; nothing changed
        FilesFailed,        // files failed for good in a pass
        Failed,             // the session could not go on (manifest, signature, hand-off...)
        Cancelled           // the user stopped it
    };
    Kind kind = None;
    QString message;
    bool clientStarts = false;
};
Q_DECLARE_METATYPE(SessionEnding)

// The one update session of a process, without any widget: fetches the manifest (and its
// signature when the build names keys), runs the updater-only pass, then either hands over
// to the new updater it staged, or checks the installed client and runs the full pass or the
// complete installer's download, and finally starts the client again. It tells its view
// what to show through signals and ends exactly once, with `ended`. GUI thread only.
class UpdateSession final : public QObject
{
    Q_OBJECT

public:
    enum class State
    {
        Idle,
        FetchingManifest,
        FetchingSignature,
        UpdatingUpdater,      // the updater-only pass
        UpdatingFiles,        // the full pass
        DownloadingInstaller, // the complete installer, for an installation below the baseline
        Ended
    };
    Q_ENUM(State)

    // The largest manifest body accepted (2 MiB).
    static constexpr qint64 kManifestSizeLimit = 2097152;
    // How long a new updater started from its staged name keeps trying to take the installed
    // updater's name, which the previous process may hold while it exits.
    static constexpr int kTakeNameTimeoutMs = 8000;

    // prompts must outlive the session.
    explicit UpdateSession(SessionPrompts *prompts, QObject *parent = nullptr);
    // Ends whatever runs, silently.
    ~UpdateSession() override;

    // The installation folder: the folder of the running updater unless set before start.
    void setInstallationFolder(const QString &folder) { m_installDir = folder; }
    // The running updater, whose signer the new updater and the complete installer must
    // share (nothing is pinned when it is unsigned): the program itself unless set before
    // start. When it is the installation's staged updater ("Update.exe.~tmp"), the session
    // first gives it the installed updater's name, and from then on runs as that file.
    void setRunningUpdater(const QString &path) { m_runningUpdater = path; }
    // The folder below which the complete installer gets a private folder of its own: the
    // machine's shared data folder (ProgramData) unless set before start.
    void setInstallerFolderRoot(const QString &root) { m_installerRoot = root; }
    // Who tells which processes use the files of the switch and whether the client runs, and
    // asks them to close: FileUsersProbe::system() unless set before start. It must outlive
    // the session.
    void setFileUsersProbe(winsys::FileUsersProbe *probe) { m_fileUsers = probe; }
    // The file operations of the recovery of an interrupted switch: the system's unless set
    // before start. It must outlive the session.
    void setSwitchFiles(SwitchFiles *files) { m_switchFiles = files; }
    // How long the switch waits for them to close: DownloadManager::kCloseWaitMs unless set.
    void setCloseWaitLimit(int ms) { m_closeWaitMs = ms; }

    State state() const { return m_state; }
    // Whether stopping now would cut an update short (the window asks before it closes).
    bool isUpdating() const { return m_state != State::Idle && m_state != State::Ended; }
    SessionEnding ending() const { return m_ending; }

public slots:
    // Starts the session: a new updater started from its staged name first takes the
    // installed updater's name; then the installation is made one release again if an
    // earlier run died in the middle of its switch, and the manifest request goes out; once.
    void startManifestRequest();
    // The user stopped the session: everything in flight ends silently, nothing more is
    // shown or started, and the session ends as Cancelled.
    void cancel();

signals:
    void stateChanged(UpdateSession::State state);
    // The window's headline and status line.
    void headlineChanged(const QString &text);
    void statusChanged(const QString &text);
    void progressChanged(int percent);
    // Empty when there is no speed to show.
    void speedChanged(const QString &text);
    // Once, after the user has been told and the client started where the ending says.
    void ended(const SessionEnding &ending);
    // The new updater, staged at `path` beside the installed one, has passed its checks and is
    // held for its start, which follows as soon as this returns: a slot connected directly
    // runs in between (where the tests put another file in its place).
    void newUpdaterVerified(const QString &path);

private:
    struct SmallReply;
    QString installedUpdater() const;
    QString stagedUpdater() const;
    // The new updater's first step, repeated with a back-off while the previous updater's file
    // is in use: its staged file takes the installed updater's name in one atomic rename.
    void takeUpdaterName();
    // Everything of startManifestRequest() once the running updater is the installed one.
    void beginSession();
    // A GET by the manifest's rules: HTTPS, no cache, no redirect, aborted past sizeLimit
    // bytes (kErrorBodyLimit for an answer that is not a 2xx) or after the manifest time-out.
    // finished runs once, with what the reply brought, unless the session has ended meanwhile.
    void startSmallRequest(const QUrl &url, qint64 sizeLimit,
                           void (UpdateSession::*finished)(const SmallReply &));
    void onManifestFinished(const SmallReply &answer);
    void onSignatureFinished(const SmallReply &answer);
    // Checks the signed manifest's period and the installation's newest accepted one, and
    // records this one; false after it has ended the session.
    bool acceptFreshManifest();
    void startPass(State pass);
    void onPrepareReady();
    void onTotalProgress(int done, int total, qlonglong bytes, qlonglong all);
    void onAlreadyLatest();
    void onAllDone();
    void onError(const QString &message);
    void handOffToNewUpdater();
    // The staged new updater failed a check (byPublisher: its signature's): it is deleted, the
    // installed updater was never touched, and the session ends as a failed hand-over does.
    void refuseNewUpdater(const QString &newUpdater, const QString &reason, bool byPublisher);
    // True when the installed client may be updated file by file; otherwise it has started
    // the complete installer's download instead.
    bool checkIncrementalBaseline();
    void startFullInstaller();
    void onInstallerProgress(qlonglong receivedBytes, qlonglong totalBytes);
    void onInstallerFinished(bool success, const QString &installerPath,
                             const QString &errorMessage);

    void setState(State state);
    // Stops whatever is in flight without a signal of it.
    void stopEverything();
    // Every ending passes here: the box, then the client's start, then `ended`.
    void end(SessionEnding::Kind kind, const QString &message = QString());
    // Starts the client unless it runs already: one that used none of the switched files was
    // never asked to close, and a second one beside it is not wanted.
    void launchClient();
    winsys::FileUsersProbe &fileUsers();

    SessionPrompts *m_prompts;
    State m_state = State::Idle;
    SessionEnding m_ending;
    QNetworkAccessManager *m_nam;
    QNetworkReply *m_manifestReply = nullptr;
    DownloadManager *m_manager = nullptr;
    InstallerDownload *m_installer = nullptr;
    QByteArray m_manifestBytes;
    // The build names manifest keys: the manifest is trusted only once its signature checks.
    bool m_signed = false;
    QString m_installDir;
    QString m_runningUpdater;
    QString m_installerRoot;
    winsys::FileUsersProbe *m_fileUsers = nullptr;
    SwitchFiles *m_switchFiles = nullptr;
    int m_closeWaitMs = -1;
    // Who signed the running updater, read when the session starts.
    std::unique_ptr<PublisherPin> m_pin;
    // The new updater's attempts to take its name: since the first, and the next pause.
    QElapsedTimer m_takingName;
    int m_takeNameDelayMs = 0;
    // The complete installer's private folder, and then the installer held in it.
    std::unique_ptr<winsys::HeldInstaller> m_heldInstaller;
};
