/*
 * Runs the update-manifest binary as a child process on small release folders built in a temporary
 * directory, and judges it by its exit code, its two output streams and the files it leaves
 * behind. The tests write their fixtures with the helpers, call the tool through runTool(), then
 * read the JSON back and recompute hashes and sizes on their own. Patches and compressed copies
 * are also decoded with the zstdpatch and bsdpatch code linked into the test. The exit codes told
 * apart are 0 for success, 1 for refused content and 2 for bad usage. The tests share no files,
 * because init() gives a new directory before every test function and data row.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "bsdpatchfile.h"
#include "codelike.h"
#include "zstdpatch.h"

#include <sys/stat.h>

namespace {

// What one run of the tool left behind. When the process could not start, crashed or ran out of
// time, the streams stay empty, so a failing comparison shows no output from the tool.
struct Run
{
    // Minus one means that no normal exit was seen. The tests expect 0, 1 or 2, so a crash cannot
    // pass for a refusal.
    int exitCode = -1;
    QString out;
    QString err;
};

// Blocks until the tool has ended. Arguments go over as a list without a shell, so spaces and
// non-ASCII characters in paths need no quoting. An empty workingDir keeps the test's own
// directory; tests that pass relative paths to the tool give path("") instead.
Run runTool(const QStringList &arguments, const QString &workingDir = QString())
{
    QProcess process;
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start(UPDATE_MANIFEST_BINARY, arguments);
    Run run;
    // False covers a binary that did not start as well as one still running after 60 seconds; in
    // the latter case the QProcess destructor kills it. The exit status is checked too, because
    // exitCode() has no meaning after a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// Creates the parent folders first, so fixtures can name nested paths directly. An existing file
// is truncated, which the tests use to turn a current file into an outdated one. Empty data counts
// as success, since 0 bytes written equals size 0; the empty-file fixture depends on that.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Sets the length without writing content. On a file system with sparse files this takes hardly
// any disk space, which makes the fixtures of 512 MiB and 8 GiB practical.
bool sparseFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

// A file that cannot be opened gives the same empty array as an empty file. Callers therefore
// compare the result with known content or check that it is not empty.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives 32 lower-case hex digits. The comparisons with the manifest are case-sensitive, so they
// also pin the letter case in which the tool writes hashes.
QString md5Of(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the table for the slot of
// the same name without the suffix, which then runs once per row. init() is run ahead of each of
// those runs.
class TestUpdateManifest : public QObject
{
    Q_OBJECT

private:
    // Owns the directory of the current run. Replacing the pointer destroys the previous
    // QTemporaryDir, which deletes its folder with all fixtures in it.
    QScopedPointer<QTemporaryDir> m_dir;

    // The argument must not start with a slash, because QTemporaryDir::filePath() rejects absolute
    // paths. Manifest paths do start with one, so they are appended to a folder instead, as in
    // path("release") + "/update.exe". An empty argument gives the directory itself.
    QString path(const QString &relative) const { return m_dir->filePath(relative); }

private slots:
    void init()
    {
        // Without a new folder here, a bad file from one makeRefuses row would still be present in
        // the next and could cause that row's refusal.
        m_dir.reset(new QTemporaryDir);
        QVERIFY(m_dir->isValid());
    }

    // A release folder goes through make, the result through the updater's checks, and an
    // installation through the updater's comparison.
    void makeThenCheck()
    {
        // The keys have the form of the manifest's Path member, leading slash included, so one
        // string serves to build the file name and to look up the expected content. QHash has no
        // fixed order, so the order checked further down must come from the tool.
        const QHash<QString, QByteArray> release{
            {"/update.exe", "updater v2"},
            {"/Vantor.exe", "client v2"},
            {"/bin/Qt5Core.dll", QByteArray(70000, 'q')}, // more than one read block
            {"/bin/plugins/a-b_c.1.dll", "plugin"},
            {"/.config", "hidden"},
        };
        for (auto it = release.cbegin(); it != release.cend(); ++it)
            QVERIFY(writeFile(path("release") + it.key(), it.value()));
        // The folder holds no file and must add no entry; the link in the next step must be left
        // out as well. The exact list of paths below proves both.
        QVERIFY(QDir(path("release")).mkpath("empty-folder"));
        QVERIFY(QFile::link(path("release/Vantor.exe"), path("release/bin/link.exe")));

        // The root is given with http, port 80 and a trailing slash on purpose: make has to turn
        // it into the plain https form compared below.
        const Run made = runTool({"make", "--root", "http://dl.example.com:80/vtr/app/",
                                  path("release"), "-o", path("Update.json")});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(made.err.contains("/bin/link.exe"), qPrintable(made.err)); // noted, skipped

        QFile file(path("Update.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(manifest.value("root").toString(), QString("https://dl.example.com/vtr/app"));
        const QJsonArray files = manifest.value("files").toArray();
        QStringList paths;
        for (const QJsonValue &value : files) {
            const QJsonObject entry = value.toObject();
            const QString entryPath = entry.value("Path").toString();
            paths << entryPath;
            // A path that is not in the release looks up empty content, so its hash would be
            // compared with that of zero bytes and fail here, before the list is compared.
            QCOMPARE(entry.value("Hash").toString(), md5Of(release.value(entryPath)));
            QCOMPARE(entry.value("Size").toDouble(), double(release.value(entryPath).size()));
        }
        // The order is by character code, in which capitals precede small letters: "/Vantor.exe"
        // comes before "/bin", and "Qt5Core.dll" before "plugins". The hidden file is listed like
        // any other.
        QCOMPARE(paths, (QStringList{"/.config", "/Vantor.exe", "/bin/Qt5Core.dll",
                                     "/bin/plugins/a-b_c.1.dll", "/update.exe"}));

        // Adds up to 10 + 9 + 70000 + 6 + 6 = 70031 bytes, the figure that check must print.
        qint64 total = 0;
        for (const QByteArray &content : release)
            total += content.size();
        const QString ok = QString("ok: 5 entries, %1 bytes\n").arg(total);
        const Run checked = runTool({"check", path("Update.json")});
        QCOMPARE(checked.exitCode, 0);
        QCOMPARE(checked.out, ok);

        // An installation with one file changed, one missing and the rest current.
        for (auto it = release.cbegin(); it != release.cend(); ++it)
            QVERIFY(writeFile(path("install") + it.key(), it.value()));
        // "client v1" is as long as "client v2", 9 bytes, so a comparison by size alone would take
        // the file for current. Only the hash shows the change.
        QVERIFY(writeFile(path("install/Vantor.exe"), "client v1"));
        QVERIFY(QFile::remove(path("install/bin/plugins/a-b_c.1.dll")));

        // The destination is relative, so the tool has to run inside the test directory to find
        // it. The expected 15 bytes are the 9 of Vantor.exe and the 6 of the missing plugin.
        const Run compared = runTool({"check", path("Update.json"), "--dest", "install"}, path(""));
        QCOMPARE(compared.exitCode, 0);
        QCOMPARE(compared.out, ok + "/Vantor.exe\n/bin/plugins/a-b_c.1.dll\n"
                                    "to download: 2 files, 15 bytes\n");

        // With --require, the comparison covers just the required file. The installation still has
        // two outdated files, yet 0 are counted because update.exe is current. The capitals show
        // that the name is matched without regard to case.
        const Run updaterPass = runTool(
            {"check", path("Update.json"), "--require", "/UPDATE.EXE", "--dest", path("install")});
        QCOMPARE(updaterPass.exitCode, 0);
        QCOMPARE(updaterPass.out, ok + "to download: 0 files, 0 bytes\n");
    }

    // Patches from earlier releases: each one applies to its old version and gives the new
    // file, one that would cost as much as the file is left out, and the patches stay out of
    // the list.
    void makesPatches()
    {
        QByteArray base(300 * 1024, Qt::Uninitialized);
        for (int i = 0; i < base.size(); ++i)
            base[i] = char((i * 7919) ^ (i >> 5));
        // Builds version v from the shared base by overwriting 4 * v blocks of 40 bytes, 19000
        // bytes apart, with a letter of its own. Replacing 40 bytes by 40 keeps all versions at
        // 307200 bytes. For v = 4 the last block starts at 15 * 19000 + 100 = 285100, so it still
        // fits. Few bytes differ between versions, which keeps the patches small.
        const auto version = [&](int v) {
            QByteArray pack = base;
            for (int i = 0; i < 4 * v; ++i)
                pack.replace(i * 19000 + 100, 40, QByteArray(40, char('a' + v)));
            return pack;
        };
        const QStringList releases{"v1", "v2", "v3", "v4"};
        for (int v = 1; v <= 4; ++v) {
            const QString folder = path(releases[v - 1]);
            QVERIFY(writeFile(folder + "/res/pack.bin", version(v)));
            QVERIFY(writeFile(folder + "/same.bin", "unchanged"));
            // Entirely new content each time: no patch saves a byte of it.
            QByteArray notes(400, Qt::Uninitialized);
            // Seeding with the version number makes the content differ between releases and stay
            // the same from one test run to the next.
            QRandomGenerator random{quint32(v)};
            for (char &c : notes)
                c = char(random.generate());
            QVERIFY(writeFile(folder + "/notes.txt", notes));
            QVERIFY(writeFile(folder + "/update.exe", "updater v" + QByteArray::number(v)));
        }
        // v2's pack comes back in v3: one patch serves both.
        QVERIFY(writeFile(path("v3/res/pack.bin"), version(2)));
        // The earlier release spells a folder in another case.
        QVERIFY(QDir().rename(path("v1/res"), path("v1/RES")));

        // Earlier releases are passed oldest first, and the last one given counts as the newest.
        // The order of the patches and the depth limit below both rest on this.
        const auto make = [&](const QStringList &extra) {
            return runTool(QStringList{"make", "--root", "https://dl.example.com/app", path("v4"),
                                       "-o", path("Update.json"), "--previous", path("v1"),
                                       "--previous", path("v2"), "--previous", path("v3")} +
                           extra);
        };
        Run made = make({});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(made.err.contains("/notes.txt: the patch from"), qPrintable(made.err));
        QVERIFY2(made.err.contains("of the file: left out"), qPrintable(made.err));
        // Both formats are made and the smaller kept: the note gives each one's bytes.
        QMap<QString, qint64> keptSize; // by the earlier release's folder
        QMap<QString, QString> keptFormat;
        // Captures the earlier release's folder, the bytes kept, the format kept, and the sizes of
        // the zstd and bsdiff-zstd patches, in that order. The folder is printed as it was passed
        // to --previous, so it can be looked up later with path("v1") or path("v3").
        const QRegularExpression note("/res/pack.bin: patch from (\\S+), (\\d+) bytes for \\d+, "
                                      "(\\S+) kept \\(zstd (\\d+), bsdiff-zstd (\\d+)\\)");
        for (auto match = note.globalMatch(made.err); match.hasNext();) {
            const QRegularExpressionMatch m = match.next();
            const qint64 zstd = m.captured(4).toLongLong();
            const qint64 bsdiff = m.captured(5).toLongLong();
            QCOMPARE(m.captured(2).toLongLong(), qMin(zstd, bsdiff));
            // On equal sizes zstd wins, hence the comparison with <= rather than <.
            QCOMPARE(m.captured(3), zstd <= bsdiff ? "zstd" : "bsdiff-zstd");
            keptSize.insert(m.captured(1), m.captured(2).toLongLong());
            keptFormat.insert(m.captured(1), m.captured(3));
        }
        // Three earlier releases give two notes, because v2 and v3 hold the same pack. The map is
        // keyed by folder, so two different releases must have been named.
        QCOMPARE(keptSize.size(), 2);

        // Reads the manifest from disk on each call, so calling it again after another make shows
        // the new state.
        const auto entries = [&] {
            QHash<QString, QJsonObject> byPath;
            const QJsonObject manifest =
                QJsonDocument::fromJson(readAll(path("Update.json"))).object();
            for (const QJsonValue &value : manifest.value("files").toArray())
                byPath.insert(value.toObject().value("Path").toString(), value.toObject());
            return byPath;
        };
        QHash<QString, QJsonObject> listed = entries();
        QCOMPARE(QSet<QString>(listed.keyBegin(), listed.keyEnd()),
                 (QSet<QString>{"/res/pack.bin", "/same.bin", "/notes.txt", "/update.exe"}));
        // The member must be absent, not merely an empty array. The content of same.bin is equal
        // in all releases, and for notes.txt the patch was left out.
        QVERIFY(!listed.value("/same.bin").contains("Patches"));
        QVERIFY(!listed.value("/notes.txt").contains("Patches"));

        // Newest first, one per old version.
        const QJsonArray packPatches = listed.value("/res/pack.bin").value("Patches").toArray();
        QStringList froms;
        for (const QJsonValue &value : packPatches) {
            const QJsonObject patch = value.toObject();
            froms << patch.value("From").toString();
            // The patch's Path is relative to the release folder and begins with a slash, like the
            // path of a listed file.
            const QString patchFile = path("v4") + patch.value("Path").toString();
            const QByteArray bytes = readAll(patchFile);
            QCOMPARE(patch.value("Hash").toString(), md5Of(bytes));
            QCOMPARE(patch.value("Size").toDouble(), double(bytes.size()));
            QCOMPARE(patch.value("Sha256").toString(),
                     QString::fromLatin1(
                         QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
            QVERIFY(bytes.size() < version(4).size());
            // Picks the old file that the patch must be applied to. A hash that is not v1's is
            // taken as v2's here; the comparison of froms after the loop confirms that exactly
            // these two occur.
            const bool fromV1 = patch.value("From").toString() == md5Of(version(1));
            const QString old = fromV1 ? path("v1/RES/pack.bin") : path("v2/res/pack.bin");
            // A zstd patch says nothing of its format, as before the member existed.
            const QString format = patch.value("Format").toString("zstd");
            // v3 holds v2's version, and is newer.
            const QString release = fromV1 ? path("v1") : path("v3");
            // Ties the manifest to the note on stderr: the format and size announced as kept must
            // be those of the patch that was listed.
            QCOMPARE(format, keptFormat.value(release));
            QCOMPARE(patch.value("Size").toDouble(), double(keptSize.value(release)));
            QCOMPARE(patch.contains("Format"), format != "zstd");
            QString digest;
            QString reason;
            // Both functions have the same signature, so the conditional yields one function
            // pointer and a single call serves both formats.
            const auto apply = format == "zstd" ? zstdpatch::apply : bsdpatch::applyFile;
            QVERIFY2(apply(old, patchFile, path("applied"), version(4).size(), &digest, &reason,
                           nullptr),
                     qPrintable(reason));
            QCOMPARE(readAll(path("applied")), version(4));
        }
        // The first entry starts from v2's content, which was found in v3, the newest earlier
        // release; v1's follows.
        QCOMPARE(froms, (QStringList{md5Of(version(2)), md5Of(version(1))}));
        // A missing member reads as an empty array, so this accepts an entry without Patches. At
        // 10 bytes, update.exe leaves a patch nothing to save.
        QCOMPARE(listed.value("/update.exe").value("Patches").toArray().size(), 0);

        // The updater's rules hold, and an installation with v1's pack plans the patch.
        QCOMPARE(runTool({"check", path("Update.json")}).exitCode, 0);
        // Only the pack is outdated and notes.txt is missing, so two files remain to be fetched.
        QVERIFY(writeFile(path("install/res/pack.bin"), version(1)));
        QVERIFY(writeFile(path("install/same.bin"), "unchanged"));
        QVERIFY(writeFile(path("install/update.exe"), "updater v4"));
        // Index 1 is the patch from v1, since the list is newest first. The other 400 bytes are
        // notes.txt, which is random and crosses whole.
        const Run planned = runTool({"check", path("Update.json"), "--dest", path("install")});
        QVERIFY2(planned.out.endsWith(
                     QString("to download: 2 files, %1 bytes\n")
                         .arg(packPatches.at(1).toObject().value("Size").toInt() + 400)),
                 qPrintable(planned.out));

        // A second make lists the same files, not the patches, and a depth of one takes the
        // last earlier release only.
        made = make({"--patch-depth", "1"});
        QCOMPARE(made.exitCode, 0);
        listed = entries();
        QCOMPARE(listed.size(), 4);
        QCOMPARE(listed.value("/res/pack.bin").value("Patches").toArray().size(), 1);
        // The patch from v3 and the compressed copy.
        QCOMPARE(QDir(path("v4/.patches/res/pack.bin")).entryList(QDir::Files).size(), 2);
        // The table: v3's installations share v2's version of the pack, and have the rest
        // but notes.txt and update.exe, which cross whole.
        const QJsonObject pack = listed.value("/res/pack.bin");
        const qint64 packCompressed = qint64(pack.value("Compressed")["Size"].toDouble());
        QVERIFY(packCompressed > 0);
        // An installation takes whichever is smaller, the patch or the compressed copy, and the
        // expected total has to follow the same choice.
        const qint64 patchFromV3 = qMin(
            packCompressed, qint64(pack.value("Patches")[0]["Size"].toDouble()));
        // The sum is the pack's cheapest download, 400 bytes of notes.txt and 10 bytes of "updater
        // v4"; same.bin adds nothing.
        QVERIFY2(made.err.contains(QString("update-manifest: bytes: in total: an installation of "
                                           "%1 fetches %2 (")
                                       .arg(path("v3"))
                                       .arg(patchFromV3 + 400 + 10)),
                 qPrintable(made.err));
    }

    // A compressed copy of each file that it shrinks by a tenth or more: named in the entry,
    // decoded by the updater's code to the file, counted in the table, and planned by the
    // comparison for an installation without the file.
    void makesCompressedCopies()
    {
        // Highly repetitive text of at least 204800 bytes, which compresses very well. The noise
        // below is its counterpart: random bytes that do not shrink, from a fixed seed so that
        // runs agree.
        QByteArray text;
        for (int i = 0; text.size() < 200 * 1024; ++i)
            text += "line " + QByteArray::number(i * 7) + " of a log that repeats itself\n";
        QByteArray noise(50 * 1024, Qt::Uninitialized);
        QRandomGenerator random{42};
        for (char &c : noise)
            c = char(random.generate());
        QVERIFY(writeFile(path("release/data/text.log"), text));
        QVERIFY(writeFile(path("release/noise.bin"), noise));

        const auto make = [&](const QStringList &extra) {
            return runTool(QStringList{"make", "--root", "https://dl.example.com/app",
                                       path("release"), "-o", path("Update.json")} +
                           extra);
        };
        Run made = make({});
        QCOMPARE(made.exitCode, 0);
        QJsonObject byPath;
        for (const QJsonValue &value :
             QJsonDocument::fromJson(readAll(path("Update.json"))).object().value("files").toArray())
            byPath.insert(value.toObject().value("Path").toString(), value);
        // QJsonObject keeps its keys sorted, so this checks which files are listed, and that the
        // compressed copy is not one of them, but not their order in the manifest.
        QCOMPARE(byPath.keys(), (QStringList{"/data/text.log", "/noise.bin"}));
        QVERIFY(!byPath.value("/noise.bin").toObject().contains("Compressed"));
        const QJsonObject compressed =
            byPath.value("/data/text.log").toObject().value("Compressed").toObject();
        const QString compressedFile = path("release") + compressed.value("Path").toString();
        const QByteArray bytes = readAll(compressedFile);
        QVERIFY(!bytes.isEmpty());
        // Stricter than the tool's own threshold: the copy may take a tenth of the original at
        // most. Multiplying instead of dividing avoids rounding.
        QVERIFY(bytes.size() * 10 <= text.size());
        QCOMPARE(compressed.value("Hash").toString(), md5Of(bytes));
        QCOMPARE(compressed.value("Size").toDouble(), double(bytes.size()));
        QCOMPARE(compressed.value("Sha256").toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
        QString digest;
        QString reason;
        QVERIFY2(zstdpatch::decompress(compressedFile, path("decoded"), text.size(), &digest,
                                       &reason),
                 qPrintable(reason));
        QCOMPARE(readAll(path("decoded")), text);
        QVERIFY2(made.err.contains(QString("update-manifest: bytes: /data/text.log: whole %1, "
                                           "compressed %2\n")
                                       .arg(text.size())
                                       .arg(bytes.size())),
                 qPrintable(made.err));
        QVERIFY2(made.err.contains(QString("update-manifest: bytes: /noise.bin: whole %1, "
                                           "compressed none\n")
                                       .arg(noise.size())),
                 qPrintable(made.err));
        // The cheapest download for an empty installation: the text as its compressed copy, and
        // the noise whole at 51200 bytes. The tool's table and the plan made by check must both
        // arrive at this figure.
        const qint64 fresh = bytes.size() + noise.size();
        QVERIFY2(made.err.contains(QString("update-manifest: bytes: in total: whole files %1; an "
                                           "installation of no earlier release fetches %2\n")
                                       .arg(text.size() + noise.size())
                                       .arg(fresh)),
                 qPrintable(made.err));

        // The folder has to exist even though it stays empty, because check refuses a destination
        // that is missing.
        QVERIFY(QDir().mkpath(path("install")));
        const Run planned = runTool({"check", path("Update.json"), "--dest", path("install")});
        QVERIFY2(planned.out.endsWith(QString("to download: 2 files, %1 bytes\n").arg(fresh)),
                 qPrintable(planned.out));

        // Runs over the output of the first make, so it shows two things: the manifest no longer
        // names a copy, and the copy already on disk is deleted.
        made = make({"--no-compressed"});
        QCOMPARE(made.exitCode, 0);
        QVERIFY(!readAll(path("Update.json")).contains("Compressed"));
        QVERIFY(!QFile::exists(compressedFile));
    }

    // Rebuilt code, whose addresses moved throughout, gets the executable-class patch unless
    // the publisher asks for zstd's alone; a format the tool does not make is bad use.
    void patchFormats()
    {
        const codelike::Pair code = codelike::make(1 << 20, 30, 3);
        QVERIFY(writeFile(
            path("old/app.dll"),
            QByteArray(reinterpret_cast<const char *>(code.old.data()), int(code.old.size()))));
        QVERIFY(writeFile(
            path("new/app.dll"),
            QByteArray(reinterpret_cast<const char *>(code.now.data()), int(code.now.size()))));
        // Makes the manifest with the extra options and returns the first patch of the single
        // file. If make fails, or the list does not have exactly one entry, the result is an
        // object with an "error" member holding stderr, so the checks that follow fail. An entry
        // without patches gives an empty object.
        const auto patchOf = [&](const QStringList &extra) {
            const Run made =
                runTool(QStringList{"make", "--root", "https://dl.example.com/app", path("new"),
                                    "-o", path("Update.json"), "--previous", path("old")} +
                        extra);
            const QJsonArray files = QJsonDocument::fromJson(readAll(path("Update.json")))
                                         .object()
                                         .value("files")
                                         .toArray();
            return made.exitCode == 0 && files.size() == 1
                       ? files.at(0).toObject().value("Patches").toArray().at(0).toObject()
                       : QJsonObject{{"error", made.err}};
        };
        QJsonObject patch = patchOf({});
        QCOMPARE(patch.value("Format").toString(), QString("bsdiff-zstd"));
        QVERIFY(patch.value("Path").toString().endsWith(".bsz"));
        QVERIFY(QFile::exists(path("new") + patch.value("Path").toString()));
        // The smaller patch only, beside the compressed copy.
        QCOMPARE(QDir(path("new/.patches/app.dll")).entryList(QDir::Files),
                 QStringList({QFileInfo(patch.value("Path").toString()).fileName(), "whole.zst"}));
        // Kept for the comparison below: patchOf() overwrites the manifest on its next call.
        const qint64 bsdiffSize = qint64(patch.value("Size").toDouble());

        patch = patchOf({"--patch-formats", "zstd"});
        // A zstd patch is recognised by the absence of Format. The error object from patchOf()
        // lacks that member too, so Path is also required; otherwise a failed make would pass.
        QVERIFY2(!patch.contains("Format") && patch.contains("Path"),
                 qPrintable(QJsonDocument(patch).toJson()));
        QVERIFY(patch.value("Path").toString().endsWith(".zst"));
        QVERIFY(qint64(patch.value("Size").toDouble()) > bsdiffSize);

        // One unknown name spoils the whole list, although zstd beside it is valid. The code is 2,
        // for bad usage, not the 1 of a refused release.
        const Run bad = runTool({"make", "--root", "https://dl.example.com/app", path("new"),
                                 "--previous", path("old"), "--patch-formats", "zstd,xdelta"});
        QCOMPARE(bad.exitCode, 2);
        QVERIFY2(bad.err.contains("--patch-formats"), qPrintable(bad.err));
    }

    // The fixture column selects the files that makeRefuses() adds to a good release. It is empty
    // for the rows about the root, where the folder is fine and the URL alone must cause the
    // refusal.
    void makeRefuses_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("named"); // what the message must name

        const QString root = "https://dl.example.com/app";
        QTest::newRow("space in a name") << "space" << root << "/bin/my file.dll";
        QTest::newRow("non-ASCII name")
            << "umlaut" << root << QString::fromUtf8("/bin/\xc3\xa4.dll");
        // The message must name both files, with the capital first, as in the manifest's order.
        QTest::newRow("names differ in case") << "case" << root << "/Bin/a.dll and /bin/a.dll";
        // Files that Linux keeps apart and Windows does not.
        QTest::newRow("name ending in a dot") << "dot" << root << "/update.exe.";
        QTest::newRow("device name") << "device" << root << "/bin/con.txt";
        QTest::newRow("device name as a folder") << "device folder" << root << "/lpt1/x.dll";
        // Names the updater gives its own files in the installation.
        QTest::newRow("switch journal") << "own:/Update.switch" << root << "/Update.switch";
        QTest::newRow("aside name") << "own:/bin/core.dll.0badf00d_Old" << root
                                    << "/bin/core.dll.0badf00d_Old";
        QTest::newRow("staged name") << "own:/bin/core.dll.~tmp" << root << "/bin/core.dll.~tmp";
        QTest::newRow("patch name") << "own:/bin/core.dll.~patch" << root << "/bin/core.dll.~patch";
        QTest::newRow("empty file") << "empty" << root << "/bin/empty.dll";
        QTest::newRow("file over 512 MiB") << "huge" << root << "/huge.bin";
        // The message names the file at which the sum passes the limit, so the expected text
        // depends on update.exe coming last.
        QTest::newRow("total over 8 GiB") << "total" << root << "/update.exe: the total size";
        QTest::newRow("not a regular file") << "fifo" << root << "/pipe";
        QTest::newRow("ftp root") << ""
                                  << "ftp://dl.example.com/app"
                                  << "HTTPS is required";
        QTest::newRow("root with user") << ""
                                        << "https://me@dl.example.com/"
                                        << "HTTPS is required";
        QTest::newRow("root with query") << ""
                                         << "https://dl.example.com/?x"
                                         << "HTTPS is required";
        QTest::newRow("root without host") << ""
                                           << "https:///app"
                                           << "HTTPS is required";
    }
    void makeRefuses()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, root);
        QFETCH(QString, named);

        const QString release = path("release");
        // A valid file is there in all rows, so a refusal cannot be due to an empty release. Its 4
        // bytes are also what tips the total over the limit in the "total" row.
        QVERIFY(writeFile(release + "/update.exe", "fine"));
        if (fixture == "space") {
            QVERIFY(writeFile(release + "/bin/my file.dll", "x"));
        } else if (fixture == "umlaut") {
            QVERIFY(writeFile(release + QString::fromUtf8("/bin/\xc3\xa4.dll"), "x"));
        } else if (fixture == "case") {
            // Needs a file system that tells upper from lower case; otherwise the second write
            // would land in the first file and no clash would exist.
            QVERIFY(writeFile(release + "/bin/a.dll", "x"));
            QVERIFY(writeFile(release + "/Bin/a.dll", "y"));
        } else if (fixture == "dot") {
            QVERIFY(writeFile(release + "/update.exe.", "x"));
        } else if (fixture == "device") {
            QVERIFY(writeFile(release + "/bin/con.txt", "x"));
        } else if (fixture == "device folder") {
            QVERIFY(writeFile(release + "/lpt1/x.dll", "x"));
        } else if (fixture.startsWith("own:")) {
            // Drops the four characters of "own:", which leaves the path with its leading slash,
            // for example "/Update.switch".
            QVERIFY(writeFile(release + fixture.mid(4), "x"));
        } else if (fixture == "empty") {
            QVERIFY(writeFile(release + "/bin/empty.dll", ""));
        } else if (fixture == "huge") {
            // One byte more than 512 MiB, which is 536870912.
            QVERIFY(sparseFile(release + "/huge.bin", 536870913));
        } else if (fixture == "total") {
            // Sixteen files of the largest size, then update.exe in path order: 4 bytes too many.
            for (int i = 10; i < 26; ++i)
                QVERIFY(sparseFile(release + QString("/f%1.bin").arg(i), 536870912));
        } else if (fixture == "fifo") {
            // Opening a pipe for reading normally waits for a writer, and there is none. A tool
            // that tried to hash it would hang until runTool() gives up and returns -1.
            QCOMPARE(mkfifo(QFile::encodeName(release + "/pipe").constData(), 0600), 0);
        }

        const Run run = runTool({"make", "--root", root, release, "-o", path("Update.json")});
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(named), qPrintable(run.err));
        QCOMPARE(run.out, QString());
        // A refused release must leave no manifest behind, so a publisher cannot upload a partial
        // one by mistake.
        QVERIFY(!QFile::exists(path("Update.json")));
    }

    void checkRefuses_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("message");

        const QByteArray good = "{\"root\":\"https://s/app\",\"files\":[{\"Path\":\"/a\",\"Hash\":"
                                "\"0123456789abcdef0123456789abcdef\",\"Size\":3}]}";
        QTest::newRow("bad entry") << QByteArray(good).replace("/a", "a") << QStringList{}
                                   << "Invalid file entry in the update manifest: a";
        QTest::newRow("name ending in a dot")
            << QByteArray(good).replace("/a", "/update.exe.") << QStringList{}
            << "Invalid file entry in the update manifest: /update.exe.";
        QTest::newRow("device name")
            << QByteArray(good).replace("/a", "/bin/COM1.dll") << QStringList{}
            << "Invalid file entry in the update manifest: /bin/COM1.dll";
        // Here the manifest itself is valid and the bad name comes from the command line; the
        // option's path goes through the same rules and gives the same message.
        QTest::newRow("required device name")
            << QByteArray(good).replace("/a", "/update.exe") << QStringList{"--require", "/nul"}
            << "Invalid file entry in the update manifest: /nul";
        QTest::newRow("required missing") << good << QStringList{"--require", "/update.exe"}
                                          << "The update manifest is missing the required updater "
                                             "file.";
        QTest::newRow("folder missing") << good << QStringList{"--dest", "no-such-folder"}
                                        << "The update destination directory is invalid.";
        // Gives just the start of the message, since the JSON parser's own text follows. For this
        // reason checkRefuses() compares with startsWith().
        QTest::newRow("not JSON") << QByteArray("{") << QStringList{} << "JSON parse failed: ";
    }
    void checkRefuses()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, options);
        QFETCH(QString, message);

        QVERIFY(writeFile(path("Update.json"), json));
        // Runs in the test directory, so "no-such-folder" is looked up in a place known not to
        // contain it.
        const Run run = runTool(QStringList{"check", path("Update.json")} + options, path(""));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.startsWith(message), qPrintable(run.err));
        QCOMPARE(run.out, QString());
    }

    // The publisher's round: a key, a signed manifest that the updater's code accepts, a
    // second key for a rotation, and the refusals of what a server might change.
    void keygenSignVerify()
    {
        QVERIFY(writeFile(path("release/update.exe"), "updater v2"));
        QVERIFY(writeFile(path("Setup.exe"), "installer"));
        // A fixed issue time makes the printed dates predictable. No validity is given, so the
        // default of 30 days applies: 1800000000 + 30 * 86400 = 1802592000.
        const Run made = runTool({"make", "--root", "https://dl.example.com/vtr/app/",
                                  path("release"), "--installer", path("Setup.exe"), "--issued",
                                  "1800000000", "-o", path("Update.json")});
        QCOMPARE(made.exitCode, 0);
        QVERIFY2(made.err.contains("issued 2027-01-15T08:00:00Z, expires 2027-02-14T08:00:00Z "
                                   "(30 days)"),
                 qPrintable(made.err));
        QFile file(path("Update.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject manifest = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(manifest.value("issued").toDouble(), 1800000000.0);
        QCOMPARE(manifest.value("expires").toDouble(), 1800000000.0 + 30 * 86400);
        const QString sha256Installer = QString::fromLatin1(
            QCryptographicHash::hash("installer", QCryptographicHash::Sha256).toHex());
        QCOMPARE(manifest.value("FullInstaller").toObject().value("Sha256").toString(),
                 sha256Installer);
        // "installer" is 9 bytes long. JSON numbers are read as doubles, which hold whole numbers
        // of this size exactly, so comparing them for equality is sound.
        QCOMPARE(manifest.value("FullInstaller").toObject().value("Size").toDouble(), 9.0);
        QCOMPARE(manifest.value("files").toArray().at(0).toObject().value("Sha256").toString(),
                 QString::fromLatin1(
                     QCryptographicHash::hash("updater v2", QCryptographicHash::Sha256).toHex()));

        const Run keygen = runTool({"keygen", path("a.key")});
        QCOMPARE(keygen.exitCode, 0);
        struct stat info;
        QCOMPARE(::stat(QFile::encodeName(path("a.key")).constData(), &info), 0);
        // The mask drops the file type bits and keeps the permissions. The private key must be
        // readable and writable by its owner alone.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        const QStringList printed = keygen.out.split('\n');
        QVERIFY2(printed.value(0).startsWith("public key: "), qPrintable(keygen.out));
        // "public key: " has 12 characters. Using value() on the list gives an empty string when a
        // line is missing, so unexpected output fails a comparison instead of stopping the
        // program.
        const QString publicA = printed.value(0).mid(12);
        const QByteArray rawA = QByteArray::fromBase64(publicA.toLatin1());
        QCOMPARE(rawA.size(), 32);
        // The key id is the first 8 bytes of the SHA-256 of the raw 32-byte key, printed as 16 hex
        // digits. It is computed from the decoded bytes, not from the Base64 text.
        const QString idA = QString::fromLatin1(
            QCryptographicHash::hash(rawA, QCryptographicHash::Sha256).left(8).toHex());
        QCOMPARE(printed.value(1), "key id: " + idA);
        QCOMPARE(runTool({"keygen", path("a.key")}).exitCode, 1); // never over a key
        const Run keygenB = runTool({"keygen", path("b.key")});
        QCOMPARE(keygenB.exitCode, 0);
        const QString publicB = keygenB.out.split('\n').value(0).mid(12);

        // The manifest was made in 2027: verify checks the period against this clock, so
        // sign one issued now.
        QCOMPARE(runTool({"make", "--root", "https://dl.example.com/vtr/app/", path("release"),
                          "-o", path("Update.json")})
                     .exitCode,
                 0);
        QCOMPARE(runTool({"sign", "--key", path("a.key"), path("Update.json")}).exitCode, 0);
        // Signing twice with one key is deliberate. The signature file has one line per key, so
        // the count below stays at 1.
        QCOMPARE(runTool({"sign", "--key", path("a.key"), path("Update.json")}).exitCode, 0);
        QCOMPARE(readAll(path("Update.json.sig")).count('\n'), 1); // replaced, not added
        const Run verified = runTool({"verify", path("Update.json"), "--keys", publicA});
        QCOMPARE(verified.exitCode, 0);
        QVERIFY2(verified.out.startsWith("ok: signed by key " + idA), qPrintable(verified.out));
        // At this point b.key has not signed, so a verifier that knows only that key must refuse.
        QCOMPARE(runTool({"verify", path("Update.json"), "--keys", publicB}).err,
                 QString("The update manifest is not signed by a trusted key.\n"));

        // A rotation: both keys sign, and a build that knows only the new one accepts.
        QCOMPARE(runTool({"sign", "--key", path("b.key"), path("Update.json")}).exitCode, 0);
        QCOMPARE(readAll(path("Update.json.sig")).count('\n'), 2);
        QCOMPARE(runTool({"verify", path("Update.json"), "--keys", publicB}).exitCode, 0);
        // Several keys are separated by a semicolon, and the order here is the reverse of the
        // order of signing.
        QCOMPARE(
            runTool({"verify", path("Update.json"), "--keys", publicB + ";" + publicA}).exitCode,
            0);

        // One byte changed after signing.
        QByteArray changed = readAll(path("Update.json"));
        // The extra space leaves the JSON's meaning unchanged, which shows that the signature
        // covers the bytes of the file. If the tool stopped writing exactly one space after the
        // colon, nothing would be replaced and the exit code check below would fail.
        changed.replace("\"issued\": ", "\"issued\":  ");
        QVERIFY(writeFile(path("Update.json"), changed));
        const Run tampered = runTool({"verify", path("Update.json"), "--keys", publicA});
        QCOMPARE(tampered.exitCode, 1);
        // Differs from the message for an unknown key: the signing key is in the list here, but
        // its signature no longer fits the content.
        QCOMPARE(tampered.err, QString("The update manifest signature is invalid; the manifest "
                                       "may have been tampered with.\n"));
    }

    // None of the files and folders named in these rows is created. The expected 2 therefore means
    // that the arguments are judged on their own, and several rows check that a command refuses an
    // option belonging to another.
    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");

        QTest::newRow("help") << QStringList{"--help"} << 0;
        QTest::newRow("nothing") << QStringList{} << 2;
        QTest::newRow("unknown command") << QStringList{"publish", "x"} << 2;
        QTest::newRow("unknown option") << QStringList{"check", "m.json", "--force"} << 2;
        QTest::newRow("make without root") << QStringList{"make", "dir"} << 2;
        QTest::newRow("make without folder") << QStringList{"make", "--root", "https://s"} << 2;
        QTest::newRow("make with two folders")
            << QStringList{"make", "--root", "https://s", "a", "b"} << 2;
        QTest::newRow("make with --dest")
            << QStringList{"make", "--root", "https://s", "a", "--dest", "b"} << 2;
        QTest::newRow("check without file") << QStringList{"check"} << 2;
        QTest::newRow("check with --root")
            << QStringList{"check", "m.json", "--root", "https://s"} << 2;
        QTest::newRow("option without value") << QStringList{"check", "m.json", "--dest"} << 2;
        QTest::newRow("keygen without file") << QStringList{"keygen"} << 2;
        QTest::newRow("sign without key") << QStringList{"sign", "m.json"} << 2;
        QTest::newRow("sign with --keys")
            << QStringList{"sign", "m.json", "--key", "k", "--keys", "x"} << 2;
        QTest::newRow("verify without keys") << QStringList{"verify", "m.json"} << 2;
        // "AAAA" is valid Base64 but decodes to 3 bytes, where a public key has 32.
        QTest::newRow("verify with a bad key")
            << QStringList{"verify", "m.json", "--keys", "AAAA"} << 2;
        QTest::newRow("make with --key")
            << QStringList{"make", "--root", "https://s", "a", "--key", "k"} << 2;
        QTest::newRow("make with a validity of 0 days")
            << QStringList{"make", "--root", "https://s", "a", "--valid-days", "0"} << 2;
    }
    void usage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);

        const Run run = runTool(arguments, path(""));
        QCOMPARE(run.exitCode, exitCode);
        // Requested help belongs on stdout, while the usage text after a mistake goes to stderr,
        // so a script that reads the output does not receive it as a result.
        if (exitCode == 0) {
            QVERIFY(run.out.contains("update-manifest make --root URL DIR [-o FILE]"));
            QVERIFY(
                run.out.contains("update-manifest check FILE [--require PATH]... [--dest DIR]"));
        } else {
            QVERIFY2(run.err.contains("usage: update-manifest"), qPrintable(run.err));
        }
    }
};

// Starts a QCoreApplication without a GUI, so the tests run on machines with no display. The
// generated moc file has to be included after it because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestUpdateManifest)
#include "tst_update_manifest.moc"
