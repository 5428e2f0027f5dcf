#include "httpstest.h"
#include "sessionfixture.h"
#include "updatersandbox.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#ifdef Q_OS_WIN
#include "standinshell.h"

#include <openssl/crypto.h>
#include <windows.h>
#endif

using namespace sessionfixture;

enum class Steering
{
    ConfigurationNamed,    // OPENSSL_CONF names a configuration that loads a library
    ConfigurationInFolder, // the same configuration where OpenSSL looks by default
    KeyLog,                // SSLKEYLOGFILE: libcurl writes every TLS secret there
    OtherCertificates,     // SSL_CERT_FILE and SSL_CERT_DIR name another CA
};
Q_DECLARE_METATYPE(Steering)

// The real program, installed as Update.exe in an installation folder, updating it from
// the test server: the incremental update, and the self-update with its hand-off to the
// new updater. The program runs with its own HOME, XDG and temporary folders.
class TestUpdateEndToEnd : public HttpsTest
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_sandbox;
    QByteArray m_program;  // the bytes of the updater under test
    qint64 m_logStart = 0; // where this test's lines begin: on Windows the log is the user's
#ifdef Q_OS_WIN
    // The updater starts the client as the owner of the desktop's shell window, and Wine's
    // explorer.exe declares none: the stand-in shell declares one for the runs.
    StandInShell m_shell;
