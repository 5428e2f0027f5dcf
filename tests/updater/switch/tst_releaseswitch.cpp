#include "releaseswitch.h"
#include "switchjournal.h"
#include "testdata.h"

#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace testdata;

namespace {

// This machine behaving like Windows with some files in use (renamed freely, the name they
// take in use too, never deleted), and like a process that dies after a number of file
// operations: from then on nothing it asks for happens.
class ScriptedFiles final : public SwitchFiles
{
public:
    QSet<QString> inUse;
    QStringList scheduled;
    int operationsLeft = -1; // -1: never dies
    QString failMoveFrom;    // a file that cannot be renamed

    bool move(const QString &from, const QString &to) override
    {
        if (!step() || from == failMoveFrom)
            return false;
        if (!SwitchFiles::move(from, to))
            return false;
        if (inUse.remove(from))
            inUse.insert(to);
        return true;
    }
    bool remove(const QString &path) override
    {
        return step() && !inUse.contains(path) && SwitchFiles::remove(path);
    }
    bool flushFolder(const QString &folder) override
    {
        return step() && SwitchFiles::flushFolder(folder);
    }
    void scheduleDeleteAtReboot(const QString &path) override
    {
        if (step())
            scheduled.append(path);
    }
    bool dead() const { return operationsLeft == 0; }

private:
    bool step()
    {
        if (operationsLeft == 0)
            return false;
        if (operationsLeft > 0)
            --operationsLeft;
        return true;
    }
};

struct Version
{
    QString path;
    QByteArray before; // empty: the release adds the file
    QByteArray after;
};

// What a test does to a journal's text.
using Damage = std::function<QByteArray(QByteArray)>;

} // namespace

Q_DECLARE_METATYPE(Damage)

