// Starting the client as the desktop user on this machine: detached, in its working folder,
// as the user who raised the updater to root, and Windows programs through Wine.
#include "desktopuser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The cases share process-wide state: the elevation variables in the environment and the list of
// child processes. A case that sets a variable has to unset it again, and a child left behind by
// one case would upset the waitpid() checks of another.
class TestDesktopUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusesWhatIsNoFile_data();
    void refusesWhatIsNoFile();
    void startsDetachedInTheWorkingFolderWithoutArguments();
    void reportsAFailedStart_data();
    void reportsAFailedStart();
    void startsWindowsProgramsThroughWine();
    void switchesToTheUserWhoRaisedTheUpdater_data();
    void switchesToTheUserWhoRaisedTheUpdater();
    void refusesAnElevationThatNamesNoUser_data();
    void refusesAnElevationThatNamesNoUser();
    void findsTheDesktopUserOfItsOwnSessionOnly();
    void formatWin32Error_data();
    void formatWin32Error();
};

namespace {

// Records how it was started, as KEY=value lines in "<its path>.started", written whole.
const QByteArray kRecordingScript = "#!/bin/sh\n"
                                    "{ echo \"cwd=$(pwd)\"; echo \"args=$#\"; echo \"self=$0\";\n"
                                    "  echo \"uid=$(id -u)\"; echo \"groups=$(id -G)\";\n"
                                    "  echo \"home=$HOME\"; echo \"user=$USER\";\n"
                                    "  echo \"logname=$LOGNAME\"; echo \"sudo=$SUDO_UID\";\n"
                                    "} > \"$0.tmp\" && mv \"$0.tmp\" \"$0.started\"\n";

// A short write counts as a failure. The file is closed when the function returns, so the content
// has left Qt's buffer before a caller starts the program.
bool writeFile(const QString &path, const QByteArray &content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(permissions);
}

// Mode 0755. Read access for others matters as much as execute access, since the shell that runs a
// script has to read it, also when it runs as another user.
const QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                       QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                       QFile::ExeOther;

// Splits each line at its first '=', so "cwd=/tmp/a=b" gives the key "cwd" and the value
// "/tmp/a=b". A file that cannot be opened gives an empty map, and the comparisons that expect a
// value then fail.
QMap<QString, QString> readRecord(const QString &path)
{
    QMap<QString, QString> record;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return record;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int equals = line.indexOf('=');
        // Skips lines without a key, such as the empty piece that split() leaves after the last
        // newline.
        if (equals > 0)
            record.insert(QString::fromUtf8(line.left(equals)),
                          QString::fromUtf8(line.mid(equals + 1)));
    }
    return record;
}

} // namespace

void TestDesktopUser::initTestCase()
{
    // Whoever runs the tests, the cases start programs as the current user unless they say
    // otherwise.
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
}

void TestDesktopUser::refusesWhatIsNoFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QStringLiteral("no-such-folder/Vantor.exe");
    // The current folder does exist, so a plain test for existence would let it through.
    QTest::newRow("a folder") << QStringLiteral(".");
}

void TestDesktopUser::refusesWhatIsNoFile()
{
    QFETCH(QString, path);
    // Filled beforehand, so that a call which fails without setting the message is noticed.
    QString error = QStringLiteral("stale");
    QVERIFY(!winsys::startProcessAsDesktopUser(path, QDir::currentPath(), &error));
    QCOMPARE(error, QStringLiteral("Client executable does not exist: %1").arg(path));
    // The error pointer may be left out; the refusal has to work without it.
    QVERIFY(!winsys::startProcessAsDesktopUser(path, QDir::currentPath()));
}

