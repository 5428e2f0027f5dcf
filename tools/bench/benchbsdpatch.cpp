// Developers only: both patch formats on one large pair of rebuilt-code files.
//   benchbsdpatch [MiB, default 100]
// Generates two builds of a program of about that size (tests/support/codelike.h: code whose
// addresses move throughout), makes today's zstd patch and the executable-class patch of
// them, applies each with the updater's own code (in a child process of its own) and prints
// per format the patch's size, the time to make and to apply it, and the peak private memory
// that applying added: anonymous resident memory (RssAnon) sampled every millisecond, less
// what the child held before, so that the mappings of the files do not count. The files go to a
// temporary folder of their own, removed at the end.
#include "anonymousmemory.h"
#include "bsdiff.h"
#include "bsdpatchfile.h"
#include "codelike.h"
#include "zstdpatch.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include <openssl/evp.h>
#include <time.h>

namespace {

bool writeAll(const QString &path, const std::vector<std::uint8_t> &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) ==
               qint64(bytes.size());
}

using MakeFunction = bool (*)(const QString &, const QString &, const QString &, int, QString *);
using ApplyFunction = bool (*)(const QString &, const QString &, const QString &, qint64, QString *,
                               QString *, const std::atomic<int> *);

struct Format
{
    const char *name;
    MakeFunction make;
    ApplyFunction apply;
};

// The CPU time of the calling thread: applying runs on it alone, and unlike the wall time
// it does not grow with whatever else the machine runs.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The child that applies one patch, in a process of its own so that the memory the parent
// freed (and keeps for reuse) cannot hide what applying takes. Prints
// "<md5> <seconds> <KiB added> <CPU seconds>", or the reason it failed. Also run alone by
// scripts/bench.py on the patches of real files:
//   benchbsdpatch --apply FORMAT OLD PATCH OUT SIZE
// (FORMAT "compressed": PATCH is a compressed whole file, OLD is not read)
int applyOne(const Format &format, const QStringList &arguments)
{
    // In the updater libcurl has set OpenSSL up long before a patch is applied; here its first
    // digest would load its configuration and fetch MD5 inside the timing, some milliseconds
    // that are no part of applying.
    unsigned char warm[EVP_MAX_MD_SIZE];
    EVP_Digest("", 0, warm, nullptr, EVP_md5(), nullptr);
    const qint64 before = anonymousKib();
    std::atomic<bool> applying{true};
    std::atomic<qint64> peak{before};
    std::thread sampler([&] {
        while (applying.load()) {
            peak = std::max(peak.load(), anonymousKib());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    QString md5;
    QString reason;
    QElapsedTimer timer;
    timer.start();
    const double cpuBefore = threadCpuSeconds();
    const bool applied = format.apply(arguments.at(0), arguments.at(1), arguments.at(2),
                                      arguments.at(3).toLongLong(), &md5, &reason, nullptr);
    const double cpuSeconds = threadCpuSeconds() - cpuBefore;
    const double seconds = timer.nsecsElapsed() / 1e9;
    applying = false;
    sampler.join();
    peak = std::max(peak.load(), anonymousKib());
    if (!applied) {
        std::printf("%s\n", qPrintable(reason));
        return 1;
    }
    std::printf("%s %.3f %lld %.3f\n", qPrintable(md5), seconds,
                static_cast<long long>(peak - before), cpuSeconds);
    return 0;
}

// A compressed whole file as a "patch" from nothing, so that it is made and measured beside
// the patches: the old file is not read.
bool compressWhole(const QString &, const QString &newPath, const QString &outPath, int level,
                   QString *reason)
{
    return zstdpatch::compress(newPath, outPath, level, reason);
}

bool decompressWhole(const QString &, const QString &compressedPath, const QString &outPath,
                     qint64 size, QString *md5, QString *reason, const std::atomic<int> *stop)
{
    return zstdpatch::decompress(compressedPath, outPath, size, md5, reason, stop);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const Format formats[] = {{"zstd", zstdpatch::make, zstdpatch::apply},
                              {"bsdiff-zstd", bsdiff::make, bsdpatch::applyFile},
                              {"compressed", compressWhole, decompressWhole}};
    const QStringList arguments = app.arguments().mid(1);
    // --apply FORMAT OLD PATCH OUT SIZE
    if (arguments.size() == 6 && arguments.at(0) == QLatin1String("--apply")) {
        for (const Format &format : formats) {
            if (arguments.at(1) == QLatin1String(format.name))
                return applyOne(format, arguments.mid(2));
        }
        return 2;
    }
    const int mib = argc > 1 ? std::atoi(argv[1]) : 100;
    if (argc > 2 || mib < 1 || mib > 400) {
        std::fprintf(stderr, "usage: benchbsdpatch [MiB from 1 to 400, default 100]\n");
        return 2;
    }
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QString oldPath = dir.filePath(QStringLiteral("old"));
    const QString newPath = dir.filePath(QStringLiteral("new"));
    QByteArray expectedMd5;
    qint64 newSize = 0;
    {
        // A stretch of new code every 256 KiB or so, each moving what follows.
        const codelike::Pair pair = codelike::make(std::size_t(mib) << 20, std::max(1, mib * 4), 1);
        if (!writeAll(oldPath, pair.old) || !writeAll(newPath, pair.now))
            return 1;
        newSize = qint64(pair.now.size());
        expectedMd5 = QCryptographicHash::hash(
                          QByteArray::fromRawData(reinterpret_cast<const char *>(pair.now.data()),
                                                  int(pair.now.size())),
                          QCryptographicHash::Md5)
                          .toHex();
        std::printf("pair: old %lld bytes, new %lld bytes\n",
                    static_cast<long long>(pair.old.size()), static_cast<long long>(newSize));
    }

    std::printf("%-12s %12s %8s %10s %10s %16s\n", "format", "patch bytes", "% of new", "make s",
                "apply s", "apply +private");
    int status = 0;
    for (const Format &format : formats) {
        const QString patchPath = dir.filePath(QLatin1String(format.name));
        QString reason;
        QElapsedTimer timer;
        timer.start();
        if (!format.make(oldPath, newPath, patchPath, 19, &reason)) {
            std::printf("%-12s make failed: %s\n", format.name, qPrintable(reason));
            status = 1;
            continue;
        }
        const double makeSeconds = timer.nsecsElapsed() / 1e9;
        const qint64 patchSize = QFile(patchPath).size();

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--apply"), QLatin1String(format.name), oldPath, patchPath,
                     dir.filePath(QStringLiteral("out")), QString::number(newSize)});
        child.waitForFinished(-1);
        const QList<QByteArray> result = child.readAllStandardOutput().trimmed().split(' ');
        if (child.exitCode() != 0 || result.size() != 4 || result.at(0) != expectedMd5) {
            std::printf("%-12s apply failed: %s\n", format.name, result.join(' ').constData());
            status = 1;
            continue;
        }
        std::printf("%-12s %12lld %7.2f%% %10.1f %10.2f %12lld KiB\n", format.name,
                    static_cast<long long>(patchSize), 100.0 * double(patchSize) / double(newSize),
                    makeSeconds, result.at(1).toDouble(), result.at(2).toLongLong());
    }
    return status;
}
