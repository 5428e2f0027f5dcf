// The downloaded installer on Windows: the file itself is held, so that nobody replaces or
// deletes it between the checks and the start, and exactly that file is started.
#include "heldinstaller.h"
#include "startrecord_win32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using winsys::HeldInstaller;

using namespace startrecord;

namespace {

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

} // namespace

class TestHeldInstaller : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_installer;

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        const QString folder = m_dir.filePath(QStringLiteral("Tessaron 软件/Vantor"));
        QVERIFY(QDir().mkpath(folder));
        m_installer = folder + QStringLiteral("/Vantor_Setup.exe");
    }

    void cleanup()
    {
        // A started program keeps its image until it ends.
        QTRY_VERIFY(!QFile::exists(m_installer) || QFile::remove(m_installer));
        QFile::remove(m_installer + QStringLiteral(".started"));
    }

    void startsTheHeldFileThatNobodyCouldSwap()
    {
        const QByteArray program = readFile(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"));
        QVERIFY(writeFile(m_installer, program));

        HeldInstaller installer;
        QString error;
        QVERIFY2(installer.open(m_installer, &error), qPrintable(error));
        QCOMPARE(QDir::fromNativeSeparators(installer.path()), m_installer);

        // Another process tries to swap the download between the checks and the start.
        QVERIFY(!QFile::remove(m_installer));
        QVERIFY(!QFile::rename(m_installer, m_installer + QStringLiteral(".moved")));
        QFile writer(m_installer);
        QVERIFY(!writer.open(QIODevice::WriteOnly | QIODevice::Append));
        // Readers are welcome: the version and signature checks read it.
        QCOMPARE(readFile(m_installer), program);

        QVERIFY2(installer.start(&error), qPrintable(error));
        QVERIFY(error.isEmpty());
        const QStringList record = waitForStartRecord(m_installer).split('\t');
        QCOMPARE(record.size(), 3);
        QCOMPARE(record.at(0), "cwd=" + QDir::toNativeSeparators(QFileInfo(m_installer).path()));
        QCOMPARE(arguments(record.at(2).mid(int(strlen("cmdline=")))),
                 QStringList{QDir::toNativeSeparators(m_installer)});
    }

    // The download's own folder, made below a root the test gives: while the hold lasts,
    // neither the file nor its folder can be moved away (to put a junction or another file in
    // their place), and the start confirms that what it opens is the held file there.
    void heldInItsOwnFolderNothingCanBeSwapped()
    {
        const QString root = m_dir.filePath(QStringLiteral("ProgramData"));
        QVERIFY(QDir().mkpath(root));
        HeldInstaller installer;
        QString error;
        QVERIFY2(installer.createFolder(root, QStringLiteral("Tessaron/Vantor"), &error),
                 qPrintable(error));
        const QString folder = installer.folder();
        const QString download = folder + QStringLiteral("/Vantor_Setup.exe");
        QVERIFY(writeFile(download, readFile(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"))));
        QVERIFY2(installer.open(download, &error), qPrintable(error));

        QVERIFY(!QDir().rename(folder, folder + QStringLiteral(".moved")));
        QVERIFY(!QFile::rename(download, download + QStringLiteral(".moved")));
        QVERIFY(!QFile::remove(download));

        QVERIFY2(installer.start(&error), qPrintable(error));
        const QStringList record = waitForStartRecord(download).split('\t');
        QCOMPARE(record.value(0), "cwd=" + QDir::toNativeSeparators(folder));
        installer.scheduleDeletion();
        // Deleted at the next restart, which no test waits for.
        QVERIFY(QFileInfo(folder).isDir());
    }

    void startFailureKeepsTheHold()
    {
        QVERIFY(writeFile(m_installer, "MZ, and nothing that runs\n"));
        HeldInstaller installer;
        QVERIFY(installer.open(m_installer));
        QString error;
        QVERIFY(!installer.start(&error));
        QVERIFY2(error.startsWith(QStringLiteral("Cannot start the installer ")),
                 qPrintable(error));
        QVERIFY(!QFile::remove(m_installer));
        installer.release();
        QVERIFY(QFile::remove(m_installer));
    }

    void discardDeletesTheDownload()
    {
        QVERIFY(writeFile(m_installer, "rejected"));
        HeldInstaller installer;
        QVERIFY(installer.open(m_installer));
        QString error;
        QVERIFY2(installer.discard(&error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(m_installer));
        QVERIFY(installer.path().isEmpty());
    }

    void missingInstallerIsNotHeld()
    {
        HeldInstaller installer;
        QString error;
        QVERIFY(!installer.open(m_installer, &error));
        QVERIFY2(error.contains(QDir::toNativeSeparators(m_installer)) ||
                     error.contains(m_installer),
                 qPrintable(error));
        QVERIFY(installer.path().isEmpty());
        QVERIFY(!installer.start(&error));
        QVERIFY(installer.discard());
    }
};

QTEST_GUILESS_MAIN(TestHeldInstaller)
#include "tst_heldinstaller_win32.moc"
