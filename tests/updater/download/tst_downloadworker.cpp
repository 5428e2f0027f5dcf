#include "bsdpatch.h"
#include "downloadworker.h"
#include "fileinstaller.h"
#include "httpstest.h"
#include "partialdownload.h"
#include "prepareworker.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "transferdeadline.h"
#include "trustedca.h"
#include "updatertestenv.h"
#include "zstdpatch.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

Q_DECLARE_METATYPE(PatchFormat)

namespace {

using namespace testdata;

// Behaves like Windows with the target held by a running program: it can be renamed, but
// neither replaced nor deleted. Optionally the final rename fails too.
class InUseInstaller final : public FileInstaller
{
public:
    QString target;
    bool failFinalRename = false;
    QStringList scheduled;
    // What the target held at each scheduling: a kill right after it must not lose the file.
    QList<QByteArray> targetWhenScheduled;

protected:
    bool replaceAtomically(const QString &from, const QString &to) override
    {
        return to == target ? false : FileInstaller::replaceAtomically(from, to);
    }
    bool remove(const QString &path) override
    {
        return path == target ? false : FileInstaller::remove(path);
    }
    bool rename(const QString &from, const QString &to) override
    {
        if (failFinalRename && to == target && from.endsWith(".~tmp"))
            return false;
        return FileInstaller::rename(from, to);
    }
    void scheduleDeleteAtReboot(const QString &path) override
    {
        scheduled << path;
        QFile file(target);
        targetWhenScheduled << (file.open(QIODevice::ReadOnly) ? file.readAll() : "<missing>");
    }
};

} // namespace

class TestDownloadWorker : public HttpsTest
{
    Q_OBJECT

private:
    QString m_install;
    const QByteArray m_body = randomBytes(200 * 1024, 7);

    struct Outcome
    {
        bool ok = false;
        QString err;
        QList<QList<QVariant>> progress;
    };

    TaskInfo task(const QString &path, const QByteArray &content) const
    {
        TaskInfo t;
        t.path = path;
        t.hash = md5(content);
        t.size = content.size();
        t.index = 3;
        return t;
    }

    // Runs one task on the test's thread; the server serves from its own.
    Outcome run(DownloadWorker &worker, const TaskInfo &t)
    {
        QSignalSpy progress(&worker, &DownloadWorker::progressUpdated);
        QSignalSpy finished(&worker, &DownloadWorker::downloadFinished);
        worker.doDownload(t);
        Outcome outcome;
        if (finished.size() != 1) {
            outcome.err = QStringLiteral("<%1 downloadFinished>").arg(finished.size());
            return outcome;
        }
        outcome.ok = finished.first().at(1).toBool();
        outcome.err = finished.first().at(2).toString();
        if (finished.first().at(0).toInt() != t.index)
            outcome.err = QStringLiteral("<wrong index>");
        for (const auto &call : progress)
            outcome.progress << call;
        return outcome;
    }

    static QByteArray header(const TestHttpsServer::Request &request, const QByteArray &name)
    {
        for (const auto &header : request.headers) {
            if (header.first.compare(name, Qt::CaseInsensitive) == 0)
                return header.second;
        }
        return QByteArray();
    }

    TestRoute same(const QByteArray &etag) const
    {
        TestRoute route = TestRoute::bytes(m_body);
        route.etag = etag;
        return route;
    }

    DownloadWorker *newWorker(const QString &root)
    {
        auto *worker = new DownloadWorker(0, this);
        worker->setLocations(root, m_install);
        return worker;
    }

    QStringList leftovers() const
    {
        QStringList found;
        QDirIterator it(m_install, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            if (file.endsWith(".~tmp") || file.endsWith(".~resume"))
                found << file;
        }
        return found;
    }


    // A first attempt cut after 120 KiB of m_body under the tag "v1": its bytes and record
    // stay beside the target. Returns how many.
    qint64 leaveCutBytes(DownloadWorker &worker, const QString &path)
    {
        TestRoute first = same("\"v1\"");
        first.cutAfter = 120 * 1024;
        m_server.setRoute(path, first);
        const Outcome outcome = run(worker, task(path, m_body));
        m_server.clearRoutes();
        return outcome.ok ? -1 : QFileInfo(m_install + path + ".~tmp").size();
    }

    // The installed file, and a patch from it to m_body served at /patches/a.dll.zst;
    // returns the task that offers it.
    TaskInfo patchTask(const QString &target, QByteArray *patch)
    {
        // A patch large enough to be resumed.
        QByteArray installed = m_body;
        installed.replace(1000, 100 * 1024, randomBytes(100 * 1024, 41));
        if (!writeFile(target, installed) || !writeFile(m_dir.filePath("new"), m_body))
            return TaskInfo();
        const QString patchFile = m_dir.filePath("a.dll.zst");
        QString reason;
        if (!zstdpatch::make(target, m_dir.filePath("new"), patchFile, 19, &reason))
            return TaskInfo();
        *patch = readFile(patchFile);
        TaskInfo t = task("/bin/a.dll", m_body);
        t.offers = {offer(TransferOffer::Patch, "/patches/a.dll.zst", *patch)};
        return t;
    }

    static TransferOffer offer(TransferOffer::Kind kind, const QString &path,
                               const QByteArray &bytes, PatchFormat format = PatchFormat::Zstd)
    {
        TransferOffer offer;
        offer.kind = kind;
        offer.format = format;
        offer.path = path;
        offer.hash = md5(bytes);
        offer.size = bytes.size();
        return offer;
    }

    // m_body compressed as the release tool compresses it.
    QByteArray compressedBody()
    {
        QString reason;
        const QString file = m_dir.filePath("body");
        if (!writeFile(file, m_body) ||
            !zstdpatch::compress(file, m_dir.filePath("body.zst"), 19, &reason))
            return QByteArray();
        return readFile(m_dir.filePath("body.zst"));
    }

