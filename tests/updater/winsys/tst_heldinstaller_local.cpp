/*
 * Takes a downloaded installer through being held, checked, started, discarded and scheduled for
 * deletion, and swaps files in between to see that what runs is what was held. The cases share one
 * temporary folder, a PATH whose first entry holds a fake wine, and a record file named in the
 * environment. The started scripts write to that record, so its content tells which of them ran
 * and its absence that none did. init() clears the record and the download before each case, and
 * cleanup() puts the PATH back.
 */
#include "heldinstaller.h"
#include "rebootdeletion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using winsys::HeldInstaller;

namespace {

// Both the script installer and the stand-in for wine write the same line: where they run,
// how many arguments they got, and the first one.
const QByteArray kRecorder =
    "#!/bin/sh\n"
    "printf '%s|%s|%s' \"$(pwd -P)\" \"$#\" \"$1\" > \"$VANTOR_TEST_RECORD\"\n";
// Writes to the same record as the recorder, so a swapped file that did run would show up as
// "impostor" and not as a missing record.
const QByteArray kImpostor = "#!/bin/sh\n"
                             "printf impostor > \"$VANTOR_TEST_RECORD\"\n";

// The text "<missing>" keeps a file that cannot be read apart from one that is empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Overwrites an existing file in place: it remains the same file with new content, which the
// "written" swap below relies on.
bool writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        return false;
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
    return true;
}

} // namespace

