// A held program started on Windows: by the name its hold leads to, with the caller's
// arguments and working folder, and not at all once its expected name leads elsewhere.
#include "heldfile.h"
#include "heldprogram.h"
#include "startrecord_win32.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using winsys::HeldFile;
using winsys::HeldStart;

using namespace startrecord;

namespace {

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

class TestHeldProgram : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QString m_folder;
    QString m_program;

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->filePath(QStringLiteral("Vantor 软件"));
        QVERIFY(QDir().mkpath(m_folder));
        m_program = m_folder + QStringLiteral("/Update.exe");
        QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"), m_program));
    }

    void cleanup()
    {
        // A started program keeps its image until it ends.
        QTRY_VERIFY(!QFile::exists(m_program) || QFile::remove(m_program));
        m_dir.reset();
    }

    // Nobody can put another file in the held one's place; what is started is that file.
    void startsTheHeldProgramAsItself()
    {
        HeldFile held;
        QCOMPARE(held.holdInPlace(native(m_program)), 0ul);
        const QString impostor = m_dir->filePath(QStringLiteral("impostor.exe"));
        QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.0.9.exe"), impostor));
        QVERIFY(!MoveFileExW(native(impostor).c_str(), native(m_program).c_str(),
                             MOVEFILE_REPLACE_EXISTING));
        QVERIFY(!QFile::remove(m_program));
        QVERIFY(!QFile::rename(m_program, m_program + QStringLiteral(".moved")));

        const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere"));
        QVERIFY(QDir().mkpath(elsewhere));
        QString error;
        QCOMPARE(winsys::startHeldProgram(held, QStringLiteral("new updater"), m_program,
                                          {QStringLiteral("--self-update-handoff")}, elsewhere,
                                          &error),
                 HeldStart::Started);
        QVERIFY(error.isEmpty());
        const QStringList record = waitForStartRecord(m_program).split('\t');
        QCOMPARE(record.size(), 3);
        QCOMPARE(record.at(0), "cwd=" + QDir::toNativeSeparators(elsewhere));
        const QStringList words = arguments(record.at(2).mid(int(strlen("cmdline="))));
        QCOMPARE(words.mid(1), QStringList{QStringLiteral("--self-update-handoff")});
        QCOMPARE(QDir::fromNativeSeparators(words.value(0)), m_program);
    }

    // Where the caller expects the program lies another file (its folder moved away and
    // another put in its place, or a name that never led to it): nothing is started.
    void notStartedWhereItsNameLeadsElsewhere_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("its folder moved, another in its place") << "folder";
        QTest::newRow("expected under another name") << "named elsewhere";
    }
    void notStartedWhereItsNameLeadsElsewhere()
    {
        QFETCH(QString, change);
        HeldFile held;
        QCOMPARE(held.holdInPlace(native(m_program)), 0ul);
        QString expected = m_program;
        if (change == "folder") {
            // Windows may refuse to move a folder that holds an open file; then there is
            // nothing to refuse.
            if (!MoveFileExW(native(m_folder).c_str(), native(m_folder + ".moved").c_str(), 0))
                QSKIP("The held program's folder cannot be moved here.");
            QVERIFY(QDir().mkpath(m_folder));
            QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.0.9.exe"), m_program));
        } else {
            expected = m_dir->filePath(QStringLiteral("Update.exe"));
            QVERIFY(QFile::copy(QStringLiteral(PE_FIXTURES "v1.4.1.0.exe"), expected));
        }

        QString error;
        QCOMPARE(winsys::startHeldProgram(held, QStringLiteral("new updater"), expected,
                                          {QStringLiteral("--self-update-handoff")}, m_folder,
                                          &error),
                 HeldStart::NotTheHeldFile);
        QVERIFY2(error.startsWith(QStringLiteral("The new updater to start is no longer the one "
                                                 "that was checked (error=")),
                 qPrintable(error));
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(expected + QStringLiteral(".started")));
        QVERIFY(!QFileInfo::exists(m_folder + QStringLiteral(".moved/Update.exe.started")));
    }
};

QTEST_GUILESS_MAIN(TestHeldProgram)
#include "tst_heldprogram_win32.moc"
