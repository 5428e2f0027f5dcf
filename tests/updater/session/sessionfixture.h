#pragma once

#include "testclient.h"
#include "testdata.h"
#include "testhttpsserver.h"
#include "testmanifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>

#ifdef Q_OS_WIN
#include <windows.h>

#include <tlhelp32.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

// What the session tests share: the release a test server publishes for the updater, and
// installations laid out in temporary folders.
namespace sessionfixture {

struct File
{
    QString path; // as the manifest names it
    QByteArray content;
};

using testdata::md5;
using testdata::randomBytes;
using testdata::readFile;
using testdata::writeFile;

// The manifest of files, downloadable from server under /release.
inline QByteArray manifest(const TestHttpsServer &server, const QList<File> &files)
{
    TestManifest manifest(server.url("/release/"));
    for (const File &f : files)
        manifest.add(f.path, f.content);
    return manifest.json();
}

// Publishes files and their manifest at the address the test profile fetches.
inline void publish(TestHttpsServer &server, const QList<File> &files)
{
    for (const File &f : files)
        server.setRoute("/release" + f.path, TestRoute::bytes(f.content));
    server.setRoute("/vtr/app/Update.json", TestRoute::bytes(manifest(server, files)));
}

// Installs the test client of the given build ("current" 1.4.1.0, "old" 1.4.0.9).
inline bool installClient(const QString &installDir, bool current)
{
    const QString target = QDir(installDir).absoluteFilePath("Vantor.exe");
    QFile::remove(target);
    return QFile::copy(current ? VANTOR_TESTCLIENT_CURRENT : VANTOR_TESTCLIENT_OLD, target);
}

// Where the test client records its starts.
inline QString clientMarker(const QString &installDir)
{
    return QDir(installDir).absoluteFilePath("Vantor.exe.started");
}

// Keeps a file from being replaced, as Windows keeps a program that still runs or exits: on
// Windows an open handle that does not share deletion; here the immutable attribute, which
// even root cannot rename another file over (the error is EPERM).
class NameHold
{
public:
    NameHold() = default;
    NameHold(const NameHold &) = delete;
    NameHold &operator=(const NameHold &) = delete;
    ~NameHold() { release(); }

    bool hold(const QString &path, QString *error)
    {
        release();
#ifdef Q_OS_WIN
        m_handle = CreateFileW(reinterpret_cast<const wchar_t *>(
                                   QDir::toNativeSeparators(path).utf16()),
                               GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_handle == INVALID_HANDLE_VALUE) {
            *error = QString("cannot open %1 (error=%2)").arg(path).arg(GetLastError());
            return false;
        }
        return true;
#else
        if (!setImmutable(path, true, error))
            return false;
        m_path = path;
        return true;
#endif
    }
    void release()
    {
#ifdef Q_OS_WIN
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
#else
        QString error;
        if (!m_path.isEmpty())
            setImmutable(m_path, false, &error);
        m_path.clear();
#endif
    }

private:
#ifdef Q_OS_WIN
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    static bool setImmutable(const QString &path, bool immutable, QString *error)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (!done)
            *error = QString("cannot change the immutable attribute of %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return done;
    }
    QString m_path;
#endif
};

// The processes whose program lies in folder under a name that starts with `prefix`
// ("Update.exe" also finds "Update.exe.~tmp"): the updaters of an installation, however they
// were started (the hand-over starts them detached).
inline QList<qint64> processesOf(const QString &folder, const QString &prefix)
{
    QList<qint64> found;
    const QString wanted = QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) + '/' + prefix;
#ifdef Q_OS_WIN
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD size = DWORD(sizeof image / sizeof image[0]);
        if (QueryFullProcessImageNameW(process, 0, image, &size)) {
            const QString path = QDir::fromNativeSeparators(QString::fromWCharArray(image, int(size)));
            // Wine names a host folder on drive Z:.
            const QString host = path.startsWith("Z:/", Qt::CaseInsensitive) ? path.mid(2) : path;
            if (host.startsWith(wanted, Qt::CaseInsensitive) ||
                path.startsWith(wanted, Qt::CaseInsensitive))
                found << qint64(entry.th32ProcessID);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
#else
    const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : entries) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (number && QFile::symLinkTarget("/proc/" + name + "/exe").startsWith(wanted))
            found << pid;
    }
#endif
    return found;
}

// Ends a process at once, as a power cut or the task manager would.
inline void killProcess(qint64 pid)
{
#ifdef Q_OS_WIN
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
#else
    ::kill(pid_t(pid), SIGKILL);
#endif
}

} // namespace sessionfixture
