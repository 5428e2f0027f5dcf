// Many whole passes against a server that misbehaves at random, request by request, with a
// fixed seed. Whatever happens on the wire, the installed files must all hold what they held
// before the pass (a pass with files failed for good switches nothing) or all their new,
// verified content; no temporary file may stay behind but the verified ones that such a pass
// keeps for the next; and what the log and the error count say must match what the server
// did.
#include "downloadmanager.h"
#include "httpstest.h"
#include "testhttpsserver.h"
#include "testmanifest.h"
#include "updaterlog.h"
#include "updatertestenv.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <cstdio>

namespace {

constexpr quint32 kSeed = 20261215;
constexpr int kPasses = 40;
constexpr int kAttempts = 1 + DownloadManager::kMaxRetries;

enum class Fault
{
    None,
    Reset,      // TCP reset part way through the body
    Truncation, // orderly close part way, or a short body without a length
    WrongBytes, // the full length with one byte changed
    ServerError,
    Stall,   // a pause before the answer, then the right content
    Trickle, // the right content in small pieces, far short of the low-speed window
};

bool fails(Fault fault)
{
    return fault == Fault::Reset || fault == Fault::Truncation || fault == Fault::WrongBytes ||
           fault == Fault::ServerError;
}

const char *faultName(Fault fault)
{
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Reset:
        return "reset";
    case Fault::Truncation:
        return "truncation";
    case Fault::WrongBytes:
        return "wrong bytes";
    case Fault::ServerError:
        return "5xx";
    case Fault::Stall:
        return "stall";
    case Fault::Trickle:
        return "trickle";
    }
    return "?";
}

} // namespace

class TestFaultSoak : public HttpsTest
{
    Q_OBJECT

private:
    QTranslator m_translator;
    QRandomGenerator m_random{kSeed};

    QString installDir() const { return m_dir.filePath("install"); }

    QByteArray randomBytes(int size)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (char &c : bytes)
            c = char(m_random.generate());
        return bytes;
    }

    int between(int low, int high) { return int(m_random.bounded(low, high + 1)); }

    TestRoute routeFor(Fault fault, const QByteArray &content)
    {
        TestRoute route = TestRoute::bytes(content);
        switch (fault) {
        case Fault::None:
            break;
        case Fault::Reset:
            route.cutAfter = between(0, content.size() - 1);
            route.cut = TestRoute::Cut::Reset;
            break;
        case Fault::Truncation:
            if (m_random.bounded(2)) {
                route.cutAfter = between(0, content.size() - 1);
                route.cut = TestRoute::Cut::Close;
            } else {
                route.body = content.left(between(0, content.size() - 1));
                route.length = TestRoute::Length::None;
            }
            break;
        case Fault::WrongBytes: {
            const int at = between(0, content.size() - 1);
            route.body[at] = char(route.body.at(at) ^ (1 << m_random.bounded(8)));
            break;
        }
        case Fault::ServerError:
            route = TestRoute::statusOnly(500 + between(0, 4));
            break;
        case Fault::Stall:
            route.delayMs = between(100, 700);
            break;
        case Fault::Trickle:
            route.trickleBytes = qMax(256, content.size() / 8);
            route.trickleIntervalMs = between(10, 50);
            break;
        }
        return route;
    }

    Fault randomFault()
    {
        static const Fault kinds[] = {Fault::None,       Fault::Reset,       Fault::Truncation,
                                      Fault::WrongBytes, Fault::ServerError, Fault::Stall,
                                      Fault::Trickle};
        return kinds[m_random.bounded(int(std::size(kinds)))];
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QStringList leftovers() const
    {
        QStringList found;
        QDirIterator it(installDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(".~tmp"))
                found << path;
        }
        found.sort();
        return found;
    }

    qint64 logSize() const { return QFileInfo(g_pUpdaterLog->filePath()).size(); }

    QString logSince(qint64 offset) const { return updatertestenv::ownLogSince(offset); }

