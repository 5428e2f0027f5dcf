// Deletion at restart on Windows: the file is entered in the list that Windows works off while
// it boots (PendingFileRenameOperations), with no target, and stays until then.
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>

namespace {

// The boot-time list: pairs of "\??\<source>" and "<target>", an empty target deleting.
QStringList pendingOperations()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    QStringList entries;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_MULTI_SZ) {
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                             reinterpret_cast<BYTE *>(data.data()), &size) == ERROR_SUCCESS) {
            // Each string ends in a zero; the pairs keep their empty targets.
            const QString all = QString::fromWCharArray(data.data(), int(size / sizeof(wchar_t)));
            entries = all.split(QChar(0));
            while (entries.size() % 2 != 0 && !entries.isEmpty() && entries.last().isEmpty())
                entries.removeLast();
        }
    }
    RegCloseKey(key);
    return entries;
}

// True when the list deletes `path`: its entry has an empty target.
bool isPendingDeletion(const QString &path)
{
    const QStringList entries = pendingOperations();
    const QString source = QStringLiteral("\\??\\") + QDir::toNativeSeparators(path);
    for (int i = 0; i + 1 < entries.size(); i += 2)
        if (entries.at(i).compare(source, Qt::CaseInsensitive) == 0 && entries.at(i + 1).isEmpty())
            return true;
    return false;
}

} // namespace

class TestRebootDeletion : public QObject
{
    Q_OBJECT

private slots:
    void schedulesDeletionAtTheNextBootOnly()
    {
        QTemporaryDir sandbox;
        QVERIFY(sandbox.isValid());
        const QString old = sandbox.filePath(QStringLiteral("install/Update.exe_Old"));
        const QString installer = sandbox.filePath(QStringLiteral("tmp/中文/Vantor_Setup.exe"));
        for (const QString &file : {old, installer}) {
            QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        for (const QString &file : {old, installer}) {
            QVERIFY(!isPendingDeletion(file));
            QString error = QStringLiteral("stale");
            QVERIFY2(winsys::scheduleDeleteAtReboot(file, &error), qPrintable(error));
            QVERIFY(error.isEmpty());
            QVERIFY(isPendingDeletion(file));
        }
        // Still needed right after scheduling: an installer that has just been started. Windows
        // deletes while it boots; the updater's own start leaves the files alone.
        winsys::deletePendingAtStartup();
        QVERIFY(QFile::exists(old));
        QVERIFY(QFile::exists(installer));
    }
};

QTEST_GUILESS_MAIN(TestRebootDeletion)
#include "tst_rebootdeletion_win32.moc"