    // Answers that say "not now" while resuming keep what was received; the others drop it.
    void resumeAnsweredWith(int status)
    {
        const bool keeps = status >= 500 || status == 408 || status == 429;
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const qint64 kept = leaveCutBytes(*worker, "/bin/a.dll");
        QVERIFY(kept > 0);
        m_server.setRoute("/bin/a.dll", TestRoute::statusOnly(status));
        QVERIFY(!run(*worker, task("/bin/a.dll", m_body)).ok);
        QCOMPARE(QFileInfo(m_install + "/bin/a.dll.~tmp").size(), keeps ? kept : qint64(0));
        QCOMPARE(QFile::exists(m_install + "/bin/a.dll.~resume"), keeps);

        m_server.clearRoutes();
        m_server.setRoute("/bin/a.dll", same("\"v1\""));
        const Outcome outcome = run(*worker, task("/bin/a.dll", m_body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(header(m_server.requests().first(), "Range"),
                 keeps ? "bytes=" + QByteArray::number(kept) + '-' : QByteArray());
        QCOMPARE(readFile(m_install + "/bin/a.dll"), m_body);
    }

    // An offer cut on the way is not dropped: the attempt fails, and the next one resumes
    // it rather than fetch the whole file.
    void cutOfferResumes(bool compressed)
    {
        const QString target = m_install + "/bin/a.dll";
        QByteArray bytes;
        TaskInfo t = patchTask(target, &bytes);
        QString path = "/patches/a.dll.zst";
        if (compressed) {
            // Random bytes do not shrink, which the worker does not mind; this one is large
            // enough to be resumed.
            bytes = compressedBody();
            path = "/z/a.dll.zst";
            t.offers = {offer(TransferOffer::Compressed, path, bytes)};
        }
        QVERIFY(!bytes.isEmpty());
        TestRoute cut = TestRoute::bytes(bytes);
        cut.etag = "\"p1\"";
        cut.cutAfter = bytes.size() / 2;
        m_server.setRoute(path, cut);
        m_server.setRoute("/bin/a.dll", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QSignalSpy drops(worker.data(), &DownloadWorker::offerDropped);
        QSignalSpy delivered(worker.data(), &DownloadWorker::fileDelivered);
        QVERIFY(!run(*worker, t).ok);
        QCOMPARE(drops.size(), 0);
        QCOMPARE(m_server.requestCount("/bin/a.dll"), 0);
        QCOMPARE(QFileInfo(target + (compressed ? ".~zst" : ".~patch")).size(),
                 qint64(bytes.size() / 2));

        cut.cutAfter = -1;
        m_server.clearRoutes();
        m_server.setRoute(path, cut);
        const Outcome outcome = run(*worker, t);
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(header(m_server.requests().first(), "Range"),
                 "bytes=" + QByteArray::number(bytes.size() / 2) + '-');
        QCOMPARE(drops.size(), 0);
        QCOMPARE(delivered.last().at(1).toInt(),
                 int(compressed ? DownloadWorker::Decompressed : DownloadWorker::Patched));
        QCOMPARE(readFile(target), m_body);
        QCOMPARE(leftovers(), QStringList());
    }

    // A weak tag names a version loosely; no date may stand in for it in If-Range.
    void weakTagIsNotResumed()
    {
        TestRoute first = same("W/\"v1\"");
        first.headers.append(qMakePair(QByteArray("Last-Modified"),
                                        QByteArray("Tue, 15 Nov 1994 12:45:26 GMT")));
        first.cutAfter = 120 * 1024;
        m_server.setRoute("/bin/a.dll", first);
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QVERIFY(!run(*worker, task("/bin/a.dll", m_body)).ok);
        QCOMPARE(leftovers(), QStringList());
        m_server.clearRoutes();
        first.cutAfter = -1;
        m_server.setRoute("/bin/a.dll", first);
        QVERIFY(run(*worker, task("/bin/a.dll", m_body)).ok);
        QCOMPARE(header(m_server.requests().first(), "If-Range"), QByteArray());
        QCOMPARE(header(m_server.requests().first(), "Range"), QByteArray());
    }

    // A server (or a cache) that ignores If-Range answers 206 for another version: its
    // tail must not be appended to the kept bytes.
    void otherVersionIn206Fails()
    {
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QVERIFY(leaveCutBytes(*worker, "/bin/a.dll") > 0);
        TestRoute other = same("\"v2\"");
        other.ranges = TestRoute::Ranges::IgnoreIfRange;
        m_server.setRoute("/bin/a.dll", other);
        const Outcome outcome = run(*worker, task("/bin/a.dll", m_body));
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.err, QString("下载服务器上的文件已更换"));
        QCOMPARE(header(m_server.requests().first(), "If-Range"), QByteArray("\"v1\""));
        QCOMPARE(leftovers(), QStringList());
        QCOMPARE(readFile(m_install + "/bin/a.dll"), QByteArray("<missing>"));
    }

    // Whole-file bytes kept from an earlier attempt survive a patch applied meanwhile.
    void keptBytesSurviveAPatch()
    {
        const QString target = m_install + "/bin/a.dll";
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const qint64 kept = leaveCutBytes(*worker, "/bin/a.dll");
        QVERIFY(kept > 0);
        const QByteArray keptBytes = readFile(target + ".~tmp");
        QByteArray patch;
        const TaskInfo t = patchTask(target, &patch);
        QVERIFY(!patch.isEmpty());
        m_server.setRoute("/patches/a.dll.zst", TestRoute::bytes(patch));
        const Outcome outcome = run(*worker, t);
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(target), m_body);
        QCOMPARE(readFile(target + ".~tmp"), keptBytes);
        QVERIFY(QFile::exists(target + ".~resume"));
    }

    // What an earlier run left for a file that is current now goes at the next pass; what a
    // task can resume stays.
    void staleRecordsRemoved()
    {
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const qint64 kept = leaveCutBytes(*worker, "/bin/a.dll");
        QVERIFY(kept > 0);
        QVERIFY(leaveCutBytes(*worker, "/bin/b.dll") > 0);
        QVERIFY(leaveCutBytes(*worker, "/gone.dll") > 0);
        QVERIFY(writeFile(m_install + "/bin/b.dll", m_body)); // put in place meanwhile
        QJsonArray files;
        for (const char *path : {"/bin/a.dll", "/bin/b.dll"})
            files.append(QJsonObject{{"Path", path}, {"Hash", md5(m_body)}, {"Size", m_body.size()}});
        PrepareWorker prepare(files, m_install);
        prepare.setRemovesStaleTransfers(true);
        QSignalSpy done(&prepare, &PrepareWorker::workDone);
        prepare.doWork();
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().at(1).toLongLong(), m_body.size() - kept);
        QCOMPARE(leftovers(), QStringList({m_install + "/bin/a.dll.~resume",
                                           m_install + "/bin/a.dll.~tmp"}));
    }

    // Every byte that crossed counts, the cut attempt's too; the delivery names the last
    // attempt's alone.
    void totalsCountACutAttempt()
    {
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QSignalSpy crossed(worker.data(), &DownloadWorker::bytesTransferred);
        QSignalSpy delivered(worker.data(), &DownloadWorker::fileDelivered);
        const qint64 kept = leaveCutBytes(*worker, "/bin/a.dll");
        QVERIFY(kept > 0);
        m_server.setRoute("/bin/a.dll", same("\"v1\""));
        QVERIFY(run(*worker, task("/bin/a.dll", m_body)).ok);
        qint64 total = 0;
        for (const auto &call : crossed)
            total += call.at(1).toLongLong();
        QCOMPARE(crossed.size(), 2);
        QCOMPARE(total, qint64(m_body.size()));
        QCOMPARE(delivered.first().at(3).toLongLong(), m_body.size() - kept);
    }

