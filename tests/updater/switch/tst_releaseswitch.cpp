#include "releaseswitch.h"
#include "scriptedfiles.h"
#include "switchjournal.h"
#include "testdata.h"

#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace testdata;

namespace {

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

    // Every file of the installation and what it holds.
    QMap<QString, QByteArray> snapshot() const
    {
        QMap<QString, QByteArray> files;
        QDirIterator it(install(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files.insert(path.mid(install().size()), readFile(path));
        }
        return files;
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
        QVERIFY(switchjournal::isSwitchId(releaseSwitch.switchId()));
        const QString old = "." + releaseSwitch.switchId() + "_Old";
        QCOMPARE(installation(versions), Holds::New);
        QCOMPARE(leftovers(versions), (QStringList{"/Vantor.exe" + old, "/bin/core.dll" + old,
                                                   "/lang/en.qm" + old, "/res/pack.bin" + old}));
        releaseSwitch.discardOldFiles(entries);
        // The running client's old file cannot go until Windows restarts.
        QCOMPARE(leftovers(versions), QStringList{"/Vantor.exe" + old});
        QCOMPARE(readFile(file("/Vantor.exe" + old)), QByteArray("old client"));
        QCOMPARE(files.scheduled, QStringList{file("/Vantor.exe" + old)});
        // Deleting a file in use is no hold that ends soon: nothing waited for it.
        QCOMPARE(files.waits, QList<int>());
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
        QVERIFY2(error.startsWith("Cannot put the new /res/pack.bin in place"), qPrintable(error));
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
            ReleaseSwitch killed(install(), files);
            const bool completed = killed.run(entries, &error);
            const QString oldClient =
                SwitchEntry::asidePath(file("/Vantor.exe"), killed.switchId());
            const QString context = QString("died after %1 operations").arg(steps);
            // Only a staged file that is still there: QFile::resize of a missing file makes a
            // new one on Windows.
            const QString lastStaged = SwitchEntry::stagedPath(file(versions.last().path));
            if (damageLastStaged && QFile::exists(lastStaged))
                QVERIFY(QFile::resize(lastStaged, 3));

            ScriptedFiles restarted; // a new process: the file is still in use
            restarted.inUse.insert(file("/Vantor.exe"));
            restarted.inUse.insert(oldClient);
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
                QCOMPARE(leftovers(versions), QStringList{oldClient.mid(install().size())});
                QCOMPARE(restarted.scheduled, QStringList{oldClient});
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
            case SwitchRecovery::Blocked:
                QFAIL(qPrintable(context + ": " + recovery.logLine()));
            }
            if (completed && !files.dead())
                break;
        }
        QVERIFY(seen.contains(SwitchRecovery::Finished));
        QVERIFY(seen.contains(SwitchRecovery::NoJournal));
        QCOMPARE(seen.contains(SwitchRecovery::Undone), damageLastStaged);
    }

    // The switch's own steps meet a file another program holds without delete sharing: they
    // are tried again, with growing waits, and the switch gives up only after a few seconds.
    void switchWaitsForAHeldFile_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("switched");
        QTest::addColumn<QList<int>>("waits");
        QTest::newRow("released after two tries") << 2 << true << QList<int>{50, 100};
        QTest::newRow("held for good")
            << -1 << false << QList<int>{50, 100, 200, 400, 800, 1600, 1850};
    }
    void switchWaitsForAHeldFile()
    {
        QFETCH(int, refusals);
        QFETCH(bool, switched);
        QFETCH(QList<int>, waits);
        const QList<Version> versions = release();
        const QList<SwitchEntry> entries = stage(versions);
        ScriptedFiles files;
        files.held.insert(file("/bin/core.dll"), refusals);
        QString error;
        QCOMPARE(ReleaseSwitch(install(), files).run(entries, &error), switched);
        QCOMPARE(files.waits, waits);
        QCOMPARE(installation(versions), switched ? Holds::New : Holds::Old);
        QVERIFY(!QFile::exists(switchjournal::path(install())));
        if (!switched)
            QVERIFY2(error.startsWith("Cannot move /bin/core.dll aside"), qPrintable(error));
    }

    // The next start finds the switch cut short after its first file, and a file it must
    // still move is held. Released in time, the switch is finished; held for good, what the
    // recovery moved goes back, the journal stays and names the file, no new switch may
    // start, and once the holder lets go the next start finishes it.
    void recoveryMeetsAHeldFile_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::newRow("released after three tries") << 3;
        QTest::newRow("held until the holder closes") << -1;
    }
    void recoveryMeetsAHeldFile()
    {
        QFETCH(int, refusals);
        const QList<Version> versions = release();
        const QList<SwitchEntry> entries = stage(versions);
        ScriptedFiles killed;
        killed.operationsLeft = 5; // the journal's three steps, the client's two renames
        QString error;
        QVERIFY(!ReleaseSwitch(install(), killed).run(entries, &error));
        QCOMPARE(installation(versions), Holds::Mixed);
        const QMap<QString, QByteArray> crashed = snapshot();

        ScriptedFiles restarted;
        restarted.held.insert(file("/lang/en.qm"), refusals);
        SwitchRecovery recovery = ReleaseSwitch(install(), restarted).recover();
        if (refusals >= 0) {
            QCOMPARE(recovery.kind, SwitchRecovery::Finished);
            QCOMPARE(restarted.waits, (QList<int>{50, 100, 200}));
            QCOMPARE(installation(versions), Holds::New);
            QVERIFY(!QFile::exists(switchjournal::path(install())));
            return;
        }
        QCOMPARE(recovery.kind, SwitchRecovery::Blocked);
        QVERIFY(recovery.journalRemains());
        QCOMPARE(recovery.blockedPath, QString("/lang/en.qm"));
        QVERIFY2(recovery.logLine().contains("the journal stays until /lang/en.qm can be moved"),
                 qPrintable(recovery.logLine()));
        // It had moved the files before it: they are back where the crash left them.
        QCOMPARE(snapshot(), crashed);
        // A new switch would write its journal over this one.
        ReleaseSwitch next(install(), restarted);
        QVERIFY(!next.run(entries, &error));
        QVERIFY2(error.startsWith("An interrupted switch is not resolved yet"), qPrintable(error));
        QCOMPARE(snapshot(), crashed);

        restarted.held.clear(); // the holder closes
        recovery = ReleaseSwitch(install(), restarted).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Finished);
        QCOMPARE(installation(versions), Holds::New);
        QVERIFY(!QFile::exists(switchjournal::path(install())));
    }

    // A file in use is deleted at the next restart by its aside name. A later switch before
    // that restart must not give the same name to the only copy of an old file: here the
    // second switch dies after moving the client aside, its staged client is damaged, and the
    // restart comes before the next start, which can then only undo.
    void asideNamesAreNotReusedBeforeTheRestart()
    {
        const QList<Version> first = {{"/Vantor.exe", "client 1", "client 2"}};
        const QList<Version> second = {{"/Vantor.exe", "client 2", "client 3, longer"}};
        ScriptedFiles files;
        files.inUse.insert(file("/Vantor.exe"));
        QList<SwitchEntry> entries = stage(first);
        ReleaseSwitch one(install(), files);
        QString error;
        QVERIFY2(one.run(entries, &error), qPrintable(error));
        one.discardOldFiles(entries);
        QCOMPARE(files.scheduled.size(), 1);

        entries = stage(second);
        files.operationsLeft = 4; // the journal, then the client moved aside
        QVERIFY(!ReleaseSwitch(install(), files).run(entries, &error));
        QVERIFY(QFile::resize(SwitchEntry::stagedPath(file("/Vantor.exe")), 2));
        for (const QString &path : qAsConst(files.scheduled)) // Windows restarts
            QFile::remove(path);

        const SwitchRecovery recovery = ReleaseSwitch(install()).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Undone);
        QCOMPARE(readFile(file("/Vantor.exe")), QByteArray("client 2"));
    }

    // What a clean-up cut short leaves, and an older updater's names, go at the next start
    // when no journal needs them; files still in use, and names that only look alike, stay.
    void oldFilesAreSweptWhenNoJournalNeedsThem()
    {
        const QStringList gone = {"/bin/core.dll.0badf00d_Old", "/Vantor.exe_Old",
                                  "/bin/core.dll.12345678_Old"};
        const QStringList kept = {"/bin/core.dll",
                                  "/Vantor.exe",
                                  "/orphan_Old",
                                  "/bin/core_Old.dll",
                                  "/bin/core.dll.0BADF00D_Old.txt",
                                  "/bin/net.dll.fedcba98_Old"};
        for (const QString &path : gone + kept)
            QVERIFY(writeFile(file(path), path.toUtf8()));
        ScriptedFiles files;
        files.inUse.insert(file("/bin/net.dll.fedcba98_Old"));

        // Not while a journal remains: it may need them.
        QVERIFY(writeFile(switchjournal::path(install()), "x"));
        ReleaseSwitch(install(), files).sweepOldFiles();
        for (const QString &path : gone)
            QVERIFY2(QFile::exists(file(path)), qPrintable(path));
        QVERIFY(QFile::remove(switchjournal::path(install())));

        QCOMPARE(ReleaseSwitch(install(), files).recover().kind, SwitchRecovery::NoJournal);
        for (const QString &path : gone)
            QVERIFY2(!QFile::exists(file(path)), qPrintable(path));
        for (const QString &path : kept)
            QVERIFY2(QFile::exists(file(path)), qPrintable(path));
    }

    // Where a volume writes renames out in any order, the whole volume is flushed once,
    // after the last rename and before the journal goes.
    void volumeFlushedWhereRenamesAreUnordered_data()
    {
        QTest::addColumn<QString>("fileSystem");
        QTest::addColumn<bool>("flushed");
        QTest::newRow("NTFS") << "NTFS" << false;
        QTest::newRow("ReFS") << "ReFS" << false;
        QTest::newRow("FAT32") << "FAT32" << true;
        QTest::newRow("exFAT") << "exFAT" << true;
    }
    void volumeFlushedWhereRenamesAreUnordered()
    {
        QFETCH(QString, fileSystem);
        QFETCH(bool, flushed);
        const QList<SwitchEntry> entries = stage(release());
        QList<ScriptedFiles::Step> steps;
        ScriptedFiles files(install());
        files.fileSystemName = fileSystem;
        files.record = &steps;
        QString error;
        QVERIFY2(ReleaseSwitch(install(), files).run(entries, &error), qPrintable(error));
        int volumeFlushes = 0;
        int lastMove = -1;
        int flushedAt = -1;
        int journalRemovedAt = -1;
        for (int i = 0; i < steps.size(); ++i) {
            if (steps[i].kind == ScriptedFiles::Step::Move)
                lastMove = i;
            if (steps[i].kind == ScriptedFiles::Step::FlushVolume) {
                ++volumeFlushes;
                flushedAt = i;
            }
            if (steps[i].kind == ScriptedFiles::Step::Remove && steps[i].path == "/Update.switch")
                journalRemovedAt = i;
        }
        QCOMPARE(volumeFlushes, flushed ? 1 : 0);
        QVERIFY(journalRemovedAt > lastMove);
        if (flushed)
            QVERIFY(lastMove < flushedAt && flushedAt < journalRemovedAt);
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
        QTest::newRow("aside of another switch") << Damage([](QByteArray text) {
            return text.replace("/lang/en.qm.0badf00d_Old", "/lang/en.qm.0badf00e_Old");
        }) << 4;
        QTest::newRow("aside under an older updater's name") << Damage([](QByteArray text) {
            return text.replace("/lang/en.qm.0badf00d_Old", "/lang/en.qm_Old");
        }) << 4;
        QTest::newRow("id not ours in the header") << Damage([](QByteArray text) {
            return text.replace("\"Switch\":\"0badf00d\"", "\"Switch\":\"../x/y\"");
        }) << 5;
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
        const QByteArray whole = switchjournal::encode("0badf00d", entries);
        const QByteArray damaged = damage(whole);
        const switchjournal::Contents contents = switchjournal::decode(damaged);
        QCOMPARE(contents.whole, damaged == whole);
        QCOMPARE(contents.entries.size(), readable);
        // Without its header the journal still tells the id, by the aside names.
        if (readable > 0)
            QCOMPARE(contents.switchId, QString("0badf00d"));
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
        QVERIFY(
            switchjournal::write(SwitchFiles::system(), install(), "0badf00d", entries, &error));
        // Two files switched before the crash; the journal lost its end.
        for (const QString &path : {QString("/Vantor.exe"), QString("/bin/core.dll")}) {
            QVERIFY(QFile::rename(file(path), SwitchEntry::asidePath(file(path), "0badf00d")));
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

        // A file that holds neither release, no new one staged and no old one aside: the
        // others go as far as the new release (the one the next pass fetches what differs
        // of), that file is left to the next pass, and the journal goes.
        init();
        const QList<SwitchEntry> again = stage(versions);
        QVERIFY(switchjournal::write(install(), again, &error));
        QVERIFY(writeFile(file("/bin/core.dll"), "neither"));
        QVERIFY(QFile::remove(SwitchEntry::stagedPath(file("/bin/core.dll"))));
        recovery = ReleaseSwitch(install()).recover();
        QCOMPARE(recovery.kind, SwitchRecovery::Unresolved);
        QCOMPARE(recovery.neither, QStringList{"/bin/core.dll"});
        QCOMPARE(readFile(file("/Vantor.exe")), QByteArray("new client, longer"));
        QCOMPARE(readFile(file("/bin/core.dll")), QByteArray("neither"));
        QVERIFY(!QFile::exists(switchjournal::path(install())));
        QVERIFY2(leftovers(versions).filter("_Old").isEmpty(),
                 qPrintable(leftovers(versions).join(", ")));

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