// A named pipe makes the order of events certain: the program blocks on reading "go" until the
// test has seen the start return. kRecordingScript.mid(10) drops the ten characters of
// "#!/bin/sh\n", because the new script brings its own first line. The spaces in the folder and
// program names would expose a path that gets split into words on its way.
void TestDesktopUser::startsDetachedInTheWorkingFolderWithoutArguments()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath(QStringLiteral("install folder"));
    const QString work = root.filePath(QStringLiteral("working folder"));
    QVERIFY(QDir().mkpath(install) && QDir().mkpath(work));
    const QString program = install + QStringLiteral("/Vantor client");
    const QString go = install + QStringLiteral("/go");
    // Has to exist before the program starts, or the script's redirection from it would fail at
    // once instead of blocking.
    QVERIFY(::mkfifo(QFile::encodeName(go).constData(), 0600) == 0);
    // The program waits for the test before it records anything: a start that waited for the
    // program would never come back.
    QVERIFY(writeFile(
        program, "#!/bin/sh\nread line < \"$(dirname \"$0\")/go\"\n" + kRecordingScript.mid(10),
        kExecutable));

    QString error = QStringLiteral("stale");
    QVERIFY2(winsys::startProcessAsDesktopUser(program, work, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    // Detached: the program is nobody's child here, and nothing is left to reap.
    errno = 0;
    // With WNOHANG, waitpid() returns 0 for a child that is still running and its process id for
    // one that has ended but was not reaped. Only a process without children gets -1 with ECHILD.
    // The program is still blocked on the pipe here, so a direct child could not go unnoticed.
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), pid_t(-1));
    QCOMPARE(errno, ECHILD);

    int fd = -1;
    // A non-blocking open of a pipe for writing fails until a reader has it open, so repeating it
    // waits for the program to reach its read. A blocking open would hang the test if the program
    // never came up.
    QTRY_VERIFY_WITH_TIMEOUT(
        (fd = ::open(QFile::encodeName(go).constData(), O_WRONLY | O_NONBLOCK)) >= 0, 10000);
    // The newline ends the script's read; "go\n" is three bytes.
    QCOMPARE(::write(fd, "go\n", 3), ssize_t(3));
    ::close(fd);

    const QString marker = program + QStringLiteral(".started");
    // The script writes to a .tmp file and renames it at the end, so once the marker exists the
    // record is complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    const QMap<QString, QString> record = readRecord(marker);
    QCOMPARE(record.value("cwd"), work);
    QCOMPARE(record.value("args"), QStringLiteral("0"));
    // For a script started through its "#!" line, $0 is the path that was executed, so this shows
    // that the path arrived whole, spaces included.
    QCOMPARE(record.value("self"), program);
    QCOMPARE(record.value("uid"), QString::number(::getuid()));
}

void TestDesktopUser::reportsAFailedStart_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QString>("workingFolder"); // below the temporary folder
    QTest::addColumn<QString>("reason");        // %1 the program, %2 the working folder

    // The empty working folder stands for the temporary folder itself, which exists, so the
    // missing execute permission is the sole obstacle.
    QTest::newRow("not executable") << kRecordingScript << false << QString()
                                    << QStringLiteral("Cannot start %1: Permission denied");
    // The file may be executed but has neither a "#!" line nor a binary header, so the system
    // refuses it. Going through a shell would hide this, since a shell may run such a file as a
    // script.
    QTest::newRow("no program format") << QByteArray("just some text\n") << true << QString()
                                       << QStringLiteral("Cannot start %1: Exec format error");
    // The program itself could run; the message therefore has to name the folder and not the
    // program.
    QTest::newRow("working folder missing")
        << kRecordingScript << true << QStringLiteral("gone")
        << QStringLiteral("Cannot enter the working folder %2: No such file or directory");
}