#endif

    QString installDir() const { return m_sandbox->filePath("install"); }
    // The transfers' temporary files in folder, with their sizes.
    static QHash<QString, qint64> temporaryFiles(const QString &folder)
    {
        QHash<QString, qint64> files;
        QDirIterator it(folder, {"*.~tmp"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            files.insert(it.filePath(), it.fileInfo().size());
        }
        return files;
    }
    bool installUpdater(const QByteArray &bytes)
    {
        const QString path = QDir(installDir()).absoluteFilePath("Update.exe");
        return writeFile(path, bytes) &&
               QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner);
    }

    // Runs the installed updater until it ends by itself.
    bool runUpdater(const QStringList &arguments = {},
                    const QProcessEnvironment &extraEnvironment = {})
    {
        QProcessEnvironment environment = updatersandbox::environment(*m_sandbox);
        environment.insert(extraEnvironment);
        QProcess process;
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(m_sandbox->path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QDir(installDir()).absoluteFilePath("Update.exe"), arguments);
        return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // Starts the installed updater without waiting for it.
    void startUpdater(QProcess &process) const
    {
        process.setProcessEnvironment(updatersandbox::environment(*m_sandbox));
        process.setWorkingDirectory(m_sandbox->path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QDir(installDir()).absoluteFilePath("Update.exe"), QStringList());
    }

    QStringList logMessages() const
    {
        QFile file(updatersandbox::logPath(*m_sandbox));
        return file.open(QIODevice::ReadOnly) && file.seek(m_logStart)
                   ? updatersandbox::logMessages(QString::fromUtf8(file.readAll()))
                   : QStringList();
    }

    // A release: the running updater and one file to replace.
    QByteArray publishOneFile(quint32 seed)
    {
        const QByteArray data = randomBytes(10000, seed);
        publish(m_server, {{"/Update.exe", m_program}, {"/data.bin", data}});
        return data;
    }

#ifdef Q_OS_WIN
    // The folder compiled into the OpenSSL that every program of this tree links, as OpenSSL
    // reports it: OPENSSLDIR: "<folder>".
    static QString openSslFolder()
    {
        return QString::fromLatin1(OpenSSL_version(OPENSSL_DIR)).section('"', 1, 1);
    }
#else
    static QString openSslFolder() { return {}; }
#endif

    // A file of this machine by a name that Windows programs read as the same file: under
    // Wine the host's root is drive Z:.
    static QString hostPath(const QString &path)
    {
#ifdef Q_OS_WIN
        if (path.startsWith('/'))
            return QDir::toNativeSeparators("Z:" + path);
#endif
        return QDir::toNativeSeparators(path);
    }

    static bool waitFor(const std::function<bool()> &condition)
    {
        return updatersandbox::waitFor(condition, 120000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(startHttps(&error, E2E_CA_PEM, E2E_CA_KEY, E2E_PORT), qPrintable(error));
        m_program = readFile(UPDATE_E2E_BINARY);
        QVERIFY(m_program.size() > 1000);
    }

    void init()
    {
        m_sandbox.reset(new QTemporaryDir);
        QVERIFY(m_sandbox->isValid());
        m_logStart = QFileInfo(updatersandbox::logPath(*m_sandbox)).size();
        m_server.clearRoutes();
#ifdef Q_OS_WIN
        // Started once; a test that ends it has it started again for the next.
        QVERIFY2(m_shell.running() || m_shell.start(SHELL_STANDIN), m_shell.output().c_str());
#endif
    }

    void incrementalUpdate()
    {
        const QByteArray changed = randomBytes(700000, 10);
        const QByteArray added = randomBytes(120000, 11);
        const QByteArray same = randomBytes(50000, 12);
        publish(m_server, {{"/Update.exe", m_program},
                           {"/bin/core.dll", changed},
                           {"/bin/plugins/new.dll", added},
                           {"/res/same.pak", same}});
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        QVERIFY(writeFile(installDir() + "/bin/core.dll", "the old core"));
        QVERIFY(writeFile(installDir() + "/res/same.pak", same));

        QVERIFY(runUpdater());
        QCOMPARE(readFile(installDir() + "/bin/core.dll"), changed);
        QCOMPARE(readFile(installDir() + "/bin/plugins/new.dll"), added);
        QCOMPARE(readFile(installDir() + "/res/same.pak"), same);
        QCOMPARE(m_server.requestCount("/release/res/same.pak"), 0);
        QCOMPARE(m_server.requestCount("/release/Update.exe"), 0);
        QVERIFY(waitFor([&] { return QFileInfo(clientMarker(installDir())).size() > 0; }));
        const QStringList log = logMessages();
        QVERIFY2(log.contains("待更新 2 个文件，总计 800.8 KB"), qPrintable(log.join('\n')));
        QCOMPARE(log.last(), QString("Updater processing ended."));
    }

    // A client that runs with a library of the installation loaded is asked to close before
    // the switch; once it has, the release switches and the client is started once.
    void runningClientIsClosedFirst()
    {
        const QByteArray changed = randomBytes(20000, 40);
        publish(m_server, {{"/Update.exe", m_program}, {"/bin/core.dll", changed}});
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        const QString core = installDir() + "/bin/core.dll";
        QProcess client;
#ifdef Q_OS_WIN
        // Any image loads as a library: the stand-in's own.
        QVERIFY(QDir().mkpath(installDir() + "/bin"));
        QVERIFY(QFile::copy(FILE_HOLDER_WIN32, core));
        client.start(FILE_HOLDER_WIN32, {QDir::toNativeSeparators(core), "closes"});
        QVERIFY(waitFor([&] {
            return QFile::exists(core + ".loaded") || client.state() == QProcess::NotRunning;
        }));
        QVERIFY(QFile::exists(core + ".loaded"));
#else
        QVERIFY(writeFile(core, "the old core"));
        client.start(FILE_HOLDER, {"run", "closes", installDir() + "/Vantor.exe", core});
        QVERIFY(client.waitForReadyRead(30000));
#endif
        QVERIFY2(runUpdater(), qPrintable(logMessages().join('\n')));
        QCOMPARE(readFile(core), changed);
        QVERIFY(waitFor([&] { return QFileInfo(clientMarker(installDir())).size() > 0; }));
        const QStringList log = logMessages();
#ifdef Q_OS_WIN
        QEXPECT_FAIL("",
                     "Wine's Restart Manager lists no process (test_fileusers): the client "
                     "is not asked to close, its library is renamed under it, and a second "
                     "client starts beside it",
                     Continue);
        QVERIFY(client.waitForFinished(5000));
#else
        QVERIFY2(client.state() == QProcess::NotRunning || client.waitForFinished(30000),
                 qPrintable(log.join('\n')));
        QVERIFY2(std::any_of(log.begin(), log.end(),
                             [](const QString &line) {
                                 return line.startsWith("Asking the programs that use the files "
                                                        "to switch to close: fileholder (process ");
                             }),
                 qPrintable(log.join('\n')));
#endif
        QCOMPARE(readFile(clientMarker(installDir())).count('\n'), 1);
        client.kill();
        client.waitForFinished(30000);
    }

    void selfUpdateHandsOff()
    {
        // The release's updater is a different file that still runs: the same program with
        // bytes appended.
        const QByteArray newUpdater = m_program + randomBytes(1000, 20);
        const QByteArray data = randomBytes(10000, 21);
        publish(m_server, {{"/Update.exe", newUpdater}, {"/data.bin", data}});
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));

        // The old updater stages the new one beside itself, starts it from there and quits;
        // until then the installed updater stays what it was.
        QVERIFY2(runUpdater(), qPrintable(logMessages().join('\n')));
        QVERIFY(logMessages().contains("Verified new updater started: " +
                                       QDir(installDir()).absoluteFilePath("Update.exe.~tmp")));

        // The new updater runs detached: it waits for the lock, takes the installed updater's
        // name, finds itself current and completes the full pass.
        QVERIFY(waitFor([&] { return QFileInfo(clientMarker(installDir())).size() > 0; }));
        QVERIFY(waitFor([&] { return logMessages().count("Updater processing ended.") == 2; }));
        QCOMPARE(readFile(installDir() + "/Update.exe"), newUpdater);
        QVERIFY(!QFile::exists(installDir() + "/Update.exe.~tmp"));
        QVERIFY(logMessages().contains("New updater took its name: " +
                                       QDir(installDir()).absoluteFilePath("Update.exe")));
        QCOMPARE(readFile(installDir() + "/data.bin"), data);
        QCOMPARE(m_server.requestCount("/release/Update.exe"), 1);
        QCOMPARE(m_server.requestCount("/vtr/app/Update.json"), 2);
        QCOMPARE(m_server.requestCount("/release/data.bin"), 1);
    }

    // The updater's own replacement killed at each of its steps (SIGKILL here, TerminateProcess
    // on Windows): the old updater while it stages the new one, and once the new one is staged
    // whole (before or while it hands over: whatever it started runs on); the new updater
    // before it takes the installed updater's name (held, as a previous updater still exiting
    // holds it, so that the new one waits in its retry loop) and after. Afterwards the
    // installation always has a whole Update.exe, the old or the new one, and its next start
    // completes the update and starts the client.
    void selfUpdateKilled_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<QString>("left"); // the updater installed after the kill: "old", "new"
        QTest::newRow("the old updater, while it stages the new one") << "staging" << "old";
        QTest::newRow("the old updater, once the new one is staged whole") << "staged" << "";
        QTest::newRow("the new updater, before it takes the name") << "before name" << "old";
        QTest::newRow("the new updater, after it takes the name") << "after name" << "new";
    }
    void selfUpdateKilled()
    {
        QFETCH(QString, point);
        QFETCH(QString, left);
        const QByteArray newUpdater = m_program + randomBytes(1000, 60);
        const QByteArray data = randomBytes(10000, 61);
        publish(m_server, {{"/Update.exe", newUpdater}, {"/data.bin", data}});
        if (point == "staging") {
            // Slow enough that the kill lands while the file is written; the next run resumes.
            TestRoute route = TestRoute::bytes(newUpdater);
            route.etag = '"' + md5(newUpdater).toLatin1() + '"';
            route.trickleBytes = 65536;
            route.trickleIntervalMs = 8;
            m_server.setRoute("/release/Update.exe", route);
        }
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        const QString installed = QDir(installDir()).absoluteFilePath("Update.exe");
        const QString staged = installed + ".~tmp";
        // Whatever a failed check leaves running goes with the test.
        const auto reap = qScopeGuard([&] {
            for (const qint64 pid : processesOf(installDir(), "Update.exe"))
                killProcess(pid);
        });
        NameHold hold;
        QString error;
        if (point == "before name")
            QVERIFY2(hold.hold(installed, &error), qPrintable(error));

        QProcess old;
        startUpdater(old);
        QVERIFY(old.waitForStarted());
        if (point == "staging" || point == "staged") {
            const qint64 mark = point == "staging" ? newUpdater.size() / 2 : newUpdater.size();
            QElapsedTimer clock;
            clock.start();
            while (QFileInfo(staged).size() < mark) {
                QVERIFY2(old.state() == QProcess::Running, "the updater ended before staging");
                QVERIFY2(clock.elapsed() < 120000, "the updater never staged the new one");
                QThread::usleep(200);
            }
            old.kill();
            QVERIFY(old.waitForFinished(10000));
        } else {
            // The old updater hands over and quits by itself; the new one is killed once its
            // log says where it is.
            QVERIFY(old.waitForFinished(120000));
            const QString line = point == "before name"
                                     ? "The installed updater " + installed + " is still in use"
                                     : "New updater took its name: " + installed;
            QVERIFY2(waitFor([&] {
                         for (const QString &message : logMessages())
                             if (message.startsWith(line))
                                 return true;
                         return false;
                     }),
                     qPrintable(logMessages().join('\n')));
            const QList<qint64> running = processesOf(installDir(), "Update.exe");
            QCOMPARE(running.size(), 1);
            killProcess(running.first());
        }
        hold.release();
        // An updater that a hand-over started before the kill runs to its end.
        QVERIFY(waitFor([&] { return processesOf(installDir(), "Update.exe").isEmpty(); }));
        const QByteArray after = readFile(installed);
        QVERIFY2(after == m_program || after == newUpdater,
                 qPrintable(QString("Update.exe holds %1 bytes of neither updater").arg(after.size())));
        if (!left.isEmpty())
            QCOMPARE(after == newUpdater, left == "new");
        qInfo("killed %s: the %s updater is installed", qPrintable(point),
              after == newUpdater ? "new" : "old");

        // The next start completes the update, with what the killed run left.
        QVERIFY2(runUpdater(), qPrintable(logMessages().join('\n')));
        QVERIFY2(waitFor([&] {
                     return QFileInfo(clientMarker(installDir())).size() > 0 &&
                            processesOf(installDir(), "Update.exe").isEmpty();
                 }),
                 qPrintable(logMessages().join('\n')));
        QCOMPARE(readFile(installed), newUpdater);
        QVERIFY(!QFile::exists(staged));
        QCOMPARE(readFile(installDir() + "/data.bin"), data);
        // A staged updater is fetched once; a cut one is resumed, not fetched again whole.
        QCOMPARE(m_server.requestCount("/release/Update.exe"), point == "staging" ? 2 : 1);
    }

    // Qt acts on options of its own, some of which load code from a folder they name: the
    // elevated updater ignores them all. Honoured, "-platform" alone would end the run (no
    // such platform plugin); natively a platform plugin of that name lies in the folder named
    // by "-platformpluginpath" and leaves a mark when it is loaded, as a plain Qt program
    // shows. (The Windows build's Qt cannot load a library at all.)
    void ignoresQtOptions()
    {
        const QByteArray data = publishOneFile(30);
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        const QString plugins = m_sandbox->filePath("plugins");
        QVERIFY(QDir().mkpath(plugins));
        const QStringList options = {"-platformpluginpath", QDir::toNativeSeparators(plugins),
                                     "-platform", "vantorprobe", "-plugin", "vantorprobe",
                                     "-style", "vantorprobe"};
        const QString mark = m_sandbox->filePath("probe-loaded");
        QProcessEnvironment environment;
        environment.insert("VANTOR_PROBE_MARK", mark);
#ifdef QT_OPTION_PROBE
        QVERIFY(QFile::copy(QT_OPTION_PROBE,
                            QDir(plugins).filePath(QFileInfo(QT_OPTION_PROBE).fileName())));
        QProcess plain;
        plain.setProcessEnvironment(environment);
        plain.start(PLAIN_QT_PROGRAM, options);
        QVERIFY(plain.waitForFinished(60000));
        QVERIFY(QFile::remove(mark));
#endif

        QVERIFY(runUpdater(options, environment));
        QCOMPARE(readFile(installDir() + "/data.bin"), data);
        QVERIFY(!QFile::exists(mark));
        QCOMPARE(logMessages().last(), QString("Updater processing ended."));
    }

    // What whoever starts the elevated updater may set in its environment: none of it
    // chooses the code it runs, what it trusts or where its secrets go.
    void steeringEnvironmentIsIgnored_data()
    {
        QTest::addColumn<Steering>("steering");
        QTest::newRow("OPENSSL_CONF") << Steering::ConfigurationNamed;
#ifdef Q_OS_WIN
        // OpenSSL's folder is compiled in: natively it is the system's, which a test may not
        // change. Windows reads it against drive C:, which in the test's Wine prefix is its own.
        QTest::newRow("OpenSSL's compiled-in folder") << Steering::ConfigurationInFolder;
#endif
        QTest::newRow("SSLKEYLOGFILE") << Steering::KeyLog;
        QTest::newRow("SSL_CERT_FILE and SSL_CERT_DIR") << Steering::OtherCertificates;
    }

    void steeringEnvironmentIsIgnored()
    {
        QFETCH(Steering, steering);
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        QProcessEnvironment environment;
        switch (steering) {
        case Steering::ConfigurationNamed:
        case Steering::ConfigurationInFolder: {
            const QString configuration = steering == Steering::ConfigurationNamed
                                              ? m_sandbox->filePath("openssl.cnf")
                                              : openSslFolder() + "/openssl.cnf";
            QVERIFY(steering == Steering::ConfigurationNamed || !openSslFolder().isEmpty());
            const QString mark = m_sandbox->filePath("module-loaded");
            environment.insert("VANTOR_PROBE_MARK", QDir::toNativeSeparators(mark));
            if (steering == Steering::ConfigurationNamed)
                environment.insert("OPENSSL_CONF", QDir::toNativeSeparators(configuration));
            QVERIFY(QDir().mkpath(QFileInfo(configuration).path()));
            const QString module = hostPath(OPENSSL_CONFIG_MODULE);
            QVERIFY(writeFile(configuration, "openssl_conf = probe_init\n"
                                             "[probe_init]\nprobe = probe_section\n"
                                             "[probe_section]\npath = " +
                                                 QString(module).replace('\\', "\\\\").toUtf8() +
                                                 "\n"));
            const auto cleanUp = qScopeGuard([&] {
                if (steering == Steering::ConfigurationInFolder)
                    QDir(QFileInfo(configuration).path()).removeRecursively();
            });

            // The control: OpenSSL as libcurl used to start it loads the library.
            QProcess control;
            QProcessEnvironment controlEnvironment = QProcessEnvironment::systemEnvironment();
            controlEnvironment.insert(environment);
            control.setProcessEnvironment(controlEnvironment);
            control.start(OPENSSL_CONFIG_LOADER, QStringList());
            QVERIFY(control.waitForFinished(60000));
            QVERIFY2(QFile::remove(mark), "the control did not load the configuration's library");

            const QByteArray data = publishOneFile(50);
            QVERIFY(runUpdater({}, environment));
            QCOMPARE(readFile(installDir() + "/data.bin"), data);
            QVERIFY2(!QFile::exists(mark), "the updater loaded the configuration's library");
            break;
        }
        case Steering::KeyLog: {
            const QString keyLog = m_sandbox->filePath("tls-secrets.log");
            environment.insert("SSLKEYLOGFILE", QDir::toNativeSeparators(keyLog));
            const QByteArray data = publishOneFile(51);
            QVERIFY(runUpdater({}, environment));
            QCOMPARE(readFile(installDir() + "/data.bin"), data);
            QVERIFY2(!QFile::exists(keyLog), "the updater wrote its TLS secrets");
            break;
        }
        case Steering::OtherCertificates: {
            // The file comes from a server whose CA only those variables would trust.
            QTemporaryDir folder;
            TestCertificates others;
            TestHttpsServer other;
            QString error;
            QVERIFY2(others.create(folder.filePath("certs"), &error) &&
                         other.start(others, TestCertificates::Server::Trusted, &error),
                     qPrintable(error));
            const QByteArray data = randomBytes(10000, 52);
            other.setRoute("/release/data.bin", TestRoute::bytes(data));
            TestManifest manifest(other.url("/release/"));
            manifest.add("/Update.exe", m_program);
            manifest.add("/data.bin", data);
            m_server.setRoute("/vtr/app/Update.json", TestRoute::bytes(manifest.json()));
            environment.insert("SSL_CERT_FILE", QDir::toNativeSeparators(others.caFile()));
            environment.insert("SSL_CERT_DIR",
                               QDir::toNativeSeparators(QFileInfo(others.caFile()).path()));

            QProcess process;
            QProcessEnvironment processEnvironment = updatersandbox::environment(*m_sandbox);
            processEnvironment.insert(environment);
            process.setProcessEnvironment(processEnvironment);
            process.setWorkingDirectory(m_sandbox->path());
            process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process.start(QDir(installDir()).absoluteFilePath("Update.exe"), QStringList());
            // The file fails for good; the box that says so waits for the user.
            QVERIFY2(waitFor([&] { return logMessages().contains("1个文件更新失败"); }),
                     qPrintable(logMessages().join('\n')));
            for (int i = 0; i < 30 && process.state() != QProcess::NotRunning; ++i) {
                process.terminate();
                process.waitForFinished(1000);
            }
            QCOMPARE(process.state(), QProcess::NotRunning);
            QCOMPARE(other.requestCount("/release/data.bin"), 0);
            QVERIFY(!QFile::exists(installDir() + "/data.bin"));
            break;
        }
        }
    }

