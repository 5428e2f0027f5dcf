#include "deploymentprofile.h"
#include "instancelock.h"
#include "mainwindow.h"
#include "rebootdeletion.h"
#include "startup.h"
#include "terminationrequest.h"
#include "updaterlog.h"

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include <curl/curl.h>

int main(int argc, char *argv[])
{
    // Before any library reads its environment or initialises OpenSSL: what the user who
    // starts the elevated updater has set must not choose its code, its trust or where its
    // secrets go.
    removeSteeringEnvironment();
    (void)initOpenSslWithoutConfiguration();

    // Qt acts on options of its own (-platformpluginpath, -platform, -plugin, -style, ...),
    // some of which load code from a folder they name: whoever starts the elevated updater
    // would choose what it runs. Qt sees the program's name alone; the updater reads its one
    // switch itself.
    const bool handoff = hasHandoffSwitch(programArguments(argc, argv));
    char programName[] = "Update";
    char *qtArgv[] = {argc > 0 && argv[0] ? argv[0] : programName, nullptr};
    int qtArgc = 1;
    confinePluginSearch();
    QApplication app(qtArgc, qtArgv);
    // The client's names, not the updater's: every per-user folder is then the client's own.
    QCoreApplication::setOrganizationName(kOrganizationName);
    QCoreApplication::setApplicationName(kApplicationName);
    winsys::quitOnTerminationRequest();
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    // Before the guard, so that a refused instance still leaves its lines in the log.
    g_pUpdaterLog = new UpdaterLog;

    // Machine-wide and per installation, before anything in the installation is touched:
    // a second updater, whoever started it, must not recover or clean up what the first one
    // is in the middle of.
    winsys::InstanceLock lock;
    QString refusal;
    if (!takeInstanceLock(lock, QCoreApplication::applicationDirPath(), handoff, &refusal)) {
        writeUpdaterLog(refusal);
        delete g_pUpdaterLog;
        g_pUpdaterLog = nullptr;
        return 0;
    }

    // What earlier runs could not delete (a displaced updater still running then) goes now;
    // on Windows the system did it while it started.
    winsys::deletePendingAtStartup();

    // The download workers rely on it; a failure shows in their transfers.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int result = 0;
    {
        QTranslator translator;
        const QSettings settings(configFilePath(), QSettings::IniFormat);
        const QString language = readLanguageSetting(settings);
        if (selectsEnglish(language)) {
            // A translation that fails to load leaves the Chinese source texts; nothing to say.
            (void)translator.load(kEnglishTranslation);
            QCoreApplication::installTranslator(&translator);
        }

        {
            MainWindow window;
            window.show();
            QTimer::singleShot(0, &window, &MainWindow::startManifestRequest);
            result = QApplication::exec();
        }

        // The window is gone; the log's last line comes before the lock is released, so a
        // handed-off successor can only start after it.
        delete g_pUpdaterLog;
        g_pUpdaterLog = nullptr;
    }
    curl_global_cleanup();
    return result;
}
