#include "downloadmanager.h"
#include "dwaterprogress.h"
#include "mainwindow.h"
#include "sessionfixture.h"
#include "trustedca.h"
#include "updaterlog.h"
#include "updatersandbox.h"
#include "updatertestenv.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <functional>

using namespace sessionfixture;

// The update session in this process, against the test profile's server: everything but
// the program's start-up. Message boxes are answered by a timer; each session runs in the
// application's own event loop until the window quits it, as in the real program.
class TestSession : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    TestCertificates m_certificates;
    TestHttpsServer m_server;
    QTranslator m_translator;
    QScopedPointer<QTemporaryDir> m_install;
    int m_logStart = 0;

    const QByteArray m_updater = randomBytes(4096, 1); // the installed Update.exe

    struct Run
    {
        bool quit = false; // the window ended the event loop
        QStringList boxes; // texts of the boxes shown, in order
    };

    QString installDir() const { return m_install->path(); }

    // Shows the window on the test's installation, starts a session and runs the event loop
    // until the window quits it. Question boxes get the answers in turn (No when none is
    // left); information boxes are confirmed.
    Run runSession(MainWindow &window, QList<QMessageBox::StandardButton> answers = {},
                   std::function<void()> duringRun = {}, int limitMs = 60000)
    {
        window.setInstallationFolder(installDir());
        window.show();
        Run run;
        QTimer boxes;
        connect(&boxes, &QTimer::timeout, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || box->property("answered").toBool())
                return;
            box->setProperty("answered", true);
            run.boxes << box->text();
            QAbstractButton *button = nullptr;
            if (box->button(QMessageBox::No)) {
                button = box->button(answers.isEmpty() ? QMessageBox::No : answers.takeFirst());
            } else {
                button = box->buttons().value(0);
            }
            if (button)
                button->click();
        });
        boxes.start(20);
        bool limitReached = false;
        QTimer::singleShot(limitMs, this, [&] {
            limitReached = true;
            QCoreApplication::quit();
        });
        QTimer::singleShot(0, &window, &MainWindow::startManifestRequest);
        if (duringRun)
            QTimer::singleShot(0, this, duringRun);
        QCoreApplication::exec();
        run.quit = !limitReached;
        return run;
    }

    QStringList newLogLines() const
    {
        QFile file(g_pUpdaterLog->filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return updatersandbox::logMessages(QString::fromUtf8(file.readAll().mid(m_logStart)));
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
    // client (1.4.1.0) with a code-signing certificate of a CA of its own, which the
    // session then trusts next to the server's CA.
    QString signedInstallers()
    {
        const QString folder = m_dir.filePath("signed");
        if (!QFile::exists(folder + "/signed.exe")) {
            QProcess sign;
            sign.setProcessChannelMode(QProcess::ForwardedChannels);
            sign.start("sh", {SIGN_FIXTURES, folder, VANTOR_TESTCLIENT_CURRENT});
            if (!sign.waitForFinished(120000) || sign.exitCode() != 0)
                return QString();
        }
        setExtraCaPem(readFile(E2E_CA_PEM) + "\n" + readFile(folder + "/ca.pem"));
        return folder;
    }

    QString installerTempFolder() const
    {
        return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
            .absoluteFilePath("Tessaron/Vantor");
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

private slots:
    void initTestCase()
    {
        QVERIFY(updatertestenv::startUpdaterLog(m_translator));

        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(m_certificates.create(m_dir.filePath("certs"), &error, E2E_CA_PEM, E2E_CA_KEY),
                 qPrintable(error));
        QVERIFY2(
            m_server.start(m_certificates, TestCertificates::Server::Trusted, &error, E2E_PORT),
            qPrintable(error));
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

        MainWindow window;
        const Run run = runSession(window);
        QVERIFY(run.quit);
        const QStringList lines = newLogLines();
        QVERIFY2(lines.contains("Incremental update blocked: Installed Vantor 1.4.0.9 is older "
                                "than the incremental-update baseline 1.4.1.0."),
                 qPrintable(lines.join('\n')));
        QVERIFY2(!lines.isEmpty() && lines.last().startsWith(logLine),
                 qPrintable(lines.join('\n')));
        QVERIFY(!QFile::exists(m_install->filePath("data")));
        QCOMPARE(m_server.requestCount("/release/data/new.bin"), 0);
        const QString destination = installerTempFolder() + "/Vantor_Setup.exe";
        if (box.isEmpty()) {
            QCOMPARE(run.boxes, QStringList());
            QVERIFY(updatersandbox::waitFor([&] { return !installerStarts().isEmpty(); }, 60000));
            QTest::qWait(500);
            QVERIFY(!QFile::exists(clientMarker(installDir())));
        } else {
            QCOMPARE(run.boxes.size(), 1);
            QVERIFY2(run.boxes.first().startsWith(box), qPrintable(run.boxes.first()));
            QVERIFY(!QFile::exists(destination));
            QVERIFY(clientStarted());
            QCOMPARE(installerStarts(), QStringList());
        }
    }

    void closingDuringTheInstallerDownload()
    {
        QVERIFY(!signedInstallers().isEmpty());
        QDir(installerTempFolder()).removeRecursively();
        publish(m_server, {{"/Update.exe", m_updater}});
        TestRoute stalled = TestRoute::bytes(QByteArray(100000, 'x'));
        stalled.cutAfter = 1000;
        stalled.cut = TestRoute::Cut::Stall;
        m_server.setRoute("/download/Vantor_Setup_base.exe", stalled);
        QVERIFY(installClient(installDir(), false));

        MainWindow window;
        auto *label6 = window.findChild<QLabel *>("label_6");
        const Run run = runSession(window, {QMessageBox::Yes}, [&] {
            auto *poll = new QTimer(&window);
            connect(poll, &QTimer::timeout, &window, [&window, label6, poll] {
                if (label6->text() == "Downloading the complete installer") {
                    poll->stop();
                    window.close();
                }
            });
            poll->start(20);
        });
        QVERIFY(run.quit);
        QCOMPARE(run.boxes, QStringList{"Update in progress, stop and exit?"});
        QTest::qWait(500);
        QVERIFY(!QFile::exists(clientMarker(installDir())));
        QVERIFY(!QFile::exists(installerTempFolder() + "/Vantor_Setup.exe"));
    }

    void cleanupTestCase()
    {
        m_server.stop();
        updatertestenv::stopUpdaterLog();
    }

    void init()
    {
        m_install.reset(new QTemporaryDir);
        QVERIFY(m_install->isValid());
        QVERIFY(writeFile(m_install->filePath("Update.exe"), m_updater));
        m_server.clearRoutes();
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
        padded.insert(1, QByteArray(int(MainWindow::kManifestSizeLimit) - current.size(), ' '));
        // Exactly at the limit: accepted, so the session goes on to the client's version,
        // which sends it to the complete installer (not served here).
        QTest::newRow("2 MiB exactly") << TestRoute::bytes(padded) << QString();
        QTest::newRow("one byte more")
            << TestRoute::bytes(padded + " ") << "The update manifest exceeds the allowed size.";
        TestRoute announced = TestRoute::bytes(current);
        announced.length = TestRoute::Length::Announced;
        announced.announcedLength = MainWindow::kManifestSizeLimit + 1;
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

        MainWindow window;
        const Run run = runSession(window);
        QVERIFY(run.quit);
        QCOMPARE(run.boxes.size(), 1);
        const QStringList lines = newLogLines();
        QCOMPARE(readFile(m_install->filePath("Update.exe")), m_updater);
        if (message.isEmpty()) {
            QVERIFY(lines.contains("Incremental update blocked: Installed Vantor 1.4.0.9 is older "
                                   "than the incremental-update baseline 1.4.1.0."));
            QVERIFY(clientStarted());
            return;
        }
        QVERIFY2(run.boxes.first().startsWith("Update failed: " + message),
                 qPrintable(run.boxes.first()));
        QVERIFY2(!lines.isEmpty() && lines.last() == run.boxes.first(),
                 qPrintable(lines.join('\n')));
        QCOMPARE(window.findChild<QLabel *>("label_5")->text(), QString("Update failed"));
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }

    void closeDuringTheRequest_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No: the session goes on") << false;
        QTest::newRow("Yes: quit at once, silently") << true;
    }
    void closeDuringTheRequest()
    {
        QFETCH(bool, yes);
        TestRoute slow = TestRoute::bytes(QByteArray()); // ends in an error once answered
        slow.delayMs = 1500;
        m_server.setRoute("/vtr/app/Update.json", slow);

        MainWindow window;
        QElapsedTimer timer;
        timer.start();
        const Run run = runSession(window, {yes ? QMessageBox::Yes : QMessageBox::No},
                                   [&] { QTimer::singleShot(200, &window, &QWidget::close); });
        QVERIFY(run.quit);
        QVERIFY(run.boxes.value(0).startsWith("Update in progress, stop and exit?"));
        if (yes) {
            QCOMPARE(run.boxes.size(), 1);
            QVERIFY(timer.elapsed() < 1500);
            QCOMPARE(newLogLines(), QStringList());
        } else {
            QCOMPARE(run.boxes.size(), 2);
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

        MainWindow window;
        const Run run = runSession(window);
        QVERIFY(run.quit);
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(readFile(m_install->filePath("data/new.bin")), data);
        QCOMPARE(window.findChild<DWaterProgress *>("waterProgress")->value(), 100);
        QVERIFY(clientStarted());
        QVERIFY(newLogLines().contains("1 file(s) to update, total 293.0 KB"));
    }

    void nothingToUpdate()
    {
        const QByteArray data = randomBytes(1000, 3);
        publish(m_server, {{"/Update.exe", m_updater}, {"/data/a.bin", data}});
        QVERIFY(writeFile(m_install->filePath("data/a.bin"), data));
        QVERIFY(installClient(installDir(), true));

        MainWindow window;
        const Run run = runSession(window);
        QVERIFY(run.quit);
        QCOMPARE(run.boxes, QStringList());
        QCOMPARE(window.findChild<QLabel *>("label_6")->text(), QString("Already up to date"));
        QCOMPARE(window.findChild<QLabel *>("label_5")->text(), QString("No files to update"));
        QCOMPARE(window.findChild<DWaterProgress *>("waterProgress")->value(), 100);
        QVERIFY(clientStarted());
        QCOMPARE(m_server.requestCount("/release/data/a.bin"), 0);
    }

    void failedFilesAreReported()
    {
        const QByteArray good = randomBytes(2000, 4);
        publish(
            m_server,
            {{"/Update.exe", m_updater}, {"/good.bin", good}, {"/bad.bin", randomBytes(2000, 5)}});
        m_server.setRoute("/release/bad.bin", TestRoute::statusOnly(500));
        QVERIFY(installClient(installDir(), true));

        MainWindow window;
        const Run run = runSession(window);
        QVERIFY(run.quit);
        QCOMPARE(run.boxes, QStringList{"The update did not complete. 1 file(s) failed. Check "
                                        "your network and run the update again."});
        QCOMPARE(newLogLines().last(), QString("1 file(s) failed to update"));
        QCOMPARE(g_nErrCount, 1);
        QCOMPARE(readFile(m_install->filePath("good.bin")), good);
        QTest::qWait(1000);
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }
};

QTEST_MAIN(TestSession)
#include "tst_session.moc"
