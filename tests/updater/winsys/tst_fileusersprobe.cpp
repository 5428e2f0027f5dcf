// The Qt side of the programs that use a file: the names the user is shown, and the programs
// that hold one file, for the message about a switch it blocks.
#include "fileusersprobe.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using winsys::RunningProgram;

class TestFileUsersProbe : public QObject
{
    Q_OBJECT

private slots:
    // Each name once, in the order the programs were found: two processes of one program
    // are one name to the user.
    void programNames_data()
    {
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QString>("names");
        QTest::newRow("none") << QStringList() << QString();
        QTest::newRow("one") << QStringList{"Vantor.exe"} << "Vantor.exe";
        QTest::newRow("two") << QStringList{"Vantor.exe", "Helper.exe"}
                             << "Vantor.exe, Helper.exe";
        QTest::newRow("one program twice")
            << QStringList{"Helper.exe", "Vantor.exe", "Helper.exe"} << "Helper.exe, Vantor.exe";
    }
    void programNames()
    {
        QFETCH(QStringList, found);
        QFETCH(QString, names);
        QList<RunningProgram> programs;
        quint32 id = 100;
        for (const QString &name : qAsConst(found)) {
            RunningProgram program;
            program.processId = ++id;
            program.name = name;
            programs << program;
        }
        QCOMPARE(winsys::programNames(programs), names);
    }

    void programsHolding()
    {
#ifdef Q_OS_WIN
        QSKIP("Wine's Restart Manager lists no process (test_fileusers)");
#else
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *name : {"held.dll", "free.dll"}) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("a library") > 0);
        }
        QProcess holder;
        holder.start(FILE_HOLDER, {"open", "closes", dir.filePath("held.dll")});
        QVERIFY(holder.waitForReadyRead(30000));
        winsys::FileUsersProbe &probe = winsys::FileUsersProbe::system();
        QCOMPARE(winsys::programsHolding(probe, dir.filePath("held.dll")), QString("fileholder"));
        QCOMPARE(winsys::programsHolding(probe, dir.filePath("free.dll")), QString());
        QCOMPARE(winsys::programsHolding(probe, dir.filePath("missing.dll")), QString());
        holder.kill();
        holder.waitForFinished(30000);
#endif
    }
};

QTEST_GUILESS_MAIN(TestFileUsersProbe)
#include "tst_fileusersprobe.moc"
