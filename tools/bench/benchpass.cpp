// Headless driver for the benchmarks: one whole download pass, preparation included, as the
// updater runs it, against a server whose CA is given as a PEM file.
//   benchpass <manifest.json> <installation folder> <ca.pem>
// Prints "downloaded N failed M network B of W anon-peak K" (or "current" when nothing
// differed) and exits 0 when no file failed: B bytes crossed the network for files of W bytes,
// and K KiB was the highest anonymous (private) resident memory seen, sampled every 5 ms, so
// that the file mappings of patching do not count. Timing is measured by the caller.
#include "anonymousmemory.h"
#include "downloadmanager.h"
#include "trustedca.h"
#include "updaterlog.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <algorithm>

#include <cstdio>

#include <curl/curl.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: benchpass <manifest.json> <installation folder> <ca.pem>\n");
        return 2;
    }
    QFile manifestFile(QString::fromLocal8Bit(argv[1]));
    QFile caFile(QString::fromLocal8Bit(argv[3]));
    if (!manifestFile.open(QIODevice::ReadOnly) || !caFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "benchpass: cannot read the manifest or the CA\n");
        return 2;
    }
    setExtraCaPem(caFile.readAll());
    // As in the updater: the pass writes its lines to the log.
    QCoreApplication::setOrganizationName(QStringLiteral("VantorBench"));
    QCoreApplication::setApplicationName(QStringLiteral("benchpass"));
    g_pUpdaterLog = new UpdaterLog;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    int status = 0;
    qint64 anonPeak = anonymousKib();
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&anonPeak] { anonPeak = std::max(anonPeak, anonymousKib()); });
    sampler.start(5);
    {
        DownloadManager manager;
        QObject::connect(&manager, &DownloadManager::prepareReady, &manager,
                         &DownloadManager::start);
        QObject::connect(&manager, &DownloadManager::alreadyLatest, &app, [] {
            std::printf("current\n");
            QCoreApplication::exit(0);
        });
        QObject::connect(&manager, &DownloadManager::allDone, &app, [&manager, &anonPeak] {
            anonPeak = std::max(anonPeak, anonymousKib());
            std::printf("downloaded %d failed %d network %lld of %lld anon-peak %lld\n",
                        manager.taskCount() - g_nErrCount, g_nErrCount,
                        static_cast<long long>(manager.deliveredNetworkBytes()),
                        static_cast<long long>(manager.deliveredBytes()),
                        static_cast<long long>(anonPeak));
            QCoreApplication::exit(g_nErrCount == 0 ? 0 : 1);
        });
        QObject::connect(&manager, &DownloadManager::error, &app, [](const QString &message) {
            std::fprintf(stderr, "benchpass: %s\n", qPrintable(message));
            QCoreApplication::exit(1);
        });
        // From inside the event loop: a manifest refused at once reports its error before
        // exec() would have started, and the exit request would be lost.
        const QByteArray manifest = manifestFile.readAll();
        const QString destination = QFile::decodeName(argv[2]);
        QTimer::singleShot(0, &manager, [&manager, &manifest, &destination] {
            manager.loadManifest(manifest, destination, {});
        });
        status = app.exec();
        manager.stop();
    }
    curl_global_cleanup();
    delete g_pUpdaterLog;
    g_pUpdaterLog = nullptr;
    return status;
}
