/*
 * Runs PrepareWorker against a temporary install folder and checks which manifest entries become
 * download tasks, in what order and for how many bytes. A test writes files below dest(),
 * describes the wanted state with entry() and hands both to a worker, mostly through compare(),
 * which calls doWork() on the test's own thread and collects what workDone delivers. Two tests set
 * up the worker themselves: one has to switch staging on before doWork(), the other runs the
 * worker in a second thread. The tests that lean on capabilities, inotify or getrusage are built
 * on Linux only.
 */
#include "partialdownload.h"
#include "prepareworker.h"

#include <QCryptographicHash>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_LINUX
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

// Eleven bytes. "HELLO WORLD" and "hello w0rld" below have the same length on purpose, so that
// only the MD5 can tell them from this.
const QByteArray kContent = "hello world";

// Gives 32 lower-case hex digits. Tests that want the other case convert the result themselves.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// Size goes in as a double, the number type of JSON, which is exact for whole numbers up to 2^53
// and so for each size used here.
QJsonObject entry(const QString &path, const QString &hash, qint64 size)
{
    return QJsonObject{{"Path", path}, {"Hash", hash}, {"Size", double(size)}};
}

// Creates the parent folders first, because QFile::open() does not. An existing file is truncated,
// and the file is closed on return, before the caller starts a comparison.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The starting values tell "never reported" from "nothing to do": a run without a signal leaves
// totalBytes at -1 and emissions at 0, while an up-to-date folder gives 0 and 1.
struct Comparison
{
    QList<TaskInfo> tasks;
    qint64 totalBytes = -1;
    int emissions = 0;
};

// Runs the comparison on the calling thread.
Comparison compare(const QJsonArray &files, const QString &destDir)
{
    Comparison result;
    PrepareWorker worker(files, destDir);
    // The connection names no receiver object, so the lambda runs directly inside the emit and
    // result is filled by the time doWork() returns. It may capture a local by reference for the
    // same reason.
    QObject::connect(&worker, &PrepareWorker::workDone,
                     [&result](const QList<TaskInfo> &tasks, qlonglong totalBytes) {
                         result.tasks = tasks;
                         result.totalBytes = totalBytes;
                         ++result.emissions;
                     });
    worker.doWork();
    return result;
}

#ifdef Q_OS_LINUX
// Root reads any file whatever its mode. Without these two capabilities (on this thread
// only, restored on leaving) a mode-000 file is unreadable here too.
class WithoutReadOverride final
{
public:
    WithoutReadOverride()
    {
        // Version 3 of the interface spreads the capability bits over two structs, hence the
        // arrays of two. If the call fails, m_active stays false and the destructor leaves the
        // thread alone.
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        // Both capability numbers are below 32, so their bits are in the first struct. Only the
        // effective set is cut: the permitted set keeps them, and that is what lets the destructor
        // raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutReadOverride()
    {
        // Restores only after a successful capset; otherwise m_saved may hold nothing but zeros,
        // and writing that would drop capabilities.
        if (m_active)
            syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the saved set a second time, possibly while the original still has to
    // keep it reduced.
    WithoutReadOverride(const WithoutReadOverride &) = delete;
    WithoutReadOverride &operator=(const WithoutReadOverride &) = delete;

private:
    // Pid 0 means the calling thread, so other threads keep their capabilities.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2] = {};
    bool m_active = false;
};
#endif

} // namespace

// Qt Test runs the private slots as tests, with init() before each data row and the slot of the
// same name ending in _data as the source of rows. The take slots are public so that they can be
// called by name without being run as tests.
class TestPrepareWorker : public QObject
{
    Q_OBJECT

public slots:
    // Targets of the by-name queued calls below.
    void takeTask(TaskInfo task) { m_task = task; }
    void takeTasks(QList<TaskInfo> tasks) { m_tasks = tasks; }

private:
    // Holds the folder of the current row. Replacing it deletes the previous folder with its
    // contents.
    QScopedPointer<QTemporaryDir> m_dest;
    TaskInfo m_task;
    QList<TaskInfo> m_tasks;

    QString dest() const { return m_dest->path(); }

