#include "deploymentprofile.h"
#include "errorbodylimit.h"
#include "httpstest.h"
#include "installerdownload.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "trustedca.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <memory>

namespace {

using namespace testdata;

const QString kTimedOut = QStringLiteral("The complete installer download timed out.");

// Every file in the target's folder, hidden ones included: a partial download left behind
// by the save file would show here.
QStringList filesBeside(const QString &target)
{
    return QDir(QFileInfo(target).absolutePath())
        .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

struct Outcome
{
    int finishedCount = 0;
    bool success = false;
    QString path;
    QString message;
    QList<QPair<qlonglong, qlonglong>> progress;
};

} // namespace

// Messages are compared in English: that also proves each has its translation.
class TestInstallerDownload : public HttpsTest
{
    Q_OBJECT

private:
    // The pace of a trickled download: a piece every tick.
    static constexpr int kTricklePiece = 256;
    static constexpr int kTickMs = 100;

    QTranslator m_translator;
    TestHttpsServer m_untrusted;
    QString m_target;
    const QByteArray m_body = randomBytes(256 * 1024, 11);

    // Runs one download to its end. The wait is only a bound for a download that never ends:
    // every row ends by its own server's pacing and time-outs long before it.
    Outcome run(InstallerDownload &download, const QUrl &url)
    {
        QSignalSpy finished(&download, &InstallerDownload::finished);
        QSignalSpy progress(&download, &InstallerDownload::progress);
        download.start(url, m_target);
        if (finished.isEmpty())
            finished.wait(120000);
        Outcome outcome;
        outcome.finishedCount = finished.size();
        if (!finished.isEmpty()) {
            outcome.success = finished.first().at(0).toBool();
            outcome.path = finished.first().at(1).toString();
            outcome.message = finished.first().at(2).toString();
        }
        for (const auto &call : qAsConst(progress))
            outcome.progress.append({call.at(0).toLongLong(), call.at(1).toLongLong()});
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_translator.load(kEnglishTranslation));
        QVERIFY(QCoreApplication::installTranslator(&m_translator));
        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(startHttps(&error), qPrintable(error));
        QVERIFY2(m_untrusted.start(m_certificates, TestCertificates::Server::Untrusted, &error),
                 qPrintable(error));
        setExtraCaPem(m_certificates.caPem());
    }

    void init()
    {
        m_server.clearRoutes();
        QDir(m_dir.filePath("temp")).removeRecursively();
        m_target = m_dir.filePath("temp/Tessaron/Vantor/Vantor_Setup.exe");
    }

    void succeeds_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<int>("idleTimeoutMs"); // once data flows
        QTest::addColumn<qlonglong>("announced");