    // Hashing half a gigabyte of kept bytes looks at the stop flag as it goes: the thread
    // ends at once, without the manager having to terminate it, and the bytes stay.
    void stopWhileHashingKeptBytes()
    {
        const qint64 size = qint64(512) * 1024 * 1024;
        const QString temporary = m_install + "/big.bin.~tmp";
        QFile kept(temporary);
        QVERIFY(kept.open(QIODevice::WriteOnly) && kept.resize(size - 1024)); // sparse
        kept.close();
        const QString hash = md5("a file of 512 MiB");
        QVERIFY(partialdownload::writeRecord(temporary, {size, hash, "\"v1\""}));
        m_server.setRoute("/big.bin", TestRoute::statusOnly(500));
        const int connections = m_server.acceptedConnections();

        QThread thread;
        auto *worker = new DownloadWorker(0);
        worker->setLocations(m_server.url(), m_install);
        worker->moveToThread(&thread);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QSignalSpy finished(worker, &DownloadWorker::downloadFinished);
        thread.start();
        TaskInfo t;
        t.path = "/big.bin";
        t.hash = hash;
        t.size = size;
        QMetaObject::invokeMethod(worker, "doDownload", Qt::QueuedConnection, Q_ARG(TaskInfo, t));
        QTest::qWait(100);
        worker->requestStop();
        thread.quit();
        // The manager's grace period before it terminates a thread.
        QVERIFY(thread.wait(5000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(2).toString(), QString("用户取消"));
        // Nothing was asked for: the stop came before the kept bytes were all read. (A
        // connection made anyway would reach the server's count by now.)
        QTest::qWait(200);
        QCOMPARE(m_server.acceptedConnections(), connections);
        QCOMPARE(QFileInfo(temporary).size(), size - 1024);
        QVERIFY(QFile::exists(m_install + "/big.bin.~resume"));
    }

private slots:
    // A task's offers are tried in turn within one attempt, each dropped one announced, and
    // the whole file comes last.
    void offersInTurn_data()
    {
        // Each offer "<kind>[:<fault>]", in the task's order; faults: damaged (published with
        // a byte changed), 404, other (a sound frame of another file), long (its manifest Size
        // is one byte more than what is served).
        QTest::addColumn<QString>("offers");
        QTest::addColumn<QStringList>("dropped"); // part of each drop's reason, in order
        QTest::addColumn<int>("delivery");

        const int whole = DownloadWorker::Whole;
        const int decompressed = DownloadWorker::Decompressed;
        const int patched = DownloadWorker::Patched;
        QTest::newRow("compressed file decoded") << "compressed" << QStringList() << decompressed;
        QTest::newRow("damaged compressed file: whole file")
            << "compressed:damaged" << QStringList{"does not decode"} << whole;
        QTest::newRow("compressed file missing: whole file")
            << "compressed:404" << QStringList{"did not download"} << whole;
        QTest::newRow("compressed file of another file: whole file")
            << "compressed:other" << QStringList{"does not match"} << whole;
        QTest::newRow("compressed file shorter than listed: whole file")
            << "compressed:long" << QStringList{"did not download"} << whole;
        QTest::newRow("patch first, used") << "patch compressed" << QStringList() << patched;
        QTest::newRow("damaged patch, then the compressed file")
            << "patch:damaged compressed" << QStringList{"does not decode"} << decompressed;
        QTest::newRow("both fail: whole file")
            << "patch:404 compressed:damaged"
            << QStringList{"did not download", "does not decode"} << whole;
        QTest::newRow("compressed file fails, then the patch")
            << "compressed:other patch" << QStringList{"does not match"} << patched;
    }
    void offersInTurn()
    {
        QFETCH(QString, offers);
        QFETCH(QStringList, dropped);
        QFETCH(int, delivery);
        const QString target = m_install + "/bin/a.dll";
        QByteArray patch;
        TaskInfo t = patchTask(target, &patch);
        QVERIFY(!patch.isEmpty());
        const QByteArray installed = readFile(target);
        t.offers.clear();
        for (const QString &item : offers.split(' ')) {
            const bool compressed = item.startsWith("compressed");
            const QString fault = item.section(':', 1);
            const QString path = compressed ? "/z/a.dll.zst" : "/patches/a.dll.zst";
            QByteArray bytes = compressed ? compressedBody() : patch;
            if (fault == "other") {
                QVERIFY(writeFile(m_dir.filePath("other"), randomBytes(m_body.size(), 43)));
                QString reason;
                QVERIFY(zstdpatch::compress(m_dir.filePath("other"), m_dir.filePath("other.zst"),
                                            3, &reason));
                bytes = readFile(m_dir.filePath("other.zst"));
            }
            // Published damaged: its digests are those of the damaged bytes.
            if (fault == "damaged")
                bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x55);
            TransferOffer listed = offer(compressed ? TransferOffer::Compressed : TransferOffer::Patch,
                                         path, bytes);
            if (fault == "long")
                listed.size += 1;
            m_server.setRoute(path, fault == "404" ? TestRoute::statusOnly(404)
                                                   : TestRoute::bytes(bytes));
            t.offers.append(listed);
        }
        m_server.setRoute("/bin/a.dll", TestRoute::bytes(m_body));

        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QSignalSpy drops(worker.data(), &DownloadWorker::offerDropped);
        QSignalSpy delivered(worker.data(), &DownloadWorker::fileDelivered);
        const Outcome outcome = run(*worker, t);
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(drops.size(), dropped.size());
        for (int i = 0; i < dropped.size(); ++i)
            QVERIFY2(drops.at(i).at(1).toString().contains(dropped.at(i)),
                     qPrintable(drops.at(i).at(1).toString()));
        QCOMPARE(delivered.size(), 1);
        QCOMPARE(delivered.first().at(1).toInt(), delivery);
        QCOMPARE(m_server.requestCount("/bin/a.dll"), delivery == DownloadWorker::Whole ? 1 : 0);
        QCOMPARE(readFile(target), m_body);
        QVERIFY(installed != m_body);
        QCOMPARE(leftovers(), QStringList());
        for (const char *suffix : {".~patch", ".~zst", ".~patched"})
            QVERIFY2(!QFile::exists(target + suffix), suffix);
    }

    void initTestCase()
    {
        QString error;
        QVERIFY2(startHttps(&error), qPrintable(error));
        QVERIFY2(updatertestenv::trustAndStartCurl(m_certificates, &error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        m_server.stop();
        updatertestenv::stopCurl();
    }

    void init()
    {
        m_install = m_dir.filePath(QStringLiteral("install-%1").arg(QTest::currentDataTag()));
        QDir(m_install).removeRecursively();
        QVERIFY(QDir().mkpath(m_install));
        m_server.clearRoutes();
        m_server.setClosing(false);
    }

    void outcomes_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<QString>("extraPath"); // a second route, for redirects
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("err"); // a prefix of the message

        const QByteArray body = m_body;
        const QByteArray file = m_server.url("/f.bin").toUtf8();
        QTest::newRow("success") << TestRoute::bytes(body) << QString() << true << QString();

        TestRoute longer = TestRoute::bytes(body);
        longer.length = TestRoute::Length::Announced;
        longer.announcedLength = body.size() + 1;
        QTest::newRow("announced length differs")
            << longer << QString() << false << "文件长度与更新清单不一致";

        TestRoute tooMany = TestRoute::bytes(body + "x");
        tooMany.length = TestRoute::Length::None;
        QTest::newRow("more bytes, no length")
            << tooMany << QString() << false << "文件长度与更新清单不一致";

        TestRoute tooFew = TestRoute::bytes(body.left(body.size() - 1));
        tooFew.length = TestRoute::Length::None;
        QTest::newRow("fewer bytes, no length")
            << tooFew << QString() << false << "文件长度校验失败";

        QTest::newRow("404") << TestRoute::statusOnly(404) << QString() << false
                             << "下载失败: The requested URL returned error: 404";
        QTest::newRow("500") << TestRoute::statusOnly(500) << QString() << false
                             << "下载失败: The requested URL returned error: 500";

        TestRoute noLocation = TestRoute::statusOnly(301);
        QTest::newRow("3xx without Location")
            << noLocation << QString() << false << "下载服务器返回 HTTP 301";

        QTest::newRow("redirect to http")
            << TestRoute::redirect(302, m_server.plainUrl("/f.bin").toUtf8()) << QString() << false
            << "下载失败: ";
        QTest::newRow("302 with a body, then 200")
            << TestRoute::redirect(302, file) << QString("/f.bin") << true << QString();
        QTest::newRow("301 with a body, then 200")
            << TestRoute::redirect(301, file) << QString("/f.bin") << true << QString();
        QTest::newRow("fourth redirect")
            << TestRoute::redirect(302, m_server.url("/r2").toUtf8()) << QString("chain") << false
            << "下载失败: Maximum (3) redirects followed";

        TestRoute wrong = TestRoute::bytes(randomBytes(body.size(), 8));
        QTest::newRow("wrong content") << wrong << QString() << false << "校验失败(MD5不匹配)";
        QByteArray oneWrongByte = body;
        oneWrongByte[oneWrongByte.size() - 1] = char(oneWrongByte.back() ^ 1);
        QTest::newRow("right length, last byte wrong")
            << TestRoute::bytes(oneWrongByte) << QString() << false << "校验失败(MD5不匹配)";

        TestRoute closed = TestRoute::bytes(body);
        closed.cutAfter = body.size() / 2;
        QTest::newRow("connection closed mid-body") << closed << QString() << false << "下载失败: ";
        closed.cut = TestRoute::Cut::Reset;
        QTest::newRow("connection reset mid-body") << closed << QString() << false << "下载失败: ";
    }
    void outcomes()
    {
        QFETCH(TestRoute, route);
        QFETCH(QString, extraPath);
        QFETCH(bool, ok);
        QFETCH(QString, err);

        m_server.setRoute("/bin/a.dll", route);
        if (extraPath == "chain") {
            for (int i = 2; i <= 4; ++i)
                m_server.setRoute(
                    QStringLiteral("/r%1").arg(i),
                    TestRoute::redirect(302, m_server
                                                 .url(i < 4 ? QStringLiteral("/r%1").arg(i + 1)
                                                            : QStringLiteral("/f.bin"))
                                                 .toUtf8()));
            extraPath = "/f.bin";
        }
        if (!extraPath.isEmpty())
            m_server.setRoute(extraPath, TestRoute::bytes(m_body));

        const QString target = m_install + "/bin/a.dll";
        QVERIFY(writeFile(target, "installed"));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const Outcome outcome = run(*worker, task("/bin/a.dll", m_body));
        QVERIFY2(outcome.err.startsWith(err), qPrintable(outcome.err));
        QCOMPARE(outcome.ok, ok);
        QCOMPARE(outcome.err.isEmpty(), ok);
        QCOMPARE(readFile(target), ok ? m_body : QByteArray("installed"));
        QCOMPARE(leftovers(), QStringList());
    }

    // An error page, or a redirect, whose body never ends. It is not the file: none of it
    // reaches the disk or the progress, and past kErrorBodyLimit the transfer ends as the
    // failure its status makes it instead of reading on.
    void endlessAnswersThatAreNotTheFile_data()
    {
        QTest::addColumn<TestRoute>("route");
        QTest::addColumn<QString>("err"); // the whole message; empty: the file arrives

        const auto endlessly = [](TestRoute route, TestRoute::Length length) {
            route.repeatedTo = kEndlessBody;
            route.length = length;
            return route;
        };
        const TestRoute moved = TestRoute::redirect(302, m_server.url("/f.bin").toUtf8());
        QTest::newRow("404") << endlessly(TestRoute::statusOnly(404), TestRoute::Length::Exact)
                             << "下载失败: The requested URL returned error: 404";
        // libcurl's FAILONERROR is not sure to stop at the headers of a 401 (authentication).
        QTest::newRow("401") << endlessly(TestRoute::statusOnly(401), TestRoute::Length::Exact)
                             << "下载失败: The requested URL returned error: 401";
        QTest::newRow("500 without a length")
            << endlessly(TestRoute::statusOnly(500), TestRoute::Length::None)
            << "下载失败: The requested URL returned error: 500";
        // libcurl reads a redirect's body to its end before it follows, to keep the connection.
        QTest::newRow("302 on a kept connection")
            << endlessly(moved, TestRoute::Length::Exact) << "下载服务器返回 HTTP 302";
        // ... unless the connection ends with the answer: then the body is never read.
        QTest::newRow("302 on a closing connection")
            << endlessly(moved, TestRoute::Length::None) << QString();
        QTest::newRow("300 without Location")
            << endlessly(TestRoute::statusOnly(300), TestRoute::Length::Exact)
            << "下载服务器返回 HTTP 300";
        QTest::newRow("300 without Location or length")
            << endlessly(TestRoute::statusOnly(300), TestRoute::Length::None)
            << "下载服务器返回 HTTP 300";
    }
    void endlessAnswersThatAreNotTheFile()
    {
        QFETCH(TestRoute, route);
        QFETCH(QString, err);
        m_server.setRoute("/bin/a.dll", route);
        m_server.setRoute("/f.bin", TestRoute::bytes(m_body));

        const QString target = m_install + "/bin/a.dll";
        QVERIFY(writeFile(target, "installed"));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const Outcome outcome = run(*worker, task("/bin/a.dll", m_body));
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.ok, err.isEmpty());
        QCOMPARE(readFile(target), err.isEmpty() ? m_body : QByteArray("installed"));
        QCOMPARE(leftovers(), QStringList());
        QVERIFY2(m_server.bodyBytesSent() < kStoppedClientBytes,
                 qPrintable(QString::number(m_server.bodyBytesSent())));
        if (!err.isEmpty()) {
            QCOMPARE(outcome.progress.size(), 0);
            QCOMPARE(m_server.requestCount("/f.bin"), 0);
        }
    }