    // Large enough that an interrupted transfer of either is worth resuming.
    static constexpr qint64 kFile = 1024 * 1024;
    // Equals the 102400 written out in the offers and order columns of plannedTransfer_data();
    // change them together.
    static constexpr qint64 kPatch = 100 * 1024;

private slots:
    void init()
    {
        // A fresh folder for each row, so that no installed file, partial or record of one row can
        // influence the next.
        m_dest.reset(new QTemporaryDir);
        QVERIFY(m_dest->isValid());
    }

    void singleFile_data()
    {
        QTest::addColumn<QString>("local"); // how the installed file stands
        QTest::addColumn<bool>("isTask");

        QTest::newRow("missing") << "missing" << true;
        QTest::newRow("identical") << "identical" << false;
        // The manifest may spell the digest in either case, so the comparison must ignore it.
        QTest::newRow("identical, hash in upper case") << "upper-case hash" << false;
        QTest::newRow("one byte longer") << "longer" << true;
        QTest::newRow("one byte shorter") << "shorter" << true;
        QTest::newRow("same length, other content") << "other content" << true;
        QTest::newRow("unreadable") << "unreadable" << true;
        // Given the length the folder reports, so that only the open stands in the way.
        QTest::newRow("folder in its place") << "folder" << true;
    }
    void singleFile()
    {
        QFETCH(QString, local);
        QFETCH(bool, isTask);

        const QString path = "/bin/app.dll";
        const QString localPath = dest() + path;
        QString hash = md5Of(kContent);
        qint64 size = kContent.size();

        // An unreadable file starts out with the right content. If it could be read it would be
        // current, so a task can only come from the failed open.
        if (local == "identical" || local == "unreadable") {
            QVERIFY(writeFile(localPath, kContent));
        } else if (local == "upper-case hash") {
            QVERIFY(writeFile(localPath, kContent));
            hash = hash.toUpper();
        } else if (local == "longer") {
            QVERIFY(writeFile(localPath, kContent + "!"));
        } else if (local == "shorter") {
            QVERIFY(writeFile(localPath, kContent.chopped(1)));
        } else if (local == "other content") {
            QVERIFY(writeFile(localPath, "HELLO WORLD"));
        } else if (local == "folder") {
            QVERIFY(QDir().mkpath(localPath));
            // The entry takes over the folder's own length, so a check by length alone lets it
            // pass.
            size = QFileInfo(localPath).size();
            if (size < 1)
                QSKIP("this file system reports no length for folders");
        }

        Comparison result;
        if (local == "unreadable") {
#ifdef Q_OS_LINUX
            // An empty permission set is mode 000, which shuts out the owner too, unless the
            // thread may override file modes.
            QVERIFY(QFile::setPermissions(localPath, QFileDevice::Permissions()));
            // Must stay alive through both the probe and compare(). It works because compare()
            // reads on this same thread; a worker in another thread would still have the
            // capabilities.
            WithoutReadOverride noOverride;
            QFile probe(localPath);
            // If the open succeeds, the file could not be made unreadable, and the row is skipped
            // rather than failed for a reason outside the worker.
            if (probe.open(QIODevice::ReadOnly))
                QSKIP("cannot make a file unreadable for this user");
            result = compare({entry(path, hash, size)}, dest());
#else
            QSKIP("needs Linux capabilities to stay unreadable for an administrator");
#endif
        } else {
            result = compare({entry(path, hash, size)}, dest());
        }

        // One signal is expected even when there is no task, since a listener has no other sign
        // that the comparison has ended.
        QCOMPARE(result.emissions, 1);
        QCOMPARE(result.tasks.size(), isTask ? 1 : 0);
        // Without offers or kept bytes the transfer is the whole file: 11 bytes for kContent, or
        // the folder's length in the folder row.
        QCOMPARE(result.totalBytes, isTask ? size : qint64(0));
        if (isTask) {
            const TaskInfo &task = result.tasks.first();
            QCOMPARE(task.path, path);
            // The hash must come back as the manifest spelled it, not normalised.
            QCOMPARE(task.hash, hash);
            QCOMPARE(task.size, size);
            QCOMPARE(task.index, 0);
            QCOMPARE(task.received, qint64(0));
            QCOMPARE(task.status, int(Pending));
            QCOMPARE(task.retries, 0);
        }
    }

