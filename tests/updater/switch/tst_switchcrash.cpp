// The switch's crash consistency, shown by cutting: a real switch (and the deletion of the old
// files after it) is recorded step by step, and what a kill or a power cut could have left of
// it is laid out afresh and handed to the next start's recovery, which may itself be killed.
// Each time the installation must end as exactly one release, the updater's file whole.
#include "releaseswitch.h"
#include "scriptedfiles.h"
#include "switchjournal.h"
#include "testdata.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace testdata;

namespace {

using Step = ScriptedFiles::Step;
using Tree = QMap<QString, QByteArray>; // path in the installation: content

struct Version
{
    QString path;
    QByteArray before; // empty: the release adds the file
    QByteArray after;
};

// Small enough that every subset of the renames between two flushes can be tried.
const QList<Version> &release()
{
    static const QList<Version> versions = {{"/Update.exe", "old updater", "new updater, longer"},
                                            {"/bin/core.dll", "old core", "new core"},
                                            {"/bin/added.dll", {}, "a file the release adds"},
                                            {"/lang/en.qm", "old words", "new words!"}};
    return versions;
}

QByteArray fingerprint(const Tree &tree)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        hash.addData(it.key().toUtf8() + '\0');
        hash.addData(QByteArray::number(it.value().size()) + '\0' + it.value());
    }
    return hash.result();
}

} // namespace

class TestSwitchCrash : public QObject
{
    Q_OBJECT

private:
    QScopedPointer<QTemporaryDir> m_dir;
    int m_folders = 0;

    // A fresh folder under the test's own.
    QString freshFolder()
    {
        const QString folder = m_dir->filePath(QString::number(++m_folders));
        QDir().mkpath(folder);
        return folder;
    }

    static void lay(const QString &root, const Tree &tree)
    {
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            writeFile(root + it.key(), it.value());
    }

    static Tree read(const QString &root)
    {
        Tree tree;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            tree.insert(path.mid(root.size()), readFile(path));
        }
        return tree;
    }

    // What the steps leave on disk, worked out without it (thousands of subsets are tried,
    // and most of them leave what another left). A step that cannot take effect in the state
    // the others left (a rename whose source never got there) takes none, as on the disk.
    static Tree apply(Tree tree, const QList<Step> &steps)
    {
        for (const Step &step : steps) {
            switch (step.kind) {
            case Step::Move:
                if (tree.contains(step.path) && !tree.contains(step.to))
                    tree.insert(step.to, tree.take(step.path));
                break;
            case Step::Remove:
                tree.remove(step.path);
                break;
            case Step::Write:
                tree.insert(step.path, step.bytes);
                break;
            case Step::Replace:
                if (tree.contains(step.path))
                    tree.insert(step.to, tree.take(step.path));
                break;
            case Step::FlushFile:
            case Step::FlushFolder:
            case Step::FlushVolume:
                break;
            }
        }
        return tree;
    }

    // The installed release with the new one staged beside it.
    static Tree startingState(QList<SwitchEntry> *entries)
    {
        Tree tree;
        for (const Version &v : release()) {
            SwitchEntry entry{v.path, v.after.size(), md5(v.after), -1, QString()};
            if (!v.before.isEmpty()) {
                tree.insert(v.path, v.before);
                entry.oldSize = v.before.size();
                entry.oldMd5 = md5(v.before);
            }
            tree.insert(v.path + ".~tmp", v.after);
            entries->append(entry);
        }
        return tree;
    }

    // Empty when the folder holds exactly one release, else what is wrong.
    static QString oneRelease(const QString &root)
    {
        int olds = 0;
        int news = 0;
        for (const Version &v : release()) {
            const QString path = root + v.path;
            const bool present = QFile::exists(path);
            const QByteArray now = readFile(path);
            olds += (v.before.isEmpty() ? !present : present && now == v.before) ? 1 : 0;
            news += present && now == v.after ? 1 : 0;
        }
        const QByteArray updater = readFile(root + "/Update.exe");
        if (updater != release().first().before && updater != release().first().after)
            return "the updater's file is not whole";
        if (QFile::exists(switchjournal::path(root)))
            return "the journal is still there";
        if (olds != release().size() && news != release().size())
            return QString("%1 old and %2 new files").arg(olds).arg(news);
        return QString();
    }

    static QString describe(const QList<Step> &steps)
    {
        static const char *const names[] = {"move",    "remove",       "write",       "flush",
                                            "replace", "flush folder", "flush volume"};
        QStringList text;
        for (const Step &step : steps)
            text << QString("%1 %2%3").arg(names[step.kind], step.path,
                                           step.to.isEmpty() ? QString() : " -> " + step.to);
        return text.join("; ");
    }

