#include "downloadmanager.h"
#include "fileops.h"
#include "fileusersprobe.h"
#include "httpstest.h"
#include "mainwindow.h"
#include "manifestkeys.h"
#include "sessionfixture.h"
#include "switchfiles.h"
#include "switchjournal.h"
#include "testsigningkey.h"
#include "trustedca.h"
#include "updaterlog.h"
#include "updatersandbox.h"
#include "updatertestenv.h"
#include "updatesession.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <cstdio>
#include <functional>

using namespace sessionfixture;

namespace {

// Programs that use files of the installation, as a test declares them: each is found while it
// runs and uses one of the files asked about, and closes when asked if it is one that does.
class FakeFileUsers final : public winsys::FileUsersProbe
{
public:
    struct Program
    {
        winsys::RunningProgram process;
        QStringList files;
        bool closesWhenAsked = true;
        bool running = true;
    };
    QList<Program> programs;
    int requests = 0;

    bool find(const QStringList &files, const QString &clientProgram,
              QList<winsys::RunningProgram> *users, QString *error) override
    {
        users->clear();
        error->clear();
        for (const Program &program : qAsConst(programs)) {
            if (program.running && uses(program, files)) {
                winsys::RunningProgram user = program.process;
                user.isClient = !clientProgram.isEmpty() && user.isClient;
                users->append(user);
            }
        }
        return true;
    }
    bool askToClose(const QStringList &files, QString *error) override
    {
        error->clear();
        ++requests;
        for (Program &program : programs) {
            if (program.running && program.closesWhenAsked && uses(program, files))
                program.running = false;
        }
        return true;
    }

private:
    static bool uses(const Program &program, const QStringList &files)
    {
        for (const QString &file : files) {
            if (program.files.contains(QDir::cleanPath(file)))
                return true;
        }
        return false;
    }
};

// Windows with one file held by a program without delete sharing: every rename or removal of
// it fails as it fails there, until the program lets go. No waits between the tries.
class HeldSwitchFiles final : public SwitchFiles
{
public:
    QString held;

    unsigned long move(const QString &from, const QString &to) override
    {
        if (isHeld(from) || isHeld(to))
            return winsys::heldByAnotherProgramCode();
        return SwitchFiles::move(from, to);
    }
    unsigned long remove(const QString &path) override
    {
        return isHeld(path) ? winsys::heldByAnotherProgramCode() : SwitchFiles::remove(path);
    }
    void wait(int) override {}

private:
    bool isHeld(const QString &path) const
    {
        return !held.isEmpty() && QDir::cleanPath(path) == QDir::cleanPath(held);
    }
};

} // namespace

// The update session in this process, against the test profile's server: everything but
// the program's start-up and its window. The session's prompts are recorded; each session
// runs in an event loop until it ends.
class TestSession : public HttpsTest
{
    Q_OBJECT

private:
    QTranslator m_translator;
    QScopedPointer<QTemporaryDir> m_install;
    int m_logStart = 0;

    const QByteArray m_updater = randomBytes(4096, 1); // the installed Update.exe
    QString m_running; // the running updater whose signer is pinned: this unsigned program
    TestSigningKey m_key;                              // the publisher's key
    TestSigningKey m_other; // a key the updater does not know, or the next one of a rotation

    using State = UpdateSession::State;

    // Confirms every box at once, keeping its text.
    struct RecordedPrompts final : SessionPrompts
    {
        QStringList texts;
        void inform(const QString &text) override { texts << text; }
    };

    struct Run
    {
        bool ended = false;       // the session ended within the limit
        SessionEnding ending;     // and how
        QList<State> states;      // every state it went through
        QStringList boxes;        // texts of the boxes shown, in order
        QString headline, status; // what the window would show last
        QStringList statuses;     // every status line, in order
        int progress = -1;
    };

    QString installDir() const { return m_install->path(); }

    // What the sessions of a test are given: who uses the installation's files (the system's
    // unless set), and how long the switch waits for them (the release's unless set).
    winsys::FileUsersProbe *m_fileUsers = nullptr;
    SwitchFiles *m_switchFiles = nullptr;
    int m_closeWaitMs = -1;

    // Runs one session on the test's installation until it ends. duringRun, if given, runs
    // on each change of state (to cancel at a certain point, say).
    Run runSession(std::function<void(UpdateSession &, State)> duringRun = {}, int limitMs = 60000)
    {
        RecordedPrompts prompts;
        UpdateSession session(&prompts);
        session.setInstallationFolder(installDir());
        session.setRunningUpdater(m_running);
        session.setInstallerFolderRoot(programData());
        if (m_fileUsers)
            session.setFileUsersProbe(m_fileUsers);
        if (m_switchFiles)
            session.setSwitchFiles(m_switchFiles);
        if (m_closeWaitMs >= 0)
            session.setCloseWaitLimit(m_closeWaitMs);
        Run run;
        QEventLoop loop;
        connect(&session, &UpdateSession::stateChanged, this, [&](State state) {
            run.states << state;
            if (duringRun)
                duringRun(session, state);
        });
        connect(&session, &UpdateSession::headlineChanged, this,
                [&](const QString &text) { run.headline = text; });
        connect(&session, &UpdateSession::statusChanged, this, [&](const QString &text) {
            run.status = text;
            run.statuses << text;
        });
        connect(&session, &UpdateSession::progressChanged, this,
                [&](int percent) { run.progress = percent; });
        connect(&session, &UpdateSession::ended, &loop, &QEventLoop::quit);
        QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
        QTimer::singleShot(0, &session, &UpdateSession::startManifestRequest);
        loop.exec();
        run.ended = session.state() == State::Ended;
        run.ending = session.ending();
        run.boxes = prompts.texts;
        return run;
    }

    QStringList newLogLines() const
    {
        return updatersandbox::logMessages(updatertestenv::ownLogSince(m_logStart));
    }