void TestDesktopUser::reportsAFailedStart()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);
    QFETCH(QString, workingFolder);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString program = root.filePath(QStringLiteral("client"));
    const QString work = root.filePath(workingFolder);
    // Without a single execute bit the start is refused even to root, so the row holds for whoever
    // runs the tests.
    QVERIFY(writeFile(program, content,
                      executable ? kExecutable : QFile::ReadOwner | QFile::WriteOwner));

    QString error;
    QVERIFY(!winsys::startProcessAsDesktopUser(program, work, &error));
    // Uses replace() because each reason holds just one of the two markers. arg() fills the
    // lowest-numbered marker present, so in a text with only %2 the first argument, the program,
    // would land where the folder belongs.
    QCOMPARE(error, QString(reason)
                        .replace(QStringLiteral("%1"), program)
                        .replace(QStringLiteral("%2"), QDir(work).absolutePath()));
    QVERIFY(!QFile::exists(program + QStringLiteral(".started")));
    errno = 0;
    // A failed start must not leave a child behind either; an unreaped one would make waitpid()
    // return its process id.
    QCOMPARE(::waitpid(-1, nullptr, WNOHANG), pid_t(-1));
}

// The copied Windows program writes its own record next to itself: working folder, tag and command
// line, separated by tabs. The command line has to be the quoted program path and nothing more,
// which shows that no arguments were added.
void TestDesktopUser::startsWindowsProgramsThroughWine()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString install = root.filePath(QStringLiteral("install folder"));
    const QString work = root.filePath(QStringLiteral("working folder"));
    QVERIFY(QDir().mkpath(install) && QDir().mkpath(work));
    const QString client = install + QStringLiteral("/Vantor.exe");
    QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"), client));

    QString error;
    QVERIFY2(winsys::startProcessAsDesktopUser(client, work, &error), qPrintable(error));

    // Wine's first start in a fresh prefix sets the prefix up, which takes a while.
    QFile marker(client + QStringLiteral(".started"));
    QByteArray line;
    // Each try opens the file afresh, reads it whole and closes it. The marker can be there before
    // its content is, so the wait ends at the closing newline and not at the file's appearance.
    QTRY_VERIFY_WITH_TIMEOUT((marker.open(QIODevice::ReadOnly) &&
                              (line = marker.readAll(), marker.close(), line.endsWith('\n'))),
                             180000);
    // Wine shows this machine's root as drive Z:.
    const auto windowsPath = [](QString path) { return "Z:" + path.replace('/', '\\'); };
    // A working folder /tmp/x/working folder is expected as Z:\tmp\x\working folder. Both paths go
    // into a single arg() call, so a percent sign in the first cannot be taken for a marker when
    // the second is filled in.
    QCOMPARE(QString::fromUtf8(line), QStringLiteral("cwd=%1\ttag=\tcmdline=\"%2\"\n")
                                          .arg(windowsPath(work), windowsPath(client)));
}

void TestDesktopUser::switchesToTheUserWhoRaisedTheUpdater_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::newRow("sudo") << QByteArray("SUDO_UID");
    QTest::newRow("pkexec") << QByteArray("PKEXEC_UID");
}

// Runs the recording script through a simulated elevation and reads back whom it ran as. The user
// id alone would not prove a full switch, so the groups, the home folder and the login variables
// are compared too.
void TestDesktopUser::switchesToTheUserWhoRaisedTheUpdater()
{
    QFETCH(QByteArray, variable);
    if (::geteuid() != 0)
        QSKIP("the switch to the desktop user happens only when the updater runs as root");
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        QSKIP("this machine has no user nobody to switch to");
    const uid_t uid = nobody->pw_uid;
    const QString home = QString::fromLocal8Bit(nobody->pw_dir);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // The user must be able to enter the folder and leave its record there.
    QVERIFY(QFile::setPermissions(root.path(), QFile::Permissions(0x7777)));
    const QString program = root.filePath(QStringLiteral("client"));
    QVERIFY(writeFile(program, kRecordingScript, kExecutable));

    qputenv(variable.constData(), QByteArray::number(uint(uid)));
    QString error;
    const bool started = winsys::startProcessAsDesktopUser(program, root.path(), &error);
    // Unset before the first check, because a failing QVERIFY2 leaves the function at once and the
    // variable would then reach the later cases.
    qunsetenv(variable.constData());
    QVERIFY2(started, qPrintable(error));

    const QString marker = program + QStringLiteral(".started");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    const QMap<QString, QString> record = readRecord(marker);
    QCOMPARE(record.value("uid"), QString::number(uid));
    // "id -G" lists the supplementary groups as well, so a match with the single primary group
    // shows that none of root's groups were kept.
    QCOMPARE(record.value("groups"), QString::number(nobody->pw_gid));
    QCOMPARE(record.value("home"), home);
    QCOMPARE(record.value("user"), QStringLiteral("nobody"));
    QCOMPARE(record.value("logname"), QStringLiteral("nobody"));
    // In the sudo row this shows that SUDO_UID was not handed on to the program; in the pkexec row
    // it was not set to begin with.
    QCOMPARE(record.value("sudo"), QString());
    QCOMPARE(record.value("cwd"), root.path());
}