#ifdef Q_OS_WIN
    // Without a shell window there is no desktop user (a process named explorer.exe, Wine's
    // own, runs all the same): the update completes, the client is not started, and the log
    // and a box say why. The box waits for the user; Windows' request to end closes it.
    void startsNoClientWithoutAShellWindow()
    {
        m_shell.stop();
        QVERIFY(waitFor([] { return GetShellWindow() == nullptr; }));
        const QByteArray data = publishOneFile(40);
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));

        QProcess process;
        process.setProcessEnvironment(updatersandbox::environment(*m_sandbox));
        process.setWorkingDirectory(m_sandbox->path());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QDir(installDir()).absoluteFilePath("Update.exe"), QStringList());
        const QString refusal = "更新后自动启动 Vantor 失败：Windows Shell user token was not "
                                "found in the current interactive session";
        QVERIFY2(waitFor([&] { return logMessages().contains(refusal); }),
                 qPrintable(logMessages().join('\n')));
        // Asked again until the box, which opens just after the line, has had the request too.
        for (int i = 0; i < 30 && process.state() != QProcess::NotRunning; ++i) {
            process.terminate();
            process.waitForFinished(1000);
        }
        QCOMPARE(process.state(), QProcess::NotRunning);
        QCOMPARE(readFile(installDir() + "/data.bin"), data);
        QVERIFY(!QFile::exists(clientMarker(installDir())));
    }