private slots:
    void initTestCase()
    {
        QVERIFY(updatertestenv::startUpdaterLog(m_translator));

        QVERIFY(m_dir.isValid());
        QVERIFY(QDir().mkpath(installDir()));
        QString error;
        QVERIFY2(startHttps(&error), qPrintable(error));
        QVERIFY2(updatertestenv::trustAndStartCurl(m_certificates, &error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        m_server.stop();
        updatertestenv::stopCurl();
        updatertestenv::stopUpdaterLog();
    }

    void passesUnderRandomFaults()
    {
        const QStringList paths = {
            "/update.exe", "/Vantor.exe", "/bin/core.dll", "/bin/net.dll", "/bin/ui/skin.pak",
            "/data/a.dat", "/data/b.dat", "/data/c.dat",   "/readme.txt",  "/lang/en.qm"};
        QHash<QString, QByteArray> installed; // what each file holds now; absent: never written
        int failedForGood = 0;
        int attemptsInAll = 0;

        for (int pass = 0; pass < kPasses; ++pass) {
            m_server.clearRoutes();
            struct Plan
            {
                QString path;
                QByteArray content;
                QList<Fault> attempts;
            };
            QList<Plan> plans;
            TestManifest manifest(m_server.url("/release"));
            for (const QString &path : paths) {
                // Most files change in a pass; the others must not be asked for.
                QByteArray content = installed.value(path);
                if (content.isEmpty() || m_random.bounded(10) < 7)
                    content = randomBytes(between(1, 96 * 1024));
                manifest.add(path, content);
                if (installed.value(path) == content)
                    continue;
                Plan plan{path, content, {}};
                // One file in eight is doomed: every attempt fails. The others draw a fault
                // per request until one delivers the content, which may happen never.
                const bool doomed = m_random.bounded(8) == 0;
                while (plan.attempts.size() < kAttempts) {
                    Fault fault = randomFault();
                    while (doomed && !fails(fault))
                        fault = randomFault();
                    plan.attempts.append(fault);
                    if (!fails(fault))
                        break;
                }
                QList<TestRoute> routes;
                for (Fault fault : plan.attempts)
                    routes.append(routeFor(fault, content));
                m_server.queueRoutes("/release" + path, routes);
                // A request beyond the script gets the right content; the request count
                // check below sees it.
                m_server.setRoute("/release" + path, TestRoute::bytes(content));
                plans.append(plan);
            }
            const QByteArray json = manifest.json();

            g_nErrCount = 0;
            const qint64 logStart = logSize();
            DownloadManager manager;
            QSignalSpy done(&manager, &DownloadManager::allDone);
            QSignalSpy latest(&manager, &DownloadManager::alreadyLatest);
            QSignalSpy failed(&manager, &DownloadManager::error);
            connect(&manager, &DownloadManager::prepareReady, &manager, &DownloadManager::start);
            manager.loadManifest(json, installDir(), {});
            if (plans.isEmpty()) {
                QTRY_COMPARE_WITH_TIMEOUT(latest.size(), 1, 10000);
                continue;
            }
            QVERIFY2(done.wait(60000), qPrintable(QString("pass %1 did not end").arg(pass)));
            QCOMPARE(failed.size(), 0);
            manager.stop();

            const QString log = logSince(logStart);
            const bool passFailed = std::any_of(plans.cbegin(), plans.cend(), [](const Plan &plan) {
                return fails(plan.attempts.last());
            });
            QStringList kept;
            int doomedCount = 0;
            for (const Plan &plan : plans) {
                QStringList faults;
                for (Fault fault : plan.attempts)
                    faults << faultName(fault);
                const QString context =
                    QString("pass %1, %2: %3").arg(pass).arg(plan.path, faults.join(", "));
                const bool doomed = fails(plan.attempts.last());
                const QByteArray before = installed.contains(plan.path) ? installed.value(plan.path)
                                                                        : QByteArray("<missing>");
                const QByteArray now = readFile(installDir() + plan.path);
                QVERIFY2(now == (passFailed ? before : plan.content), qPrintable(context));
                if (!passFailed)
                    installed.insert(plan.path, plan.content);
                else if (!doomed)
                    kept << installDir() + plan.path + ".~tmp";
                if (passFailed && !doomed)
                    QVERIFY2(readFile(installDir() + plan.path + ".~tmp") == plan.content,
                             qPrintable(context));
                doomedCount += doomed ? 1 : 0;
                attemptsInAll += plan.attempts.size();

                QCOMPARE(m_server.requestCount("/release" + plan.path), plan.attempts.size());
                const int failures = doomed ? kAttempts : plan.attempts.size() - 1;
                for (int retry = 1; retry <= DownloadManager::kMaxRetries; ++retry) {
                    const bool logged =
                        log.contains(QString("Retry %1/3: %2 - ").arg(retry).arg(plan.path));
                    QVERIFY2(logged == (retry <= qMin(failures, DownloadManager::kMaxRetries)),
                             qPrintable(context + QString(", retry %1").arg(retry)));
                }
                QVERIFY2(log.contains("Final failure (retried 3 times): " + plan.path + " - ") ==
                             doomed,
                         qPrintable(context));
            }
            QCOMPARE(g_nErrCount, doomedCount);
            kept.sort();
            QCOMPARE(leftovers(), kept);
            failedForGood += doomedCount;
        }
        // The seed must have produced both endings, or the soak proves little.
        QVERIFY(failedForGood > 0);
        // On stderr: the updater log takes over Qt's message handler.
        std::fprintf(stderr, "%d passes, %d requests, %d files failed for good\n", kPasses,
                     attemptsInAll, failedForGood);
    }

    // The one fault the soak keeps short of: a transfer that stops moving. libcurl gives up
    // after 30 s below 1024 bytes per second; the retry then fetches the file.
    void stallPastTheLowSpeedWindow()
    {
        m_server.clearRoutes();
        const QByteArray content = randomBytes(200000);
        TestRoute stalled = TestRoute::bytes(content);
        stalled.cutAfter = 50000;
        stalled.cut = TestRoute::Cut::Stall;
        m_server.queueRoutes("/release/stalled.bin", {stalled});
        m_server.setRoute("/release/stalled.bin", TestRoute::bytes(content));
        const QByteArray json =
            TestManifest(m_server.url("/release")).add("/stalled.bin", content).json();

        g_nErrCount = 0;
        const qint64 logStart = logSize();
        DownloadManager manager;
        QSignalSpy done(&manager, &DownloadManager::allDone);
        connect(&manager, &DownloadManager::prepareReady, &manager, &DownloadManager::start);
        manager.loadManifest(json, installDir(), {});
        QVERIFY(done.wait(90000));
        manager.stop();
        QCOMPARE(g_nErrCount, 0);
        QCOMPARE(readFile(installDir() + "/stalled.bin"), content);
        QCOMPARE(m_server.requestCount("/release/stalled.bin"), 2);
        // libcurl's own words for the low-speed abort.
        const QString log = logSince(logStart);
        QVERIFY2(log.contains("Retry 1/3: /stalled.bin - Download failed: Operation too slow"),
                 qPrintable(log));
        QCOMPARE(leftovers(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestFaultSoak)
#include "tst_faultsoak.moc"