        const qlonglong size = m_body.size();
        QTest::newRow("with length")
            << TestRoute::bytes(m_body) << false << kInstallerIdleTimeoutMs << size;
        // Slow enough for Qt to report progress (at most every 100 ms) before the end.
        TestRoute none = TestRoute::bytes(m_body.left(16 * 1024));
        none.length = TestRoute::Length::None;
        none.trickleBytes = 1024;
        none.trickleIntervalMs = 25;
        QTest::newRow("without length") << none << false << kInstallerIdleTimeoutMs << -1LL;
        QTest::newRow("replacing an earlier download")
            << TestRoute::bytes(m_body) << true << kInstallerIdleTimeoutMs << size;
        // Each piece restarts the time-out, so a download that takes longer than the time-out
        // in all is fine as long as it keeps moving: a piece every tick, a time-out of 40
        // ticks, and 80 pieces. A gap would have to grow forty-fold to end it.
        TestRoute slow = TestRoute::bytes(m_body.left(80 * 512));
        slow.trickleBytes = 512;
        slow.trickleIntervalMs = 50;
        QTest::newRow("slower in all than the time-out") << slow << false << 40 * 50 << 40960LL;
    }

    // The download gets the idle time-out `ms` from its first data on: the connection and
    // the request before it (a TLS handshake, slow under emulation) are not what a row paces,
    // and keep the updater's own time-out.
    static void idleOnceDataFlows(InstallerDownload &download, int ms)
    {
        // Once only: a call restarts the time-out, which is the download's own business after.
        const auto first = std::make_shared<QMetaObject::Connection>();
        *first =
            connect(&download, &InstallerDownload::progress, &download, [&download, ms, first] {
                QObject::disconnect(*first);
                download.setIdleTimeout(ms);
            });
    }

    void succeeds()
    {
        QFETCH(TestRoute, route);
        QFETCH(bool, earlier);
        QFETCH(int, idleTimeoutMs);
        QFETCH(qlonglong, announced);
        m_server.setRoute("/setup.exe", route);
        if (earlier)
            QVERIFY(writeFile(m_target, "an earlier download"));

        InstallerDownload download;
        idleOnceDataFlows(download, idleTimeoutMs);
        const Outcome outcome = run(download, QUrl(m_server.url("/setup.exe")));
        QCOMPARE(outcome.finishedCount, 1);
        QCOMPARE(outcome.message, QString());
        QVERIFY(outcome.success);
        QCOMPARE(outcome.path, QFileInfo(m_target).absoluteFilePath());
        QCOMPARE(readFile(m_target), route.body);
        QCOMPARE(filesBeside(m_target), QStringList{"Vantor_Setup.exe"});
        // Without a length Qt reports -1 until the end, and the received size at the end.
        QVERIFY(!outcome.progress.isEmpty());
        QCOMPARE(outcome.progress.first().second, announced);
        QCOMPARE(outcome.progress.last().first, qlonglong(route.body.size()));
    }

    void followsRedirectsWithinHttps()
    {
        m_server.setRoute("/download/Vantor_Setup_base.exe",
                          TestRoute::redirect(302, m_server.url("/mirror/setup.exe").toUtf8()));
        m_server.setRoute("/mirror/setup.exe", TestRoute::bytes(m_body));
        InstallerDownload download;
        const Outcome outcome =
            run(download, QUrl(m_server.url("/download/Vantor_Setup_base.exe")));
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        QCOMPARE(readFile(m_target), m_body);
    }

    void fails_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<bool>("useUntrustedServer");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<QString>("message"); // a message ending in ": " is a prefix

        const QString failed = "Failed to download the complete installer: ";

        QTest::newRow("404") << TestRoute::statusOnly(404) << false << true << failed;
        QTest::newRow("500, no earlier file")
            << TestRoute::statusOnly(500) << false << false << failed;
        QTest::newRow("redirect to http")
            << TestRoute::redirect(302, m_server.plainUrl("/setup.exe").toUtf8()) << false << true
            << failed;
        QTest::newRow("empty 200") << TestRoute::bytes(QByteArray()) << false << true
                                   << "The complete installer response is invalid.";
        QTest::newRow("untrusted server certificate")
            << TestRoute::bytes(m_body) << true << true << failed;

        TestRoute cut = TestRoute::bytes(m_body);
        cut.cutAfter = 10000;
        QTest::newRow("connection closed early") << cut << false << true << failed;
        cut.cut = TestRoute::Cut::Reset;
        QTest::newRow("connection reset") << cut << false << false << failed;

        TestRoute stall = TestRoute::bytes(m_body);
        stall.cutAfter = 10000;
        stall.cut = TestRoute::Cut::Stall;
        QTest::newRow("stall after some data") << stall << false << true << kTimedOut;
        TestRoute silent = TestRoute::bytes(m_body);
        silent.delayMs = -1;
        QTest::newRow("no answer at all") << silent << false << false << kTimedOut;
    }

    void fails()
    {
        QFETCH(TestRoute, route);
        QFETCH(bool, useUntrustedServer);
        QFETCH(bool, earlier);
        QFETCH(QString, message);
        TestHttpsServer &server = useUntrustedServer ? m_untrusted : m_server;
        server.setRoute("/setup.exe", route);
        if (earlier)
            QVERIFY(writeFile(m_target, "an earlier download"));

        // Only the time-out rows get a short time-out, which ends them however long their
        // connection took; the others keep the updater's own, which no redirect or handshake
        // takes, even under emulation.
        InstallerDownload download;
        if (message == kTimedOut)
            download.setIdleTimeout(500);
        const Outcome outcome = run(download, QUrl(server.url("/setup.exe")));
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.path, QString());
        if (message.endsWith(": ")) {
            QVERIFY2(outcome.message.startsWith(message) && outcome.message.size() > message.size(),
                     qPrintable(outcome.message));
        } else {
            QCOMPARE(outcome.message, message);
        }
        QCOMPARE(readFile(m_target), earlier ? QByteArray("an earlier download") : "<missing>");
        QCOMPARE(filesBeside(m_target), earlier ? QStringList{"Vantor_Setup.exe"} : QStringList());
    }

    // The cap applies to the announced length at the first progress report, long before the
    // bytes arrive. The server announces the length, sends a little and then waits; it sends
    // for a while because Qt reports progress at most every 100 ms.
    void sizeCap_data()
    {
        QTest::addColumn<qlonglong>("announced");
        QTest::addColumn<QString>("message");
        QTest::newRow("512 MiB + 1")
            << kInstallerMaxBytes + 1 << "The complete installer exceeds the allowed size.";
        QTest::newRow("512 MiB") << kInstallerMaxBytes
                                 << kTimedOut;
    }

    void sizeCap()
    {
        QFETCH(qlonglong, announced);
        QFETCH(QString, message);
        TestRoute route = TestRoute::bytes(m_body);
        route.length = TestRoute::Length::Announced;
        route.announcedLength = announced;
        route.trickleBytes = 1024;
        route.trickleIntervalMs = 50;
        route.cutAfter = 16 * 1024;
        route.cut = TestRoute::Cut::Stall;
        m_server.setRoute("/setup.exe", route);

        // The stall at the cap ends by the idle time-out: ten ticks of silence.
        InstallerDownload download;
        idleOnceDataFlows(download, 10 * route.trickleIntervalMs);
        const Outcome outcome = run(download, QUrl(m_server.url("/setup.exe")));
        QCOMPARE(outcome.message, message);
        // Above the cap nothing is passed on; at the cap the progress shows the length.
        if (announced > kInstallerMaxBytes) {
            QVERIFY(outcome.progress.isEmpty());
        } else {
            QVERIFY(!outcome.progress.isEmpty());
            QCOMPARE(outcome.progress.last().second, announced);
        }
        QCOMPARE(filesBeside(m_target), QStringList());
    }

    // An error page, or a redirect, whose body never ends (or is merely long) fails as a short
    // one does, with the same text, once kErrorBodyLimit has passed: not by the size cap of
    // the installer, nor by a time-out, and without reading on.
    void longErrorBodies_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<QString>("reason"); // Qt's "server replied" reason

        const auto repeated = [](TestRoute route, qint64 size, TestRoute::Length length) {
            route.repeatedTo = size;
            route.length = length;
            return route;
        };
        const TestRoute notFound = TestRoute::statusOnly(404);
        const TestRoute failed = TestRoute::statusOnly(500);
        const TestRoute moved = TestRoute::redirect(302, m_server.url("/mirror.exe").toUtf8());
        // The text the status gives with a body that ends, for comparison.
        QTest::newRow("404, short") << notFound << "Not Found";
        QTest::newRow("404, endless")
            << repeated(notFound, kEndlessBody, TestRoute::Length::Exact) << "Not Found";
        QTest::newRow("404, endless, no length")
            << repeated(notFound, kEndlessBody, TestRoute::Length::None) << "Not Found";
        // Long, but not endless: had it been read to its end, the text would be the same.
        QTest::newRow("500, 128 MiB, no length")
            << repeated(failed, 128 * 1024 * 1024, TestRoute::Length::None)
            << "Internal Server Error";
        // Qt would read a redirect's body to its end before following it, without a signal.
        QTest::newRow("302 announcing an endless body")
            << repeated(moved, kEndlessBody, TestRoute::Length::Exact) << "Found";
    }
    void longErrorBodies()
    {
        QFETCH(TestRoute, route);
        QFETCH(QString, reason);
        m_server.setRoute("/setup.exe", route);
        m_server.setRoute("/mirror.exe", TestRoute::bytes(m_body));
        QVERIFY(writeFile(m_target, "an earlier download"));

        InstallerDownload download;
        const Outcome outcome = run(download, QUrl(m_server.url("/setup.exe")));
        QCOMPARE(outcome.finishedCount, 1);
        QVERIFY(!outcome.success);
        QCOMPARE(outcome.message, "Failed to download the complete installer: Error transferring " +
                                      m_server.url("/setup.exe") + " - server replied: " + reason);
        QCOMPARE(m_server.requestCount("/mirror.exe"), 0);
        QVERIFY2(m_server.bodyBytesSent() < kStoppedClientBytes,
                 qPrintable(QString::number(m_server.bodyBytesSent())));
        // Nothing past the limit is passed on as progress.
        for (const auto &report : qAsConst(outcome.progress))
            QVERIFY(report.first <= kErrorBodyLimit && report.second <= kErrorBodyLimit);
        QCOMPARE(readFile(m_target), QByteArray("an earlier download"));
        QCOMPARE(filesBeside(m_target), QStringList{"Vantor_Setup.exe"});
    }

    // Data that keeps trickling in restarts the idle time-out for ever; the deadline, counted
    // from the start for the announced size (or the largest allowed without one), ends the
    // download all the same. The server sends 256 pieces, one a tick; each row's deadline
    // comes after 32 ticks, an eighth of the trickle, so that the trickle outlives it however
    // slowly the machine runs. (No base time: a connection slower than that only brings the
    // same ending sooner.) The idle time-out is the updater's own minute, longer than the
    // whole trickle.
    void deadline_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::addColumn<qlonglong>("bytesPerSecond");

        // Eight times the trickle's pace: the announced length comes within 32 ticks, while
        // the largest installer's deadline lies hours away at that rate.
        QTest::newRow("announced length") << true << 8LL * kTricklePiece * 1000 / kTickMs;
        // Without a length the largest size counts, here at the rate that takes 32 ticks.
        QTest::newRow("no length") << false << kInstallerMaxBytes * 1000 / (32 * kTickMs);
    }
    void deadline()
    {
        QFETCH(bool, announced);
        QFETCH(qlonglong, bytesPerSecond);
        TestRoute trickle = TestRoute::bytes(m_body.left(256 * kTricklePiece));
        trickle.length = announced ? TestRoute::Length::Exact : TestRoute::Length::None;
        trickle.trickleBytes = kTricklePiece;
        trickle.trickleIntervalMs = kTickMs;
        m_server.setRoute("/setup.exe", trickle);

        InstallerDownload download;
        download.setDeadline(0, bytesPerSecond);
        const Outcome outcome = run(download, QUrl(m_server.url("/setup.exe")));
        QCOMPARE(outcome.finishedCount, 1);
        QCOMPARE(outcome.message, kTimedOut);
        // Still receiving when the deadline came.
        if (!outcome.progress.isEmpty())
            QVERIFY(outcome.progress.last().first < trickle.body.size());
        QCOMPARE(m_server.requestCount("/setup.exe"), 1);
        QCOMPARE(filesBeside(m_target), QStringList());
    }

    void refusedBeforeAnyTraffic_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("destination"); // relative to the temporary folder
        QTest::addColumn<QString>("message");

        const QString badUrl = "The complete installer URL is invalid. HTTPS is required.";
        const QString target = "temp/Tessaron/Vantor/Vantor_Setup.exe";
        const QString port = QString::number(m_server.port());
        QTest::newRow("http") << m_server.plainUrl("/setup.exe") << target << badUrl;
        QTest::newRow("other scheme")
            << "ftp://127.0.0.1:" + port + "/setup.exe" << target << badUrl;
        QTest::newRow("no host") << "https:///setup.exe" << target << badUrl;
        QTest::newRow("user name")
            << "https://user@127.0.0.1:" + port + "/setup.exe" << target << badUrl;
        QTest::newRow("password") << "https://:secret@127.0.0.1:" + port + "/setup.exe" << target
                                  << badUrl;
        QTest::newRow("not a URL") << "https://127.0.0.1:99999/setup.exe" << target << badUrl;
        QTest::newRow("folder below a file")
            << m_server.url("/setup.exe") << "blocker/Vantor/Vantor_Setup.exe"
            << "Unable to create the temporary installer folder.";
        QTest::newRow("target is a folder") << m_server.url("/setup.exe") << "blocker-folder"
                                            << "Unable to create the temporary installer file.";
    }

    void refusedBeforeAnyTraffic()
    {
        QFETCH(QString, url);
        QFETCH(QString, destination);
        QFETCH(QString, message);
        QVERIFY(writeFile(m_dir.filePath("blocker"), "a plain file"));
        QVERIFY(QDir().mkpath(m_dir.filePath("blocker-folder")));
        m_server.setRoute("/setup.exe", TestRoute::bytes(m_body));

        InstallerDownload download;
        QSignalSpy finished(&download, &InstallerDownload::finished);
        download.start(QUrl(url), m_dir.filePath(destination));
        // Reported from within start, as the caller connected first.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(finished.first().at(2).toString(), message);

        // A later start on the same object does nothing either.
        download.start(QUrl(m_server.url("/setup.exe")), m_target);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(m_server.requests().size(), 0);
        QVERIFY(!QFileInfo::exists(m_dir.filePath("temp/Tessaron")));
    }

    void endsSilently_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("cancel") << false;
        QTest::newRow("destroyed") << true;
    }

    void endsSilently()
    {
        QFETCH(bool, destroy);
        TestRoute slow = TestRoute::bytes(m_body);
        slow.trickleBytes = 4096;
        slow.trickleIntervalMs = 50;
        m_server.setRoute("/setup.exe", slow);

        auto *download = new InstallerDownload;
        QSignalSpy finished(download, &InstallerDownload::finished);
        QSignalSpy progress(download, &InstallerDownload::progress);
        download->start(QUrl(m_server.url("/setup.exe")), m_target);
        QVERIFY(progress.wait(20000));
        if (destroy) {
            delete download;
            download = nullptr;
        } else {
            download->cancel();
            // The object is spent: this starts nothing.
            download->start(QUrl(m_server.url("/setup.exe")), m_target);
        }
        QVERIFY(!finished.wait(500));
        QCOMPARE(m_server.requestCount("/setup.exe"), 1);
        QCOMPARE(filesBeside(m_target), QStringList());
        delete download;
    }
};

QTEST_GUILESS_MAIN(TestInstallerDownload)
#include "tst_installerdownload.moc"
