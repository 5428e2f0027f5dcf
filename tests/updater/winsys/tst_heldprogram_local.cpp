// A held program started here: by the name its hold leads to, with the caller's arguments and
// working folder, and not at all once another file has taken its place.
#include "heldfile.h"
#include "heldprogram.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using winsys::HeldFile;
using winsys::HeldStart;

namespace {

// Records where it runs and its arguments, one to a line.
const QByteArray kRecorder =
    "#!/bin/sh\n"
    "{ pwd -P; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.started\"\n";
// It writes to the same "$0.started" as kRecorder, so a start of either script leaves a file that
// the tests can look for.
const QByteArray kImpostor = "#!/bin/sh\n"
                             "echo impostor > \"$0.started\"\n";

// A file that cannot be opened gives "<missing>", which has no newline at its end, so a wait for
// endsWith('\n') goes on until the script has written something.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeProgram(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // A "#!" script needs the execute bit to be started. The file is closed on return, before a
    // test starts it.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::wstring native(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

// Each test works in a fresh folder from init() and judges a start by two things: the HeldStart
// result and the ".started" file beside the program.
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
        // Replacing the old QTemporaryDir deletes it with its content, so no ".started" file or
        // moved folder reaches the next test.
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
        m_folder = m_dir->filePath("Vantor 软件");
        QVERIFY(QDir().mkpath(m_folder));
        m_program = m_folder + "/Update.exe";
        QVERIFY(writeProgram(m_program, kRecorder));
    }

    void startsTheHeldProgramAsItself()
    {
        HeldFile held;
        QCOMPARE(held.holdInPlace(native(m_program)), 0ul);
        // A folder other than the program's own, so that the recorded working folder shows which
        // of the two was used.
        const QString elsewhere = m_dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        QString error;
        QCOMPARE(winsys::startHeldProgram(held, "new updater", m_program, {"--self-update-handoff"},
                                          elsewhere, &error),
                 HeldStart::Started);
        QVERIFY(error.isEmpty());
        QTRY_VERIFY(readFile(m_program + ".started").endsWith('\n'));
        // pwd -P prints the path with symbolic links resolved, hence canonicalFilePath() on the
        // expected side.
        QCOMPARE(QString::fromUtf8(readFile(m_program + ".started")),
                 QFileInfo(elsewhere).canonicalFilePath() + "\n--self-update-handoff\n");
    }

    // Whatever takes the held program's place, or wherever the caller expects it instead,
    // nothing is started.
    void notStartedOnceSomethingElseIsInItsPlace_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("another file renamed over it") << "replaced";
        QTest::newRow("written to") << "written";
        QTest::newRow("its folder moved, another in its place") << "folder";
        QTest::newRow("expected under another name") << "named elsewhere";
    }
    void notStartedOnceSomethingElseIsInItsPlace()
    {
        QFETCH(QString, change);
        HeldFile held;
        QCOMPARE(held.holdInPlace(native(m_program)), 0ul);
        // Stays the held name in the first three cases; only the last one expects the program
        // elsewhere.
        QString expected = m_program;
        if (change == "replaced") {
            QVERIFY(writeProgram(m_folder + "/impostor", kImpostor));
            // std::rename replaces an existing target, which QFile::rename refuses to do. The name
            // now leads to a different file than the held one.
            QCOMPARE(std::rename(QFile::encodeName(m_folder + "/impostor"),
                                 QFile::encodeName(m_program)),
                     0);
        } else if (change == "written") {
            QFile file(m_program);
            // Same file under the same name, but 7 bytes longer: here only the content has
            // changed. The block's end closes the file, so the bytes are written out before the
            // start is tried.
            QVERIFY(file.open(QIODevice::Append) && file.write("exit 0\n") == 7);
        } else if (change == "folder") {
            QVERIFY(QDir().rename(m_folder, m_folder + ".moved"));
            QVERIFY(QDir().mkpath(m_folder));
            QVERIFY(writeProgram(m_program, kImpostor));
        } else {
            expected = m_dir->filePath("Update.exe");
            // The same content as the held program, so equal bytes in another file must not be
            // enough.
            QVERIFY(writeProgram(expected, kRecorder));
        }

        QString error;
        QCOMPARE(winsys::startHeldProgram(held, "new updater", expected, {"--self-update-handoff"},
                                          m_folder, &error),
                 HeldStart::NotTheHeldFile);
        QVERIFY2(error.startsWith("The new updater to start is no longer the one that was "
                                  "checked (error="),
                 qPrintable(error));
        // A started script writes its file a little later, so an immediate check could pass too
        // early.
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(m_program + ".started"));
        QVERIFY(!QFileInfo::exists(expected + ".started"));
        QVERIFY(!QFileInfo::exists(m_folder + ".moved/Update.exe.started"));
    }

    void startFailureIsNoRefusal()
    {
        // Written before the hold, since a write after it would give NotTheHeldFile instead of
        // Failed. The next line takes away the execute bit that writeProgram() has set, so the
        // unchanged file is still the held one but cannot be run.
        QVERIFY(writeProgram(m_program, "not a program\n"));
        QVERIFY(QFile::setPermissions(m_program, QFile::ReadOwner | QFile::WriteOwner));
        HeldFile held;
        QCOMPARE(held.holdInPlace(native(m_program)), 0ul);
        QString error;
        QCOMPARE(winsys::startHeldProgram(held, "new updater", m_program, {}, m_folder, &error),
                 HeldStart::Failed);
        QVERIFY2(error.startsWith("Cannot start the new updater " + m_program + ": "),
                 qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestHeldProgram)
#include "tst_heldprogram_local.moc"