    bool clientStarted() const
    {
        // The client is started detached (under Wine here): allow it time to write.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            if (QFileInfo(clientMarker(installDir())).size() > 0)
                return true;
            QTest::qWait(100);
        }
        return false;
    }

    // Signed installers for the recovery branch, made once: signfixtures.sh signs the test
    // client (1.4.1.0, and as older.exe 1.4.0.9) with a code-signing certificate of a CA of
    // its own, which the session then trusts next to the server's CA.
    QString signedInstallers()
    {
        const QString folder = m_dir.filePath("signed");
        if (!QFile::exists(folder + "/older.exe")) {
            QProcess sign;
            sign.setProcessChannelMode(QProcess::ForwardedChannels);
            sign.start("sh", {SIGN_FIXTURES, folder, VANTOR_TESTCLIENT_CURRENT, "",
                              VANTOR_TESTCLIENT_OLD});
            if (!sign.waitForFinished(120000) || sign.exitCode() != 0)
                return QString();
        }
        setExtraCaPem(readFile(E2E_CA_PEM) + "\n" + readFile(folder + "/ca.pem") + "\n" +
                      readFile(folder + "/otherca/ca.pem"));
        return folder;
    }

    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    // A manifest for updaters that check signatures: every entry with its Sha256, and the
    // validity period.
    TestManifest signedRelease(const QList<File> &files, qint64 issued, qint64 expires) const
    {
        TestManifest manifest(m_server.url("/release/"));
        manifest.withSha256().period(issued, expires);
        for (const File &f : files)
            manifest.add(f.path, f.content);
        return manifest;
    }
    QByteArray signedManifest(const QList<File> &files, qint64 issued, qint64 expires) const
    {
        return signedRelease(files, issued, expires).json();
    }

    // Serves the files, the manifest and its signature file.
    void publishSigned(const QList<File> &files, const QByteArray &manifestBytes,
                       const TestRoute &signature)
    {
        for (const File &f : files)
            m_server.setRoute("/release" + f.path, TestRoute::bytes(f.content));
        m_server.setRoute("/vtr/app/Update.json", TestRoute::bytes(manifestBytes));
        m_server.setRoute("/vtr/app/Update.json.sig", signature);
    }

    QString recordFile() const { return m_install->filePath("Update.json.issued"); }

    // The machine's data folder of the session (ProgramData on Windows).
    QString programData() const { return m_dir.filePath("programdata"); }

    // Where the complete installer is downloaded, each time into a new folder of its own.
    QString installerTempFolder() const { return programData() + "/Tessaron/Vantor"; }
    QStringList installerFolders() const
    {
        return QDir(installerTempFolder()).entryList({"Installer-*"}, QDir::Dirs | QDir::Hidden);
    }

    // Where a started installer (the test client under another name) recorded its start.
    QStringList installerStarts() const
    {
        QStringList found;
        QDirIterator it(installerTempFolder(), {"*.started"}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

    // A refused installer: the box, its folder gone, nothing started, the client restarted.
    void checkInstallerRefused(const Run &run, const QStringList &lines, const QString &reason)
    {
        QCOMPARE(run.ending.kind, SessionEnding::InstallerAbandoned);
        QCOMPARE(lines.last(), "Full installer verification failed: version=1.4.1.0; "
                               "version_error=; signature_error=" +
                                   reason);
        QCOMPARE(run.boxes.size(), 1);
        QVERIFY2(run.boxes.first().startsWith(
                     "The downloaded installer failed signature or version verification"),
                 qPrintable(run.boxes.first()));
        QCOMPARE(installerFolders(), QStringList());
        QVERIFY(clientStarted());
        QCOMPARE(installerStarts(), QStringList());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(updatertestenv::startUpdaterLog(m_translator));

        QVERIFY(m_dir.isValid());
        QVERIFY(m_key.isValid());
        QVERIFY(m_other.isValid());
        QString error;
        QVERIFY2(startHttps(&error, E2E_CA_PEM, E2E_CA_KEY, E2E_PORT), qPrintable(error));
        QVERIFY2(updatertestenv::trustAndStartCurl(m_certificates, &error), qPrintable(error));
    }

    // An installation below the baseline is repaired by the complete installer; every outcome
    // but a started installer restarts the installed client, and none touches the
    // installation.
    void recoveryBranch_data()
    {
        QTest::addColumn<QString>("served");  // a file of signedInstallers(), or empty for 404
        QTest::addColumn<QString>("logLine"); // a prefix of the branch's last log line
        QTest::addColumn<QString>("box");     // a prefix of the box's text; empty: none
        QTest::newRow("download fails")
            << ""
            << "Full installer download failed: Failed to download the complete installer: "
            << "Failed to download the complete installer: ";
        QTest::newRow("unsigned: rejected and deleted")
            << "unsigned.exe"
            << "Full installer verification failed: version=1.4.1.0; version_error=; "
               "signature_error=Installer Authenticode verification failed (status=0x800b0100)."
            << "The downloaded installer failed signature or version verification";
        QTest::newRow("verified: started, the updater quits")
            << "signed.exe"
            << "Verified full installer started: version=1.4.1.0"
            << "";
    }
    void recoveryBranch()
    {
        QFETCH(QString, served);
        QFETCH(QString, logLine);
        QFETCH(QString, box);
        const QString fixtures = signedInstallers();
        QVERIFY(!fixtures.isEmpty());
        QDir(installerTempFolder()).removeRecursively();

        publish(m_server, {{"/Update.exe", m_updater}, {"/data/new.bin", randomBytes(100, 6)}});
        if (!served.isEmpty())
            m_server.setRoute("/download/Vantor_Setup_base.exe",
                              TestRoute::bytes(readFile(fixtures + "/" + served)));
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.states, (QList<State>{State::FetchingManifest, State::UpdatingUpdater,
                                           State::DownloadingInstaller, State::Ended}));
        QCOMPARE(run.ending.kind, box.isEmpty() ? SessionEnding::InstallerStarted
                                                : SessionEnding::InstallerAbandoned);
        QCOMPARE(run.ending.clientStarts, !box.isEmpty());
        const QStringList lines = newLogLines();
        QVERIFY2(lines.contains("Incremental update blocked: Installed Vantor 1.4.0.9 is older "
                                "than the incremental-update baseline 1.4.1.0."),
                 qPrintable(lines.join('\n')));
        QVERIFY2(!lines.isEmpty() && lines.last().startsWith(logLine),
                 qPrintable(lines.join('\n')));
        QVERIFY(!QFile::exists(m_install->filePath("data")));
        QCOMPARE(m_server.requestCount("/release/data/new.bin"), 0);
        if (box.isEmpty()) {
            QCOMPARE(run.boxes, QStringList());
            QVERIFY(updatersandbox::waitFor([&] { return !installerStarts().isEmpty(); }, 60000));
            QTest::qWait(500);
            QVERIFY(!QFile::exists(clientMarker(installDir())));
            // Started from the folder made for it, which only we can enter; it stays until the
            // restart.
            const QStringList folders = installerFolders();
            QCOMPARE(folders.size(), 1);
            QVERIFY(installerStarts().first().startsWith(installerTempFolder() + "/" +
                                                         folders.first() + "/"));
            QCOMPARE(QFileInfo(installerTempFolder() + "/" + folders.first()).permissions() &
                         (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther |
                          QFile::WriteOther),
                     QFile::Permissions());
        } else {
            QCOMPARE(run.boxes.size(), 1);
            QVERIFY2(run.boxes.first().startsWith(box), qPrintable(run.boxes.first()));
            QCOMPARE(installerFolders(), QStringList());
            QVERIFY(clientStarted());
            QCOMPARE(installerStarts(), QStringList());
        }
    }

    // The installer's folder must be a folder of the machine's data folder, not one a link
    // leads to: refused before anything is downloaded, like a download that failed.
    void installerFolderBehindALinkIsRefused()
    {
        QVERIFY(!signedInstallers().isEmpty());
        const QString elsewhere = m_dir.filePath("elsewhere");
        QDir(programData()).removeRecursively();
        QDir(elsewhere).removeRecursively();
        QVERIFY(QDir().mkpath(programData()) && QDir().mkpath(elsewhere));
        QVERIFY(QFile::link(elsewhere, programData() + "/Tessaron"));
        publish(m_server, {{"/Update.exe", m_updater}});
        m_server.setRoute("/download/Vantor_Setup_base.exe",
                          TestRoute::bytes(readFile(signedInstallers() + "/signed.exe")));
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession();
        QDir(programData()).removeRecursively();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::InstallerAbandoned);
        QCOMPARE(run.boxes,
                 QStringList{"Failed to download the complete installer: Unable to create the "
                             "temporary installer folder.\n\nThe current version was not "
                             "modified. Check your network and try again."});
        const QStringList lines = newLogLines();
        QVERIFY2(lines.size() >= 2 &&
                     lines.at(lines.size() - 2).startsWith("Full installer folder refused: ") &&
                     lines.at(lines.size() - 2).endsWith("(a junction or link is on the way)."),
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), QString("Full installer download failed: Unable to create the "
                                       "temporary installer folder."));
        QCOMPARE(m_server.requestCount("/download/Vantor_Setup_base.exe"), 0);
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(clientStarted());
    }

    // A signed updater starts only its own publisher's installer, not revoked where that can
    // be told; an unsigned one (this test) keeps the old rule. The running updater is one of
    // the signed fixtures (signed.exe: "Vantor Test signer" of the test CA).
    void publisherOfTheInstaller_data()
    {
        QTest::addColumn<QString>("running"); // a fixture, or empty for this unsigned program
        QTest::addColumn<QString>("served");
        QTest::addColumn<QString>("reason"); // the signature_error; empty: started
        QTest::addColumn<QString>("note");   // a log line before the last; empty: none

        const QString noList = "Installer certificate revocation could not be checked "
                               "(status=0x80092012); the signature is accepted without it.";
        QTest::newRow("same publisher: started") << "signed.exe" << "signed.exe" << "" << noList;
        QTest::newRow("renewed certificate of the same subject: started")
            << "signed.exe" << "renewed.exe" << "" << noList;
        QTest::newRow("another publisher: refused")
            << "signed.exe" << "otherpublisher.exe"
            << "The full installer is not signed by the publisher of the running updater (signed "
               "by \"Vantor Test Other Publisher\" from \"Vantor Test Code Signing CA\", "
               "expected \"Vantor Test signer\" from \"Vantor Test Code Signing CA\")."
            << "";
        QTest::newRow("the same subject from another CA: refused")
            << "signed.exe" << "otherca.exe"
            << "The full installer is not signed by the publisher of the running updater (signed "
               "by \"Vantor Test signer\" from \"Vantor Test Other Code Signing CA\", expected "
               "\"Vantor Test signer\" from \"Vantor Test Code Signing CA\")."
            << "";
        QTest::newRow("unsigned: refused")
            << "signed.exe" << "unsigned.exe"
            << "Installer Authenticode verification failed (status=0x800b0100)." << "";
        QTest::newRow("revoked: refused")
            << "signed.exe" << "revoked.exe"
            << "Installer Authenticode verification failed (status=0x800b010c)." << "";
        QTest::newRow("revocation list unreachable: logged, started")
            << "signed.exe" << "offline.exe" << ""
            << "Installer certificate revocation could not be checked (status=0x80092013); the "
               "signature is accepted without it.";
        QTest::newRow("updater unsigned: another publisher's installer starts")
            << "" << "otherpublisher.exe" << "" << "";
    }
    void publisherOfTheInstaller()
    {
        QFETCH(QString, running);
        QFETCH(QString, served);
        QFETCH(QString, reason);
        QFETCH(QString, note);
        const QString fixtures = signedInstallers();
        QVERIFY(!fixtures.isEmpty());
        QDir(installerTempFolder()).removeRecursively();
        if (!running.isEmpty())
            m_running = fixtures + "/" + running;
        publish(m_server, {{"/Update.exe", m_updater}});
        m_server.setRoute("/download/Vantor_Setup_base.exe",
                          TestRoute::bytes(readFile(fixtures + "/" + served)));
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession();
        QVERIFY(run.ended);
        const QStringList lines = newLogLines();
        QCOMPARE(lines.contains("Running updater signed by \"Vantor Test signer\" from \"Vantor "
                                "Test Code Signing CA\": the new updater and the full installer "
                                "must be signed by the same publisher."),
                 !running.isEmpty());
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join('\n')));
        if (!note.isEmpty())
            QCOMPARE(lines.at(lines.size() - 2), note);
        else
            QVERIFY2(!lines.at(lines.size() - 2).contains("revocation"),
                     qPrintable(lines.join('\n')));
        if (reason.isEmpty()) {
            QCOMPARE(run.ending.kind, SessionEnding::InstallerStarted);
            QCOMPARE(run.boxes, QStringList());
            QCOMPARE(lines.last(), QString("Verified full installer started: version=1.4.1.0"));
            QVERIFY(updatersandbox::waitFor([&] { return !installerStarts().isEmpty(); }, 60000));
            return;
        }
        checkInstallerRefused(run, lines, reason);
    }

    // The pass stages the new updater beside the installed one, which nothing touches until the
    // new process takes its name. The staged file is held where it lies from its checks until
    // its start. It must be the file the manifest lists for the updater (an older build of the
    // same publisher is not), signed by the running updater's publisher when that one is
    // signed, and still the held file at its name when it starts. A refused one is deleted and
    // not started, and the session ends like a hand-over that failed. The served updaters are
    // the test client, signed at test time (signed.exe: "Vantor Test signer" of the test CA).
    void handOverToTheNewUpdater_data()
    {
        QTest::addColumn<QString>("running"); // a fixture, or empty for this unsigned program
        QTest::addColumn<QString>("served");  // the fixture served as the new Update.exe
        // How the manifest lists it: "served" (MD5 and SHA-256), "served, MD5 only", "signed"
        // (a signed manifest, the build with its key), "release's SHA-256" (its own MD5 and
        // size, the SHA-256 of signed.exe, the release's updater).
        QTest::addColumn<QString>("listed");
        QTest::addColumn<bool>("swapped");   // another file takes its name after the checks
        QTest::addColumn<QString>("reason"); // how the refusal's log line goes on; empty: started
        QTest::addColumn<QString>("box");    // the refusal's

        const QString publisherBox = "Update failed: The new updater is not signed by the "
                                     "publisher of this one, so the update was stopped. The "
                                     "current version was not modified. Try again later.";
        const QString checksBox = "Update failed: The new updater did not pass its checks, so "
                                  "the update was stopped. Run the update again later.";
        QTest::newRow("same publisher: started with the switch")
            << "signed.exe" << "signed.exe" << "served" << false << "" << "";
        QTest::newRow("renewed certificate of the same subject: started")
            << "signed.exe" << "renewed.exe" << "served" << false << "" << "";
        QTest::newRow("signed manifest: started")
            << "signed.exe" << "signed.exe" << "signed" << false << "" << "";
        QTest::newRow("another publisher: refused and deleted")
            << "signed.exe" << "otherpublisher.exe" << "served" << false
            << "The new updater is not signed by the publisher of the running updater (signed "
               "by \"Vantor Test Other Publisher\" from \"Vantor Test Code Signing CA\", "
               "expected \"Vantor Test signer\" from \"Vantor Test Code Signing CA\")."
            << publisherBox;
        QTest::newRow("unsigned: refused and deleted")
            << "signed.exe" << "unsigned.exe" << "served" << false
            << "Updater Authenticode verification failed (status=0x800b0100)." << publisherBox;
        QTest::newRow("revoked: refused and deleted")
            << "signed.exe" << "revoked.exe" << "served" << false
            << "Updater Authenticode verification failed (status=0x800b010c)." << publisherBox;
        QTest::newRow("older build of the same publisher: refused by the digest")
            << "signed.exe" << "older.exe" << "release's SHA-256" << false
            << "The new updater is not the one the manifest lists (SHA-256 differs)." << checksBox;
        QTest::newRow("another file at its name after the checks: refused and deleted")
            << "signed.exe" << "signed.exe" << "served" << true
            << "The new updater to start is no longer the one that was checked (error="
            << checksBox;
        QTest::newRow("updater unsigned: another publisher's updater is started")
            << "" << "otherpublisher.exe" << "served, MD5 only" << false << "" << "";
        QTest::newRow("updater unsigned, older build: refused and deleted")
            << "" << "older.exe" << "release's SHA-256" << false
            << "The new updater is not the one the manifest lists (SHA-256 differs)." << checksBox;
    }
    void handOverToTheNewUpdater()
    {
        QFETCH(QString, running);
        QFETCH(QString, served);
        QFETCH(QString, listed);
        QFETCH(bool, swapped);
        QFETCH(QString, reason);
        QFETCH(QString, box);
        const QString fixtures = signedInstallers();
        QVERIFY(!fixtures.isEmpty());
        if (!running.isEmpty())
            m_running = fixtures + "/" + running;
        const QByteArray candidate = readFile(fixtures + "/" + served);
        const QList<File> release{{"/Update.exe", candidate}};
        if (listed == "signed") {
            setManifestKeys({m_key.publicKey()});
            const QByteArray json = signedManifest(release, now() - 60, now() + 86400);
            publishSigned(release, json, TestRoute::bytes(m_key.signatureLine(json)));
        } else {
            TestManifest manifest(m_server.url("/release/"));
            if (listed == "served")
                manifest.withSha256().add("/Update.exe", candidate);
            else if (listed == "served, MD5 only")
                manifest.add("/Update.exe", candidate);
            else
                manifest.addEntry(
                    {{"Path", "/Update.exe"},
                     {"Hash", md5(candidate)},
                     {"Size", candidate.size()},
                     {"Sha256", TestManifest::sha256(readFile(fixtures + "/signed.exe"))}});
            m_server.setRoute("/release/Update.exe", TestRoute::bytes(candidate));
            m_server.setRoute("/vtr/app/Update.json", TestRoute::bytes(manifest.json()));
        }
        QVERIFY(installClient(installDir(), true));
        const QString installed = m_install->filePath("Update.exe");
        const QString newUpdater = installed + ".~tmp";
        const QString started = newUpdater + ".started"; // where the test client records it
        // Would record its start, too: natively it runs without Wine's delay.
        const QByteArray impostor = "#!/bin/sh\necho impostor >\"$0.started\"\n";

        const Run run = runSession([&](UpdateSession &session, State state) {
            if (state != State::FetchingManifest)
                return;
            connect(&session, &UpdateSession::newUpdaterVerified, this, [&](const QString &path) {
                QCOMPARE(path, newUpdater);
                // Up to the start, the installation still has its own updater.
                QCOMPARE(readFile(installed), m_updater);
                if (!swapped)
                    return;
                const QString staged = m_install->filePath("impostor");
                QVERIFY(writeFile(staged, impostor));
                QVERIFY(QFile::setPermissions(staged, QFile::ReadOwner | QFile::ExeOwner));
                QCOMPARE(std::rename(QFile::encodeName(staged), QFile::encodeName(path)), 0);
            });
        });
        QVERIFY(run.ended);
        QVERIFY(!run.ending.clientStarts);
        const QStringList lines = newLogLines();
        // Whatever came of it, the installed updater is the one the session began with: the
        // new process takes its name.
        QCOMPARE(readFile(installed), m_updater);
        QVERIFY(!QFile::exists(m_install->filePath("Update.exe_Old")));
        if (reason.isEmpty()) {
            QCOMPARE(run.ending.kind, SessionEnding::HandedOff);
            QCOMPARE(run.boxes, QStringList());
            QCOMPARE(lines.last(), "Verified new updater started: " + newUpdater);
            QCOMPARE(readFile(newUpdater), candidate);
            // Started directly from where it was staged, in the installation, with the switch
            // alone.
            QVERIFY(
                updatersandbox::waitFor([&] { return readFile(started).endsWith('\n'); }, 60000));
            const QStringList record = QString::fromUtf8(readFile(started)).trimmed().split('\t');
            QCOMPARE(record.size(), 3);
            // Wine's name for the folder: its Unix path on drive Z:.
            QCOMPARE(record.at(0),
                     "cwd=Z:" + QFileInfo(installDir()).canonicalFilePath().replace('/', '\\'));
            const QStringList words = QProcess::splitCommand(record.at(2).mid(8));
            QCOMPARE(words.mid(1), QStringList{"--self-update-handoff"});
            QTest::qWait(500);
            QVERIFY(!QFile::exists(clientMarker(installDir())));
            return;
        }
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes, QStringList{box});
        QCOMPARE(lines.last(), box);
        QVERIFY2(lines.size() >= 2 &&
                     lines.at(lines.size() - 2).startsWith("Updater hand-over refused: " + reason) &&
                     lines.at(lines.size() - 2).endsWith(" The refused file was deleted; the "
                                                         "installed updater was not changed."),
                 qPrintable(lines.join('\n')));
        QVERIFY(!QFile::exists(newUpdater));
        QTest::qWait(500);
        QVERIFY(!QFile::exists(started));
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }

    // The new process, started from the staged name, takes the installed updater's name in one
    // rename before anything else, and then runs on as the installed updater. While the
    // previous updater's file is in use (here: made immutable, which even root cannot rename
    // over) it tries again for a few seconds; held for good, it ends as a failed hand-over,
    // the previous updater whole in place, and that updater's next run hands over again to
    // the staged file, which it does not fetch again.
    void newUpdaterTakesItsName_data()
    {
        QTest::addColumn<int>("heldMs"); // how long the installed updater is held; -1: for good
        QTest::newRow("free: taken at once") << 0;
        QTest::newRow("held for a while: taken once let go") << 1500;
        QTest::newRow("held for good: the previous updater stays") << -1;
    }
    void newUpdaterTakesItsName()
    {
        QFETCH(int, heldMs);
        // The new updater: a script that ends at once, so that a hand-over can start it.
        const QByteArray successor = "#!/bin/sh\nexit 0\n";
        publish(m_server, {{"/Update.exe", successor}});
        QVERIFY(installClient(installDir(), true));
        const QString installed = m_install->filePath("Update.exe");
        const QString staged = installed + ".~tmp";
        QVERIFY(writeFile(staged, successor));
        QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner));
        // An earlier version's leftover, which the session removes.
        QVERIFY(writeFile(installed + "_Old", "displaced updater"));
        NameHold hold;
        QString error;
        if (heldMs != 0)
            QVERIFY2(hold.hold(installed, &error), qPrintable(error));
        if (heldMs > 0)
            QTimer::singleShot(heldMs, this, [&] { hold.release(); });
        m_running = staged;

        const Run run = runSession();
        QVERIFY(run.ended);
        const QStringList lines = newLogLines();
        const QString waited =
            QString("The installed updater %1 is still in use (error=").arg(installed);
        QCOMPARE(lines.filter(QRegularExpression("^" + QRegularExpression::escape(waited) +
                                                 "\\d+\\); trying again\\.$"))
                     .size(),
                 heldMs != 0 ? 1 : 0);
        if (heldMs >= 0) {
            // It goes on as the installed updater: finds itself current, and the client too.
            QCOMPARE(run.ending.kind, SessionEnding::UpToDate);
            QVERIFY2(lines.contains("New updater took its name: " + installed),
                     qPrintable(lines.join('\n')));
            QCOMPARE(readFile(installed), successor);
            QVERIFY(!QFile::exists(staged));
            QVERIFY(!QFile::exists(installed + "_Old"));
            QCOMPARE(m_server.requestCount("/release/Update.exe"), 0);
            QVERIFY(clientStarted());
            return;
        }
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes, QStringList{"Update failed: Failed to start the new updater. Please "
                                        "run the update again."});
        QVERIFY2(lines.size() >= 2 &&
                     lines.at(lines.size() - 2)
                         .startsWith("Updater hand-over failed: the new updater cannot take the "
                                     "name " + installed + " (error=") &&
                     lines.at(lines.size() - 2).endsWith("); the previous updater stays in place."),
                 qPrintable(lines.join('\n')));
        QCOMPARE(readFile(installed), m_updater);
        QCOMPARE(readFile(staged), successor);
        QCOMPARE(m_server.requestCount("/vtr/app/Update.json"), 0);
        QTest::qWait(500);
        QVERIFY(!QFile::exists(clientMarker(installDir())));

        // The previous updater's next run hands over to the staged file again.
        hold.release();
        m_running = QCoreApplication::applicationFilePath();
        m_logStart = int(QFileInfo(g_pUpdaterLog->filePath()).size());
        const Run again = runSession();
        QCOMPARE(again.ending.kind, SessionEnding::HandedOff);
        QVERIFY(newLogLines().contains("Kept from an earlier run: 1 verified file(s), not fetched "
                                       "again"));
        QCOMPARE(m_server.requestCount("/release/Update.exe"), 0);
        QCOMPARE(readFile(installed), m_updater);
    }

    void cancelledDuringTheInstallerDownload()
    {
        QVERIFY(!signedInstallers().isEmpty());
        QDir(installerTempFolder()).removeRecursively();
        publish(m_server, {{"/Update.exe", m_updater}});
        TestRoute stalled = TestRoute::bytes(QByteArray(100000, 'x'));
        stalled.cutAfter = 1000;
        stalled.cut = TestRoute::Cut::Stall;
        m_server.setRoute("/download/Vantor_Setup_base.exe", stalled);
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession([](UpdateSession &session, State state) {
            if (state == State::DownloadingInstaller)
                QTimer::singleShot(200, &session, &UpdateSession::cancel);
        });
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::Cancelled);
        QCOMPARE(run.boxes, QStringList());
        QTest::qWait(500);
        QVERIFY(!QFile::exists(clientMarker(installDir())));
        QCOMPARE(installerFolders(), QStringList());
    }

    void cleanupTestCase()
    {
        m_server.stop();
        updatertestenv::stopCurl();
        updatertestenv::stopUpdaterLog();
    }

    void init()
    {
        m_install.reset(new QTemporaryDir);
        QVERIFY(m_install->isValid());
        QVERIFY(writeFile(m_install->filePath("Update.exe"), m_updater));
        m_server.clearRoutes();
        // The test profile names no keys; the tests of signed manifests set theirs.
        setManifestKeys({});
        m_running = QCoreApplication::applicationFilePath();
        m_fileUsers = nullptr;
        m_switchFiles = nullptr;
        m_closeWaitMs = -1;
        // Windows' ProgramData always exists.
        QVERIFY(QDir().mkpath(programData()));
        QFile log(g_pUpdaterLog->filePath());
        m_logStart = int(log.size());
    }

    // Every way the manifest request can fail ends in one box and one log line, in the
    // interface language, and leaves the installation and the client alone.
    void manifestRequest_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<QString>("message"); // a prefix of the message; empty: see below

        const QByteArray current = manifest(m_server, {{"/Update.exe", m_updater}});
        // Exactly at the limit: accepted, so the session goes on to the client's version.
        QByteArray padded = current;
        padded.insert(1, QByteArray(int(UpdateSession::kManifestSizeLimit) - current.size(), ' '));
        // Exactly at the limit: accepted, so the session goes on to the client's version,
        // which sends it to the complete installer (not served here).
        QTest::newRow("2 MiB exactly") << TestRoute::bytes(padded) << QString();
        QTest::newRow("one byte more")
            << TestRoute::bytes(padded + " ") << "The update manifest exceeds the allowed size.";
        TestRoute announced = TestRoute::bytes(current);
        announced.length = TestRoute::Length::Announced;
        announced.announcedLength = UpdateSession::kManifestSizeLimit + 1;
        announced.cut = TestRoute::Cut::Stall;
        announced.cutAfter = 10;
        QTest::newRow("announced length over the limit")
            << announced << "The update manifest exceeds the allowed size.";
        TestRoute silent = TestRoute::bytes(current);
        silent.delayMs = -1;
        QTest::newRow("no answer")
            << silent << "Failed to retrieve the update manifest: Operation canceled";
        QTest::newRow("301 is not followed")
            << TestRoute::redirect(301, m_server.url("/elsewhere").toUtf8())
            << "Failed to retrieve the update manifest: ";
        QTest::newRow("302 is not followed")
            << TestRoute::redirect(302, m_server.url("/elsewhere").toUtf8())
            << "Failed to retrieve the update manifest: ";
        QTest::newRow("404") << TestRoute::statusOnly(404)
                             << "Failed to retrieve the update manifest: ";
        // An error answer whose body never ends fails as a short one does, not by the size
        // limit of a manifest nor by its time-out.
        const QString replied = "Failed to retrieve the update manifest: Error transferring " +
                                m_server.url("/vtr/app/Update.json") + " - server replied: ";
        TestRoute endless = TestRoute::statusOnly(404);
        endless.repeatedTo = kEndlessBody;
        QTest::newRow("404, short, in full") << TestRoute::statusOnly(404) << replied + "Not Found";
        QTest::newRow("404, endless body") << endless << replied + "Not Found";
        endless.length = TestRoute::Length::None;
        QTest::newRow("404, endless body without a length") << endless << replied + "Not Found";
        TestRoute moved = TestRoute::redirect(302, m_server.url("/elsewhere").toUtf8());
        moved.repeatedTo = endless.repeatedTo;
        moved.length = TestRoute::Length::None;
        QTest::newRow("302, endless body without a length") << moved << replied + "Found";
        QTest::newRow("empty 200")
            << TestRoute::bytes(QByteArray()) << "The server returned an empty update manifest.";
        QTest::newRow("not JSON") << TestRoute::bytes("<html>") << "JSON parse failed: ";
    }
    void manifestRequest()
    {
        QFETCH(TestRoute, route);
        QFETCH(QString, message);
        m_server.setRoute("/vtr/app/Update.json", route);
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.boxes.size(), 1);
        const QStringList lines = newLogLines();
        QCOMPARE(readFile(m_install->filePath("Update.exe")), m_updater);
        // Whatever the answer, the request stopped reading it on its own.
        QVERIFY2(m_server.bodyBytesSent() < kStoppedClientBytes,
                 qPrintable(QString::number(m_server.bodyBytesSent())));
        if (message.isEmpty()) {
            QCOMPARE(run.ending.kind, SessionEnding::InstallerAbandoned);
            QVERIFY(lines.contains("Incremental update blocked: Installed Vantor 1.4.0.9 is older "
                                   "than the incremental-update baseline 1.4.1.0."));
            QVERIFY(clientStarted());
            return;
        }
        QVERIFY2(run.boxes.first().startsWith("Update failed: " + message),
                 qPrintable(run.boxes.first()));
        QVERIFY2(!lines.isEmpty() && lines.last() == run.boxes.first(),
                 qPrintable(lines.join('\n')));
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.ending.message, run.boxes.first());
        QVERIFY(!run.ending.clientStarts);
        QCOMPARE(run.status, QString("Update failed"));
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }

    // The window asks before closing cuts the session short; only Yes ends it, at once and
    // silently, and the window's ending of the session quits the application.
    void closeTheWindowDuringTheRequest_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No: the session goes on") << false;
        QTest::newRow("Yes: quit at once, silently") << true;
    }
    void closeTheWindowDuringTheRequest()
    {
        QFETCH(bool, yes);
        TestRoute slow = TestRoute::bytes(QByteArray()); // ends in an error once answered
        // "Yes" must end the session before the answer: a long delay keeps that apart from
        // a slow machine (an ASan build beside a compiler on two cores took over 1.5 s).
        slow.delayMs = yes ? 15000 : 1500;
        m_server.setRoute("/vtr/app/Update.json", slow);

        MainWindow window;
        window.session()->setInstallationFolder(installDir());
        window.show();
        // The window's boxes are answered as a user would: the question with the row's
        // answer, an information box with its one button.
        QStringList boxes;
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            boxes << box->text();
            QAbstractButton *button = box->button(QMessageBox::No)
                                          ? box->button(yes ? QMessageBox::Yes : QMessageBox::No)
                                          : box->buttons().value(0);
            button->click();
        });
        answer.start(20);
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
        limit.start(60000);
        QElapsedTimer timer;
        timer.start();
        QTimer::singleShot(0, &window, &MainWindow::startManifestRequest);
        QTimer::singleShot(200, &window, &QWidget::close);
        QCOMPARE(QCoreApplication::exec(), 0);
        QVERIFY(boxes.value(0).startsWith("Update in progress, stop and exit?"));
        if (yes) {
            QCOMPARE(window.session()->ending().kind, SessionEnding::Cancelled);
            QCOMPARE(boxes.size(), 1);
            QVERIFY(timer.elapsed() < slow.delayMs);
            QCOMPARE(newLogLines(), QStringList());
        } else {
            QCOMPARE(window.session()->ending().kind, SessionEnding::Failed);
            QCOMPARE(boxes.size(), 2);
            QCOMPARE(newLogLines(),
                     QStringList{"Update failed: The server returned an empty update manifest."});
        }
    }

    // The updater is current and the client at the baseline: the full pass runs.
    void currentClientGetsTheFullPass()
    {
        const QByteArray data = randomBytes(300000, 2);
        publish(m_server, {{"/Update.exe", m_updater}, {"/data/new.bin", data}});
        QVERIFY(installClient(installDir(), true));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.states, (QList<State>{State::FetchingManifest, State::UpdatingUpdater,
                                           State::UpdatingFiles, State::Ended}));
        QCOMPARE(run.ending.kind, SessionEnding::Updated);
        QVERIFY(run.ending.clientStarts);
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(readFile(m_install->filePath("data/new.bin")), data);
        QCOMPARE(run.progress, 100);
        QVERIFY(clientStarted());
        QVERIFY(newLogLines().contains("1 file(s) to update, total 293.0 KB"));
    }

    void nothingToUpdate()
    {
        const QByteArray data = randomBytes(1000, 3);
        publish(m_server, {{"/Update.exe", m_updater}, {"/data/a.bin", data}});
        QVERIFY(writeFile(m_install->filePath("data/a.bin"), data));
        QVERIFY(installClient(installDir(), true));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::UpToDate);
        QVERIFY(run.ending.clientStarts);
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(run.headline, QString("Already up to date"));
        QCOMPARE(run.status, QString("No files to update"));
        QCOMPARE(run.progress, 100);
        QVERIFY(clientStarted());
        QCOMPARE(m_server.requestCount("/release/data/a.bin"), 0);
    }

    // One signed release and every way its signature or its period can fail. Each refusal
    // ends like a refused manifest, in one box with its own message, before a byte of the
    // installation changes or a file is requested.
    void signedManifest_data()
    {
        QTest::addColumn<QByteArray>("served");   // the manifest bytes the server sends
        QTest::addColumn<TestRoute>("signature"); // Update.json.sig
        QTest::addColumn<QString>("keys");        // the build's keys: "publisher", "other", "both"
        QTest::addColumn<qint64>("recorded");     // the installation's newest accepted issue
        QTest::addColumn<QString>("message");     // a prefix of the box; empty: accepted

        const qint64 issued = now() - 60;
        const QList<File> release{{"/Update.exe", m_updater},
                                  {"/data/a.bin", randomBytes(3000, 7)}};
        const QByteArray good = signedManifest(release, issued, issued + 86400);
        const QByteArray line = m_key.signatureLine(good);
        QByteArray changed = good;
        changed.replace("\"issued\":", "\"issued\": ");

        QTest::newRow("valid") << good << TestRoute::bytes(line) << "publisher" << qint64(0)
                               << QString();
        QTest::newRow("valid, equal to the newest accepted")
            << good << TestRoute::bytes(line) << "publisher" << issued << QString();
        QTest::newRow("rotation: two lines, the build knows the second key")
            << good << TestRoute::bytes(m_other.signatureLine(good) + line) << "publisher"
            << qint64(0) << QString();
        QTest::newRow("rotation: the build knows both, signed by the new one")
            << good << TestRoute::bytes(m_other.signatureLine(good)) << "both" << qint64(0)
            << QString();
        QTest::newRow("one byte changed after signing")
            << changed << TestRoute::bytes(line) << "publisher" << qint64(0)
            << "The update manifest signature is invalid; the manifest may have been tampered "
               "with.";
        QTest::newRow("signed by an unknown key")
            << good << TestRoute::bytes(m_other.signatureLine(good)) << "publisher" << qint64(0)
            << "The update manifest is not signed by a trusted key.";
        QTest::newRow("truncated .sig")
            << good << TestRoute::bytes(line.left(50)) << "publisher" << qint64(0)
            << "The update manifest signature is malformed.";
        QTest::newRow("empty .sig")
            << good << TestRoute::bytes(QByteArray()) << "publisher" << qint64(0)
            << "The server returned an empty update manifest signature.";
        QTest::newRow("oversized .sig")
            << good << TestRoute::bytes(line.repeated(4096 / line.size() + 1)) << "publisher"
            << qint64(0) << "The update manifest signature exceeds the allowed size.";
        QTest::newRow("missing .sig (404)")
            << good << TestRoute::statusOnly(404) << "publisher" << qint64(0)
            << "Failed to retrieve the update manifest signature: ";
        QTest::newRow(".sig behind a redirect")
            << good << TestRoute::redirect(302, m_server.url("/elsewhere/Update.json.sig").toUtf8())
            << "publisher" << qint64(0) << "Failed to retrieve the update manifest signature: ";
        QTest::newRow("replayed older manifest")
            << good << TestRoute::bytes(line) << "publisher" << issued + 1
            << "The update manifest is older than one this installation has already accepted; "
               "the rollback was refused.";
        const QByteArray expired = signedManifest(release, issued - 86400, issued);
        QTest::newRow("expired") << expired << TestRoute::bytes(m_key.signatureLine(expired))
                                 << "publisher" << qint64(0)
                                 << "The update manifest has expired. Please try again later.";
        const QByteArray future = signedManifest(release, issued * 1000, issued * 1000 + 86400);
        QTest::newRow("issued far in the future")
            << future << TestRoute::bytes(m_key.signatureLine(future)) << "publisher" << qint64(0)
            << "The update manifest was issued more than a day ahead of this computer's clock. "
               "Please check the system time.";
        const QByteArray noPeriod = manifest(m_server, release);
        QTest::newRow("no issued or expires")
            << noPeriod << TestRoute::bytes(m_key.signatureLine(noPeriod)) << "publisher"
            << qint64(0)
            << "The update manifest lacks a valid issue time (issued) or expiry time (expires).";
        TestManifest withoutSha256(m_server.url("/release/"));
        for (const File &f : release)
            withoutSha256.add(f.path, f.content);
        const QByteArray noSha256 = withoutSha256.period(issued, issued + 86400).json();
        QTest::newRow("an entry without Sha256")
            << noSha256 << TestRoute::bytes(m_key.signatureLine(noSha256)) << "publisher"
            << qint64(0) << "Invalid file entry in the update manifest: /Update.exe";
    }
    void signedManifest()
    {
        QFETCH(QByteArray, served);
        QFETCH(TestRoute, signature);
        QFETCH(QString, keys);
        QFETCH(qint64, recorded);
        QFETCH(QString, message);
        const QByteArray newData = randomBytes(3000, 7);
        const QByteArray oldData = randomBytes(3000, 8);
        publishSigned({{"/Update.exe", m_updater}, {"/data/a.bin", newData}}, served, signature);
        QVERIFY(writeFile(m_install->filePath("data/a.bin"), oldData));
        if (recorded > 0)
            QVERIFY(writeFile(recordFile(), QByteArray::number(recorded) + "\n"));
        QVERIFY(installClient(installDir(), true));
        if (keys == "publisher")
            setManifestKeys({m_key.publicKey()});
        else if (keys == "other")
            setManifestKeys({m_other.publicKey()});
        else
            setManifestKeys({m_key.publicKey(), m_other.publicKey()});

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(m_server.requestCount("/vtr/app/Update.json.sig"), 1);
        const QStringList lines = newLogLines();
        if (message.isEmpty()) {
            QCOMPARE(run.states,
                     (QList<State>{State::FetchingManifest, State::FetchingSignature,
                                   State::UpdatingUpdater, State::UpdatingFiles, State::Ended}));
            QCOMPARE(run.ending.kind, SessionEnding::Updated);
            QCOMPARE(run.boxes, QStringList());
            QCOMPARE(readFile(m_install->filePath("data/a.bin")), newData);
            QVERIFY(lines.contains(
                QString("Manifest signature verified: key=%1")
                    .arg(QString::fromLatin1((keys == "both" ? m_other : m_key).keyId()))));
            const QByteArray issued =
                QJsonDocument::fromJson(served).object().value("issued").toVariant().toByteArray();
            QCOMPARE(readFile(recordFile()), issued + "\n");
            QVERIFY(clientStarted());
            return;
        }
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes.size(), 1);
        QVERIFY2(run.boxes.first().startsWith("Update failed: " + message),
                 qPrintable(run.boxes.first()));
        QVERIFY2(!lines.isEmpty() && lines.last() == run.boxes.first(),
                 qPrintable(lines.join('\n')));
        QCOMPARE(readFile(m_install->filePath("Update.exe")), m_updater);
        QCOMPARE(readFile(m_install->filePath("data/a.bin")), oldData);
        QCOMPARE(m_server.requestCount("/release/data/a.bin"), 0);
        QCOMPARE(m_server.requestCount("/release/Update.exe"), 0);
        if (recorded > 0)
            QCOMPARE(readFile(recordFile()), QByteArray::number(recorded) + "\n");
        QTest::qWait(500);
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }

    // The record belongs to the installation, so the updater a self-update hands off to
    // refuses what its predecessor would have refused.
    void successorRefusesAnOlderManifest()
    {
        setManifestKeys({m_key.publicKey()});
        // The new updater: a script that ends at once. Replacing a file keeps its mode, so the
        // installed one must be executable for the hand-off to start it.
        const QByteArray successor = "#!/bin/sh\nexit 0\n";
        QVERIFY(QFile::setPermissions(m_install->filePath("Update.exe"),
                                      QFile::permissions(m_install->filePath("Update.exe")) |
                                          QFile::ExeOwner));
        const qint64 issued = now() - 60;
        const QList<File> release{{"/Update.exe", successor}};
        const QByteArray newer = signedManifest(release, issued, issued + 86400);
        publishSigned(release, newer, TestRoute::bytes(m_key.signatureLine(newer)));
        {
            const Run run = runSession();
            QVERIFY(run.ended);
            QCOMPARE(run.ending.kind, SessionEnding::HandedOff);
            QVERIFY(!run.ending.clientStarts);
            QCOMPARE(run.boxes, QStringList());
        }
        QCOMPARE(readFile(m_install->filePath("Update.exe.~tmp")), successor);
        QCOMPARE(readFile(recordFile()), QByteArray::number(issued) + "\n");

        // The successor's session, served the release before, once it has taken its name.
        const QByteArray older = signedManifest(release, issued - 3600, issued + 86400);
        publishSigned(release, older, TestRoute::bytes(m_key.signatureLine(older)));
        m_running = m_install->filePath("Update.exe.~tmp");
        const Run run = runSession();
        QCOMPARE(readFile(m_install->filePath("Update.exe")), successor);
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes,
                 QStringList{"Update failed: The update manifest is older than one this "
                             "installation has already accepted; the rollback was refused."});
        QCOMPARE(readFile(recordFile()), QByteArray::number(issued) + "\n");
    }

    // Without keys the session is today's: no signature is asked for, and Sha256, issued
    // and expires mean nothing, however wrong.
    void unsignedBuildIgnoresSignedMembers()
    {
        const QByteArray data = randomBytes(2000, 9);
        QByteArray served = signedManifest({{"/Update.exe", m_updater}, {"/data/a.bin", data}}, 1,
                                           2); // expired long ago
        served.replace(TestManifest::sha256(data).toLatin1(), QByteArray(64, '0'));
        publishSigned({{"/Update.exe", m_updater}, {"/data/a.bin", data}}, served,
                      TestRoute::bytes("garbage"));
        QVERIFY(installClient(installDir(), true));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::Updated);
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(readFile(m_install->filePath("data/a.bin")), data);
        QCOMPARE(m_server.requestCount("/vtr/app/Update.json.sig"), 0);
        QVERIFY(!QFile::exists(recordFile()));
        QVERIFY(clientStarted());
    }

    // A signed manifest's Sha256 is checked after the MD5: a download that matches the MD5
    // but not the Sha256 fails like any other that does not verify.
    void sha256MismatchFailsTheFile()
    {
        setManifestKeys({m_key.publicKey()});
        const QByteArray data = randomBytes(2000, 10);
        const qint64 issued = now() - 60;
        QByteArray served = signedManifest({{"/Update.exe", m_updater}, {"/data/a.bin", data}},
                                           issued, issued + 86400);
        served.replace(TestManifest::sha256(data).toLatin1(), QByteArray(64, 'e'));
        publishSigned({{"/Update.exe", m_updater}, {"/data/a.bin", data}}, served,
                      TestRoute::bytes(m_key.signatureLine(served)));
        QVERIFY(installClient(installDir(), true));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::FilesFailed);
        QCOMPARE(run.boxes, QStringList{"The update did not complete. 1 file(s) failed. Check "
                                        "your network and run the update again."});
        const QStringList lines = newLogLines();
        QVERIFY2(lines.contains("Final failure (retried 3 times): /data/a.bin - Verify failed "
                                "(SHA-256 mismatch)"),
                 qPrintable(lines.join('\n')));
        QVERIFY(!QFile::exists(m_install->filePath("data/a.bin")));
    }

    // With a signed manifest, a validly signed installer must also be the one it lists.
    void signedRecovery_data()
    {
        QTest::addColumn<QString>("member"); // "matching", "other digest", "other size", "none"
        QTest::addColumn<bool>("started");
        QTest::newRow("matches: started") << "matching" << true;
        QTest::newRow("another Sha256: refused and deleted") << "other digest" << false;
        QTest::newRow("another size: refused and deleted") << "other size" << false;
        QTest::newRow("not listed: refused and deleted") << "none" << false;
    }
    void signedRecovery()
    {
        QFETCH(QString, member);
        QFETCH(bool, started);
        const QString fixtures = signedInstallers();
        QVERIFY(!fixtures.isEmpty());
        QDir(installerTempFolder()).removeRecursively();
        setManifestKeys({m_key.publicKey()});

        const QByteArray installer = readFile(fixtures + "/signed.exe");
        const qint64 issued = now() - 60;
        const QList<File> release{{"/Update.exe", m_updater}};
        TestManifest manifest = signedRelease(release, issued, issued + 86400);
        if (member != "none") {
            const qint64 size = installer.size() + (member == "other size" ? 1 : 0);
            const QString digest =
                member == "other digest" ? QString(64, 'a') : TestManifest::sha256(installer);
            manifest.set("FullInstaller", QJsonObject{{"Sha256", digest}, {"Size", size}});
        }
        const QByteArray served = manifest.json();
        publishSigned(release, served, TestRoute::bytes(m_key.signatureLine(served)));
        m_server.setRoute("/download/Vantor_Setup_base.exe", TestRoute::bytes(installer));
        QVERIFY(installClient(installDir(), false));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind,
                 started ? SessionEnding::InstallerStarted : SessionEnding::InstallerAbandoned);
        const QStringList lines = newLogLines();
        if (started) {
            QCOMPARE(run.boxes, QStringList());
            QVERIFY2(lines.last().startsWith("Verified full installer started: version=1.4.1.0"),
                     qPrintable(lines.join('\n')));
            QVERIFY(updatersandbox::waitFor([&] { return !installerStarts().isEmpty(); }, 60000));
            return;
        }
        const QString reason = member == "none"
                                   ? "The signed manifest does not describe the full installer."
                                   : "The full installer does not match the signed manifest "
                                     "(SHA-256 or size).";
        checkInstallerRefused(run, lines, reason);
    }

    // Files failed for good: nothing installed changes, and the files that did arrive wait,
    // verified, so that the next run fetches only the ones that failed.
    void failedFilesAreReported()
    {
        const QByteArray good = randomBytes(2000, 4);
        const QByteArray bad = randomBytes(2000, 5);
        publish(m_server, {{"/Update.exe", m_updater}, {"/good.bin", good}, {"/bad.bin", bad}});
        m_server.setRoute("/release/bad.bin", TestRoute::statusOnly(500));
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("good.bin"), "old good"));
        QVERIFY(writeFile(m_install->filePath("bad.bin"), "old bad"));

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(run.ending.kind, SessionEnding::FilesFailed);
        QVERIFY(!run.ending.clientStarts);
        QCOMPARE(run.boxes, QStringList{"The update did not complete. 1 file(s) failed. Check "
                                        "your network and run the update again."});
        const QStringList lines = newLogLines();
        QCOMPARE(lines.last(), QString("1 file(s) failed to update"));
        QVERIFY2(lines.contains("Nothing was switched, the installed release is whole; 1 "
                                "verified file(s) wait for the next run"),
                 qPrintable(lines.join('\n')));
        QCOMPARE(g_nErrCount, 1);
        QCOMPARE(readFile(m_install->filePath("good.bin")), QByteArray("old good"));
        QCOMPARE(readFile(m_install->filePath("bad.bin")), QByteArray("old bad"));
        QTest::qWait(1000);
        QVERIFY(!QFile::exists(clientMarker(installDir())));

        // The server mends: the next run fetches the one that failed, and switches both.
        m_server.setRoute("/release/bad.bin", TestRoute::bytes(bad));
        m_logStart = QFileInfo(g_pUpdaterLog->filePath()).size();
        const Run again = runSession();
        QCOMPARE(again.ending.kind, SessionEnding::Updated);
        QCOMPARE(readFile(m_install->filePath("good.bin")), good);
        QCOMPARE(readFile(m_install->filePath("bad.bin")), bad);
        QCOMPARE(m_server.requestCount("/release/good.bin"), 1);
        QCOMPARE(m_server.requestCount("/release/bad.bin"), 5);
        QVERIFY2(newLogLines().contains(
                     "Kept from an earlier run: 1 verified file(s), not fetched again"),
                 qPrintable(newLogLines().join('\n')));
        QVERIFY(!QFile::exists(m_install->filePath("good.bin.~tmp")));
        QVERIFY(clientStarted());
    }

    // Not room for the staged files on the installation's volume: nothing is fetched or
    // changed, and the user is told why. The free space is the platform stand-in's, named
    // by the test; Windows' own cannot be faked.
    void notEnoughSpaceChangesNothing()
    {
#ifdef Q_OS_WIN
        QSKIP("the free space of a Windows volume cannot be faked");
#else
        const QByteArray data = randomBytes(300000, 6);
        publish(m_server, {{"/Update.exe", m_updater}, {"/data.bin", data}});
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("data.bin"), "old data"));
        qputenv("VANTOR_FAKE_FREE_BYTES", "5000000");
        const Run run = runSession();
        qunsetenv("VANTOR_FAKE_FREE_BYTES");
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes.size(), 1);
        QVERIFY2(run.boxes.first().startsWith(
                     "Update failed: Not enough disk space: the update needs 16.3 MB free, but "
                     "the installation's drive has 4.8 MB left."),
                 qPrintable(run.boxes.first()));
        QVERIFY(newLogLines().contains(run.boxes.first()));
        QCOMPARE(m_server.requestCount("/release/data.bin"), 0);
        QCOMPARE(readFile(m_install->filePath("data.bin")), QByteArray("old data"));
        QVERIFY(!QFile::exists(m_install->filePath("data.bin.~tmp")));
        QVERIFY(!run.ending.clientStarts);