class TestHeldInstaller : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
    QString m_record;
    QString m_installer;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_path = qgetenv("PATH");
        // The stand-in for wine comes first on the PATH.
        const QString bin = m_dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(writeFile(bin + "/wine", kRecorder, true));
        qputenv("PATH", bin.toLocal8Bit() + ':' + m_path);
    }

    void init()
    {
        m_record = m_dir.filePath("record.txt");
        QFile::remove(m_record);
        qputenv("VANTOR_TEST_RECORD", m_record.toLocal8Bit());
        const QString folder = m_dir.filePath("Tessaron/Vantor");
        QVERIFY(QDir().mkpath(folder));
        m_installer = folder + "/Vantor_Setup.exe";
        QFile::remove(m_installer);
    }

    // Runs after a failed case too, so the PATH that startFailureKeepsTheHold() sets cannot hide
    // the fake wine from later cases.
    void cleanup() { qputenv("PATH", m_dir.filePath("bin").toLocal8Bit() + ':' + m_path); }

    void startsTheHeldFile_data()
    {
        QTest::addColumn<bool>("windowsProgram");
        QTest::newRow("program of this machine") << false;
        QTest::newRow("Windows program, through wine") << true;
    }

    void startsTheHeldFile()
    {
        QFETCH(bool, windowsProgram);
        // The Windows sample never runs itself: the fake wine gets its path as an argument and
        // writes the record. The script is started directly.
        const QByteArray content = windowsProgram ? readFile(SAMPLE_PE64) : kRecorder;
        QVERIFY(writeFile(m_installer, content, true));

        HeldInstaller installer;
        QString error;
        QVERIFY2(installer.open(m_installer, &error), qPrintable(error));
        QVERIFY(QFileInfo(installer.path()).isAbsolute());
        QCOMPARE(readFile(installer.path()), content);

        // Another process swaps the download between the checks and the start.
        QVERIFY(QFile::remove(m_installer));
        QVERIFY(writeFile(m_installer, kImpostor, true));

        QVERIFY2(installer.start(&error), qPrintable(error));
        QVERIFY(error.isEmpty());
        // Waits for content and not for the file, because the shell creates the file empty before
        // printf writes to it.
        QTRY_VERIFY(QFileInfo(m_record).size() > 0);
        // "pwd -P" prints the folder with its links resolved, so the expected path needs the same
        // treatment.
        const QString folder = QFileInfo(installer.path()).canonicalPath();
        // Through wine the record reads "<folder>|1|<held file>", as the program is wine's one
        // argument. Started directly, it reads "<folder>|0|" with nothing after the last bar.
        const QString expected =
            windowsProgram ? folder + "|1|" + installer.path() : folder + "|0|";
        QCOMPARE(QString::fromLocal8Bit(readFile(m_record)), expected);

        // The started file stays for the program that runs from it.
        QCOMPARE(readFile(installer.path()), content);
        QFile::remove(installer.path());
    }

    void startFailureKeepsTheHold()
    {
        QVERIFY(QFile::copy(SAMPLE_PE64, m_installer));
        // No case creates this folder, so the lookup of wine finds nothing and the start has to
        // fail.
        qputenv("PATH", m_dir.filePath("empty").toLocal8Bit());

        HeldInstaller installer;
        QVERIFY(installer.open(m_installer));
        QString error;
        QVERIFY(!installer.start(&error));
        QVERIFY2(error.contains("wine"), qPrintable(error));
        // After the failure both the held file and the download are still there, so the caller can
        // try again or discard them.
        QVERIFY(QFileInfo::exists(installer.path()));
        QVERIFY(QFileInfo::exists(m_installer));
    }

    void discardDeletesDownloadAndCopy()
    {
        QVERIFY(writeFile(m_installer, "rejected"));
        HeldInstaller installer;
        QVERIFY(installer.open(m_installer));
        // Kept aside because path() is empty once discard() has succeeded.
        const QString held = installer.path();
        QString error;
        QVERIFY2(installer.discard(&error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(m_installer));
        QVERIFY(!QFileInfo::exists(held));
        QVERIFY(!QFileInfo::exists(QFileInfo(held).absolutePath()));
        QVERIFY(installer.path().isEmpty());
    }

    // The download goes into a folder made for it below the machine's data folder; a link on
    // the way there is refused before anything is written.
    void folderBehindALinkIsRefused()
    {
        const QString root = m_dir.filePath("linked-root");
        const QString elsewhere = m_dir.filePath("elsewhere");
        QVERIFY(QDir().mkpath(root) && QDir().mkpath(elsewhere));
        QFile::remove(root + "/Tessaron");
        // Following this link would create the download folder inside "elsewhere", which is why
        // that folder has to be empty at the end, hidden entries included.
        QVERIFY(QFile::link(elsewhere, root + "/Tessaron"));
        HeldInstaller installer;
        QString error;
        QVERIFY(!installer.createFolder(root, "Tessaron/Vantor", &error));
        QVERIFY2(error.contains("a junction or link is on the way"), qPrintable(error));
        QVERIFY(installer.folder().isEmpty());
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // Whatever takes the place of the checked file or of its folder between the checks and
    // the start, nothing is started.
    void swappedAfterTheCheckIsNotStarted_data()
    {
        QTest::addColumn<QString>("swap");
        QTest::newRow("held file replaced") << "replaced";
        QTest::newRow("held file written") << "written";
        QTest::newRow("folder moved, a link in its place") << "folder";
    }
    void swappedAfterTheCheckIsNotStarted()
    {
        QFETCH(QString, swap);
        const QString root = m_dir.filePath("programdata");
        QVERIFY(QDir().mkpath(root));
        HeldInstaller installer;
        QString error;
        QVERIFY2(installer.createFolder(root, "Tessaron/Vantor", &error), qPrintable(error));
        // Mode 0700: nothing for the group or for others. Qt reports the rights of the owner and
        // those of the current user separately, and as they are the same person here, both sets
        // appear.
        QCOMPARE(QFileInfo(installer.folder()).permissions() & 0x7777,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                     QFile::WriteUser | QFile::ExeUser);
        const QString download = installer.folder() + "/Vantor_Setup.exe";
        QVERIFY(writeFile(download, kRecorder, true));
        QVERIFY2(installer.open(download, &error), qPrintable(error));
        // Here the checks read installer.file(); then another process of the user acts.
        const QString held = installer.path();
        if (swap == "replaced") {
            const QString impostor = QFileInfo(held).absolutePath() + "/impostor";
            QVERIFY(writeFile(impostor, kImpostor, true));
            // The rename puts a different file under the held name in one step; the content that
            // was checked is no longer reachable by that path.
            QCOMPARE(std::rename(QFile::encodeName(impostor), QFile::encodeName(held)), 0);
        } else if (swap == "written") {
            // Here the file stays the same and its content changes, so recognising the file by its
            // identity alone would miss the swap.
            QVERIFY(writeFile(held, kImpostor, true));
        } else {
            const QString folder = installer.folder();
            const QString elsewhere = m_dir.filePath("impostors");
            // The impostor is laid out at the same relative path below "elsewhere". Once the link
            // stands in the folder's place, the unchanged held path leads straight to it.
            const QString relative = QDir(folder).relativeFilePath(held);
            QVERIFY(QDir().mkpath(QFileInfo(elsewhere + "/" + relative).absolutePath()));
            QVERIFY(writeFile(elsewhere + "/" + relative, kImpostor, true));
            QCOMPARE(std::rename(QFile::encodeName(folder), QFile::encodeName(folder + ".moved")),
                     0);
            QVERIFY(QFile::link(elsewhere, folder));
        }

        QVERIFY(!installer.start(&error));
        QVERIFY2(error.startsWith("The installer to start is no longer the one that was checked"),
                 qPrintable(error));
        // A program started by mistake would run on its own, so it gets half a second to write its
        // record before its absence counts.
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(m_record));
    }

    // The started installer and its folder go at the next "restart" (the stand-in's: the
    // updater's next start), the folder once it is empty.
    void startedInstallerGoesWithItsFolderAtTheRestart()
    {
        const QString root = m_dir.filePath("programdata");
        QVERIFY(QDir().mkpath(root));
        HeldInstaller installer;
        QString error;
        QVERIFY2(installer.createFolder(root, "Tessaron/Vantor", &error), qPrintable(error));
        const QString folder = installer.folder();
        QVERIFY(writeFile(folder + "/Vantor_Setup.exe", kRecorder, true));
        QVERIFY2(installer.open(folder + "/Vantor_Setup.exe", &error), qPrintable(error));
        QVERIFY2(installer.start(&error), qPrintable(error));
        QTRY_VERIFY(QFileInfo(m_record).size() > 0);
        installer.scheduleDeletion();
        // scheduleDeletion() only notes the deletion; the program running from the folder still
        // needs its file.
        QVERIFY(QFileInfo(folder).isDir());

        winsys::deletePendingAtStartup();
        QVERIFY(!QFileInfo::exists(folder));
        // What goes is the folder made for this download; the shared path above it stays for the
        // next one.
        QVERIFY(QFileInfo(root + "/Tessaron/Vantor").isDir());
    }

    // After a failed open() the object holds nothing: path() is empty and start() refuses, while
    // discard() succeeds because there is nothing to delete.
    void missingInstallerIsNotHeld()
    {
        HeldInstaller installer;
        QString error;
        QVERIFY(!installer.open(m_installer, &error));
        QVERIFY2(error.contains(m_installer), qPrintable(error));
        QVERIFY(installer.path().isEmpty());
        QVERIFY(!installer.start(&error));
        QVERIFY(installer.discard());
    }
};

QTEST_GUILESS_MAIN(TestHeldInstaller)
#include "tst_heldinstaller_local.moc"