    void tasksInManifestOrder_data()
    {
        QTest::addColumn<QStringList>("present");  // installed with the manifest's content
        QTest::addColumn<QStringList>("changed");  // installed with other content
        QTest::addColumn<QStringList>("expected"); // tasks, in order; index = position

        // Here the total is 5 + 10 = 15 bytes: /B and /C are fetched, /A is not counted.
        QTest::newRow("A current, B changed, C missing")
            << QStringList{"/A"} << QStringList{"/B"} << QStringList{"/B", "/C"};
        QTest::newRow("all current")
            << QStringList{"/A", "/B", "/C"} << QStringList{} << QStringList{};
        QTest::newRow("nothing installed")
            << QStringList{} << QStringList{} << QStringList{"/A", "/B", "/C"};
        QTest::newRow("only the first is a task")
            << QStringList{"/B", "/C"} << QStringList{"/A"} << QStringList{"/A"};
    }
    void tasksInManifestOrder()
    {
        QFETCH(QStringList, present);
        QFETCH(QStringList, changed);
        QFETCH(QStringList, expected);

        // Distinct lengths, so that a wrong total shows which file was miscounted.
        const QHash<QString, QByteArray> content{
            {"/A", "a"}, {"/B", "bb-bb"}, {"/C", "cccccccccc"}};
        QJsonArray files;
        for (const QString path : {"/A", "/B", "/C"})
            files.append(entry(path, md5Of(content[path]), content[path].size()));
        for (const QString &path : present)
            QVERIFY(writeFile(dest() + path, content[path]));
        // The changed file keeps the right length, so it reaches the hash comparison instead of
        // being ruled out by size.
        for (const QString &path : changed)
            QVERIFY(writeFile(dest() + path, QByteArray(content[path].size(), 'x')));

        const Comparison result = compare(files, dest());
        QStringList paths;
        qint64 expectedTotal = 0;
        for (int i = 0; i < result.tasks.size(); ++i) {
            paths << result.tasks.at(i).path;
            // The index counts tasks, not manifest entries: when /A is current, /B gets 0 and /C
            // gets 1, although they are second and third in the manifest.
            QCOMPARE(result.tasks.at(i).index, i);
        }
        for (const QString &path : expected)
            expectedTotal += content[path].size();
        QCOMPARE(paths, expected);
        QCOMPARE(result.totalBytes, expectedTotal);
    }

#ifdef Q_OS_LINUX
    // Only files of the right length are worth reading: any other is a task without opening.
    // What each task expects to cross the network, and the offers it tries in turn: those
    // that apply to what is installed, smallest transfer first, never counting what an
    // interrupted run left on disk, and none that would cost more than the whole file.
    void plannedTransfer_data()
    {
        QTest::addColumn<QByteArray>("installed"); // "<missing>": no file
        // What the entry offers besides the file: "<format>:<size>" for a patch from the
        // installed version (beside a patch from another one), "compressed:<size>".
        QTest::addColumn<QString>("offers");
        // A kept partial: "file" (300 KiB), "patch" or "compressed" (10 KiB of the first offer
        // of that kind)
        QTest::addColumn<QString>("leftOver");
        QTest::addColumn<QString>("order"); // the offers taken, in the order they are tried
        QTest::addColumn<qint64>("transfer");

        // Must be the same text as the second patch source in plannedTransfer(). The From hash is
        // made from it, and with another text no row would have a matching patch.
        const QByteArray other = "an older release";
        const QByteArray missing = "<missing>";
        const qint64 p = kPatch;
        const qint64 f = kFile;
        const qint64 kept = 10 * 1024;
        struct Row
        {
            const char *name;
            QByteArray installed;
            QString offers;
            QString leftOver;
            QString order;
            qint64 transfer;
        };
        // The transfer column is what the first choice still has to fetch. With 300 KiB of the
        // file kept that is 1048576 - 307200 = 741376. Where 10 KiB of a 110000-byte compressed
        // file are kept, 99760 bytes remain, fewer than the 102400 of the patch, so the compressed
        // file comes first although it is larger in full.
        const Row rows[] = {
            {"installed version has a patch", other, "zstd:102400", "", "zstd:102400", p},
            {"other version: whole file", "yet another release", "zstd:102400", "", "", f},
            {"no installed file: whole file", missing, "zstd:102400", "", "", f},
            {"whole file, 300 KiB left by a cut transfer", missing, "", "file", "",
             f - 300 * 1024},
            {"patch, 10 KiB left by a cut transfer", other, "zstd:102400", "patch", "zstd:102400",
             p - kept},
            {"zstd patch, named", other, "zstd:102400", "", "zstd:102400", p},
            {"executable-class patch", other, "bsdiff-zstd:102400", "", "bsdiff-zstd:102400", p},
            {"patch in a format this updater does not know: whole file", other,
             "some-later-format:1000", "", "", f},
            {"no installed file: the compressed file", missing, "compressed:400000", "",
             "compressed:400000", 400000},
            {"other version: the compressed file", "yet another release",
             "zstd:1000 compressed:400000", "", "compressed:400000", 400000},
            {"patch smaller than the compressed file comes first", other,
             "zstd:102400 compressed:400000", "", "zstd:102400 compressed:400000", p},
            {"compressed file smaller than the patch comes first", other,
             "zstd:500000 compressed:400000", "", "compressed:400000 zstd:500000", 400000},
            {"two formats from one version, smallest first, then the compressed file", other,
             "zstd:300000 bsdiff-zstd:100000 compressed:400000", "",
             "bsdiff-zstd:100000 zstd:300000 compressed:400000", 100000},
            {"an unknown format is passed over, the rest kept in order", other,
             "some-later-format:10 zstd:300000 compressed:200000", "",
             "compressed:200000 zstd:300000", 200000},
            {"bytes kept of the compressed file count", other,
             "zstd:102400 compressed:110000", "compressed", "compressed:110000 zstd:102400",
             110000 - kept},
            {"compressed file in an unknown format: whole file", missing,
             "compressed-later:1000", "", "", f},
            // 724 KiB of the whole file are left to fetch: a larger offer would cost more.
            {"kept whole-file bytes make a larger offer useless", other,
             "zstd:102400 compressed:800000", "file", "zstd:102400", p},
        };
        for (const Row &row : rows)
            QTest::newRow(row.name)
                << row.installed << row.offers << row.leftOver << row.order << row.transfer;
    }
    void plannedTransfer()
    {
        QFETCH(QByteArray, installed);
        QFETCH(QString, offers);
        QFETCH(QString, leftOver);
        QFETCH(QString, order);
        QFETCH(qint64, transfer);
        const QString target = dest() + "/bin/a.dll";
        if (installed != "<missing>")
            QVERIFY(writeFile(target, installed));
        // The entry claims 1 MiB, while the installed texts are a few bytes long. The lengths
        // therefore differ in each row, and exactly one task is expected.
        const QString hash = md5Of("the new release");
        // The hash is made from the kind's name, so the check on the taken offers can work out the
        // expected hash from the kind alone and notice a hash that went to the wrong offer.
        const auto offerHash = [](const QString &offer) { return md5Of(offer.toUtf8()); };
        QJsonObject file = entry("/bin/a.dll", hash, kFile);
        QJsonArray patches;
        // From is in upper case, so matching it with the installed file's MD5 must ignore case.
        // The path carries the source version's hash, by which the check below tells the two
        // patches apart. Plain zstd is given without a Format member, which has to be read as
        // zstd.
        const auto patch = [&](const QByteArray &from, const QString &format, qint64 size) {
            QJsonObject member{{"From", md5Of(from).toUpper()},
                               {"Path", "/p/" + md5Of(from) + "." + format},
                               {"Hash", offerHash(format)},
                               {"Size", double(size)}};
            if (format != "zstd")
                member.insert("Format", format);
            return member;
        };
        QString firstPatch;
        QString compressed;
        // "zstd:300000 compressed:200000" gives a patch of 300000 bytes and a compressed file of
        // 200000. An empty column gives no round at all, and the entry then has neither member.
        for (const QString &offer : offers.split(' ', Qt::SkipEmptyParts)) {
            const QString kind = offer.section(':', 0, 0);
            const qint64 size = offer.section(':', 1).toLongLong();
            if (kind.startsWith("compressed")) {
                QJsonObject member{{"Path", "/z/a.dll"},
                                   {"Hash", offerHash(kind)},
                                   {"Size", double(size)}};
                // As with patches, the plain form has no Format. A kind such as "compressed-later"
                // is written as its own format name, which the worker must pass over.
                if (kind != "compressed")
                    member.insert("Format", kind);
                file.insert("Compressed", member);
                compressed = offer;
                continue;
            }
            // The first patch listed starts from a version that is not installed. A worker that
            // took the first patch without looking at From would fail the path check below.
            if (patches.isEmpty())
                patches.append(patch("something else", kind, size));
            patches.append(patch("an older release", kind, size));
            if (firstPatch.isEmpty())
                firstPatch = offer;
        }
        if (!patches.isEmpty())
            file.insert("Patches", patches);
        // Kept bytes of each kind, with a record naming the offer they belong to.
        const auto leave = [&](const QString &suffix, qint64 size, const QString &forHash,
                               qint64 forSize) {
            // The kept bytes are filler, so the expected transfer rests on the length of the
            // partial and on its record, not on its content.
            QVERIFY(writeFile(target + suffix, QByteArray(int(size), 'x')));
            QVERIFY(partialdownload::writeRecord(target + suffix, {forSize, forHash, "\"v1\""}));
        };
        // Each kind of transfer has its own suffix beside the target. The record must repeat the
        // hash and size of the offer built above, as it is what ties the kept bytes to that offer.
        if (leftOver == "file")
            leave(".~tmp", 300 * 1024, hash, kFile);
        else if (leftOver == "patch")
            leave(".~patch", 10 * 1024, offerHash(firstPatch.section(':', 0, 0)),
                  firstPatch.section(':', 1).toLongLong());
        else if (leftOver == "compressed")
            leave(".~zst", 10 * 1024, offerHash("compressed"), compressed.section(':', 1).toLongLong());

        const Comparison result = compare(QJsonArray{file}, dest());
        QCOMPARE(result.tasks.size(), 1);
        const TaskInfo &t = result.tasks.first();
        QStringList taken;
        for (const TransferOffer &offer : t.offers) {
            // Spells the offer as the order column does. An offer in an unknown format that was
            // taken by mistake still adds text here, and the comparison with the expected order
            // fails.
            const QString kind = offer.kind == TransferOffer::Compressed ? QString("compressed")
                                 : offer.format == PatchFormat::Bsdiff   ? QString("bsdiff-zstd")
                                                                         : QString("zstd");
            taken << QString("%1:%2").arg(kind).arg(offer.size);
            QCOMPARE(offer.hash, offerHash(kind));
            if (offer.kind == TransferOffer::Patch)
                QVERIFY2(offer.path.startsWith("/p/" + md5Of("an older release")),
                         qPrintable(offer.path));
        }
        // An empty order means that no offer is taken and the whole file is fetched.
        QCOMPARE(taken.join(' '), order);
        // Counts only the first choice. Offers further down the list are alternatives and add
        // nothing: patches of 100000 and 300000 bytes with a compressed file of 400000 plan
        // 100000.
        QCOMPARE(t.transferSize, transfer);
        QCOMPARE(result.totalBytes, transfer);
    }