#endif
    }

    // A switch that a crash cut short is seen to before the manifest is even asked for, so
    // that a server that cannot be reached does not leave the installation half updated.
    void interruptedSwitchIsFinishedFirst()
    {
        const QByteArray newCore = randomBytes(3000, 7);
        const QByteArray newNet = randomBytes(3000, 8);
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("bin/core.dll"), "old core"));
        QVERIFY(writeFile(m_install->filePath("bin/net.dll"), "old net"));
        const QList<SwitchEntry> entries = {{"/bin/core.dll", newCore.size(), md5(newCore), 8,
                                             md5("old core")},
                                            {"/bin/net.dll", newNet.size(), md5(newNet), 7,
                                             md5("old net")}};
        QString error;
        QVERIFY(switchjournal::write(installDir(), entries, &error));
        // The crash came after the first file: the new core in place, its old one aside.
        QVERIFY(QFile::rename(m_install->filePath("bin/core.dll"),
                              m_install->filePath("bin/core.dll_Old")));
        QVERIFY(writeFile(m_install->filePath("bin/core.dll"), newCore));
        QVERIFY(writeFile(m_install->filePath("bin/net.dll.~tmp"), newNet));
        m_server.clearRoutes(); // no release to be had

        const Run run = runSession();
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(readFile(m_install->filePath("bin/core.dll")), newCore);
        QCOMPARE(readFile(m_install->filePath("bin/net.dll")), newNet);
        QVERIFY(!QFile::exists(m_install->filePath("bin/core.dll_Old")));
        QVERIFY(!QFile::exists(switchjournal::path(installDir())));
        const QStringList lines = newLogLines();
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join('\n')));
        QCOMPARE(lines.at(0), QString("Interrupted switch finished: the 2 file(s) of the new "
                                      "release are in place"));
        QVERIFY2(lines.at(1).startsWith("Update failed: "), qPrintable(lines.join('\n')));
    }

    // An interrupted switch whose recovery meets a file that another program holds: what the
    // recovery moved goes back, the journal stays, nothing else starts (no manifest request,
    // no new switch), and the box names the file and the program. Once the program has let go,
    // the next start finishes the switch.
    void interruptedSwitchHeldByAProgram()
    {
        const QByteArray newCore = randomBytes(3000, 9);
        const QByteArray newNet = randomBytes(3000, 10);
        const QByteArray newZip = randomBytes(3000, 11);
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("bin/net.dll"), "old net"));
        QVERIFY(writeFile(m_install->filePath("bin/zip.dll"), "old zip"));
        const QList<SwitchEntry> entries = {
            {"/bin/core.dll", newCore.size(), md5(newCore), -1, QString()},
            {"/bin/net.dll", newNet.size(), md5(newNet), 7, md5("old net")},
            {"/bin/zip.dll", newZip.size(), md5(newZip), 7, md5("old zip")}};
        QString error;
        QVERIFY(switchjournal::write(installDir(), entries, &error));
        // The crash came after the first file, which the release adds.
        QVERIFY(writeFile(m_install->filePath("bin/core.dll"), newCore));
        QVERIFY(writeFile(m_install->filePath("bin/net.dll.~tmp"), newNet));
        QVERIFY(writeFile(m_install->filePath("bin/zip.dll.~tmp"), newZip));
        HeldSwitchFiles files;
        files.held = m_install->filePath("bin/zip.dll");
        FakeFileUsers users;
        FakeFileUsers::Program holder;
        holder.process.processId = 4343;
        holder.process.name = "Scanner.exe";
        holder.files << QDir::cleanPath(files.held);
        users.programs << holder;
        m_fileUsers = &users;
        m_switchFiles = &files;

        Run run = runSession();
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QCOMPARE(run.boxes, QStringList{QString("The previous update could not be completed: the "
                                                "file %1 is in use by Scanner.exe. Close it and "
                                                "run the update again.")
                                            .arg(QDir::toNativeSeparators("bin/zip.dll"))});
        QCOMPARE(m_server.requestCount("/vtr/app/Update.json"), 0);
        QVERIFY(QFile::exists(switchjournal::path(installDir())));
        // As the crash left it: the recovery's own move of net.dll went back.
        QCOMPARE(readFile(m_install->filePath("bin/core.dll")), newCore);
        QCOMPARE(readFile(m_install->filePath("bin/net.dll")), QByteArray("old net"));
        QCOMPARE(readFile(m_install->filePath("bin/zip.dll")), QByteArray("old zip"));
        QCOMPARE(readFile(m_install->filePath("bin/net.dll.~tmp")), newNet);
        QCOMPARE(readFile(m_install->filePath("bin/zip.dll.~tmp")), newZip);

        files.held.clear();
        users.programs.clear();
        m_server.clearRoutes(); // no release to be had: the recovery alone finishes it
        run = runSession();
        QCOMPARE(run.ending.kind, SessionEnding::Failed);
        QVERIFY(!QFile::exists(switchjournal::path(installDir())));
        QCOMPARE(readFile(m_install->filePath("bin/core.dll")), newCore);
        QCOMPARE(readFile(m_install->filePath("bin/net.dll")), newNet);
        QCOMPARE(readFile(m_install->filePath("bin/zip.dll")), newZip);
    }

    // A program that uses a file the switch replaces is asked to close first, and the switch
    // waits for it: one that closes lets the release switch and the client start once; one
    // that refuses leaves the installed release as it was, the new files staged and named in
    // the box. A running client that uses none of the files is not started a second time.
    // The rows both tests of programs that use the switched files run: whether the program uses
    // a switched file (otherwise it runs the client's program), whether it closes when asked,
    // and how the session must end.
    static void programsUsingFilesRows(const char *closesColumn)
    {
        QTest::addColumn<bool>("usesSwitchedFile");
        QTest::addColumn<bool>(closesColumn);
        QTest::addColumn<int>("ending");
        QTest::addColumn<bool>("clientStarted");
        QTest::newRow("closes when asked") << true << true << int(SessionEnding::Updated) << true;
        QTest::newRow("refuses to close") << true << false << int(SessionEnding::Failed) << false;
        QTest::newRow("client running, using none of the files")
            << false << false << int(SessionEnding::Updated) << false;
    }
    void programsUsingTheSwitchedFiles_data() { programsUsingFilesRows("closesWhenAsked"); }
    void programsUsingTheSwitchedFiles()
    {
        QFETCH(bool, usesSwitchedFile);
        QFETCH(bool, closesWhenAsked);
        QFETCH(int, ending);
        QFETCH(bool, clientStarted);
        const QByteArray core = randomBytes(5000, 20);
        const QByteArray added = randomBytes(5000, 21);
        publish(m_server,
                {{"/Update.exe", m_updater}, {"/bin/core.dll", core}, {"/bin/added.dll", added}});
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("bin/core.dll"), "old core"));
        FakeFileUsers users;
        FakeFileUsers::Program program;
        program.process.processId = 4242;
        program.process.name = usesSwitchedFile ? "Holder.exe" : "Vantor.exe";
        program.process.isClient = !usesSwitchedFile;
        program.files << QDir::cleanPath(usesSwitchedFile ? m_install->filePath("bin/core.dll")
                                                          : m_install->filePath("Vantor.exe"));
        program.closesWhenAsked = closesWhenAsked;
        users.programs << program;
        m_fileUsers = &users;
        m_closeWaitMs = 1000;

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(int(run.ending.kind), ending);
        const QStringList lines = newLogLines();
        QCOMPARE(run.statuses.contains("Waiting for Holder.exe to close..."), usesSwitchedFile);
        QCOMPARE(users.requests, usesSwitchedFile ? 1 : 0);
        if (ending == SessionEnding::Updated) {
            QCOMPARE(readFile(m_install->filePath("bin/core.dll")), core);
            QCOMPARE(readFile(m_install->filePath("bin/added.dll")), added);
            QCOMPARE(run.boxes, QStringList());
        } else {
            const QString named = "Update failed: Holder.exe is still running and uses files "
                                  "the update must replace. The current version was not "
                                  "changed; close Holder.exe and run the update again.";
            QCOMPARE(run.boxes, QStringList{named});
            QVERIFY2(lines.contains("Switch not started: Holder.exe (process 4242) did not close "
                                    "within 1 s; nothing was switched, the installed release is "
                                    "whole; 2 verified file(s) wait for the next run"),
                     qPrintable(lines.join('\n')));
            QCOMPARE(readFile(m_install->filePath("bin/core.dll")), QByteArray("old core"));
            QVERIFY(!QFile::exists(m_install->filePath("bin/added.dll")));
            QCOMPARE(readFile(m_install->filePath("bin/core.dll.~tmp")), core);
            QCOMPARE(readFile(m_install->filePath("bin/added.dll.~tmp")), added);
        }
        if (clientStarted) {
            QVERIFY(this->clientStarted());
            QCOMPARE(readFile(clientMarker(installDir())).count('\n'), 1);
        } else {
            QTest::qWait(1000);
            QVERIFY(!QFile::exists(clientMarker(installDir())));
        }
        if (!usesSwitchedFile)
            QVERIFY2(lines.contains("Vantor.exe is running already (process 4242): not started again"),
                     qPrintable(lines.join('\n')));
    }

    // The same with a real program of this machine standing in for a running client: it runs
    // the client's program (mapped with code, as Wine runs it) and maps a library of the
    // installation, or runs the client's program only; it closes on the system's request, or
    // ignores it.
    void realClientUsingTheSwitchedFiles_data() { programsUsingFilesRows("closes"); }
    void realClientUsingTheSwitchedFiles()
    {
#ifdef Q_OS_WIN
        QSKIP("Wine's Restart Manager lists no process (test_fileusers): the fake above stands "
              "in for it");
#else
        QFETCH(bool, usesSwitchedFile);
        QFETCH(bool, closes);
        QFETCH(int, ending);
        QFETCH(bool, clientStarted);
        const QByteArray core = randomBytes(5000, 22);
        publish(m_server, {{"/Update.exe", m_updater}, {"/bin/core.dll", core}});
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(m_install->filePath("bin/core.dll"), "old core, in use"));
        QStringList held = {m_install->filePath("Vantor.exe")};
        if (usesSwitchedFile)
            held << m_install->filePath("bin/core.dll");
        QProcess client;
        client.start(FILE_HOLDER, QStringList{"run", closes ? "closes" : "refuses"} + held);
        QVERIFY(client.waitForReadyRead(30000));
        QCOMPARE(client.readAllStandardOutput(), QByteArray("ready\n"));
        m_closeWaitMs = 2000;

        const Run run = runSession();
        QVERIFY(run.ended);
        QCOMPARE(int(run.ending.kind), ending);
        QCOMPARE(run.statuses.contains("Waiting for fileholder to close..."), usesSwitchedFile);
        if (ending == SessionEnding::Updated) {
            QCOMPARE(readFile(m_install->filePath("bin/core.dll")), core);
        } else {
            QVERIFY2(run.boxes.value(0).startsWith("Update failed: fileholder is still running"),
                     qPrintable(run.boxes.join('\n')));
            QCOMPARE(readFile(m_install->filePath("bin/core.dll")), QByteArray("old core, in use"));
            QCOMPARE(readFile(m_install->filePath("bin/core.dll.~tmp")), core);
        }
        if (closes)
            QVERIFY(client.state() == QProcess::NotRunning || client.waitForFinished(30000));
        else
            QCOMPARE(client.state(), QProcess::Running);
        if (clientStarted) {
            QVERIFY(this->clientStarted());
            QCOMPARE(readFile(clientMarker(installDir())).count('\n'), 1);
        } else {
            QTest::qWait(1000);
            QVERIFY(!QFile::exists(clientMarker(installDir())));
        }
        client.kill();
        client.waitForFinished(30000);
#endif
    }
};

QTEST_MAIN(TestSession)
#include "tst_session.moc"
