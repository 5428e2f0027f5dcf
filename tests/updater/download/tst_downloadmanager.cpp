/*
 * Runs a DownloadManager through loadManifest against a temporary directory and checks which
 * signals come out, when they come, and whether the comparison thread goes away again. A refused
 * or empty manifest is answered inside the call; otherwise a thread hashes the local files and its
 * result arrives through the event loop, as prepareReady or alreadyLatest. Test rows share one
 * updater log, started before the first of them, but get a fresh directory each. In each test the
 * thread count is read before the manager exists, and spies are attached before loadManifest,
 * since later ones would miss the immediate signals.
 */
#include "downloadmanager.h"
#include "testmanifest.h"
#include "threadcount.h"
#include "updaterlog.h"
#include "updatertestenv.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

namespace {

const QString kRoot = QStringLiteral("https://server/app/");

// The parent directory has to exist, as QFile does not create it. An existing file is truncated,
// and a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Every signal of one manager, recorded in order of arrival.
struct Signals
{
    explicit Signals(DownloadManager *manager)
        : error(manager, &DownloadManager::error),
          alreadyLatest(manager, &DownloadManager::alreadyLatest),
          prepareReady(manager, &DownloadManager::prepareReady),
          allDone(manager, &DownloadManager::allDone),
          totalProgress(manager, &DownloadManager::totalProgress),
          totalSpeed(manager, &DownloadManager::totalSpeed)
    {
    }
    // Counts emissions of all six signals, progress included, so a total of 1 next to one expected
    // signal proves that nothing else was emitted.
    int total() const
    {
        return error.size() + alreadyLatest.size() + prepareReady.size() + allDone.size() +
               totalProgress.size() + totalSpeed.size();
    }
    QSignalSpy error, alreadyLatest, prepareReady, allDone, totalProgress, totalSpeed;
};

} // namespace

class TestDownloadManager : public QObject
{
    Q_OBJECT

private:
    QTranslator m_translator;
    QScopedPointer<QTemporaryDir> m_dest;

    QString dest() const { return m_dest->path(); }

    // Reads the whole log anew on each call and gives an empty string if it can't be opened.
    // Offsets into it are in characters of the decoded text, not bytes of the file.
    QString logText() const
    {
        QFile file(g_pUpdaterLog->filePath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // A comparison that takes a while: one sparse file of the largest allowed size, of the
    // right length, so that it is hashed whole.
    QByteArray slowManifest()
    {
        // resize sets the length of 512 MiB (512 * 1024 * 1024 = 536870912) without writing the
        // data. An empty result means the file could not be made, which callers check before they
        // go on.
        QFile file(dest() + "/big.bin");
        if (!file.open(QIODevice::WriteOnly) || !file.resize(536870912))
            return QByteArray();
        return TestManifest(kRoot)
            .addEntry({{"Path", "/big.bin"},
                       {"Hash", "00000000000000000000000000000000"},
                       {"Size", 536870912}})
            .json();
    }

private slots:
    // A failure here makes Qt Test skip the test functions, so none of them reaches logText
    // without a started log.
    void initTestCase() { QVERIFY(updatertestenv::startUpdaterLog(m_translator)); }
    void cleanupTestCase() { updatertestenv::stopUpdaterLog(); }
    void init()
    {
        // Runs before every data row. The reset also deletes the previous row's directory with its
        // files, so no row sees what another left behind.
        m_dest.reset(new QTemporaryDir);
        QVERIFY(m_dest->isValid());
    }

    // error and alreadyLatest come from inside loadManifest, and nothing after them.
    void synchronousOutcomes_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("required");
        QTest::addColumn<QString>("error"); // empty: alreadyLatest

        QTest::newRow("refused") << TestManifest(kRoot).add("/a b", "x").json() << QStringList{}
                                 << "Invalid file entry in the update manifest: /a b";
        // The same empty manifest is an error when a file is required and means up to date when
        // none is.
        QTest::newRow("no files, updater pass")
            << TestManifest(kRoot).json() << QStringList{"/update.exe"}
            << "The update manifest is missing the required updater file.";
        QTest::newRow("no files, full pass") << TestManifest(kRoot).json() << QStringList{} << "";
    }
    void synchronousOutcomes()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, required);
        QFETCH(QString, error);