    void otherLengthIsNeverOpened()
    {
        const QStringList paths{"/longer", "/shorter", "/right"};
        QVERIFY(writeFile(dest() + "/longer", kContent + "!"));
        QVERIFY(writeFile(dest() + "/shorter", kContent.chopped(1)));
        QVERIFY(writeFile(dest() + "/right", "HELLO WORLD"));

        // Non-blocking, so that the read loop below ends once the queue is empty instead of
        // waiting for another event. The watches are added after the files are written, which
        // keeps the test's own opens out of the result.
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(fd >= 0);
        QHash<int, QString> watched;
        for (const QString &path : paths) {
            const int wd =
                inotify_add_watch(fd, QFile::encodeName(dest() + path).constData(), IN_OPEN);
            QVERIFY(wd >= 0);
            watched.insert(wd, path);
        }

        QJsonArray files;
        for (const QString &path : paths)
            files.append(entry(path, md5Of(kContent), kContent.size()));
        // All three are tasks, two by length and "/right" by its content.
        QCOMPARE(compare(files, dest()).tasks.size(), 3);

        // A set, because the number of times a file is opened does not matter.
        QSet<QString> opened;
        // The bytes are read in place as inotify_event, so the buffer needs that type's alignment.
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            for (char *p = buffer; p < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                opened.insert(watched.value(event->wd));
                // An event is a fixed header followed by len bytes of name, so the step to the
                // next one has to include both.
                p += sizeof(inotify_event) + event->len;
            }
        }
        close(fd);
        // The file of the right length proves that opening would have been seen.
        QCOMPARE(opened, QSet<QString>{"/right"});
    }

