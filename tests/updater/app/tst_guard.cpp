#include "updatersandbox.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The single-instance guard, driven through the real Update binary. Every updater here
// runs with its own HOME, XDG and temporary folders, so the log and the configuration file
// live in the test's sandbox; the lock is the machine's, named after the installation (the
// binary's folder), whoever starts it.
class TestGuard : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_sandbox;
    // Another account's profile: its own home, data and temporary folders.
    QScopedPointer<QTemporaryDir> m_otherAccount;
    QList<QProcess *> m_processes;

    QProcess *startUpdater(const QStringList &arguments = {}, QTemporaryDir *sandbox = nullptr)
    {
        if (!sandbox)
            sandbox = m_sandbox.data();
        auto *process = new QProcess(this);
        process->setProcessEnvironment(updatersandbox::environment(*sandbox));
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The log may hold earlier runs (on Windows it is the user's own, and process ids come
        // round again): only what follows the start counts.
        const QString log = updatersandbox::logPath(*sandbox);
        process->setProperty("log", log);
        process->setProperty("logStart", QFileInfo(log).size());
        process->start(UPDATE_BINARY, arguments);
        process->waitForStarted();
        // processId() reads 0 once the process has ended; the log still needs it.
        process->setProperty("pid", process->processId());
        m_processes << process;
        return process;
    }

    // The messages that one process wrote to the day's log, in order.
    QStringList linesOf(const QProcess *process) const
    {
        QFile file(process->property("log").toString());
        if (!file.open(QIODevice::ReadOnly) ||
            !file.seek(process->property("logStart").toLongLong()))
            return {};
        const QString tag = QStringLiteral(" [pid:%1 ").arg(process->property("pid").toLongLong());
        QStringList result;
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.contains(tag))
                result << line.section(QStringLiteral("[updater] "), 1);
        }
        return result;
    }

    // Waits until the updater holds the lock: its session has written a line after the
    // start line, which only an updater past the guard does.
    bool waitUntilRunning(QProcess *process)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 20000) {
            const QStringList lines = linesOf(process);
            if (lines.size() >= 2 && !lines.at(1).startsWith(QLatin1String("Startup ")))
                return process->state() == QProcess::Running;
            QTest::qWait(50);
        }
        return false;
    }

    // Asks the updater to end once it has given up on the unreachable server. Before that,
    // Windows' request (closing the window) would meet the question whether to stop a running
    // update, which is no concern of the guard's.
    void endPolitely(QProcess *process)
    {
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(process).size() >= 2, 30000);
        process->terminate();
#ifdef Q_OS_WIN
        // The failure is logged just before its box opens, and Windows' request reaches only
        // the windows that exist when it is made: one that came before the box closed the
        // window alone and left the box waiting. Asked again until the box has had it too.
        for (int i = 0; i < 15 && !process->waitForFinished(1000); ++i)
            process->terminate();
#endif
    }

    // Empty when the process ended by itself with status 0, else how it ended.
    static QString endsCleanly(QProcess *process)
    {
        // waitForFinished() reads false for a process that has ended already.
        if (process->state() != QProcess::NotRunning && !process->waitForFinished(20000))
            return QStringLiteral("still running after 20 s");
        if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
            return QStringLiteral("ended with %1").arg(process->exitCode());
        return QString();
    }

    // The first and last line of a run; what the session logs in between (here it fails to
    // reach the placeholder server) does not matter to the guard.
    static bool startedAndEnded(const QStringList &lines)
    {
        return lines.size() >= 2 && lines.first() == "Updater processing started." &&
               lines.last() == "Updater processing ended.";
    }

    static QStringList started(const QStringList &middle)
    {
        return QStringList{"Updater processing started."} + middle +
               QStringList{"Updater processing ended."};
    }

private slots:
    void init()
    {
        m_sandbox.reset(new QTemporaryDir);
        QVERIFY(m_sandbox->isValid());
        m_otherAccount.reset(new QTemporaryDir);
        QVERIFY(m_otherAccount->isValid());
    }

    void cleanup()
    {
        for (QProcess *process : qAsConst(m_processes)) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
            delete process;
        }
        m_processes.clear();
    }

    void secondInstanceIsRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("otherAccount");
        QTest::newRow("no switch") << QStringList() << false;
        QTest::newRow("switch in capitals") << QStringList{"--SELF-UPDATE-HANDOFF"} << false;
        // The lock is no file in the user's temporary folder: an updater that another account
        // (another profile, other temporary folders) starts meets it too.
        QTest::newRow("another account") << QStringList() << true;
    }
    void secondInstanceIsRefused()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, otherAccount);
        QProcess *first = startUpdater();
        QVERIFY(waitUntilRunning(first));

        QElapsedTimer timer;
        timer.start();
        QProcess *second = startUpdater(arguments, otherAccount ? m_otherAccount.data() : nullptr);
        QCOMPARE(endsCleanly(second), QString());
        // Refused at once, not after the hand-off wait.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(linesOf(second),
                 started({"Startup cancelled: another updater instance is already running."}));
        QCOMPARE(first->state(), QProcess::Running);

        endPolitely(first);
        QCOMPARE(endsCleanly(first), QString());
        QVERIFY2(startedAndEnded(linesOf(first)), qPrintable(linesOf(first).join('\n')));
        // Released with the process: the next one runs.
        QProcess *third = startUpdater({}, otherAccount ? m_otherAccount.data() : nullptr);
        QVERIFY(waitUntilRunning(third));
        endPolitely(third);
        QCOMPARE(endsCleanly(third), QString());
    }

    void handoffWaitsForThePredecessor()
    {
        QProcess *first = startUpdater();
        QVERIFY(waitUntilRunning(first));

        QProcess *second = startUpdater({"--self-update-handoff"});
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(second).size(), 1, 10000);
        // Still waiting for the lock, not refused.
        QTest::qWait(500);
        QCOMPARE(second->state(), QProcess::Running);

        endPolitely(first);
        QCOMPARE(endsCleanly(first), QString());
        QVERIFY(waitUntilRunning(second));
        QVERIFY2(startedAndEnded(linesOf(first)), qPrintable(linesOf(first).join('\n')));

        endPolitely(second);
        QCOMPARE(endsCleanly(second), QString());
        QVERIFY2(startedAndEnded(linesOf(second)), qPrintable(linesOf(second).join('\n')));
    }

    // A killed updater cannot leave the lock behind (a stale lock file once could): the
    // system releases it with the process.
    void killedHolderReleasesTheLock()
    {
        QProcess *first = startUpdater();
        QVERIFY(waitUntilRunning(first));
        first->kill();
        QVERIFY(first->waitForFinished(20000));
        QProcess *second = startUpdater();
        QVERIFY(waitUntilRunning(second));
        endPolitely(second);
        QCOMPARE(endsCleanly(second), QString());
    }

    void handoffGivesUpAfterFifteenSeconds()
    {
        QProcess *first = startUpdater();
        QVERIFY(waitUntilRunning(first));

        QElapsedTimer timer;
        timer.start();
        QProcess *second = startUpdater({"--self-update-handoff"});
        QVERIFY(second->waitForFinished(30000));
        QCOMPARE(second->exitCode(), 0);
        QVERIFY2(timer.elapsed() >= 14000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(linesOf(second),
                 started({"Startup failed: timed out waiting for the previous updater process "
                          "to exit."}));
        QCOMPARE(first->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestGuard)
#include "tst_guard.moc"