        const int threadsBefore = processThreadCount();
        DownloadManager manager;
        Signals spies(&manager);
        manager.loadManifest(json, dest(), required);
        if (error.isEmpty()) {
            QCOMPARE(spies.alreadyLatest.size(), 1);
        } else {
            QCOMPARE(spies.error.size(), 1);
            QCOMPARE(spies.error.first().first().toString(), error);
        }
        QCOMPARE(spies.total(), 1);
        QCOMPARE(processThreadCount(), threadsBefore);
        // Lets queued events run, so a second signal posted by loadManifest would show up in the
        // total below.
        QTest::qWait(0);
        QCOMPARE(spies.total(), 1);
    }

    // What the comparison finds decides between prepareReady and alreadyLatest.
    void comparisonOutcome_data()
    {
        QTest::addColumn<QStringList>("required");
        QTest::addColumn<bool>("updaterChanged");
        QTest::addColumn<int>("tasks"); // 0: alreadyLatest
        QTest::addColumn<QString>("logLine");

        // Lower case on purpose: the manifest and the disk say Update.exe, and the last row still
        // expects one task, so the required names have to match regardless of case.
        const QStringList updater{"/update.exe"};
        QTest::newRow("full pass, two differ")
            << QStringList{} << true << 2 << "2 file(s) to update, total 12 B";
        QTest::newRow("full pass, one differs")
            << QStringList{} << false << 1 << "1 file(s) to update, total 7 B";
        QTest::newRow("updater pass, updater current") << updater << false << 0 << "";
        QTest::newRow("updater pass, updater differs")
            << updater << true << 1 << "1 file(s) to update, total 5 B";
    }
    void comparisonOutcome()
    {
        QFETCH(QStringList, required);
        QFETCH(bool, updaterChanged);
        QFETCH(int, tasks);
        QFETCH(QString, logLine);

        // Both contents are five bytes long, so the size can't tell them apart and only hashing
        // does. The directory lib stays empty, so new.dll differs in each full pass: 5 + 7 = 12
        // bytes with a changed updater, 7 without.
        QVERIFY(writeFile(dest() + "/Update.exe", updaterChanged ? "old!!" : "new!!"));
        QVERIFY(QDir(dest()).mkdir("lib"));
        const QByteArray json =
            TestManifest(kRoot).add("/Update.exe", "new!!").add("/lib/new.dll", "1234567").json();
        // The log keeps the lines of earlier rows; only text past this point belongs to this one.
        const int logSize = logText().size();

        DownloadManager manager;
        Signals spies(&manager);
        // The trailing slash is deliberate: the other tests pass the directory without one, and
        // both forms have to work.
        manager.loadManifest(json, dest() + "/", required);
        // Not a race with the thread: its result needs the event loop, which first runs in the
        // wait below.
        QCOMPARE(spies.total(), 0);
        QTRY_COMPARE(spies.total(), 1);
        QCOMPARE(spies.prepareReady.size(), tasks > 0 ? 1 : 0);
        QCOMPARE(spies.alreadyLatest.size(), tasks > 0 ? 0 : 1);
        QCOMPARE(manager.taskCount(), tasks);

        const QString newLines = logText().mid(logSize);
        if (logLine.isEmpty())
            QVERIFY2(!newLines.contains("to update"), qPrintable(newLines));
        else
            QVERIFY2(newLines.contains("[updater] " + logLine + "\r\n"), qPrintable(newLines));
    }

    // A stop while the comparison still hashes: the thread is asked to end and waited for,
    // and whatever it still delivers is handled without deleting anything twice. Built
    // with the address sanitizer, this also proves that nothing leaks.
    void stopDuringComparison_data()
    {
        QTest::addColumn<bool>("deleteAfterStop");
        QTest::newRow("manager lives on") << false;
        QTest::newRow("manager deleted at once") << true;
    }
    void stopDuringComparison()
    {
        QFETCH(bool, deleteAfterStop);

        const QByteArray json = slowManifest();
        QVERIFY(!json.isEmpty());
        const int threadsBefore = processThreadCount();
        auto *manager = new DownloadManager;
        Signals spies(manager);
        manager->loadManifest(json, dest(), {});
        // Holds only while the hashing is still running, which is why the file has to be so large.
        QCOMPARE(processThreadCount(), threadsBefore + 1);

        manager->stop();
        // A repeated stop has to be harmless and, like the first, emit nothing by itself.
        manager->stop();
        QCOMPARE(spies.total(), 0);
        if (deleteAfterStop) {
            delete manager;
            // Gives events still queued for the deleted manager a chance to run, where a use after
            // deletion would surface.
            QTest::qWait(0);
        } else {
            // The result that was on its way is still handled while the manager exists.
            QTRY_COMPARE(spies.prepareReady.size(), 1);
            // A stop does not turn the outcome into alreadyLatest: the file that was not confirmed
            // as current remains a task.
            QCOMPARE(manager->taskCount(), 1);
            delete manager;
        }
        // Polled rather than compared once, as the system may still count a thread for a moment
        // after it has finished.
        QTRY_COMPARE(processThreadCount(), threadsBefore);
    }

    // Deleted in the middle of the comparison, without a stop of its own: the destructor
    // stops, and the late result is dropped with the manager.
    void deletedDuringComparison()
    {
        const QByteArray json = slowManifest();
        QVERIFY(!json.isEmpty());
        const int threadsBefore = processThreadCount();
        {
            // The inner block ends the manager's life before the threads are counted.
            DownloadManager manager;
            manager.loadManifest(json, dest(), {});
        }
        QTRY_COMPARE(processThreadCount(), threadsBefore);
    }
};

// Provides a main with a QCoreApplication, whose event loop the queued results and timed waits
// depend on, without needing a display.
QTEST_GUILESS_MAIN(TestDownloadManager)
#include "tst_downloadmanager.moc"