    // The file is streamed into the digest: memory does not grow with its size.
    void largeFileIsHashedInFlatMemory()
    {
        const qint64 size = 256 * 1024 * 1024;
        QFile file(dest() + "/big.bin");
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size)); // sparse: all zero bytes, no disk space
        file.close();

        // On Linux ru_maxrss is the highest resident size the process has had, in KiB. It does not
        // fall when memory is freed, so a short peak during compare() still shows afterwards.
        rusage before{};
        QCOMPARE(getrusage(RUSAGE_SELF, &before), 0);
        // MD5 of 256 MiB of zero bytes, so that the file is current only if read whole.
        const Comparison result =
            compare({entry("/big.bin", "1f5039e50bd66b290c56684d8550c6c2", size)}, dest());
        rusage after{};
        QCOMPARE(getrusage(RUSAGE_SELF, &after), 0);

        QCOMPARE(result.tasks.size(), 0);
        const long grownKiB = after.ru_maxrss - before.ru_maxrss;
        // Holding the file in memory would add about 262144 KiB, eight times the limit of 32768.
        QVERIFY2(grownKiB < 32 * 1024,
                 qPrintable(QString("peak memory grew by %1 KiB").arg(grownKiB)));
    }
#endif

    // A full pass stages: what an earlier run left staged counts only when it is exactly the
    // entry's file, and the installed file is named by size and MD5 for the switch's journal.
    void stagedFiles_data()
    {
        QTest::addColumn<QByteArray>("installed"); // "<none>": no installed file
        QTest::addColumn<QByteArray>("staged");    // "<none>": nothing staged
        QTest::addColumn<bool>("taken");           // the staged file is the entry's
        QTest::addColumn<bool>("stagedKept");      // the staged file is still there after

        const QByteArray none = "<none>";
        QTest::newRow("staged whole, installed of another length")
            << QByteArray("old") << kContent << true << true;
        QTest::newRow("staged whole, nothing installed") << none << kContent << true << true;
        // Eleven bytes like the entry, so only the hash can reject it. It is not taken, yet it is
        // expected to stay on disk.
        QTest::newRow("staged of the right length, other bytes")
            << QByteArray("old") << QByteArray("hello w0rld") << false << true;
        QTest::newRow("staged short") << QByteArray("old") << kContent.left(5) << false << true;
        QTest::newRow("nothing staged") << QByteArray("old") << none << false << false;
        // With the installed file current there is no task that could use the staged file, and the
        // comparison is expected to remove it.
        QTest::newRow("entry current, a staged file left over")
            << kContent << kContent << false << false;
    }
    void stagedFiles()
    {
        QFETCH(QByteArray, installed);
        QFETCH(QByteArray, staged);
        QFETCH(bool, taken);
        QFETCH(bool, stagedKept);
        if (installed != "<none>")
            QVERIFY(writeFile(dest() + "/a.dll", installed));
        if (staged != "<none>")
            QVERIFY(writeFile(dest() + "/a.dll.~tmp", staged));

        Comparison result;
        // Built here instead of through compare(), because staging has to be switched on before
        // doWork().
        PrepareWorker worker({entry("/a.dll", md5Of(kContent), kContent.size())}, dest());
        worker.setStaging(true);
        connect(&worker, &PrepareWorker::workDone, this,
                [&result](const QList<TaskInfo> &tasks, qlonglong totalBytes) {
                    result.tasks = tasks;
                    result.totalBytes = totalBytes;
                });
        worker.doWork();

        // Checked ahead of the early return below, so that the row with a current entry is covered
        // as well.
        QCOMPARE(QFile::exists(dest() + "/a.dll.~tmp"), stagedKept);
        if (installed == kContent) {
            QCOMPARE(result.tasks.size(), 0);
            return;
        }
        QCOMPARE(result.tasks.size(), 1);
        const TaskInfo &task = result.tasks.first();
        QCOMPARE(task.staged, taken);
        QCOMPARE(task.transferSize, taken ? 0 : qint64(kContent.size()));
        // -1 and an empty hash stand for "no installed file". For "old" the size is 3 and the hash
        // is needed too, so a staging pass reads the installed file even where its length alone
        // already makes it a task.
        QCOMPARE(task.installedSize, installed == "<none>" ? -1 : qint64(installed.size()));
        QCOMPARE(task.installedHash, installed == "<none>" ? QString() : md5Of(installed));
    }

    // The result crosses threads in a queued signal, and tasks go to download workers by
    // queued calls by name: both need the registered names.
    void crossesThreadsAndCallsByName()
    {
        registerTaskInfoMetaTypes();
        QVERIFY(writeFile(dest() + "/same", kContent));

        QThread thread;
        // Has no parent, since an object with a parent cannot be moved to another thread. Its
        // deletion is tied to the thread's finished signal instead.
        auto *worker = new PrepareWorker(
            {entry("/same", md5Of(kContent), kContent.size()), entry("/new", md5Of("x"), 1)},
            dest());
        worker->moveToThread(&thread);
        connect(&thread, &QThread::started, worker, &PrepareWorker::doWork);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        Comparison result;
        // Naming this as the receiver brings the lambda to the main thread through its event
        // queue, so result is touched by one thread only and needs no lock.
        connect(worker, &PrepareWorker::workDone, this,
                [&result](const QList<TaskInfo> &tasks, qlonglong totalBytes) {
                    QCOMPARE(QThread::currentThread(), qApp->thread());
                    result.tasks = tasks;
                    result.totalBytes = totalBytes;
                    ++result.emissions;
                });
        thread.start();
        // Keeps the event loop running while it waits. Without that the queued signal would never
        // be delivered.
        QTRY_COMPARE(result.emissions, 1);
        thread.quit();
        // The thread must have ended before the QThread on the stack is destroyed.
        QVERIFY(thread.wait(5000));
        QCOMPARE(result.tasks.size(), 1);
        QCOMPARE(result.tasks.first().path, QString("/new"));
        QCOMPARE(result.totalBytes, qint64(1));

        TaskInfo task = result.tasks.first();
        // Values other than those of a fresh task, so that a field lost on the way through the
        // queued call shows.
        task.received = 7;
        task.status = Running;
        task.retries = 2;
        QVERIFY(QMetaObject::invokeMethod(this, "takeTask", Qt::QueuedConnection,
                                          Q_ARG(TaskInfo, task)));
        QVERIFY(QMetaObject::invokeMethod(this, "takeTasks", Qt::QueuedConnection,
                                          Q_ARG(QList<TaskInfo>, result.tasks)));
        // Waiting for the second call is enough: events posted to one receiver at the same
        // priority arrive in order, so takeTask() has run by then.
        QTRY_COMPARE(m_tasks.size(), 1);
        QCOMPARE(m_task.path, QString("/new"));
        QCOMPARE(m_task.hash, md5Of("x"));
        QCOMPARE(m_task.size, qint64(1));
        QCOMPARE(m_task.received, qint64(7));
        QCOMPARE(m_task.status, int(Running));
        QCOMPARE(m_task.retries, 2);
    }
};

// Provides a QCoreApplication, and with it the event loop the queued calls need, without requiring
// a display.
QTEST_GUILESS_MAIN(TestPrepareWorker)
#include "tst_prepareworker.moc"
