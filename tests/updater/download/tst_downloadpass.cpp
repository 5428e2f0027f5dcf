/*
 * Runs a DownloadManager from manifest to finished pass and judges it by what it leaves behind:
 * installed files, the server's request counts, its signals, its log lines and, in some tests, its
 * own counters. A typical test describes files as path and content, publishes them as server
 * routes and as manifest JSON, and hands the JSON to runPass, which starts the transfers once the
 * comparison is ready. The log, the server and curl are set up once for the class, while the
 * install folder, the routes and the global error count are renewed before every test. The log
 * keeps growing across tests, so a test that compares whole log lines first notes the log's
 * length.
 */
#include "downloadmanager.h"
#include "formatbytes.h"
#include "httpstest.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "testmanifest.h"
#include "threadcount.h"
#include "updaterlog.h"
#include "updatersandbox.h"
#include "updatertestenv.h"
#include "zstdpatch.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <functional>

// Whole passes of the download manager against the HTTPS test server: five real worker
// threads, real transfers, real files.
using namespace testdata;

class TestDownloadPass : public HttpsTest
{
    Q_OBJECT

private:
    QTranslator m_translator;
    // Replaced in init(): resetting the pointer deletes the previous QTemporaryDir and with it the
    // files the last test installed.
    QScopedPointer<QTemporaryDir> m_install;

    struct File
    {
        // Starts with a slash: it is appended to "/release" for the route, and mid(1) strips the
        // slash to get the path below the install folder.
        QString path;
        QByteArray content;
    };

    // Entries follow the order of the list, which the tests that name tasks by index depend on.
    QByteArray manifest(const QList<File> &files) const
    {
        TestManifest manifest(m_server.url("/release/"));
        for (const File &f : files)
            manifest.add(f.path, f.content);
        return manifest.json();
    }

    // "/bin/part0.dll" is served at "/release/bin/part0.dll", matching the base URL in manifest().
    // Tests that need a faulty answer call this first and then set that one route again.
    void serve(const QList<File> &files)
    {
        for (const File &f : files)
            m_server.setRoute("/release" + f.path, TestRoute::bytes(f.content));
    }