    void seriesOnOneWorker_data()
    {
        QTest::addColumn<bool>("closing");
        QTest::addColumn<int>("connections");
        QTest::newRow("kept-alive server: one connection") << false << 1;
        QTest::newRow("server closes after each response") << true << 6;
    }
    void seriesOnOneWorker()
    {
        QFETCH(bool, closing);
        QFETCH(int, connections);
        QList<QByteArray> bodies;
        for (int i = 0; i < 6; ++i) {
            bodies << randomBytes(1000 + i * 70000, 20 + i);
            m_server.setRoute(QStringLiteral("/s/%1.bin").arg(i), TestRoute::bytes(bodies.last()));
        }
        m_server.setClosing(closing);
        const int before = m_server.acceptedConnections();
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        QStringList errors;
        for (int i = 0; i < bodies.size(); ++i) {
            const Outcome outcome =
                run(*worker, task(QStringLiteral("/s/%1.bin").arg(i), bodies[i]));
            if (!outcome.ok)
                errors << outcome.err;
        }
        m_server.setClosing(false);
        QCOMPARE(errors, QStringList());
        for (int i = 0; i < bodies.size(); ++i)
            QCOMPARE(readFile(m_install + QStringLiteral("/s/%1.bin").arg(i)), bodies[i]);
        QCOMPARE(m_server.acceptedConnections() - before, connections);
        QCOMPARE(leftovers(), QStringList());
    }

