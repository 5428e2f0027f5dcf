#include "rebootdeletion.h"

#include <QTemporaryDir>
#include <QtTest>

// The stand-in for deletion at restart: nothing goes before the next start.
class TestRebootDeletion : public QObject
{
    Q_OBJECT

private slots:
    void deletesAtTheNextStartOnly()
    {
        QTemporaryDir sandbox;
        QVERIFY(sandbox.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(sandbox.filePath("data")));
        QCoreApplication::setOrganizationName("Tessaron");
        QCoreApplication::setApplicationName("Vantor");

        const QString old = sandbox.filePath("install/Update.exe_Old");
        const QString installer = sandbox.filePath("tmp/中文/Vantor_Setup.exe");
        const QString folder = sandbox.filePath("install/now-a-folder");
        for (const QString &file : {old, installer, folder}) {
            QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        for (const QString &file : {old, installer, folder, sandbox.filePath("never-existed")}) {
            QString error;
            QVERIFY2(winsys::scheduleDeleteAtReboot(file, &error), qPrintable(error));
            QVERIFY(error.isEmpty());
        }
        // Still needed right after scheduling: an installer that has just been started.
        QVERIFY(QFile::exists(old));
        QVERIFY(QFile::exists(installer));

        QVERIFY(QFile::remove(folder) && QDir().mkpath(folder));
        winsys::deletePendingAtStartup();
        QVERIFY(!QFile::exists(old));
        QVERIFY(!QFile::exists(installer));
        QVERIFY(QFileInfo(folder).isDir());

        // The list is worked off once: a file of the same name made later stays.
        QFile again(old);
        QVERIFY(again.open(QIODevice::WriteOnly));
        again.close();
        winsys::deletePendingAtStartup();
        QVERIFY(QFile::exists(old));
    }
};

QTEST_GUILESS_MAIN(TestRebootDeletion)
#include "tst_rebootdeletion_local.moc"