    // Returns decoded characters, not bytes, so a length taken from it is only an offset for mid()
    // on a later result of the same method. A log that cannot be opened reads as empty.
    QString logText() const
    {
        QFile file(g_pUpdaterLog->filePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Loads the manifest, starts the pass when the comparison is ready, and waits for allDone.
    bool runPass(DownloadManager &manager, const QByteArray &json,
                 const std::function<void()> &afterStart = {})
    {
        // The spies exist before loadManifest, so a signal emitted during that call is recorded
        // too; the size checks below then skip a wait that would otherwise time out.
        QSignalSpy ready(&manager, &DownloadManager::prepareReady);
        QSignalSpy done(&manager, &DownloadManager::allDone);
        QSignalSpy failed(&manager, &DownloadManager::error);
        // The connection lasts as long as the manager, so loading a second manifest into it would
        // start a pass again. afterStart runs as soon as start() returns, before control is back
        // in the event loop.
        connect(&manager, &DownloadManager::prepareReady, &manager, [&manager, afterStart] {
            manager.start();
            if (afterStart)
                afterStart();
        });
        manager.loadManifest(json, m_install->path(), {});
        // An error raised inside loadManifest ends the test at once instead of after ten seconds.
        // The last size check rejects an allDone that came more than once. True means only that
        // the pass ended: a pass with a file that failed for good returns true as well, so callers
        // check g_nErrCount themselves.
        return failed.isEmpty() && (ready.size() == 1 || ready.wait(10000)) &&
               (done.size() == 1 || done.wait(60000)) && done.size() == 1;
    }

private slots:
    // Qt Test runs no test function if a check in here fails.
    void initTestCase()
    {
        QVERIFY(updatertestenv::startUpdaterLog(m_translator));

        QVERIFY(m_dir.isValid());
        QString error;
        QVERIFY2(startHttps(&error), qPrintable(error));
        QVERIFY2(updatertestenv::trustAndStartCurl(m_certificates, &error), qPrintable(error));
    }

    // Takes things down in the reverse order of initTestCase, so the log outlasts the server and
    // curl.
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
        m_server.clearRoutes();
        // The count is global: without this, the permanent failure in
        // taskFailingFourTimesFailsForGood would show up in the tests after it.
        g_nErrCount = 0;
    }

    void wholePassInstallsWhatDiffers()
    {
        QList<File> files;
        // With the two files below this makes 14, two of them current, so 12 tasks for five
        // workers: workers have to take further tasks after their first.
        for (int i = 0; i < 12; ++i)
            files.append(
                {QStringLiteral("/bin/part%1.dll").arg(i), randomBytes(40000 + i * 9000, i)});
        files.append({"/Update.exe", randomBytes(300000, 99)});
        // None of these folders exists yet, so the pass has to create them.
        files.append({"/deep/new/folder/data.pak", randomBytes(5, 100)});
        serve(files);
        // Two files are current already and must not be fetched.
        for (int i : {3, 7}) {
            QDir().mkpath(m_install->filePath("bin"));
            // The file object ends with each turn of the loop, which flushes and closes it before
            // the manager compares the folder.
            QFile f(m_install->filePath(files[i].path.mid(1)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(files[i].content);
        }

        // Taken before the manager is constructed, so that its workers count as additional
        // threads.
        const int threadsBefore = processThreadCount();
        DownloadManager manager;
        QSignalSpy progress(&manager, &DownloadManager::totalProgress);
        QVERIFY(runPass(manager, manifest(files)));
        QCOMPARE(manager.taskCount(), files.size() - 2);
        QCOMPARE(g_nErrCount, 0);
        for (const File &f : files)
            QCOMPARE(readFile(m_install->filePath(f.path.mid(1))), f.content);
        QCOMPARE(m_server.requestCount("/release/bin/part3.dll"), 0);
        QCOMPARE(m_server.requestCount("/release/bin/part7.dll"), 0);

        // The final report must show 12 and 12 for the tasks, and two equal byte counts.
        const QList<QVariant> last = progress.last();
        QCOMPARE(last.at(0).toInt(), manager.taskCount());
        QCOMPARE(last.at(1).toInt(), manager.taskCount());
        QCOMPARE(last.at(2).toLongLong(), last.at(3).toLongLong());

        // The five idle workers end with stop (libcurl's resolver threads come and go).
        manager.stop();
        QTRY_VERIFY(processThreadCount() <= threadsBefore);
        // A second stop, with the workers already gone, must be harmless, as must the destructor
        // after it.
        manager.stop();
    }

    void threeTasksLeaveTwoWorkersIdle()
    {
        QList<File> files;
        for (int i = 0; i < 3; ++i)
            files.append({QStringLiteral("/f%1").arg(i), randomBytes(1000, 10 + i)});
        serve(files);
        // The first attempt of /f1 fails: its retry goes to the worker that ran it.
        TestRoute flaky = TestRoute::bytes(files[1].content);
        // Only the first request fails, so /f1 is asked for twice, and a retry that succeeds
        // leaves g_nErrCount at 0.
        flaky.failFirst = 1;
        m_server.setRoute("/release/f1", flaky);

        DownloadManager manager;
        QVector<QVector<int>> assignments;
        // Samples the assignment at every progress report, so a worker that picks up a task only
        // briefly, for instance the retry, is likely to be noticed.
        connect(&manager, &DownloadManager::totalProgress, this,
                [&] { assignments.append(manager.m_workerTask); });
        QVector<int> atStart;
        QVERIFY(runPass(manager, manifest(files), [&] { atStart = manager.m_workerTask; }));
        // Position is the worker, value is the task index, and -1 means idle.
        QCOMPARE(atStart, (QVector<int>{0, 1, 2, -1, -1}));
        for (const QVector<int> &a : assignments) {
            // value() gives 0 for a missing position, so a list that is too short fails the
            // comparison rather than reading out of bounds.
            QCOMPARE(a.value(3), -1);
            QCOMPARE(a.value(4), -1);
        }
        QCOMPARE(m_server.requestCount("/release/f1"), 2);
        QCOMPARE(g_nErrCount, 0);
        QVERIFY(logText().contains("Retry 1/3: /f1 - Download failed: "));
    }

    void retryQueuesBehindTheWaitingTasks()
    {
        QList<File> files;
        for (int i = 0; i < 10; ++i)
            files.append({QStringLiteral("/t%1").arg(i), randomBytes(2000, 20 + i)});
        serve(files);
        // Tasks 0, 1, 3 and 4 hold their workers, so the worker of task 2 works through the
        // queue alone: its failed task must come back only after tasks 5 to 9.
        for (int i : {0, 1, 3, 4}) {
            TestRoute slow = TestRoute::bytes(files[i].content);
            // Has to outlast the seven requests of the remaining worker; if a slow task ended
            // earlier, its worker would share the queue and the order would no longer be fixed.
            slow.delayMs = 3000;
            m_server.setRoute("/release" + files[i].path, slow);
        }
        TestRoute flaky = TestRoute::bytes(files[2].content);
        flaky.failFirst = 1;
        m_server.setRoute("/release/t2", flaky);

        DownloadManager manager;
        QVERIFY(runPass(manager, manifest(files)));
        QCOMPARE(g_nErrCount, 0);
        QStringList order;
        // The slow tasks are left out because the moment their requests arrive, relative to the
        // others, is not determined.
        for (const auto &request : m_server.requests())
            if (request.path != "/release/t0" && request.path != "/release/t1" &&
                request.path != "/release/t3" && request.path != "/release/t4")
                order << QString::fromUtf8(request.path).section('/', -1);
        QCOMPARE(order, (QStringList{"t2", "t5", "t6", "t7", "t8", "t9", "t2"}));
    }

    void taskFailingFourTimesFailsForGood()
    {
        const QList<File> files = {{"/good.bin", randomBytes(3000, 30)},
                                   {"/bad.bin", randomBytes(3000, 31)}};
        serve(files);
        m_server.setRoute("/release/bad.bin", TestRoute::statusOnly(503));
        const int logSize = logText().size();

        DownloadManager manager;
        QVERIFY(runPass(manager, manifest(files)));
        QCOMPARE(g_nErrCount, 1);
        // One first attempt and three retries.
        QCOMPARE(m_server.requestCount("/release/bad.bin"), 4);
        // Nothing switched: the good file waits, verified, beside its target.
        QVERIFY(!QFile::exists(m_install->filePath("good.bin")));
        QCOMPARE(readFile(m_install->filePath("good.bin.~tmp")), files[0].content);
        QVERIFY(!QFile::exists(m_install->filePath("bad.bin")));

        const QString reason = "Download failed: The requested URL returned error: 503";
        QStringList lines = updatersandbox::logMessages(logText().mid(logSize));
        // The good file's line comes whenever it is done; the rest in order.
        QVERIFY(lines.removeOne("Downloaded whole: /good.bin, transferred 2.9 KB"));
        // 3000 bytes print as 2.9 KB and the two files' 6000 as 5.9 KB. The totals line names the
        // good file alone: the failed one adds neither to the transferred bytes nor to the size of
        // the files.
        QCOMPARE(lines, (QStringList{
                            "2 file(s) to update, total 5.9 KB", "Retry 1/3: /bad.bin - " + reason,
                            "Retry 2/3: /bad.bin - " + reason, "Retry 3/3: /bad.bin - " + reason,
                            "Final failure (retried 3 times): /bad.bin - " + reason,
                            "Transferred 2.9 KB for files of 2.9 KB in all, saved 0 B",
                            "Nothing was switched, the installed release is whole; 1 verified "
                            "file(s) wait for the next run"}));
    }

    // The log's totals count every byte that crossed: a file cut and resumed within the pass
    // cost its whole size, and saved nothing.
    void totalsCountEveryAttempt()
    {
        const QList<File> files = {{"/a.bin", randomBytes(200 * 1024, 32)}};
        TestRoute whole = TestRoute::bytes(files[0].content);
        // Without a strong tag the cut bytes would not be kept, and the second request would fetch
        // the whole file.
        whole.etag = "\"v1\"";
        TestRoute cut = whole;
        cut.cutAfter = 120 * 1024;
        m_server.setRoute("/release/a.bin", whole);
        // The queued answer is used up by the first request; the second gets the whole route set
        // above.
        m_server.queueRoutes("/release/a.bin", {cut});
        const int logSize = logText().size();

        DownloadManager manager;
        QVERIFY(runPass(manager, manifest(files)));
        QCOMPARE(g_nErrCount, 0);
        QCOMPARE(m_server.requestCount("/release/a.bin"), 2);
        const QString size = formatBytes(200 * 1024);
        const QStringList lines = updatersandbox::logMessages(logText().mid(logSize));
        QVERIFY2(lines.contains(QStringLiteral("Resumed: /a.bin from %1, transferred %2")
                                    .arg(formatBytes(120 * 1024), size)),
                 qPrintable(lines.join('\n')));
        // The pass's totals close its transfers; only the switch that follows them is later.
        QVERIFY2(lines.size() >= 2 &&
                     lines.at(lines.size() - 2) ==
                         QStringLiteral("Transferred %1 for files of %1 in all, saved 0 B")
                             .arg(size) &&
                     lines.last().startsWith(QLatin1String("Switched 1 file(s) to the new release")),
                 qPrintable(lines.join('\n')));
        // 120 KiB from the cut attempt and the remaining 80 KiB from the resumed one.
        QCOMPARE(manager.deliveredNetworkBytes(), qint64(200 * 1024));
    }

    // A file with a patch from the installed version that the publisher got wrong and a
    // compressed copy: the pass takes the patch (the smaller), drops it, takes the compressed
    // copy in the same attempt, and counts both transfers; the log says so in order.
    void offersFallBackInOrder()
    {
        QByteArray text;
        for (int i = 0; text.size() < 300 * 1024; ++i)
            text += "entry " + QByteArray::number(i) + " of a table that compresses well\n";
        QByteArray installed = text;
        // Same length and only 64 bytes changed, so the patch stays far smaller than the
        // compressed file.
        installed.replace(1000, 64, QByteArray(64, '#'));
        QVERIFY(writeFile(m_install->path() + "/a.dll", installed));
        QVERIFY(writeFile(m_dir.filePath("old"), installed) &&
                writeFile(m_dir.filePath("new"), text));
        QString reason;
        QVERIFY2(zstdpatch::make(m_dir.filePath("old"), m_dir.filePath("new"),
                                 m_dir.filePath("a.patch"), 19, &reason) &&
                     zstdpatch::compress(m_dir.filePath("new"), m_dir.filePath("a.zst"), 19,
                                         &reason),
                 qPrintable(reason));
        QByteArray patch = readFile(m_dir.filePath("a.patch"));
        // XOR with a nonzero value is certain to change the byte. The digest in the manifest is
        // computed from the changed bytes, so the download itself verifies and the fault appears
        // only on decoding.
        patch[patch.size() / 2] = char(patch[patch.size() / 2] ^ 0x55); // published so
        const QByteArray compressed = readFile(m_dir.filePath("a.zst"));
        QVERIFY(patch.size() < compressed.size());
        const auto member = [](const QString &path, const QByteArray &bytes) {
            return QJsonObject{{"Path", path}, {"Hash", md5(bytes)}, {"Size", bytes.size()}};
        };
        QJsonObject patchMember = member("/p/a.dll.zst", patch);
        // Ties the patch to the installed content it was made from.
        patchMember.insert("From", md5(installed));
        const QByteArray json =
            TestManifest(m_server.url("/release/"))
                .addEntry({{"Path", "/a.dll"},
                           {"Hash", md5(text)},
                           {"Size", text.size()},
                           {"Patches", QJsonArray{patchMember}},
                           {"Compressed", member("/z/a.dll.zst", compressed)}})
                .json();
        m_server.setRoute("/release/p/a.dll.zst", TestRoute::bytes(patch));
        m_server.setRoute("/release/z/a.dll.zst", TestRoute::bytes(compressed));
        const int logSize = logText().size();

        DownloadManager manager;
        QVERIFY(runPass(manager, json));
        QCOMPARE(g_nErrCount, 0);
        QCOMPARE(readFile(m_install->path() + "/a.dll"), text);
        // No route is set for the whole file either, so the content can only have come from the
        // compressed copy.
        QCOMPARE(m_server.requestCount("/release/a.dll"), 0);
        const QStringList lines = updatersandbox::logMessages(logText().mid(logSize));
        // Index of the first line with this beginning, or -1; comparing two indexes gives the
        // order of events.
        const auto at = [&](const QString &start) {
            for (int i = 0; i < lines.size(); ++i) {
                if (lines.at(i).startsWith(start))
                    return i;
            }
            return -1;
        };
        const int dropped =
            at("Not using the patch, taking the compressed file instead: /a.dll - the patch "
               "does not decode");
        const int decompressed = at(QStringLiteral("Decompressed: /a.dll, transferred %1 instead of %2")
                                        .arg(formatBytes(patch.size() + compressed.size()),
                                             formatBytes(text.size())));
        QVERIFY2(dropped >= 0 && decompressed > dropped, qPrintable(lines.join('\n')));
        QCOMPARE(manager.deliveredNetworkBytes(), qint64(patch.size() + compressed.size()));
    }

    void reportsOutOfRangeChangeNothing()
    {
        const QList<File> files = {{"/a", randomBytes(100, 40)}};
        serve(files);
        DownloadManager manager;
        QVERIFY(runPass(manager, manifest(files)));
        // Created after the pass, so its own signals are not counted.
        QSignalSpy progress(&manager, &DownloadManager::totalProgress);
        QSignalSpy done(&manager, &DownloadManager::allDone);
        const auto tasksBefore = manager.m_workerTask;
        // With a single task only index 0 is valid; these are its neighbours on either side.
        for (int idx : {-1, 1}) {
            manager.onFinish(idx, false, "x");
            manager.onProgress(idx, 50, 100);
        }
        QCOMPARE(progress.size(), 0);
        QCOMPARE(done.size(), 0);
        QCOMPARE(manager.m_workerTask, tasksBefore);
        QCOMPARE(manager.m_recvBytes, qint64(100));
        QCOMPARE(manager.m_doneCount, 1);
        QCOMPARE(manager.m_failCount, 0);
    }

    void speedIsTheUnsmoothedDelta()
    {
        // The bytes of a failed attempt crossed the network (and mostly stay on disk for the
        // next one): a retry keeps them counted, so no tick reports less than 0.
        const QList<File> files = {{"/a", randomBytes(100, 41)}};
        serve(files);
        DownloadManager manager;
        QVERIFY(runPass(manager, manifest(files)));
        QSignalSpy speed(&manager, &DownloadManager::totalSpeed);
        // Puts the finished pass back to a task with 70 of 100 bytes received, all 70 already
        // covered by the last tick. No event loop runs from here on, so the only ticks are the two
        // called below.
        manager.m_tasks[0].received = 70;
        manager.m_recvBytes = 70;
        manager.m_lastRecvBytes = 70;
        manager.m_doneCount = 0;
        manager.onProgress(0, 70, 100); // the same count twice changes nothing
        QCOMPARE(manager.m_recvBytes, qint64(70));
        manager.onFinish(0, false, "x");
        QCOMPARE(manager.m_recvBytes, qint64(70));
        manager.tick();
        // Counts restart with the attempt: 20 new bytes on top of the 70 kept make 90, and the
        // next tick reports 90 - 70 = 20.
        manager.onProgress(0, 20, 30); // the next attempt asks for the rest
        QCOMPARE(manager.m_recvBytes, qint64(90));
        manager.tick();
        QCOMPARE(speed.size(), 2);
        QCOMPARE(speed.at(0).first().toDouble(), 0.0);
        QCOMPARE(speed.at(1).first().toDouble(), 20.0);
    }

    void stopEndsARunningPass()
    {
        const QByteArray body = randomBytes(256 * 1024, 50);
        TestRoute slow = TestRoute::bytes(body);
        // 64 pieces at 100 ms apart take over six seconds, so the stop arrives in mid-transfer.
        // The route has no ETag, so the partial file is not kept.
        slow.trickleBytes = 4096;
        slow.trickleIntervalMs = 100;
        m_server.setRoute("/release/slow.bin", slow);
        const QList<File> files = {{"/slow.bin", body}};

        const int threadsBefore = processThreadCount();
        // On the heap, so that the manager can be destroyed before the threads are counted.
        auto *manager = new DownloadManager;
        QSignalSpy progress(manager, &DownloadManager::totalProgress);
        connect(manager, &DownloadManager::prepareReady, manager, &DownloadManager::start);
        manager->loadManifest(manifest(files), m_install->path(), {});
        QTRY_VERIFY_WITH_TIMEOUT(progress.size() >= 2, 10000); // transferring
        manager->stop();
        manager->stop();
        delete manager;
        QTRY_VERIFY(processThreadCount() <= threadsBefore);
        QVERIFY(!QFile::exists(m_install->filePath("slow.bin")));
        QVERIFY(!QFile::exists(m_install->filePath("slow.bin.~tmp")));
    }
};

// Needs no GUI. The moc file is included below because the Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(TestDownloadPass)
#include "tst_downloadpass.moc"