    // (Row names become folder names: no ":" in them, which Windows refuses in a name.)
    // A first attempt leaves part of the file (cut, or stopped); the second is answered as
    // scripted. Each ends with the verified file or today's message, and never with bytes
    // of another version: a failed resumed attempt leaves nothing to resume, so a third
    // asks for the whole file and succeeds.
    void resume_data()
    {
        QTest::addColumn<QByteArray>("firstEtag"); // of the first response
        QTest::addColumn<bool>("firstStops");      // stopped instead of cut
        QTest::addColumn<bool>("entryChanged");    // the second attempt is for another Hash
        QTest::addColumn<TestRoute>("second");
        QTest::addColumn<bool>("askedRange"); // the second request carried Range and If-Range
        QTest::addColumn<bool>("wholeBody");  // the second attempt received the whole file
        QTest::addColumn<QString>("err");     // of the second attempt; empty: success

        const QByteArray v1 = "\"v1\"";
        TestRoute same = TestRoute::bytes(m_body);
        same.etag = v1;
        QTest::newRow("resumed") << v1 << false << false << same << true << false << QString();
        QTest::newRow("resumed after a stop")
            << v1 << true << false << same << true << false << QString();

        TestRoute ignored = same;
        ignored.ranges = TestRoute::Ranges::Ignore;
        QTest::newRow("range ignored, 200 from byte 0")
            << v1 << false << false << ignored << true << true << QString();
        TestRoute refused = same;
        refused.ranges = TestRoute::Ranges::Refuse;
        QTest::newRow("416, asked again from byte 0")
            << v1 << false << false << refused << true << true << QString();
        TestRoute republished = same;
        republished.etag = "\"v2\"";
        QTest::newRow("file republished, If-Range gets the whole file")
            << v1 << false << false << republished << true << true << QString();

        TestRoute wrongStart = same;
        wrongStart.ranges = TestRoute::Ranges::WrongStart;
        QTest::newRow("Content-Range starts elsewhere")
            << v1 << false << false << wrongStart << true << false << "文件长度与更新清单不一致";
        TestRoute wrongTotal = same;
        wrongTotal.ranges = TestRoute::Ranges::WrongTotal;
        QTest::newRow("Content-Range names another total")
            << v1 << false << false << wrongTotal << true << false << "文件长度与更新清单不一致";
        TestRoute foreign = TestRoute::bytes(randomBytes(m_body.size(), 30));
        foreign.etag = v1; // a server that changed the file and kept its tag
        QTest::newRow("foreign tail under the same tag")
            << v1 << false << false << foreign << true << false << "校验失败(MD5不匹配)";
        TestRoute cutAgain = same;
        cutAgain.cutAfter = 20 * 1024;
        QTest::newRow("cut again, more kept, then done")
            << v1 << false << false << cutAgain << true << false << "下载失败: ";

        QTest::newRow("no validator, nothing kept")
            << QByteArray() << false << false << same << false << true << QString();
        QTest::newRow("weak tag, nothing kept")
            << QByteArray("W/\"v1\"") << false << false << same << false << true << QString();
        QTest::newRow("kept bytes of another entry are dropped")
            << v1 << false << true << same << false << true << QString();
    }
    void resume()
    {
        QFETCH(QByteArray, firstEtag);
        QFETCH(bool, firstStops);
        QFETCH(bool, entryChanged);
        QFETCH(TestRoute, second);
        QFETCH(bool, askedRange);
        QFETCH(bool, wholeBody);
        QFETCH(QString, err);

        const QString target = m_install + "/bin/a.dll";
        QVERIFY(writeFile(target, "installed"));
        TestRoute first = TestRoute::bytes(m_body);
        first.etag = firstEtag;
        if (firstStops) {
            first.trickleBytes = 16 * 1024;
            first.trickleIntervalMs = 20;
        } else {
            first.cutAfter = 120 * 1024;
        }
        m_server.setRoute("/bin/a.dll", first);
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        if (firstStops) {
            connect(
                worker.data(), &DownloadWorker::progressUpdated, worker.data(),
                [&](int, qlonglong received) {
                    if (received >= 64 * 1024)
                        worker->requestStop();
                },
                Qt::DirectConnection);
        }
        Outcome outcome = run(*worker, task("/bin/a.dll", m_body));
        QVERIFY(!outcome.ok);
        const qint64 kept = QFileInfo(target + ".~tmp").size();
        QVERIFY2((kept > 0) == firstEtag.startsWith('"'),
                 qPrintable(QString("%1 bytes kept after: %2").arg(kept).arg(outcome.err)));
        if (firstStops) // a stopped worker stays stopped
            worker.reset(newWorker(m_server.url()));

        m_server.clearRoutes();
        m_server.setRoute("/bin/a.dll", second);
        TaskInfo secondTask = task("/bin/a.dll", m_body);
        if (entryChanged) {
            // A new release of the file under the same address.
            const QByteArray newer = m_body + "2";
            second.body = newer;
            m_server.setRoute("/bin/a.dll", second);
            secondTask = task("/bin/a.dll", newer);
        }
        outcome = run(*worker, secondTask);
        QCOMPARE(outcome.err.isEmpty(), err.isEmpty());
        QVERIFY2(outcome.err.startsWith(err), qPrintable(outcome.err));
        const QList<TestHttpsServer::Request> requests = m_server.requests();
        QVERIFY(!requests.isEmpty());
        QCOMPARE(header(requests.first(), "Range"),
                 askedRange ? "bytes=" + QByteArray::number(kept) + '-' : QByteArray());
        QCOMPARE(header(requests.first(), "If-Range"), askedRange ? firstEtag : QByteArray());
        QCOMPARE(header(requests.last(), "Range").isEmpty(), requests.size() > 1 || !askedRange);
        if (err.isEmpty()) {
            QCOMPARE(readFile(target), entryChanged ? m_body + "2" : m_body);
            // Every response's body reached its end, so the last report holds its length.
            QVERIFY(!outcome.progress.isEmpty());
            const qint64 bodyBytes = outcome.progress.last().at(1).toLongLong();
            QCOMPARE(bodyBytes, wholeBody ? secondTask.size : m_body.size() - kept);
            QCOMPARE(leftovers(), QStringList());
            return;
        }
        QCOMPARE(readFile(target), QByteArray("installed"));

        // The third attempt: a bad answer left nothing to resume, a cut one more than before.
        const bool keptMore = second.cutAfter >= 0;
        QCOMPARE(QFileInfo(target + ".~tmp").size(),
                 keptMore ? qint64(kept + second.cutAfter) : qint64(0));
        m_server.clearRoutes();
        m_server.setRoute("/bin/a.dll", same(firstEtag));
        outcome = run(*worker, task("/bin/a.dll", m_body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(target), m_body);
        QCOMPARE(header(m_server.requests().first(), "Range"),
                 keptMore ? "bytes=" + QByteArray::number(kept + second.cutAfter) + '-'
                          : QByteArray());
        QCOMPARE(leftovers(), QStringList());
    }

    // Every transfer ends by its deadline: what its response carries at the floor rate (the
    // base, time for a connection, is left out here). The server sends a piece every tick,
    // forty times the low-speed limit (the updater's own, 1 KiB/s over 30 s), and each row
    // puts the floor eight times above or below that pace: whether the transfer outlives its
    // deadline is the pace's doing, as a loaded or emulated machine only slows it further.
    // A transfer cut by its deadline ends as a stalled one does, its bytes kept for the next
    // attempt.
    void deadline_data()
    {
        QTest::addColumn<bool>("patch");        // the task's patch is served, not the file
        QTest::addColumn<int>("pieces");        // the file's size
        QTest::addColumn<int>("keptPieces");    // of it, left by an earlier attempt
        QTest::addColumn<bool>("rangeIgnored"); // the server answers the rest with the whole
        QTest::addColumn<double>("floorOverPace");
        QTest::addColumn<bool>("completes");

        // 32 ticks, while the trickle takes 256.
        QTest::newRow("trickled below the floor, cut")
            << false << 256 << 0 << false << 8.0 << false;
        // 32 ticks of trickle, a deadline of 256.
        QTest::newRow("steady above the floor, done") << false << 32 << 0 << false << 0.125 << true;
        // Once the answer is the rest, the deadline is 4 ticks; the whole file's, which holds
        // until then, would be 256, eight times what the rest's trickle takes.
        QTest::newRow("resumed, the rest alone counts, cut")
            << false << 2048 << 2016 << false << 8.0 << false;
        // The whole file's trickle takes 64 ticks, its deadline 512; the rest's would be 8.
        QTest::newRow("resumed, the whole file when it comes, done")
            << false << 64 << 63 << true << 0.125 << true;
        // About 50 pieces of patch against a deadline of about 6 ticks.
        QTest::newRow("patch trickled below the floor, cut")
            << true << 0 << 0 << false << 8.0 << false;
    }
    void deadline()
    {
        QFETCH(bool, patch);
        QFETCH(int, pieces);
        QFETCH(int, keptPieces);
        QFETCH(bool, rangeIgnored);
        QFETCH(double, floorOverPace);
        QFETCH(bool, completes);
        constexpr int kPiece = 2 * 1024;
        constexpr int kTickMs = 50;

        const QString target = m_install + "/bin/a.dll";
        QByteArray served;
        TaskInfo t;
        QString path;
        if (patch) {
            t = patchTask(target, &served);
            path = "/patches/a.dll.zst";
            m_server.setRoute("/bin/a.dll", TestRoute::bytes(m_body));
        } else {
            served = randomBytes(pieces * kPiece, 50);
            t = task("/bin/a.dll", served);
            path = "/bin/a.dll";
            QVERIFY(writeFile(target, "installed"));
        }
        QVERIFY(!served.isEmpty());
        const QByteArray installed = readFile(target);
        const QByteArray wanted = patch ? m_body : served;
        const QString temporary = target + (patch ? ".~patch" : ".~tmp");
        const qint64 kept = qint64(keptPieces) * kPiece;
        if (kept > 0) {
            QVERIFY(writeFile(temporary, served.left(int(kept))));
            QVERIFY(
                partialdownload::writeRecord(temporary, {served.size(), md5(served), "\"v1\""}));
        }
        TestRoute trickle = TestRoute::bytes(served);
        trickle.etag = "\"v1\"";
        if (rangeIgnored)
            trickle.ranges = TestRoute::Ranges::Ignore;
        trickle.trickleBytes = kPiece;
        trickle.trickleIntervalMs = kTickMs;
        m_server.setRoute(path, trickle);

        DownloadWorker::TransferLimits limits;
        limits.deadlineBaseMs = 0;
        limits.slowestBytesPerSecond = qint64(kPiece * (1000.0 / kTickMs) * floorOverPace);
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        worker->setTransferLimits(limits);
        QSignalSpy drops(worker.data(), &DownloadWorker::offerDropped);
        QElapsedTimer clock;
        clock.start();
        const Outcome outcome = run(*worker, t);
        if (completes) {
            QVERIFY2(outcome.ok, qPrintable(outcome.err));
            QCOMPARE(readFile(target), wanted);
            QCOMPARE(leftovers(), QStringList());
            return;
        }
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.err.startsWith("下载失败: Operation timed out after "),
                 qPrintable(outcome.err));
        // Not before its deadline; how long after is the machine's business.
        QVERIFY(clock.elapsed() >=
                transferDeadlineMs(served.size() - kept, 0, limits.slowestBytesPerSecond));
        QCOMPARE(readFile(target), installed);
        // A patch cut on the way stays offered, as one cut by a stall does. (A request may not
        // have reached the server: on a slow machine the connection alone can outlast a row's
        // deadline, which ends the transfer the same way.)
        QCOMPARE(drops.size(), 0);
        QVERIFY(m_server.requestCount("/bin/a.dll") <= (patch ? 0 : 1));
        // What had arrived by then, and what was kept before, stays for the next attempt.
        const qint64 onDisk = QFileInfo(temporary).size();
        QVERIFY2(onDisk >= kept && onDisk < served.size(), qPrintable(QString::number(onDisk)));
        QCOMPARE(partialdownload::resumableBytes(temporary, served.size(), md5(served)), onDisk);

        // The next attempt, from a server that keeps up, asks only for the rest (under the
        // updater's own limits: the row's are no measure for a transfer at full speed).
        m_server.clearRoutes();
        trickle.trickleBytes = 0;
        m_server.setRoute(path, trickle);
        worker->setTransferLimits(DownloadWorker::TransferLimits());
        const Outcome retried = run(*worker, t);
        QVERIFY2(retried.ok, qPrintable(retried.err));
        QCOMPARE(header(m_server.requests().first(), "Range"),
                 onDisk > 0 ? "bytes=" + QByteArray::number(onDisk) + '-' : QByteArray());
        QCOMPARE(readFile(target), wanted);
        QCOMPARE(leftovers(), QStringList());
    }