class TestReleaseSwitch : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;

    QString install() const { return m_dir->path(); }
    QString file(const QString &path) const { return install() + path; }

    static QList<Version> release()
    {
        return {{"/Vantor.exe", "old client", "new client, longer"},
                {"/bin/core.dll", "old core", "new core"},
                {"/bin/plugins/added.dll", {}, "a file the release adds"},
                {"/res/pack.bin", randomBytes(70000, 1), randomBytes(90000, 2)},
                {"/lang/en.qm", "old words", "new words"}};
    }

    // The installed old release with the new one staged beside it, and the switch's entries.
    QList<SwitchEntry> stage(const QList<Version> &versions)
    {
        QList<SwitchEntry> entries;
        for (const Version &v : versions) {
            SwitchEntry entry{v.path, v.after.size(), md5(v.after), -1, QString()};
            if (!v.before.isEmpty()) {
                writeFile(file(v.path), v.before);
                entry.oldSize = v.before.size();
                entry.oldMd5 = md5(v.before);
            }
            writeFile(SwitchEntry::stagedPath(file(v.path)), v.after);
            entries.append(entry);
        }
        return entries;
    }

    enum class Holds
    {
        Old,
        New,
        Mixed
    };
    Holds installation(const QList<Version> &versions) const
    {
        int olds = 0;
        int news = 0;
        for (const Version &v : versions) {
            const QByteArray now = readFile(file(v.path));
            olds += now == (v.before.isEmpty() ? QByteArray("<missing>") : v.before) ? 1 : 0;
            news += now == v.after ? 1 : 0;
        }
        return olds == versions.size()   ? Holds::Old
               : news == versions.size() ? Holds::New
                                         : Holds::Mixed;
    }

    // Every file left in the installation apart from the release's own.
    QStringList leftovers(const QList<Version> &versions) const
    {
        QSet<QString> own;
        for (const Version &v : versions)
            own.insert(file(v.path));
        QStringList left;
        QDirIterator it(install(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!own.contains(path))
                left << path.mid(install().size());
        }
        left.sort();
        return left;
    }

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }

    void switchesEveryFileAndDefersTheOneInUse()
    {
        const QList<Version> versions = release();
        const QList<SwitchEntry> entries = stage(versions);
        ScriptedFiles files;
        files.inUse.insert(file("/Vantor.exe"));
        QString error;
        ReleaseSwitch releaseSwitch(install(), files);
        QVERIFY2(releaseSwitch.run(entries, &error), qPrintable(error));
        QCOMPARE(installation(versions), Holds::New);
        QCOMPARE(leftovers(versions), (QStringList{"/Vantor.exe_Old", "/bin/core.dll_Old",
                                                   "/lang/en.qm_Old", "/res/pack.bin_Old"}));
        releaseSwitch.discardOldFiles(entries);
        // The running client's old file cannot go until Windows restarts.
        QCOMPARE(leftovers(versions), QStringList{"/Vantor.exe_Old"});
        QCOMPARE(readFile(file("/Vantor.exe_Old")), QByteArray("old client"));
        QCOMPARE(files.scheduled, QStringList{file("/Vantor.exe_Old")});
        QCOMPARE(ReleaseSwitch(install()).recover().kind, SwitchRecovery::NoJournal);
    }

    // A rename the system refuses half-way: the files switched so far go back, the new ones
    // all wait staged for the next run, and no journal is left to confuse it.
    void refusedRenameRestoresTheOldRelease()
    {
        const QList<Version> versions = release();
        const QList<SwitchEntry> entries = stage(versions);
        ScriptedFiles files;
        files.failMoveFrom = SwitchEntry::stagedPath(file("/res/pack.bin"));
        QString error;
        QVERIFY(!ReleaseSwitch(install(), files).run(entries, &error));
        QCOMPARE(error, QString("Cannot put the new /res/pack.bin in place"));
        QCOMPARE(installation(versions), Holds::Old);
        for (const Version &v : versions)
            QCOMPARE(readFile(SwitchEntry::stagedPath(file(v.path))), v.after);
        QVERIFY(!QFile::exists(switchjournal::path(install())));
    }

    // The process dies after each number of file operations of the switch in turn, with the
    // client's file in use; the next start must leave one release. A staged file damaged
    // meanwhile (by whatever) cannot finish the switch: the old release comes back then, and
    // the new files that are whole wait staged.
    void deathAtEveryStepLeavesOneRelease_data()
    {
        QTest::addColumn<bool>("damageLastStaged");
        QTest::newRow("new files whole") << false;
        QTest::newRow("last staged file damaged") << true;
    }
    void deathAtEveryStepLeavesOneRelease()
    {
        QFETCH(bool, damageLastStaged);
        const QList<Version> versions = release();
        QSet<SwitchRecovery::Kind> seen;
        for (int steps = 0;; ++steps) {
            init();
            const QList<SwitchEntry> entries = stage(versions);
            ScriptedFiles files;
            files.inUse.insert(file("/Vantor.exe"));
            files.operationsLeft = steps;
            QString error;
            const bool completed = ReleaseSwitch(install(), files).run(entries, &error);
            const QString context = QString("died after %1 operations").arg(steps);
            // Only a staged file that is still there: QFile::resize of a missing file makes a
            // new one on Windows.
            const QString lastStaged = SwitchEntry::stagedPath(file(versions.last().path));
            if (damageLastStaged && QFile::exists(lastStaged))
                QVERIFY(QFile::resize(lastStaged, 3));

            ScriptedFiles restarted; // a new process: the file is still in use
            restarted.inUse.insert(file("/Vantor.exe"));
            restarted.inUse.insert(file("/Vantor.exe_Old"));
            const SwitchRecovery recovery = ReleaseSwitch(install(), restarted).recover();
            seen.insert(recovery.kind);
            QVERIFY2(!recovery.damaged, qPrintable(context));
            QVERIFY2(!QFile::exists(switchjournal::path(install())), qPrintable(context));
            const Holds holds = installation(versions);
            switch (recovery.kind) {
            case SwitchRecovery::NoJournal:
                QVERIFY2(holds == (completed ? Holds::New : Holds::Old), qPrintable(context));
                break;
            case SwitchRecovery::Finished:
                QVERIFY2(holds == Holds::New, qPrintable(context));
                QCOMPARE(recovery.entries, versions.size());
                // The old client, still running, goes at the next restart; no other is left.
                QCOMPARE(leftovers(versions), QStringList{"/Vantor.exe_Old"});
                QCOMPARE(restarted.scheduled, QStringList{file("/Vantor.exe_Old")});
                break;
            case SwitchRecovery::Undone:
                QVERIFY2(holds == Holds::Old, qPrintable(context));
                QVERIFY2(leftovers(versions).filter("_Old").isEmpty(), qPrintable(context));
                for (int i = 0; i + 1 < versions.size(); ++i)
                    QVERIFY2(readFile(SwitchEntry::stagedPath(file(versions[i].path))) ==
                                 versions[i].after,
                             qPrintable(context + " " + versions[i].path));
                break;
            case SwitchRecovery::Unresolved:
                QFAIL(qPrintable(context + ": " + recovery.logLine()));
            }
            if (completed && !files.dead())
                break;
        }
        QVERIFY(seen.contains(SwitchRecovery::Finished));
        QVERIFY(seen.contains(SwitchRecovery::NoJournal));
        QCOMPARE(seen.contains(SwitchRecovery::Undone), damageLastStaged);
    }

    void damagedJournalIsReadLineByLine_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::addColumn<int>("readable");
        const auto lineStart = [](const QByteArray &text, int line) {
            int at = 0;
            for (int i = 0; i < line; ++i)
                at = text.indexOf('\n', at) + 1;
            return at;
        };
        QTest::newRow("whole") << Damage([](QByteArray text) { return text; }) << 5;
        QTest::newRow("last line missing")
            << Damage([=](QByteArray text) { return text.left(lineStart(text, 6)); }) << 5;
        QTest::newRow("cut inside the third entry")
            << Damage([=](QByteArray text) { return text.left(lineStart(text, 3) + 20); }) << 2;
        QTest::newRow("one byte changed in an entry") << Damage([=](QByteArray text) {
            const int at = lineStart(text, 2) + 12;
            text[at] = text[at] == 'x' ? 'y' : 'x';
            return text;
        }) << 4;
        QTest::newRow("entry size edited")
            << Damage([](QByteArray text) { return text.replace("\"Size\":8,", "\"Size\":9,"); })
            << 5;
        QTest::newRow("path leaving the folder")
            << Damage([](QByteArray text) { return text.replace("/lang/en.qm", "/../x/en.qm"); })
            << 4;
        QTest::newRow("size not a whole number")
            << Damage([](QByteArray text) { return text.replace("\"Size\":8,", "\"Size\":8.5,"); })
            << 4;
        QTest::newRow("header missing")
            << Damage([=](QByteArray text) { return text.mid(lineStart(text, 1)); }) << 4;
        QTest::newRow("empty") << Damage([](QByteArray) { return QByteArray(); }) << 0;
        QTest::newRow("not ours") << Damage([](QByteArray) {
            return QByteArray("\x00\xff garbage\n\n{}\n", 15);
        }) << 0;
    }
    void damagedJournalIsReadLineByLine()
    {
        QFETCH(Damage, damage);
        QFETCH(int, readable);
        const QList<SwitchEntry> entries = stage(release());
        const QByteArray whole = switchjournal::encode(entries);
        const QByteArray damaged = damage(whole);
        const switchjournal::Contents contents = switchjournal::decode(damaged);
        QCOMPARE(contents.whole, damaged == whole);
        QCOMPARE(contents.entries.size(), readable);
        for (const SwitchEntry &entry : contents.entries)
            QVERIFY(!entry.path.contains(".."));
    }

    // A damaged journal is not followed blindly: each file it names is compared with both
    // releases, and what cannot be told apart is left as it is.
    void damagedJournalComparesWithBothReleases()
    {
        const QList<Version> versions = release();
        const QList<SwitchEntry> entries = stage(versions);
        QString error;
        QVERIFY(switchjournal::write(install(), entries, &error));
        // Two files switched before the crash; the journal lost its end.
        for (const QString &path : {QString("/Vantor.exe"), QString("/bin/core.dll")}) {
            QVERIFY(QFile::rename(file(path), SwitchEntry::asidePath(file(path))));
            QVERIFY(QFile::rename(SwitchEntry::stagedPath(file(path)), file(path)));
        }
        QFile journal(switchjournal::path(install()));
        QVERIFY(journal.resize(journal.size() - 10));
        SwitchRecovery recovery = ReleaseSwitch(install()).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Finished);
        QVERIFY(recovery.damaged);
        QCOMPARE(installation(versions), Holds::New);
        QVERIFY2(recovery.logLine().startsWith("Switch journal damaged (5 entries readable)"),
                 qPrintable(recovery.logLine()));

        // A file that holds neither release, no new one staged and no old one aside: nothing
        // is moved, and the journal goes (the next pass compares every file anyway).
        init();
        const QList<SwitchEntry> again = stage(versions);
        QVERIFY(switchjournal::write(install(), again, &error));
        QVERIFY(writeFile(file("/bin/core.dll"), "neither"));
        QVERIFY(QFile::remove(SwitchEntry::stagedPath(file("/bin/core.dll"))));
        recovery = ReleaseSwitch(install()).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Unresolved);
        QCOMPARE(recovery.neither, QStringList{"/bin/core.dll"});
        QCOMPARE(readFile(file("/Vantor.exe")), QByteArray("old client"));
        QCOMPARE(readFile(SwitchEntry::stagedPath(file("/Vantor.exe"))),
                 QByteArray("new client, longer"));
        QVERIFY(!QFile::exists(switchjournal::path(install())));

        // Nothing readable at all: nothing is touched, and the journal goes.
        init();
        stage(versions);
        QVERIFY(writeFile(switchjournal::path(install()), "\x01\x02 not a journal\n"));
        recovery = ReleaseSwitch(install()).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Unresolved);
        QVERIFY(recovery.damaged);
        QCOMPARE(installation(versions), Holds::Old);
        QVERIFY(!QFile::exists(switchjournal::path(install())));
    }
};

QTEST_GUILESS_MAIN(TestReleaseSwitch)
#include "tst_releaseswitch.moc"
