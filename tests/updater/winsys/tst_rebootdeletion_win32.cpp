// Deletion at restart on Windows: the file is entered in the list that Windows works off while
// it boots (PendingFileRenameOperations), with no target, and stays until then.
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "bootdeletions.h"

using bootdeletions::isPendingDeletion;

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