void TestDesktopUser::refusesAnElevationThatNamesNoUser_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not a number") << QByteArray("SUDO_UID") << QByteArray("nobody")
                                  << QStringLiteral("SUDO_UID holds no user id: \"nobody\"");
    QTest::newRow("empty") << QByteArray("PKEXEC_UID") << QByteArray()
                           << QStringLiteral("PKEXEC_UID holds no user id: \"\"");
    // 4294967295 is 2^32 - 1, the same bits as user id -1. Calls such as setresuid() take -1 as
    // "leave unchanged", so switching to it would quietly keep root.
    QTest::newRow("the system's 'no user'")
        << QByteArray("SUDO_UID") << QByteArray("4294967295")
        << QStringLiteral("SUDO_UID holds no user id: \"4294967295\"");
    // A well-formed number that passes the parsing and fails in the user lookup, hence the
    // different message.
    QTest::newRow("no such user")
        << QByteArray("SUDO_UID") << QByteArray("3999999")
        << QStringLiteral("No user with id 3999999 (from SUDO_UID) exists on this machine");
}

void TestDesktopUser::refusesAnElevationThatNamesNoUser()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QString, reason);
    if (::geteuid() != 0)
        QSKIP("the switch to the desktop user happens only when the updater runs as root");
    // Concerns just the row that needs an unused id; the other rows run whether or not that user
    // exists.
    if (value == "3999999" && ::getpwuid(3999999) != nullptr)
        QSKIP("user 3999999 exists on this machine");

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString program = root.filePath(QStringLiteral("client"));
    QVERIFY(writeFile(program, kRecordingScript, kExecutable));

    // Never started as root instead.
    qputenv(variable.constData(), value);
    QString error;
    const bool started = winsys::startProcessAsDesktopUser(program, root.path(), &error);
    qunsetenv(variable.constData());
    QVERIFY(!started);
    QCOMPARE(error, reason);
    QVERIFY(!QFile::exists(program + QStringLiteral(".started")));
}

// Asks once for the session this process belongs to and once for a different number. The first
// call has to clear the stale message and the second has to set a new one.
void TestDesktopUser::findsTheDesktopUserOfItsOwnSessionOnly()
{
    const quint32 session = quint32(::getsid(0));
    QString error = QStringLiteral("stale");
    winsys::TokenHandle token = winsys::findShellUserToken(session, &error);
    QVERIFY(token != nullptr);
    QVERIFY(error.isEmpty());
    // The token belongs to the caller, who has to give it back through closeTokenHandle().
    winsys::closeTokenHandle(token);

    QCOMPARE(winsys::findShellUserToken(session + 1, &error), nullptr);
    QCOMPARE(error,
             QStringLiteral(
                 "Windows Shell user token was not found in the current interactive session"));
}

void TestDesktopUser::formatWin32Error_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("access denied") << 5u << QStringLiteral("Access is denied. (Win32 5)");
    // The code is printed as an unsigned number: 0xFFFFFFFF gives 4294967295, not -1.
    QTest::newRow("no text") << 0xFFFFFFFFu
                             << QStringLiteral("未知 Windows 错误 (Win32 4294967295)");
}

void TestDesktopUser::formatWin32Error()
{
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QCOMPARE(winsys::formatWin32Error(code), text);
}

QTEST_GUILESS_MAIN(TestDesktopUser)
#include "tst_desktopuser_local.moc"
