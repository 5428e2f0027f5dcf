// Cost of one frame of the water gauge: renders it repeatedly into an image at the device
// pixel ratio of the screen (QT_SCALE_FACTOR=2 gives ratio 2 on the offscreen platform)
// and prints the median and the 95th percentile per frame.
//   benchgauge [frames, default 600]
// With --window, shows the updater's window instead, idle (no request started) with its gauge
// animating, and prints the share of one core the process used over that many seconds.
//   benchgauge --window [seconds, default 10]
#include "dwaterprogress.h"
#include "mainwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int idleWindow(int seconds)
{
    MainWindow window;
    window.show();
    // The first seconds draw the background and render the wave pictures: not idle yet.
    QTimer::singleShot(2000, &window, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &window, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    const double share = (cpuSeconds() - cpuBefore) / (wall.nsecsElapsed() / 1e9);
    std::printf("idle window %s seconds %d cpu_share_percent %.1f\n",
                qPrintable(QGuiApplication::platformName()), seconds, share * 100);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "--window") == 0)
        return idleWindow(argc > 2 ? std::max(1, atoi(argv[2])) : 10);
    const int frames = argc > 1 ? std::max(10, atoi(argv[1])) : 600;
    DWaterProgress gauge;
    gauge.resize(200, 200);
    gauge.setValue(64);
    gauge.show();
    gauge.start();
    const qreal ratio = gauge.devicePixelRatioF();
    QImage image(gauge.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);

    std::vector<double> costs;
    costs.reserve(frames);
    for (int i = 0; i < frames + 20; ++i) {
        // The animation timer moves the waves between frames, as it does on screen.
        QCoreApplication::processEvents();
        image.fill(Qt::transparent);
        QElapsedTimer timer;
        timer.start();
        gauge.render(&image);
        const double ms = timer.nsecsElapsed() / 1e6;
        if (i >= 20) // the first frames render the wave pictures for the size
            costs.push_back(ms);
    }
    std::sort(costs.begin(), costs.end());
    std::printf("ratio %.0f size %dx%d frames %d median_ms %.3f p95_ms %.3f\n", ratio,
                gauge.width(), gauge.height(), frames, costs[costs.size() / 2],
                costs[costs.size() * 95 / 100]);
    return 0;
}
