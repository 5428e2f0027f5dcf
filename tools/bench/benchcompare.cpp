// Headless driver for the benchmarks: the comparison alone (PrepareWorker over the manifest's
// entries), without process start-up and manifest checks, so that it can be set against
// md5sum over the same files.
//   benchcompare <manifest.json> <installation folder>
// Prints the number of files that differ and the seconds the comparison took.
#include "prepareworker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: benchcompare <manifest.json> <installation folder>\n");
        return 2;
    }
    QFile manifestFile(QString::fromLocal8Bit(argv[1]));
    if (!manifestFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "benchcompare: cannot read the manifest\n");
        return 2;
    }
    const QJsonArray files =
        QJsonDocument::fromJson(manifestFile.readAll()).object().value("files").toArray();
    PrepareWorker worker(files, QFile::decodeName(argv[2]));
    int differing = -1;
    QObject::connect(&worker, &PrepareWorker::workDone, &worker,
                     [&differing](const QList<TaskInfo> &tasks) { differing = tasks.size(); });
    QElapsedTimer timer;
    timer.start();
    worker.doWork();
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("files %d differing %d compare_s %.6f\n", int(files.size()), differing, seconds);
    return differing == 0 ? 0 : 1;
}
