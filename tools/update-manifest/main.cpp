// update-manifest: makes and checks update manifests for the people who publish updates,
// with the updater's own checks and comparison code.

#include "deploymentprofile.h"
#include "manifestcheck.h"
#include "manifestsignature.h"
#include "prepareworker.h"
#include "releasefolder.h"
#include "signing.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTranslator>

#include <cstdio>

namespace {

// Scripts that call the tool tell outcomes apart by these three values. The last line of kHelp
// states them to users, so the numbers and that line have to change together.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// Long enough that a weekly re-signing can miss a week, short enough that a frozen
// installation notices within a month.
constexpr int kDefaultValidDays = 30;
// Used in both directions: main turns days into an expiry time with it, and make divides the
// period by it to print the days again. Issued at 1000000 with 30 days gives 1000000 + 30 * 86400
// = 3592000, and (3592000 - 1000000) / 86400 prints as 30.
constexpr qint64 kSecondsPerDay = 86400;

// Goes to standard error after every usage error, whereas kHelp is printed only on request, on
// standard output. A new option has to be written into both texts, since neither is built from the
// parser's option list.
const char kUsage[] = "usage: update-manifest make --root URL DIR [-o FILE] [--installer FILE]\n"
                      "                            [--issued SECONDS] [--valid-days DAYS]\n"
                      "                            [--previous OLDDIR]... [--patch-depth N]\n"
                      "                            [--patch-formats LIST] [--no-compressed]\n"
                      "       update-manifest check FILE [--require PATH]... [--dest DIR]\n"
                      "       update-manifest keygen KEYFILE\n"
                      "       update-manifest sign --key KEYFILE FILE [--sig SIGFILE]\n"
                      "       update-manifest verify FILE --keys KEYS [--sig SIGFILE]\n"
                      "       update-manifest --help\n";

// The defaults named here are plain text: 30 days repeats kDefaultValidDays and depth 3 repeats
// the literal in main. Changing either value in the code leaves this text behind unless it is
// edited too.
const char kHelp[] =
    "update-manifest: make and check update manifests, with the updater's own rules.\n"
    "\n"
    "  update-manifest make --root URL DIR [-o FILE] [--installer FILE]\n"
    "                       [--issued SECONDS] [--valid-days DAYS]\n"
    "                       [--previous OLDDIR]... [--patch-depth N]\n"
    "                       [--patch-formats LIST] [--no-compressed]\n"
    "      Writes the manifest of the release folder DIR (to FILE, or to standard output):\n"
    "      every regular file below DIR with its path (\"/\" separators), lower-case MD5,\n"
    "      size in bytes and SHA-256, sorted by path; \"issued\" (SECONDS since 1970 UTC,\n"
    "      default now) and \"expires\" (DAYS later, default 30, printed); with --installer,\n"
    "      the complete installer's SHA-256 and size. The root is written as the updater will use "
    "it\n"
    "      (https, no trailing \"/\"). Refuses, naming the file, what the updater would\n"
    "      refuse: names outside A-Z a-z 0-9 . _ -, names that differ only in case, empty\n"
    "      files, files over 512 MiB, a total over 8 GiB, and a root that is not an https\n"
    "      (or http) URL with a host and without user, query or fragment. Symbolic links\n"
    "      are not followed.\n"
    "      With --previous, the folders of earlier releases, oldest first: for each file that\n"
    "      changed since the last N of them (N from --patch-depth, default 3), a patch from\n"
    "      each older version in each format of LIST (comma-separated, default\n"
    "      \"zstd,bsdiff-zstd\": zstd with the old file as prefix, level 19, long window; and\n"
    "      bsdiff's streams compressed with zstd, best on rebuilt programs); the smallest is\n"
    "      applied once to prove it and kept when smaller than the file and than its\n"
    "      compressed copy; a note gives the bytes of each. Patches go to DIR/.patches\n"
    "      (replaced on every make, left out of the listing; publish it with the release)\n"
    "      and into the entries' \"Patches\" members.\n"
    "      Unless --no-compressed, each file also gets a copy compressed with zstd (level 19,\n"
    "      a window as large as the file), kept in DIR/.patches and named in the entry's\n"
    "      \"Compressed\" when it saves at least a tenth; it is decoded once to prove it.\n"
    "      A table then gives, per file, the bytes of the whole file, of its compressed copy\n"
    "      and of its patch from each earlier release, and in total what an installation of\n"
    "      each earlier release (and of none) fetches, taking the smallest for each file.\n"
    "\n"
    "  update-manifest check FILE [--require PATH]... [--dest DIR]\n"
    "      Runs the updater's checks on the manifest FILE, with PATH as required entries\n"
    "      (the updater requires /update.exe in its first pass). Prints\n"
    "      \"ok: N entries, B bytes\", or the updater's message on refusal. With --dest,\n"
    "      also checks the installation folder DIR and lists, one per line, the paths the\n"
    "      updater would download for it, then their count and total.\n"
    "\n"
    "  update-manifest keygen KEYFILE\n"
    "      Makes an Ed25519 signing key: writes the private key to the new file KEYFILE,\n"
    "      readable by its owner only, and prints the public key for the build setting\n"
    "      UPDATE_MANIFEST_KEYS and its key id. Keep KEYFILE offline.\n"
    "\n"
    "  update-manifest sign --key KEYFILE FILE [--sig SIGFILE]\n"
    "      Signs the exact bytes of the manifest FILE and writes the key's line into SIGFILE\n"
    "      (default FILE.sig): it replaces that key's line or is added to the others.\n"
    "\n"
    "  update-manifest verify FILE --keys KEYS [--sig SIGFILE]\n"
    "      Checks FILE and its signature file as an updater built with KEYS (base64 public\n"
    "      keys separated by \";\") does: the signature, the validity period against this\n"
    "      machine's clock, and the manifest's rules with SHA-256 required.\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 bad use.\n";

// Writes UTF-8 whatever the locale is, and by length rather than as a format string, so a percent
// sign in a path comes out as it stands. It adds no line end.
void print(FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

void printLine(FILE *stream, const QString &text)
{
    print(stream, text + QLatin1Char('\n'));
}

// Returns the exit code so that callers can report and leave in one statement. It is for a wrong
// command line; a file or manifest that fails goes through refused and ends with 1 instead.
int usageError(const QString &why)
{
    printLine(stderr, QStringLiteral("update-manifest: %1").arg(why));
    print(stderr, QString::fromUtf8(kUsage));
    return kExitUsage;
}

// Puts the tool's name before the reason. Where verify and check pass on a message of the
// updater's checks, they print it directly, so that it reads as the updater would show it.
int refused(const QString &why)
{
    printLine(stderr, QStringLiteral("update-manifest: %1").arg(why));
    return kExitRefused;
}

// The root-upgrade trace of the checks is for the updater's own output; the tool says it
// in its own words instead.
void quietInfo(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Warnings and worse still reach standard error. Standard output is never used here, because
    // it may be carrying the manifest or a list that another program reads.
    if (type == QtInfoMsg || type == QtDebugMsg)
        return;
    printLine(stderr, message);
}

// The error text is set only when false is returned. After a failed read the buffer may hold part
// of the file, so callers must go by the return value and not by whether bytes arrived.
bool readWhole(const QString &path, QByteArray *bytes, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    *bytes = file.readAll();
    // readAll has no failure result of its own: it hands back whatever it got. Without this test a
    // manifest cut short by a read error could be signed as if it were whole. An empty file is no
    // error and gives empty bytes.
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// All or nothing: a half-written file must never be published.
bool writeWhole(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    // The order matters: QSaveFile writes to a temporary file, and only commit puts it in the
    // place of the target. If opening, writing or committing fails, the temporary file is dropped
    // and a file already at the path keeps its old content.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

// Seconds since 1970 in, ISO 8601 text in UTC out, so the machine's time zone does not change the
// result: 0 gives 1970-01-01T00:00:00Z.
QString utcText(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
}

// Builds the manifest in memory, reports on it, and writes it last, so a refusal leaves an
// existing output file as it was. Everything meant for a person goes to standard error; standard
// output receives the JSON alone, and only when no output file is named.
int make(const QString &rootText, const QString &dir, const QString &output,
         const ReleaseValidity &validity, const PatchOptions &patches)
{
    const ReleaseManifest manifest = makeReleaseManifest(rootText, dir, validity, patches);
    // Printed before the result is looked at, so that the notes gathered up to a refusal are shown
    // as well.
    for (const QString &note : manifest.notes)
        printLine(stderr, QStringLiteral("update-manifest: note: %1").arg(note));
    if (!manifest.ok)
        return refused(manifest.error);
    for (const QString &line : manifest.transferReport)
        printLine(stderr, QStringLiteral("update-manifest: bytes: %1").arg(line));

    // A trial run of the check with the updater's own program as a required entry and no
    // installation folder. A refusal here is only a note: the manifest is still written and the
    // exit status stays 0.
    const ManifestOutcome firstPass =
        checkManifest(manifest.json, QString(), {kUpdaterManifestPath}, DestDirCheck::Skip);
    if (firstPass.kind == ManifestOutcome::Kind::Refused) {
        printLine(stderr, QStringLiteral("update-manifest: note: no %1; the updater's first pass "
                                         "requires it (%2)")
                              .arg(kUpdaterManifestPath, firstPass.message));
    }

    // The bytes go out unchanged, with no line end added, so redirected output equals what -o
    // would write. This matters because a signature covers the exact bytes.
    if (output.isEmpty()) {
        std::fwrite(manifest.json.constData(), 1, size_t(manifest.json.size()), stdout);
    } else {
        QString error;
        if (!writeWhole(output, manifest.json, &error))
            return refused(error);
    }
    printLine(stderr, QStringLiteral("update-manifest: %1 entries, %2 bytes")
                          .arg(manifest.entryCount)
                          .arg(manifest.totalBytes));
    // The division leaves no remainder, because main forms the expiry as the issue time plus a
    // whole number of days.
    printLine(stderr, QStringLiteral("update-manifest: issued %1, expires %2 (%3 days): sign "
                                     "it again before then")
                          .arg(utcText(validity.issued), utcText(validity.expires))
                          .arg((validity.expires - validity.issued) / kSecondsPerDay));
    return kExitOk;
}

// The public key is printed in base64, the form in which verify takes it through --keys. The
// private key goes only to the key file and is never printed.
int keygen(const QString &keyFile)
{
    QByteArray publicKey;
    QString error;
    if (!generateSigningKey(keyFile, &publicKey, &error))
        return refused(error);
    printLine(stdout,
              QStringLiteral("public key: %1").arg(QString::fromLatin1(publicKey.toBase64())));
    printLine(stdout,
              QStringLiteral("key id: %1").arg(QString::fromLatin1(manifestKeyId(publicKey))));
    return kExitOk;
}

// Signs in memory first and touches the signature file last. An unreadable manifest, a key that
// cannot be used or an unreadable signature file therefore ends the run with the signature file
// unchanged.
int sign(const QString &keyFile, const QString &manifestPath, const QString &sigPath)
{
    QByteArray manifest;
    QByteArray publicKey;
    QByteArray signature;
    QString error;
    // The second call runs only when the first succeeded, so nothing is signed after a failed
    // read, and the one error text belongs to whichever step failed.
    if (!readWhole(manifestPath, &manifest, &error) ||
        !signWithKeyFile(keyFile, manifest, &publicKey, &signature, &error))
        return refused(error);
    QByteArray existing;
    // A signature file that does not exist yet is fine: the existing text stays empty and the new
    // line becomes the first. One that exists but cannot be read must stop the run, or writing it
    // anew would lose the lines of the other keys.
    if (QFile::exists(sigPath) && !readWhole(sigPath, &existing, &error))
        return refused(error);
    const QByteArray line = signatureLine(publicKey, signature);
    if (!writeWhole(sigPath, withSignatureLine(existing, line), &error))
        return refused(error);
    printLine(stdout, QStringLiteral("signed by key %1: %2")
                          .arg(QString::fromLatin1(manifestKeyId(publicKey)), sigPath));
    return kExitOk;
}

// Stops at the first check that fails, so a manifest with several faults reports only one of them.
// Unusable keys count as wrong use and exit with 2; everything found in the files exits with 1.
int verify(const QString &manifestPath, const QString &sigPath, const QString &keysText)
{
    QList<QByteArray> keys;
    QString error;
    if (!parseManifestKeys(keysText, &keys, &error))
        return usageError(error);
    // A key text can parse without error and still yield no key. That is turned away before any
    // file is read, since there would be nothing to check a signature against.
    if (keys.isEmpty())
        return usageError(QStringLiteral("--keys names no key"));
    QByteArray manifest;
    QByteArray signatureFile;
    if (!readWhole(manifestPath, &manifest, &error))
        return refused(error);
    // Unlike in sign, a missing signature file is a refusal here.
    if (!readWhole(sigPath, &signatureFile, &error))
        return refused(error);
    // A file of exactly the limit still passes. The message is looked up in the loaded
    // translation, with the Chinese source text as the key, so editing that text breaks the
    // lookup.
    if (signatureFile.size() > kManifestSignatureSizeLimit) {
        printLine(stderr, QCoreApplication::translate("UPDATE", "更新清单签名超过允许大小。"));
        return kExitRefused;
    }

    // The updater's order: the signature over the exact bytes, then the period, then the rules.
    QByteArray keyId;
    // The key id filled in here is used only after a valid verdict, to name in the closing line
    // the key that matched.
    const SignatureVerdict verdict = verifyManifestSignature(manifest, signatureFile, keys, &keyId);
    if (verdict != SignatureVerdict::Valid) {
        printLine(stderr, signatureRefusalMessage(verdict));
        return kExitRefused;
    }
    qint64 issued = 0;
    const Freshness freshness =
        checkManifestFreshness(manifest, QDateTime::currentSecsSinceEpoch(), 0, &issued);
    if (freshness != Freshness::Fresh) {
        printLine(stderr, freshnessRefusalMessage(freshness));
        return kExitRefused;
    }
    // No entry is required and no installation folder is looked at, so the result depends on the
    // manifest alone. SHA-256 is demanded explicitly, whereas check leaves the digest rule at its
    // default.
    const ManifestOutcome outcome =
        checkManifest(manifest, QString(), {}, DestDirCheck::Skip, DigestRule::Md5AndSha256);
    if (outcome.kind == ManifestOutcome::Kind::Refused) {
        printLine(stderr, outcome.message);
        return kExitRefused;
    }
    // Read from the JSON again only for the closing line, because the freshness check hands back
    // the issue time but not the expiry. No decision rests on this value, which is why the result
    // of the call is not tested.
    qint64 expires = 0;
    isWholeJsonNumber(QJsonDocument::fromJson(manifest).object().value(QLatin1String("expires")),
                      &expires);
    printLine(stdout, QStringLiteral("ok: signed by key %1; issued %2, expires %3; %4 entries, "
                                     "%5 bytes")
                          .arg(QString::fromLatin1(keyId), utcText(issued), utcText(expires))
                          .arg(outcome.entryCount)
                          .arg(outcome.totalBytes));
    return kExitOk;
}

// Checks the manifest's rules only; signature and validity period are left to verify. The flag is
// separate from the folder text because --dest may be given with an empty value: the folder check
// is then still required instead of being skipped.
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
    // Comes before the comparison, so with --dest the output is this line, then one path per line,
    // then the total. A script that reads the paths has to leave out the first and the last line.
    printLine(
        stdout,
        QStringLiteral("ok: %1 entries, %2 bytes").arg(outcome.entryCount).arg(outcome.totalBytes));
    if (!withDest)
        return kExitOk;

    // Declared outside the block because the worker is gone by the time they are printed. An
    // outcome that is neither refused nor accepted skips the comparison, and the closing line then
    // reads 0 files, 0 bytes.
    QList<TaskInfo> tasks;
    qint64 taskBytes = 0;
    if (outcome.kind == ManifestOutcome::Kind::Accepted) {
        // The updater's comparison, run here on this thread: workDone arrives directly.
        PrepareWorker worker(outcome.selected, outcome.destDir);
        // The connection has to be made before doWork, which is when the result is delivered.
        // Connected later, the list would stay empty and look like an installation with nothing to
        // fetch.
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

// Parses every option with one parser, then picks the command by the first positional argument.
// Each branch checks its arguments before calling its command, so wrong use ends with 2 before
// anything is written. The event loop is never started: the commands run straight through and
// their return value is the exit status.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietInfo);

    // The checks speak the updater's language; the tool always shows the English texts.
    QTranslator translator;
    // If the translation cannot be loaded, the run goes on and the checks' messages appear in
    // their source language. The translator is a local of main so that it outlives every command
    // that may need it.
    if (translator.load(kEnglishTranslation))
        QCoreApplication::installTranslator(&translator);

    QCommandLineParser parser;
    // Makes -root mean the same as --root instead of a bundle of one-letter options. It also means
    // that -o needs its value set apart: -oFILE is read as an unknown option called oFILE.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption rootOption(QStringLiteral("root"), QString(), QStringLiteral("URL"));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QString(), QStringLiteral("FILE"));
    const QCommandLineOption requireOption(QStringLiteral("require"), QString(),
                                           QStringLiteral("PATH"));
    const QCommandLineOption destOption(QStringLiteral("dest"), QString(), QStringLiteral("DIR"));
    const QCommandLineOption installerOption(QStringLiteral("installer"), QString(),
                                             QStringLiteral("FILE"));
    const QCommandLineOption issuedOption(QStringLiteral("issued"), QString(),
                                          QStringLiteral("SECONDS"));
    const QCommandLineOption validOption(QStringLiteral("valid-days"), QString(),
                                         QStringLiteral("DAYS"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QString(), QStringLiteral("KEYFILE"));
    const QCommandLineOption sigOption(QStringLiteral("sig"), QString(), QStringLiteral("SIGFILE"));
    const QCommandLineOption keysOption(QStringLiteral("keys"), QString(), QStringLiteral("KEYS"));
    const QCommandLineOption previousOption(QStringLiteral("previous"), QString(),
                                            QStringLiteral("OLDDIR"));
    const QCommandLineOption depthOption(QStringLiteral("patch-depth"), QString(),
                                         QStringLiteral("N"));
    const QCommandLineOption formatsOption(QStringLiteral("patch-formats"), QString(),
                                           QStringLiteral("LIST"));
    const QCommandLineOption uncompressedOption(QStringLiteral("no-compressed"), QString());
    parser.addOptions({helpOption, rootOption, outputOption, requireOption, destOption,
                       installerOption, issuedOption, validOption, keyOption, sigOption, keysOption,
                       previousOption, depthOption, formatsOption, uncompressedOption});
    // parse is used and not process, which would print its own message and exit with 1 on an
    // error. Here 1 means refused, and wrong use has to give 2.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // Looked at before the command, so --help works alone and also beside an incomplete command.
    if (parser.isSet(helpOption)) {
        print(stdout, QString::fromUtf8(kHelp));
        return kExitOk;
    }

    const QStringList arguments = parser.positionalArguments();
    // value gives an empty string when there is no argument, which matches no command and ends at
    // the last return. The command counts as an argument itself, so the size of 2 tested below
    // means the command and one operand.
    const QString command = arguments.value(0);
    // Each option belongs to some commands only, and only --require and --previous may be
    // repeated.
    const QList<const QCommandLineOption *> commandOptions{
        &rootOption,     &outputOption, &requireOption, &destOption, &installerOption,
        &issuedOption,   &validOption,  &keyOption,     &sigOption,  &keysOption,
        &previousOption, &depthOption,  &formatsOption, &uncompressedOption};
    // True means the command line is to be rejected: an option the command does not take, or one
    // repeated that may not be. With check, --key gives true, and so does --dest given twice.
    // Options are compared by address, so the lists must point at the same objects. An option
    // added to the parser but not to commandOptions would be accepted silently by every command.
    const auto setOutside = [&](const QList<const QCommandLineOption *> &allowed) {
        for (const QCommandLineOption *option : commandOptions) {
            if (!parser.isSet(*option))
                continue;
            if (!allowed.contains(option))
                return true;
            // Counts values, not occurrences. A switch without a value, such as --no-compressed,
            // has none, so repeating it passes.
            if (option != &requireOption && option != &previousOption &&
                parser.values(*option).size() > 1)
                return true;
        }
        return false;
    };
    if (command == QLatin1String("make")) {
        if (arguments.size() != 2 || !parser.isSet(rootOption) ||
            setOutside({&rootOption, &outputOption, &installerOption, &issuedOption, &validOption,
                        &previousOption, &depthOption, &formatsOption, &uncompressedOption}))
            return usageError(QStringLiteral("make needs --root URL and one folder"));
        ReleaseValidity validity;
        bool ok = true;
        validity.issued = parser.isSet(issuedOption) ? parser.value(issuedOption).toLongLong(&ok)
                                                     : QDateTime::currentSecsSinceEpoch();
        // ok starts as true and is only written when an option is given, so defaults pass. Each
        // conversion overwrites it, so it has to be tested before the next one. Text that is no
        // number, or one too large for 64 bits, sets it to false; 0 is accepted.
        if (!ok || validity.issued < 0)
            return usageError(QStringLiteral("--issued needs whole seconds since 1970"));
        const qint64 days = parser.isSet(validOption) ? parser.value(validOption).toLongLong(&ok)
                                                      : kDefaultValidDays;
        if (!ok || days < 1 || days > 3650)
            return usageError(QStringLiteral("--valid-days needs a number of days from 1 to 3650"));
        validity.expires = validity.issued + days * kSecondsPerDay;
        validity.installer = parser.value(installerOption);
        const int depth = parser.isSet(depthOption) ? parser.value(depthOption).toInt(&ok) : 3;
        if (!ok || depth < 0 || depth > kMaxPatchesPerFile)
            return usageError(QStringLiteral("--patch-depth needs a number from 0 to %1")
                                  .arg(kMaxPatchesPerFile));
        PatchOptions patches;
        patches.compressed = !parser.isSet(uncompressedOption);
        // Keeps the last folders of the list, which is why they have to be given oldest first.
        // Five folders at depth 3 give mid(2), the newest three; two folders give max(0, -1) = 0
        // and both stay; depth 0 gives mid(5), an empty list.
        patches.previousReleases = parser.values(previousOption)
                                       .mid(qMax(0, parser.values(previousOption).size() - depth));
        if (parser.isSet(formatsOption)) {
            // The parts are neither trimmed nor filtered and must match a format name exactly, so
            // a space after the comma or a trailing comma is refused. Without the option, the
            // formats keep the default of PatchOptions.
            patches.formats = parser.value(formatsOption).split(QLatin1Char(','));
            for (const QString &format : qAsConst(patches.formats)) {
                if (format != QLatin1String(kPatchFormatZstd) &&
                    format != QLatin1String(kPatchFormatBsdiff))
                    return usageError(QStringLiteral("--patch-formats takes %1 and %2")
                                          .arg(QLatin1String(kPatchFormatZstd),
                                               QLatin1String(kPatchFormatBsdiff)));
            }
        }
        // Only the folders left after the cut to the depth are tested, so an older one beyond it
        // may be missing.
        for (const QString &previous : qAsConst(patches.previousReleases)) {
            if (!QFileInfo(previous).isDir())
                return usageError(QStringLiteral("--previous %1: not a folder").arg(previous));
        }
        return make(parser.value(rootOption), arguments.at(1), parser.value(outputOption), validity,
                    patches);
    }
    if (command == QLatin1String("keygen")) {
        // The empty list allows no option at all.
        if (arguments.size() != 2 || setOutside({}))
            return usageError(QStringLiteral("keygen needs one new key file"));
        return keygen(arguments.at(1));
    }
    if (command == QLatin1String("sign")) {
        if (arguments.size() != 2 || !parser.isSet(keyOption) ||
            setOutside({&keyOption, &sigOption}))
            return usageError(QStringLiteral("sign needs --key KEYFILE and one manifest file"));
        // verify derives the same default name, so a manifest signed without --sig is found there
        // without --sig as well. The two have to stay alike.
        const QString sigPath = parser.isSet(sigOption) ? parser.value(sigOption)
                                                        : arguments.at(1) + QStringLiteral(".sig");
        return sign(parser.value(keyOption), arguments.at(1), sigPath);
    }
    if (command == QLatin1String("verify")) {
        if (arguments.size() != 2 || !parser.isSet(keysOption) ||
            setOutside({&keysOption, &sigOption}))
            return usageError(QStringLiteral("verify needs --keys KEYS and one manifest file"));
        const QString sigPath = parser.isSet(sigOption) ? parser.value(sigOption)
                                                        : arguments.at(1) + QStringLiteral(".sig");
        return verify(arguments.at(1), sigPath, parser.value(keysOption));
    }
    if (command == QLatin1String("check")) {
        if (arguments.size() != 2 || setOutside({&requireOption, &destOption}))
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
