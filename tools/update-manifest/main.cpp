// update-manifest: makes and checks update manifests for the people who publish updates,
// with the updater's own checks and comparison code.

#include "deploymentprofile.h"
#include "manifestcheck.h"
#include "prepareworker.h"
#include "releasefolder.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTranslator>

#include <cstdio>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

const char kUsage[] = "usage: update-manifest make --root URL DIR [-o FILE]\n"
                      "       update-manifest check FILE [--require PATH]... [--dest DIR]\n"
                      "       update-manifest --help\n";

const char kHelp[] =
    "update-manifest: make and check update manifests, with the updater's own rules.\n"
    "\n"
    "  update-manifest make --root URL DIR [-o FILE]\n"
    "      Writes the manifest of the release folder DIR (to FILE, or to standard output):\n"
    "      every regular file below DIR with its path (\"/\" separators), lower-case MD5 and\n"
    "      size in bytes, sorted by path. The root is written as the updater will use it\n"
    "      (https, no trailing \"/\"). Refuses, naming the file, what the updater would\n"
    "      refuse: names outside A-Z a-z 0-9 . _ -, names that differ only in case, empty\n"
    "      files, files over 512 MiB, a total over 8 GiB, and a root that is not an https\n"
    "      (or http) URL with a host and without user, query or fragment. Symbolic links\n"
    "      are not followed.\n"
    "\n"
    "  update-manifest check FILE [--require PATH]... [--dest DIR]\n"
    "      Runs the updater's checks on the manifest FILE, with PATH as required entries\n"
    "      (the updater requires /update.exe in its first pass). Prints\n"
    "      \"ok: N entries, B bytes\", or the updater's message on refusal. With --dest,\n"
    "      also checks the installation folder DIR and lists, one per line, the paths the\n"
    "      updater would download for it, then their count and total.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad use.\n";

void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

void printLine(FILE *stream, const QString &text)
{
    print(stream, text + QLatin1Char('\n'));
}

int usageError(const QString &why)
{
    printLine(stderr, QStringLiteral("update-manifest: %1").arg(why));
    print(stderr, QString::fromUtf8(kUsage));
    return kExitUsage;
}

int refused(const QString &why)
{
    printLine(stderr, QStringLiteral("update-manifest: %1").arg(why));
    return kExitRefused;
}

// The root-upgrade trace of the checks is for the updater's own output; the tool says it
// in its own words instead.
void quietInfo(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtInfoMsg || type == QtDebugMsg)
        return;
    printLine(stderr, message);
}

int make(const QString &rootText, const QString &dir, const QString &output)
{
    const ReleaseManifest manifest = makeReleaseManifest(rootText, dir);
    for (const QString &note : manifest.notes)
        printLine(stderr, QStringLiteral("update-manifest: note: %1").arg(note));
    if (!manifest.ok)
        return refused(manifest.error);

    const ManifestOutcome firstPass =
        checkManifest(manifest.json, QString(), {kUpdaterManifestPath}, DestDirCheck::Skip);
    if (firstPass.kind == ManifestOutcome::Kind::Refused) {
        printLine(stderr, QStringLiteral("update-manifest: note: no %1; the updater's first pass "
                                         "requires it (%2)")
                              .arg(kUpdaterManifestPath, firstPass.message));
    }

    if (output.isEmpty()) {
        std::fwrite(manifest.json.constData(), 1, size_t(manifest.json.size()), stdout);
    } else {
        // All or nothing: a half-written manifest must never be published.
        QSaveFile file(output);
        if (!file.open(QIODevice::WriteOnly) || file.write(manifest.json) != manifest.json.size() ||
            !file.commit())
            return refused(QStringLiteral("%1: %2").arg(output, file.errorString()));
    }
    printLine(stderr, QStringLiteral("update-manifest: %1 entries, %2 bytes")
                          .arg(manifest.entryCount)
                          .arg(manifest.totalBytes));
    return kExitOk;
}

int check(const QString &path, const QStringList &required, const QString &dest, bool withDest)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("%1: %2").arg(path, file.errorString()));
    const QByteArray json = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return refused(QStringLiteral("%1: %2").arg(path, file.errorString()));

    const ManifestOutcome outcome =
        checkManifest(json, dest, required, withDest ? DestDirCheck::Required : DestDirCheck::Skip);
    if (outcome.kind == ManifestOutcome::Kind::Refused) {
        printLine(stderr, outcome.message);
        return kExitRefused;
    }
    if (outcome.rootUpgraded)
        printLine(stderr, QStringLiteral("update-manifest: note: http root, the updater uses %1")
                              .arg(outcome.root));
    printLine(
        stdout,
        QStringLiteral("ok: %1 entries, %2 bytes").arg(outcome.entryCount).arg(outcome.totalBytes));
    if (!withDest)
        return kExitOk;

    QList<TaskInfo> tasks;
    qint64 taskBytes = 0;
    if (outcome.kind == ManifestOutcome::Kind::Accepted) {
        // The updater's comparison, run here on this thread: workDone arrives directly.
        PrepareWorker worker(outcome.selected, outcome.destDir);
        QObject::connect(&worker, &PrepareWorker::workDone,
                         [&](const QList<TaskInfo> &result, qlonglong bytes) {
                             tasks = result;
                             taskBytes = bytes;
                         });
        worker.doWork();
    }
    for (const TaskInfo &task : qAsConst(tasks))
        printLine(stdout, task.path);
    printLine(stdout,
              QStringLiteral("to download: %1 files, %2 bytes").arg(tasks.size()).arg(taskBytes));
    return kExitOk;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietInfo);

    // The checks speak the updater's language; the tool always shows the English texts.
    QTranslator translator;
    if (translator.load(kEnglishTranslation))
        QCoreApplication::installTranslator(&translator);

    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption rootOption(QStringLiteral("root"), QString(), QStringLiteral("URL"));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QString(), QStringLiteral("FILE"));
    const QCommandLineOption requireOption(QStringLiteral("require"), QString(),
                                           QStringLiteral("PATH"));
    const QCommandLineOption destOption(QStringLiteral("dest"), QString(), QStringLiteral("DIR"));
    parser.addOptions({helpOption, rootOption, outputOption, requireOption, destOption});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        print(stdout, QString::fromUtf8(kHelp));
        return kExitOk;
    }

    const QStringList arguments = parser.positionalArguments();
    const QString command = arguments.value(0);
    if (command == QLatin1String("make")) {
        if (arguments.size() != 2 || !parser.isSet(rootOption) || parser.isSet(requireOption) ||
            parser.isSet(destOption) || parser.values(rootOption).size() > 1 ||
            parser.values(outputOption).size() > 1)
            return usageError(QStringLiteral("make needs --root URL and one folder"));
        return make(parser.value(rootOption), arguments.at(1), parser.value(outputOption));
    }
    if (command == QLatin1String("check")) {
        if (arguments.size() != 2 || parser.isSet(rootOption) || parser.isSet(outputOption) ||
            parser.values(destOption).size() > 1)
            return usageError(QStringLiteral("check needs one manifest file"));
        // A relative folder is taken from the working folder, as usual on a command line;
        // the updater itself always passes an absolute one. An empty one stays empty.
        QString dest = parser.value(destOption);
        if (!dest.isEmpty())
            dest = QFileInfo(dest).absoluteFilePath();
        return check(arguments.at(1), parser.values(requireOption), dest, parser.isSet(destOption));
    }
    return usageError(command.isEmpty() ? QStringLiteral("no command")
                                        : QStringLiteral("unknown command %1").arg(command));
}