private slots:
    void init()
    {
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }

    void everyCrashLeavesOneRelease()
    {
        // The recording: a real switch on a volume without ordered metadata, the updater's
        // own file in use, then the deletion of the old files.
        QList<SwitchEntry> entries;
        const Tree start = startingState(&entries);
        const QString recorded = freshFolder();
        lay(recorded, start);
        QList<Step> steps;
        ScriptedFiles files(recorded);
        files.fileSystemName = "FAT32";
        files.inUse.insert(recorded + "/Update.exe");
        files.record = &steps;
        ReleaseSwitch releaseSwitch(recorded, files);
        QString error;
        QVERIFY2(releaseSwitch.run(entries, &error), qPrintable(error));
        releaseSwitch.discardOldFiles(entries);
        QCOMPARE(oneRelease(recorded), QString());
        // The replays' idea of the steps' effect, checked against the disk once.
        QCOMPARE(apply(start, steps), read(recorded));

        // The crash states: (a) what a kill leaves, every prefix of the steps; (b) what a
        // power cut leaves, every prefix with every subset of its steps since the last
        // barrier. Many of them lie alike on disk; each is checked once.
        QHash<QByteArray, QString> crashStates; // fingerprint: how it came about
        QList<Tree> states;
        int prefixes = 0;
        int powerCuts = 0;
        const auto keep = [&](const QList<Step> &done, const QString &how) {
            const Tree tree = apply(start, done);
            const QByteArray key = fingerprint(tree);
            if (!crashStates.contains(key)) {
                crashStates.insert(key, how + ": " + describe(done));
                states.append(tree);
            }
        };
        for (int k = 0; k <= steps.size(); ++k) {
            keep(steps.mid(0, k), QString("killed after %1 steps").arg(k));
            ++prefixes;
            int barrier = 0;
            for (int i = 0; i < k; ++i) {
                if (steps.at(i).barrier())
                    barrier = i + 1;
            }
            const QList<Step> window = steps.mid(barrier, k - barrier);
            QVERIFY2(window.size() <= 16, "the fixture has grown past what subsets can cover");
            for (quint32 mask = 0; mask + 1 < (1u << window.size()); ++mask) {
                QList<Step> done = steps.mid(0, barrier);
                for (int i = 0; i < window.size(); ++i) {
                    if (mask & (1u << i))
                        done.append(window.at(i));
                }
                keep(done, QString("power cut after %1 steps, subset %2").arg(k).arg(mask));
                ++powerCuts;
            }
        }

        // Each crash state through the next start's recovery, and (c) through a recovery
        // killed after every number of its own steps, then the one after it.
        int checked = 0;
        for (const Tree &state : qAsConst(states)) {
            const QString how = crashStates.value(fingerprint(state));
            for (int k = -1;; ++k) {
                const QString folder = freshFolder();
                lay(folder, state);
                ScriptedFiles first(folder);
                first.fileSystemName = "FAT32";
                first.operationsLeft = k;
                const SwitchRecovery recovery = ReleaseSwitch(folder, first).recover();
                const bool died = k >= 0 && first.dead();
                QString context = how;
                if (k >= 0)
                    context += QString(", recovery killed after %1 steps").arg(k);
                if (k >= 0) {
                    ScriptedFiles second(folder);
                    second.fileSystemName = "FAT32";
                    const SwitchRecovery again = ReleaseSwitch(folder, second).recover();
                    QVERIFY2(again.kind != SwitchRecovery::Blocked, qPrintable(context));
                } else {
                    QVERIFY2(recovery.kind != SwitchRecovery::Blocked &&
                                 recovery.kind != SwitchRecovery::Unresolved,
                             qPrintable(context + ": " + recovery.logLine()));
                }
                const QString wrong = oneRelease(folder);
                QVERIFY2(wrong.isEmpty(), qPrintable(context + ": " + wrong));
                QDir(folder).removeRecursively();
                ++checked;
                if (k >= 0 && !died)
                    break;
            }
        }
        qInfo("switch crash states: %d steps recorded, %d kills and %d power cuts replayed, "
              "%d distinct states on disk, %d recoveries (whole or killed) checked",
              int(steps.size()), prefixes, powerCuts, int(states.size()), checked);
    }
};

QTEST_GUILESS_MAIN(TestSwitchCrash)
#include "tst_switchcrash.moc"
