// Cost of one frame of the water gauge: renders it repeatedly into an image at the device
// pixel ratio of the screen (QT_SCALE_FACTOR=2 gives ratio 2 on the offscreen platform)
// and prints the median and the 95th percentile per frame.
//   benchgauge [frames, default 600]
#include "dwaterprogress.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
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
