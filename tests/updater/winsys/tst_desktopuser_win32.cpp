// Starting the client as the desktop user on Windows: with the token of the session's shell,
// in its working folder, without arguments; and the reasons the log gets when it cannot.
// Under Wine the test declares the desktop's shell window itself (shellwindow.h).
#include "desktopuser.h"

#include "shellwindow.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>

// The cases that need a desktop user hold a ScopedShellWindow for their whole length. An owner
// process of 0 means that there is no such window, and the case then fails instead of being
// skipped.
class TestDesktopUser : public QObject
{
    Q_OBJECT

private slots:
    void refusesWhatIsNoFile_data();
    void refusesWhatIsNoFile();
    void startsTheClientInItsWorkingFolderWithoutArguments();
    void reportsAFailedStart_data();
    void reportsAFailedStart();
    void findsTheDesktopUserOfItsOwnSessionOnly();
    void formatWin32Error();
};

namespace {

const QString kNoShell =
    QStringLiteral("Windows Shell user token was not found in the current interactive session");

// The test client's first record, once its line is complete.
QString waitForStartRecord(const QString &client)
{
    // The result of the wait is dropped on purpose: if no complete line turns up within 60
    // seconds, the caller's comparison fails and shows what is missing.
    QFile marker(client + QStringLiteral(".started"));
    QByteArray line;
    (void)QTest::qWaitFor(
        [&] {
            // The client may not have created the file yet, or may still have it locked; both just
            // mean another try.
            if (!marker.open(QIODevice::ReadOnly))
                return false;
            line = marker.readAll();
            marker.close();
            return line.endsWith('\n');
        },
        60000);
    // Cuts at the first newline, so later records in the same file do not matter.
    return QString::fromUtf8(line.left(line.indexOf('\n')));
}

} // namespace

void TestDesktopUser::refusesWhatIsNoFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QStringLiteral("no-such-folder/Vantor.exe");
    QTest::newRow("a folder") << QStringLiteral(".");
}

void TestDesktopUser::refusesWhatIsNoFile()
{
    QFETCH(QString, path);
    QString error = QStringLiteral("stale");
    QVERIFY(!winsys::startProcessAsDesktopUser(path, QDir::currentPath(), &error));
    QCOMPARE(error, QStringLiteral("Client executable does not exist: %1").arg(path));
}

void TestDesktopUser::startsTheClientInItsWorkingFolderWithoutArguments()
{
    // Has to exist before the start and outlive it, since the token is taken from the session's
    // shell.
    ScopedShellWindow shell;
    QVERIFY2(shell.ownerProcess() != 0, "no shell window, and none can be made without a display");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Names beyond the ANSI code page reach Windows intact only as wide strings.
    const QString install = root.filePath(QStringLiteral("安装 folder"));
    const QString work = root.filePath(QStringLiteral("working folder"));
    QVERIFY(QDir().mkpath(install) && QDir().mkpath(work));
    const QString client = install + QStringLiteral("/Vantor.exe");
    QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"), client));

    // The client gets the user's environment, not the updater's.
    qputenv("VANTOR_TESTCLIENT_TAG", "updater");
    QString error = QStringLiteral("stale");
    const bool started = winsys::startProcessAsDesktopUser(client, work, &error);
    // Unset before the checks, because a failing check returns at once and would leave the
    // variable to later cases. The record has to show "tag=" and not "tag=updater": a client that
    // inherited this process's environment would report the tag.
    qunsetenv("VANTOR_TESTCLIENT_TAG");
    QVERIFY2(started, qPrintable(error));
    QVERIFY(error.isEmpty());
    QCOMPARE(waitForStartRecord(client),
             QStringLiteral("cwd=%1\ttag=\tcmdline=\"%2\"")
                 .arg(QDir::toNativeSeparators(work), QDir::toNativeSeparators(client)));
}

void TestDesktopUser::reportsAFailedStart_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("workingFolder"); // below the temporary folder
    QTest::addColumn<quint32>("code");

    // Read once, here; the row below it hands the bytes to the test, which writes them out as a
    // runnable client.
    const QByteArray program = [] {
        QFile file(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // The client is a valid program, so the error can come from the folder alone.
    QTest::newRow("working folder missing")
        << program << QStringLiteral("gone") << quint32(ERROR_DIRECTORY);
    // The empty folder name stands for the temporary folder itself, so here the content is at
    // fault.
    QTest::newRow("no program format")
        << QByteArray("just some text\n") << QString() << quint32(ERROR_BAD_EXE_FORMAT);
}

void TestDesktopUser::reportsAFailedStart()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, workingFolder);
    QFETCH(quint32, code);

    ScopedShellWindow shell;
    QVERIFY2(shell.ownerProcess() != 0, "no shell window, and none can be made without a display");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString client = root.filePath(QStringLiteral("Vantor.exe"));
    QFile file(client);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    // Closed before the start: Windows refuses to run a file that is still open for writing, and
    // that sharing error would hide the one expected here.
    file.close();

    QString error;
    QVERIFY(!winsys::startProcessAsDesktopUser(client, root.filePath(workingFolder), &error));
    // Compares with the formatted code and not with fixed words, so the test holds in whatever
    // language the system speaks.
    QCOMPARE(error, winsys::formatWin32Error(code));
    QVERIFY(!QFile::exists(client + QStringLiteral(".started")));
}

void TestDesktopUser::findsTheDesktopUserOfItsOwnSessionOnly()
{
    ScopedShellWindow shell;
    QVERIFY2(shell.ownerProcess() != 0, "no shell window, and none can be made without a display");
    DWORD session = 0;
    QVERIFY(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    QString error = QStringLiteral("stale");
    winsys::TokenHandle token = winsys::findShellUserToken(session, &error);
    QVERIFY2(token != nullptr, qPrintable(error));
    QVERIFY(error.isEmpty());
    winsys::closeTokenHandle(token);

    // The next session number could belong to another signed-in user; one that is 1000 higher is
    // far from the numbers in use.
    QCOMPARE(winsys::findShellUserToken(session + 1000, &error), nullptr);
    QCOMPARE(error, kNoShell);
}

void TestDesktopUser::formatWin32Error()
{
    // The system's own text, in the system's language, without its line break.
    const QString denied = winsys::formatWin32Error(ERROR_ACCESS_DENIED);
    QVERIFY2(denied.endsWith(QStringLiteral(" (Win32 5)")), qPrintable(denied));
    // The suffix " (Win32 5)" is itself 10 characters long, so a size above 10 proves that some
    // text stands before it.
    QVERIFY2(denied.size() > 10 && !denied.contains('\n') && !denied.contains('\r'),
             qPrintable(denied));
    QCOMPARE(winsys::formatWin32Error(0xFFFFFFFFu),
             QStringLiteral("未知 Windows 错误 (Win32 4294967295)"));
}

QTEST_GUILESS_MAIN(TestDesktopUser)
#include "tst_desktopuser_win32.moc"