#endif

    // The updater killed at random moments of its switch (SIGKILL here, TerminateProcess on
    // Windows), each time started again with no release to be had: that start alone must
    // leave the installation one release, all old or all new. Releases alternate, so every
    // run has a switch to be cut. A last run, left alone, installs the release.
    //
    // The switch of a few hundred small files lasts milliseconds natively; the test watches
    // for the journal that opens it and kills after a random delay, so some kills land after
    // it (counted, and required to be few). Under Wine each start costs seconds of emulation:
    // the Windows tree runs fewer rounds.
    void killedInsideTheSwitch()
    {
#ifdef Q_OS_WIN
        const int rounds = 3;
#else
        const int rounds = 12;
#endif
        QRandomGenerator random(31);
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        QList<File> releases[2];
        for (int r = 0; r < 2; ++r) {
            releases[r] = {{"/Update.exe", m_program}};
            for (int i = 0; i < 400; ++i)
                releases[r].append({QString("/d%1/f%2.bin").arg(i % 8).arg(i),
                                    randomBytes(int(random.bounded(500, 3000)), random.generate())});
        }
        for (const File &f : releases[0])
            if (f.path != "/Update.exe")
                QVERIFY(writeFile(installDir() + f.path, f.content));
        const auto holds = [&](const QList<File> &release) {
            for (const File &f : release)
                if (readFile(installDir() + f.path) != f.content)
                    return false;
            return true;
        };
        const QString journal = QDir(installDir()).absoluteFilePath("Update.switch");

        int inside = 0;
        int current = 0; // the release installed
        for (int round = 0; round < rounds; ++round) {
            const int next = 1 - current;
            m_server.clearRoutes();
            publish(m_server, releases[next]);
            QProcess process;
            startUpdater(process);
            QVERIFY(process.waitForStarted());
            QElapsedTimer clock;
            clock.start();
            while (!QFileInfo::exists(journal)) {
                QVERIFY2(process.state() == QProcess::Running, "the updater ended unswitched");
                QVERIFY2(clock.elapsed() < 120000, "the updater never began its switch");
                QThread::usleep(200);
            }
            QThread::usleep(random.bounded(0, 6000));
            process.kill();
            QVERIFY(process.waitForFinished(10000));
            const bool cut = QFileInfo::exists(journal);
            inside += cut ? 1 : 0;

            // No release to be had: the start makes the installation whole by itself.
            m_server.clearRoutes();
            const qint64 logBefore = QFileInfo(updatersandbox::logPath(*m_sandbox)).size();
            QProcess again;
            startUpdater(again);
            // It reports the failed manifest request in a box, which nobody confirms here.
            QVERIFY(waitFor([&] {
                QFile log(updatersandbox::logPath(*m_sandbox));
                return log.open(QIODevice::ReadOnly) && log.seek(logBefore) &&
                       log.readAll().contains("[updater] 更新失败：");
            }));
            again.kill();
            QVERIFY(again.waitForFinished(10000));
            QVERIFY(!QFileInfo::exists(journal));
            const bool isNew = holds(releases[next]);
            QVERIFY2(isNew || holds(releases[current]),
                     qPrintable(QString("round %1: the installation holds neither release")
                                    .arg(round)));
            if (cut)
                QVERIFY(logMessages().contains(
                    "Interrupted switch finished: the 400 file(s) of the new release are in "
                    "place"));
            current = isNew ? next : current;
        }
        QVERIFY2(inside * 2 > rounds,
                 qPrintable(QString("only %1 of %2 kills landed in the switch").arg(inside).arg(rounds)));

        // A last run, left alone, installs the other release.
        const int last = 1 - current;
        m_server.clearRoutes();
        publish(m_server, releases[last]);
        QVERIFY2(runUpdater(), qPrintable(logMessages().join('\n')));
        QVERIFY(holds(releases[last]));
        qInfo("%d rounds, %d kills landed inside the switch", rounds, inside);
    }

    // SIGKILL at random points of passes (fixed seed), each followed by another run. A file
    // must never hold anything but what it held before the run or its verified new content,
    // and what a killed run leaves (a stale lock, temporary files) must not stop the next.
    void killedAtRandomPoints()
    {
        QRandomGenerator random(9);
        QVERIFY(installUpdater(m_program));
        QVERIFY(installClient(installDir(), true));
        const QStringList paths = {"/bin/core.dll", "/bin/net.dll", "/res/a.pak",  "/res/b.pak",
                                   "/res/c.pak",    "/lang/en.qm",  "/data/x.bin", "/data/y.bin"};
        for (const QString &path : paths)
            QVERIFY(writeFile(installDir() + path, "original " + path.toUtf8()));

        QList<File> release;
        int kills = 0;
        int killedWhileWriting = 0; // kills that left a temporary file: a transfer was cut
        int runs = 0;
        bool lastRunCompleted = true;
        while (kills < 24) {
            QVERIFY2(runs < 150, "too few runs were still busy when killed");
            // A new release every few runs, so that kills meet both fresh and half-done
            // passes, and files the last release left current; and after every run that
            // completed, so that the next one has work to be cut in.
            if (runs % 4 == 0 || lastRunCompleted) {
                release = {{"/Update.exe", m_program}};
                for (const QString &path : paths) {
                    const int size = int(random.bounded(200000, 3000000));
                    release.append({path, randomBytes(size, random.generate())});
                }
                m_server.clearRoutes();
                publish(m_server, release);
                // Slow enough that the test sees a transfer grow before it ends.
                for (const File &f : release) {
                    TestRoute route = TestRoute::bytes(f.content);
                    route.etag = '"' + md5(f.content).toLatin1() + '"'; // so cut ones resume
                    route.trickleBytes = 65536;
                    route.trickleIntervalMs = 8;
                    m_server.setRoute("/release" + f.path, route);
                }
            }
            ++runs;
            QHash<QString, QByteArray> before;
            for (const QString &path : paths)
                before.insert(path, readFile(installDir() + path));

            QProcess process;
            startUpdater(process);
            QVERIFY(process.waitForStarted());
            // Killed once one of this run's transfers has written past a mark below every
            // file's size, so that the kill cuts a write however fast or loaded the machine
            // is; a run with nothing to transfer ends by itself. What an earlier run left
            // does not count until this run writes it afresh.
            const QHash<QString, qint64> left = temporaryFiles(installDir());
            const qint64 mark = random.bounded(1, 200000);
            const auto writtenPastMark = [&] {
                const QHash<QString, qint64> now = temporaryFiles(installDir());
                for (auto it = now.cbegin(); it != now.cend(); ++it) {
                    if (it.value() >= mark && it.value() != left.value(it.key(), -1))
                        return true;
                }
                return false;
            };
            QElapsedTimer clock;
            clock.start();
            bool pastMark = false;
            while (!(lastRunCompleted = process.waitForFinished(2)) && !pastMark) {
                pastMark = writtenPastMark();
                QVERIFY2(clock.elapsed() < 120000, "the updater neither wrote nor ended");
            }
            if (!lastRunCompleted) {
                process.kill(); // SIGKILL
                ++kills;
                QVERIFY(process.waitForFinished(10000));
                killedWhileWriting += temporaryFiles(installDir()).isEmpty() ? 0 : 1;
            }

            for (int i = 1; i < release.size(); ++i) {
                const File &f = release.at(i);
                const QByteArray now = readFile(installDir() + f.path);
                QVERIFY2(now == before.value(f.path) || now == f.content,
                         qPrintable(QString("run %1, killed past %2 bytes: %3 holds %4 bytes of "
                                            "neither version")
                                        .arg(runs)
                                        .arg(mark)
                                        .arg(f.path)
                                        .arg(now.size())));
            }
        }

        // A last run, left alone, completes the installation.
        QVERIFY2(runUpdater(), qPrintable(logMessages().join('\n')));
        for (const File &f : release)
            QVERIFY2(readFile(installDir() + f.path) == f.content, qPrintable(f.path));
        QVERIFY(logMessages().contains("Updater processing ended."));
        // The kills were aimed at writes: they must have left transfers cut, and later runs
        // of the same release went on from where those stopped.
        QVERIFY(killedWhileWriting > 0);
        const int resumed = logMessages().filter(QRegularExpression("^已续传: ")).size();
        QVERIFY(resumed > 0);
        qInfo("%d runs, %d killed, %d of them while writing; %d files resumed", runs, kills,
              killedWhileWriting, resumed);
    }
};

QTEST_GUILESS_MAIN(TestUpdateEndToEnd)
#include "tst_update_e2e.moc"