    // The transfer's faults, a row each: the scenario that shows it.
    void transferFaults_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("status");
        for (const int status : {503, 502, 500, 429, 408})
            QTest::addRow("%d while resuming keeps the bytes", status) << "resume answered" << status;
        QTest::newRow("404 while resuming drops the bytes") << "resume answered" << 404;
        QTest::newRow("a cut patch resumes") << "cut patch" << 0;
        QTest::newRow("a cut compressed file resumes") << "cut compressed file" << 0;
        QTest::newRow("a weak ETag sends no If-Range") << "weak tag" << 0;
        QTest::newRow("a 206 with another validator fails") << "other version" << 0;
        QTest::newRow("kept whole-file bytes survive a patch") << "kept and patched" << 0;
        QTest::newRow("stale records removed") << "stale" << 0;
        QTest::newRow("totals count a cut attempt's bytes") << "totals" << 0;
        QTest::newRow("stop while hashing kept bytes ends the thread") << "stop hashing" << 0;
    }
    void transferFaults()
    {
        QFETCH(QString, scenario);
        QFETCH(int, status);
        const QHash<QString, std::function<void()>> scenarios = {
            {"resume answered", [&] { resumeAnsweredWith(status); }},
            {"cut patch", [&] { cutOfferResumes(false); }},
            {"cut compressed file", [&] { cutOfferResumes(true); }},
            {"weak tag", [&] { weakTagIsNotResumed(); }},
            {"other version", [&] { otherVersionIn206Fails(); }},
            {"kept and patched", [&] { keptBytesSurviveAPatch(); }},
            {"stale", [&] { staleRecordsRemoved(); }},
            {"totals", [&] { totalsCountACutAttempt(); }},
            {"stop hashing", [&] { stopWhileHashingKeptBytes(); }},
        };
        QVERIFY(scenarios.contains(scenario));
        scenarios.value(scenario)();
    }

    // A task with a patch from the installed version. However the patch path fails, the
    // file comes whole in the same attempt, the patch is reported dropped once, and the
    // installed file is never left half-patched.
    void patches_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("dropped"); // part of the reason; empty: the patch was used
        QTest::addColumn<bool>("inUse");
        QTest::addColumn<PatchFormat>("format"); // as the task lists it

        const PatchFormat zstd = PatchFormat::Zstd;
        const PatchFormat bsdiff = PatchFormat::Bsdiff;
        QTest::newRow("applied") << ""
                                 << "" << false << zstd;
        QTest::newRow("applied to a file in use") << ""
                                                  << "" << true << zstd;
        QTest::newRow("patch missing, 404") << "404"
                                            << "did not download" << false << zstd;
        QTest::newRow("patch damaged, its digest") << "damaged"
                                                   << "MD5" << false << zstd;
        QTest::newRow("installed file changed since the comparison")
            << "installed"
            << "does not decode" << false << zstd;
        QTest::newRow("patch makes another file") << "other"
                                                  << "does not match" << false << zstd;
        QTest::newRow("patch fine, whole file fails too") << "404 both"
                                                          << "did not download" << false << zstd;
        QTest::newRow("executable class, applied") << ""
                                                   << "" << false << bsdiff;
        QTest::newRow("executable class, applied to a file in use") << ""
                                                                    << "" << true << bsdiff;
        // Its records add to whatever the old bytes are: only the digests see the change.
        QTest::newRow("executable class, installed file changed since the comparison")
            << "installed"
            << "does not match" << false << bsdiff;
        QTest::newRow("executable class, makes another file")
            << "other"
            << "does not match" << false << bsdiff;
        // The manifest is signed and names the format; a patch of the other one is refused.
        QTest::newRow("executable class listed, zstd's served") << "other format"
                                                                << "magic" << false << bsdiff;
        QTest::newRow("zstd's listed, executable class served")
            << "other format"
            << "not a zstd frame" << false << zstd;
    }
    void patches()
    {
        QFETCH(QString, fault);
        QFETCH(QString, dropped);
        QFETCH(bool, inUse);
        QFETCH(PatchFormat, format);

        QByteArray installed = m_body;
        installed.replace(1000, 3000, randomBytes(3000, 40));
        QByteArray patchTarget = m_body;
        if (fault == "other")
            patchTarget[50000] = char(patchTarget[50000] ^ 1);
        const QString target = m_install + "/bin/a.dll";
        QVERIFY(writeFile(target, installed));
        QVERIFY(writeFile(m_dir.filePath("new"), patchTarget));
        const QString patchFile = m_dir.filePath("a.dll.zst");
        const bool makeBsdiff = (format == PatchFormat::Bsdiff) != (fault == "other format");
        QByteArray patch;
        if (makeBsdiff) {
            // The two files differ in place: one record whose diff bytes carry the change.
            bsdpatch::Streams streams;
            streams.controls = {{std::uint64_t(installed.size()), 0, 0}};
            for (int i = 0; i < installed.size(); ++i)
                streams.diff.push_back(std::uint8_t(patchTarget[i] - installed[i]));
            std::vector<std::uint8_t> bytes;
            QCOMPARE(QString::fromStdString(
                         bsdpatch::encode(streams, std::uint64_t(installed.size()),
                                          std::uint64_t(patchTarget.size()), 19, &bytes)),
                     QString());
            patch = QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
        } else {
            QString reason;
            QVERIFY2(zstdpatch::make(target, m_dir.filePath("new"), patchFile, 19, &reason),
                     qPrintable(reason));
            patch = readFile(patchFile);
        }
        QVERIFY(patch.size() < m_body.size() / 4);

        TaskInfo t = task("/bin/a.dll", m_body);
        t.offers = {offer(TransferOffer::Patch, "/patches/a.dll.zst", patch, format)};
        if (fault == "installed") {
            QByteArray changed = installed;
            changed[100000] = char(changed[100000] ^ 1);
            QVERIFY(writeFile(target, changed));
        }
        const QByteArray installedNow = readFile(target);
        QByteArray served = patch;
        if (fault == "damaged")
            served[served.size() / 2] = char(served[served.size() / 2] ^ 1);
        m_server.setRoute("/patches/a.dll.zst", fault.startsWith("404") ? TestRoute::statusOnly(404)
                                                                        : TestRoute::bytes(served));
        m_server.setRoute("/bin/a.dll", fault == "404 both" ? TestRoute::statusOnly(404)
                                                            : TestRoute::bytes(m_body));

        InUseInstaller installer;
        installer.target = target;
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        if (inUse)
            worker->setFileInstaller(&installer);
        QSignalSpy drops(worker.data(), &DownloadWorker::offerDropped);
        QSignalSpy delivered(worker.data(), &DownloadWorker::fileDelivered);
        const Outcome outcome = run(*worker, t);

        QCOMPARE(drops.size(), dropped.isEmpty() ? 0 : 1);
        if (!dropped.isEmpty())
            QVERIFY2(drops.first().at(1).toString().contains(dropped),
                     qPrintable(drops.first().at(1).toString()));
        QCOMPARE(m_server.requestCount("/bin/a.dll"), dropped.isEmpty() ? 0 : 1);
        QCOMPARE(leftovers(), QStringList());
        QVERIFY(!QFile::exists(target + ".~patch"));
        if (fault == "404 both") {
            QVERIFY(!outcome.ok);
            QCOMPARE(readFile(target), installedNow);
            QCOMPARE(delivered.size(), 0);
            return;
        }
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(target), m_body);
        QCOMPARE(delivered.size(), 1);
        const int how = dropped.isEmpty() ? DownloadWorker::Patched : DownloadWorker::Whole;
        QCOMPARE(delivered.first().at(1).toInt(), how);
        QCOMPARE(delivered.first().at(3).toLongLong(),
                 dropped.isEmpty() ? qint64(patch.size()) : qint64(m_body.size()));
        if (inUse) {
            QCOMPARE(readFile(target + "_Old"), installed);
            QCOMPARE(installer.scheduled, QStringList{target + "_Old"});
        }
    }

    // Whatever a failure leaves in the kept handle and its connection, the next task on the
    // same worker starts clean.
    void nextTaskAfterAFailure_data()
    {
        QTest::addColumn<TestRoute>("failing");
        QTest::addColumn<QString>("err"); // a prefix of the message

        const QByteArray body = m_body;
        TestRoute longer = TestRoute::bytes(body);
        longer.length = TestRoute::Length::Announced;
        longer.announcedLength = body.size() + 1;
        QTest::newRow("wrong length") << longer << "文件长度与更新清单不一致";
        QTest::newRow("404") << TestRoute::statusOnly(404) << "下载失败: ";
        // Ended by the progress callback in the middle of the body, as a stop ends a transfer.
        TestRoute running = TestRoute::bytes(body + randomBytes(256 * 1024, 12));
        running.length = TestRoute::Length::None;
        running.trickleBytes = 16 * 1024;
        running.trickleIntervalMs = 1;
        QTest::newRow("stopped mid-body") << running << "文件长度与更新清单不一致";
        QTest::newRow("wrong digest")
            << TestRoute::bytes(randomBytes(body.size(), 13)) << "校验失败(MD5不匹配)";
        TestRoute reset = TestRoute::bytes(body);
        reset.cutAfter = body.size() / 2;
        reset.cut = TestRoute::Cut::Reset;
        QTest::newRow("reset mid-body") << reset << "下载失败: ";
        reset.cutAfter = 0;
        QTest::newRow("reset after the head") << reset << "下载失败: ";
        QTest::newRow("redirect to http")
            << TestRoute::redirect(302, m_server.plainUrl("/ok.bin").toUtf8()) << "下载失败: ";
    }
    void nextTaskAfterAFailure()
    {
        QFETCH(TestRoute, failing);
        QFETCH(QString, err);
        m_server.setRoute("/ok.bin", TestRoute::bytes(m_body));
        m_server.setRoute("/bad.bin", failing);
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        // A kept connection first, so that the failure happens on a reused one.
        Outcome outcome = run(*worker, task("/ok.bin", m_body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QVERIFY(writeFile(m_install + "/bad.bin", "installed"));
        outcome = run(*worker, task("/bad.bin", m_body));
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.err.startsWith(err), qPrintable(outcome.err));
        QCOMPARE(readFile(m_install + "/bad.bin"), QByteArray("installed"));
        QCOMPARE(m_server.requestCount("/bad.bin"), 1);

        const QByteArray next = randomBytes(m_body.size(), 14);
        m_server.setRoute("/next.bin", TestRoute::bytes(next));
        outcome = run(*worker, task("/next.bin", next));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(m_install + "/next.bin"), next);
        QCOMPARE(leftovers(), QStringList());
    }

    // The trust store built by a worker's first connection and handed to its later ones
    // decides exactly as before: refused at first, and again on a new connection after a
    // trusted one.
    void untrustedPeersAreRefusedOnEveryNewConnection_data() { untrustedPeersAreRefused_data(); }
    void untrustedPeersAreRefusedOnEveryNewConnection()
    {
        QFETCH(int, which);
        TestHttpsServer bad;
        QVERIFY(bad.start(m_certificates, TestCertificates::Server(which)));
        bad.setRoute("/a.bin", TestRoute::bytes(m_body));
        m_server.setRoute("/a.bin", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(bad.url()));
        for (int round = 0; round < 2; ++round) {
            worker->setLocations(bad.url(), m_install);
            Outcome outcome = run(*worker, task("/a.bin", m_body));
            QVERIFY(!outcome.ok);
            QVERIFY2(outcome.err.startsWith("下载失败: "), qPrintable(outcome.err));
            QVERIFY(!QFile::exists(m_install + "/a.bin"));

            worker->setLocations(m_server.url(), m_install);
            outcome = run(*worker, task("/a.bin", m_body));
            QVERIFY2(outcome.ok, qPrintable(outcome.err));
            QVERIFY(QFile::remove(m_install + "/a.bin"));
        }
        QCOMPARE(bad.requestCount("/a.bin"), 0);
        QCOMPARE(bad.acceptedConnections(), 2);
        QCOMPARE(leftovers(), QStringList());
    }

    void untrustedPeersAreRefused_data()
    {
        QTest::addColumn<int>("which");
        QTest::newRow("other host name") << int(TestCertificates::Server::WrongHost);
        QTest::newRow("untrusted CA") << int(TestCertificates::Server::Untrusted);
    }
    void untrustedPeersAreRefused()
    {
        QFETCH(int, which);
        TestHttpsServer server;
        QVERIFY(server.start(m_certificates, TestCertificates::Server(which)));
        server.setRoute("/a.bin", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(server.url()));
        const Outcome outcome = run(*worker, task("/a.bin", m_body));
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.err.startsWith("下载失败: "), qPrintable(outcome.err));
        QVERIFY(!QFile::exists(m_install + "/a.bin"));
        QCOMPARE(leftovers(), QStringList());
    }

    void systemStoreAloneDoesNotTrustTheTestCa()
    {
        setExtraCaPem(QByteArray());
        m_server.setRoute("/a.bin", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const Outcome outcome = run(*worker, task("/a.bin", m_body));
        setExtraCaPem(m_certificates.caPem());
        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.err.startsWith("下载失败: "), qPrintable(outcome.err));
    }

    void progressIsThrottled_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("with length") << true;
        QTest::newRow("without length") << false;
    }
    void progressIsThrottled()
    {
        QFETCH(bool, announced);
        const QByteArray body = randomBytes(1024 * 1024 + 100, 9);
        TestRoute route = TestRoute::bytes(body);
        route.length = announced ? TestRoute::Length::Exact : TestRoute::Length::None;
        route.trickleBytes = 16 * 1024; // many small reads, so throttling has work to do
        route.trickleIntervalMs = 1;
        m_server.setRoute("/big.bin", route);
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        const Outcome outcome = run(*worker, task("/big.bin", body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QVERIFY(!outcome.progress.isEmpty());
        qint64 previous = 0;
        for (const auto &call : outcome.progress) {
            QCOMPARE(call.at(0).toInt(), 3);
            const qint64 received = call.at(1).toLongLong();
            QCOMPARE(call.at(2).toLongLong(), announced ? qint64(body.size()) : 0);
            // Without a length the end is not known, so the last step is throttled too; how
            // the bytes arrive decides whether a last report lands on the end.
            if (received != body.size() || !announced)
                QVERIFY2(received - previous >= 65536, qPrintable(QString::number(received)));
            previous = received;
        }
        if (announced)
            QCOMPARE(outcome.progress.last().at(1).toLongLong(), qint64(body.size()));
        else
            QVERIFY(previous <= body.size());
    }

    void filesOnDisk()
    {
        m_server.setRoute("/new/dir/a.bin", TestRoute::bytes(m_body));
        m_server.setRoute("/b.bin", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));

        // A new file in a new sub-folder.
        Outcome outcome = run(*worker, task("/new/dir/a.bin", m_body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(m_install + "/new/dir/a.bin"), m_body);

        // A larger left-over temporary file is truncated, not appended to.
        QVERIFY(writeFile(m_install + "/b.bin.~tmp", randomBytes(m_body.size() * 2, 10)));
        outcome = run(*worker, task("/b.bin", m_body));
        QVERIFY2(outcome.ok, qPrintable(outcome.err));
        QCOMPARE(readFile(m_install + "/b.bin"), m_body);
        QCOMPARE(leftovers(), QStringList());
    }

    void targetInUse_data()
    {
        QTest::addColumn<bool>("failFinalRename");
        QTest::newRow("moved aside") << false;
        QTest::newRow("final rename fails: old file moved back") << true;
    }
    void targetInUse()
    {
        QFETCH(bool, failFinalRename);
        m_server.setRoute("/Update.exe", TestRoute::bytes(m_body));
        const QString target = m_install + "/Update.exe";
        QVERIFY(writeFile(target, "running updater"));
        QVERIFY(writeFile(target + "_Old", "stale from an earlier update"));

        InUseInstaller installer;
        installer.target = target;
        installer.failFinalRename = failFinalRename;
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        worker->setFileInstaller(&installer);
        const Outcome outcome = run(*worker, task("/Update.exe", m_body));

        QCOMPARE(leftovers(), QStringList());
        if (!failFinalRename) {
            QCOMPARE(installer.scheduled, QStringList{target + "_Old"});
            QCOMPARE(installer.targetWhenScheduled, QList<QByteArray>{m_body});
            QVERIFY2(outcome.ok, qPrintable(outcome.err));
            QCOMPARE(readFile(target), m_body);
            QCOMPARE(readFile(target + "_Old"), QByteArray("running updater"));
        } else {
            QVERIFY(!outcome.ok);
            QCOMPARE(outcome.err, QString("重命名失败"));
            QCOMPARE(readFile(target), QByteArray("running updater"));
            QVERIFY(!QFile::exists(target + "_Old"));
            QCOMPARE(installer.scheduled, QStringList());
        }
    }

    void stopBeforeTheTask()
    {
        m_server.setRoute("/sub/a.bin", TestRoute::bytes(m_body));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        worker->stopWork();
        for (int i = 0; i < 2; ++i) {
            const Outcome outcome = run(*worker, task("/sub/a.bin", m_body));
            QVERIFY(!outcome.ok);
            QCOMPARE(outcome.err, QString("用户取消"));
        }
        QVERIFY(!QFileInfo::exists(m_install + "/sub"));
        QCOMPARE(m_server.requestCount("/sub/a.bin"), 0);
    }

    void stopWhileReceiving_data()
    {
        QTest::addColumn<bool>("atTheEnd");
        QTest::newRow("during the transfer") << false;
        QTest::newRow("after the last byte") << true;
    }
    void stopWhileReceiving()
    {
        QFETCH(bool, atTheEnd);
        const QByteArray body = randomBytes(512 * 1024, 11);
        TestRoute route = TestRoute::bytes(body);
        route.trickleBytes = 64 * 1024;
        route.trickleIntervalMs = atTheEnd ? 1 : 200;
        m_server.setRoute("/a.bin", route);
        QVERIFY(writeFile(m_install + "/a.bin", "installed"));

        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        // Runs on the worker's thread, inside the transfer.
        connect(
            worker.data(), &DownloadWorker::progressUpdated, worker.data(),
            [&](int, qlonglong received, qlonglong total) {
                if (!atTheEnd || received == total)
                    worker->requestStop();
            },
            Qt::DirectConnection);
        const Outcome outcome = run(*worker, task("/a.bin", body));
        QVERIFY(!outcome.ok);
        QCOMPARE(outcome.err, QString("用户取消"));
        QCOMPARE(readFile(m_install + "/a.bin"), QByteArray("installed"));
        QCOMPARE(leftovers(), QStringList());
    }

#ifdef Q_OS_WIN
    // A scanner that opens each new file as soon as it is written and lets nobody else read it
    // meanwhile (share modes exist on Windows only). The digest of the bytes written matches,
    // but the file on disk cannot be read back: the task fails with the MD5 message, the
    // installed file stays, and the next attempt, once the scanner is done, succeeds.
    void unreadableTemporaryFile()
    {
        const QByteArray body = randomBytes(256 * 1024, 12);
        m_server.setRoute("/a.bin", TestRoute::bytes(body));
        QVERIFY(writeFile(m_install + "/a.bin", "installed"));
        const std::wstring temporary =
            QDir::toNativeSeparators(m_install + "/a.bin.~tmp").toStdWString();

        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        HANDLE scanner = INVALID_HANDLE_VALUE;
        // Runs on the worker's thread, inside the transfer, once the last byte is written.
        const auto connection = connect(
            worker.data(), &DownloadWorker::progressUpdated, worker.data(),
            [&](int, qlonglong received, qlonglong total) {
                if (received == total && scanner == INVALID_HANDLE_VALUE)
                    scanner = CreateFileW(temporary.c_str(), GENERIC_READ, FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            },
            Qt::DirectConnection);
        const Outcome held = run(*worker, task("/a.bin", body));
        disconnect(connection);
        QVERIFY2(scanner != INVALID_HANDLE_VALUE, "the scanner could not open the file");
        CloseHandle(scanner);
        QVERIFY(!held.ok);
        QCOMPARE(held.err, QString("校验失败(MD5不匹配)"));
        QCOMPARE(readFile(m_install + "/a.bin"), QByteArray("installed"));

        const Outcome again = run(*worker, task("/a.bin", body));
        QVERIFY2(again.ok, qPrintable(again.err));
        QCOMPARE(readFile(m_install + "/a.bin"), body);
        QCOMPARE(leftovers(), QStringList());
    }
#endif

    // A signed manifest's Sha256 is checked after the MD5; an unsigned one carries none.
    void sha256Check_data()
    {
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<QString>("err"); // empty: installed
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(m_body, QCryptographicHash::Sha256).toHex());
        QTest::newRow("none: unsigned manifest") << QString() << QString();
        QTest::newRow("matching, upper case") << digest.toUpper() << QString();
        QTest::newRow("MD5 matches, Sha256 does not")
            << QString(64, 'e') << QString("校验失败(SHA-256不匹配)");
    }
    void sha256Check()
    {
        QFETCH(QString, sha256);
        QFETCH(QString, err);
        m_server.setRoute("/bin/a.dll", TestRoute::bytes(m_body));
        const QString target = m_install + "/bin/a.dll";
        QVERIFY(writeFile(target, "installed"));
        QScopedPointer<DownloadWorker> worker(newWorker(m_server.url()));
        TaskInfo t = task("/bin/a.dll", m_body);
        t.sha256 = sha256;
        const Outcome outcome = run(*worker, t);
        QCOMPARE(outcome.err, err);
        QCOMPARE(outcome.ok, err.isEmpty());
        QCOMPARE(readFile(target), err.isEmpty() ? m_body : QByteArray("installed"));
        QCOMPARE(leftovers(), QStringList());
    }

    void md5MatchesIgnoresCase()
    {
        const QString path = m_install + "/h.bin";
        QVERIFY(writeFile(path, m_body));
        QVERIFY(DownloadWorker::md5Matches(path, md5(m_body).toUpper()));
        QVERIFY(DownloadWorker::md5Matches(path, md5(m_body)));
        QVERIFY(!DownloadWorker::md5Matches(path, md5("other")));
        QVERIFY(!DownloadWorker::md5Matches(m_install + "/missing", md5(m_body)));
    }
};

QTEST_GUILESS_MAIN(TestDownloadWorker)
#include "tst_downloadworker.moc"
