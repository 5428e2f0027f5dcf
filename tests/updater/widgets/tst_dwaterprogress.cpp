/*
 * Drives a DWaterProgress gauge through its public calls and its own members, then compares
 * numbers and rendered pixels with expected ones. Functions ending in _data fill a table, and the
 * function of the same name runs once for each row, building a fresh gauge. Motion is checked by
 * placing waves or bubbles by hand and calling advanceFrame() once; only one test starts the
 * timer, so elsewhere the picture stands still between two grabs. Picture checks go through
 * prepare(), grab() and pixelAt(), in that order, except for the shadow, which needs the effect
 * that prepare() switches off.
 */
#include "dwaterprogress.h"

#include <QGraphicsDropShadowEffect>
#include <QMetaMethod>
#include <QPainter>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTimer>
#include <QtTest>

#include <cmath>

// Runs at the screen's device pixel ratio: CTest runs it once at 1 and once with
// QT_SCALE_FACTOR=2, so every picture check is written in logical coordinates.
class TestDWaterProgress : public QObject
{
    Q_OBJECT

private:
    // A gauge ready for pixel checks: fixed size, still, nothing behind it (as inside the
    // window), and without its shadow, which lies outside the widget and is checked on its own.
    static void prepare(DWaterProgress &gauge, const QSize &size)
    {
        gauge.setFixedSize(size);
        gauge.setAttribute(Qt::WA_TranslucentBackground);
        // The gauge must already carry a graphics effect when it is constructed, as the pointer is
        // used here without a check.
        gauge.graphicsEffect()->setEnabled(false);
    }

    // Paints the widget without showing it. The image keeps the device pixel ratio, which
    // pixelAt() relies on to find its pixel.
    static QImage grab(DWaterProgress &gauge) { return gauge.grab().toImage(); }

    // Turns a logical point into a device pixel, truncating: at a ratio of 2, (60, 60) reads pixel
    // (120, 120). The point must lie within the widget.
    static QRgb pixelAt(const QImage &image, const QPointF &logical)
    {
        const qreal dpr = image.devicePixelRatio();
        return image.pixel(int(logical.x() * dpr), int(logical.y() * dpr));
    }

    // The front wave's travel in one frame, in device pixels: 40 percent of the width per second.
    // With 33 ms frames that is 1.32 percent, so 1.584 pixels at a width of 120. The width is cut
    // to a whole number first, as the expected positions in wrapAround() are.
    static qreal frontStep(const DWaterProgress &gauge)
    {
        const int wd = int(gauge.width() * gauge.devicePixelRatioF());
        return (40 / (1000.0 / gauge.m_frameIntervalMs)) * wd / 100;
    }
    // The same for the back wave at 60 percent per second: 1.98 percent a frame, or 2.376 pixels
    // at a width of 120.
    static qreal backStep(const DWaterProgress &gauge)
    {
        const int wd = int(gauge.width() * gauge.devicePixelRatioF());
        return (60 / (1000.0 / gauge.m_frameIntervalMs)) * wd / 100;
    }

private slots:
    void signalsAndSlots()
    {
        const QMetaObject &meta = DWaterProgress::staticMetaObject;
        QStringList methods;
        // Starting at methodOffset() leaves out what QWidget and QObject declare. The comparison
        // covers names, argument types and order, so adding or moving a signal or slot fails here.
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            methods << QString::fromLatin1(meta.method(i).methodSignature());
        }
        QCOMPARE(methods, (QStringList{"valueChanged()", "start()", "stop()", "setValue(int)",
                                       "setTextVisible(bool)"}));
        // Equal count and offset mean that the class declares no property of its own.
        QCOMPARE(meta.propertyCount(), meta.propertyOffset());
    }

    // A value is taken only if it is higher than the present one: 40 after 50 and a second 50
    // change nothing and emit nothing. A new gauge stands at 0, so 0 and -5 are ignored too and
    // the text stays empty. There is no upper limit at 100.
    void setValue_data()
    {
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("emitted");
        QTest::newRow("0 on a new gauge") << QList<int>{0} << 0 << QString() << 0;
        QTest::newRow("negative") << QList<int>{-5} << 0 << QString() << 0;
        QTest::newRow("50") << QList<int>{50} << 50 << "50%" << 1;
        QTest::newRow("50 then 40") << QList<int>{50, 40} << 50 << "50%" << 1;
        QTest::newRow("50 twice") << QList<int>{50, 50} << 50 << "50%" << 1;
        QTest::newRow("rising") << QList<int>{1, 2, 100} << 100 << "100%" << 3;
        QTest::newRow("above 100") << QList<int>{120} << 120 << "120%" << 1;
    }
    void setValue()
    {
        QFETCH(QList<int>, values);
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(int, emitted);

        DWaterProgress gauge;
        // The spy must be connected before the first value, since the expected count covers the
        // whole list: 1, 2, 100 gives three signals.
        QSignalSpy spy(&gauge, &DWaterProgress::valueChanged);
        for (int v : values) {
            gauge.setValue(v);
        }
        QCOMPARE(gauge.m_value, value);
        QCOMPARE(gauge.m_percentText, text);
        QCOMPARE(spy.count(), emitted);
    }

    void animationRunsBetweenStartAndStop()
    {
        DWaterProgress gauge;
        QCOMPARE(gauge.m_frameTimer->interval(), 33);
        QVERIFY(!gauge.m_frameTimer->isActive());

        gauge.start();
        // Read after start() and before the event loop runs, so a later difference can only come
        // from timer frames.
        const qreal x = gauge.m_frontWaveX;
        QTRY_VERIFY(gauge.m_frontWaveX != x);

        gauge.stop();
        const qreal stopped = gauge.m_frontWaveX;
        // Three 33 ms intervals fit into this wait, long enough for a timer still running to move
        // the wave.
        QTest::qWait(100);
        QCOMPARE(gauge.m_frontWaveX, stopped);
    }

    void wrapAround_data()
    {
        // Positions as multiples: of the device width (w) and of one frame's step (s).
        QTest::addColumn<qreal>("frontW");
        // The unit s stands for the step of the wave in question, so frontS counts front steps and
        // backS back steps. The front wave moves left and the back wave right.
        QTest::addColumn<qreal>("frontS");
        QTest::addColumn<qreal>("backW");
        QTest::addColumn<qreal>("backS");
        QTest::addColumn<qreal>("expectedFrontW");
        QTest::addColumn<qreal>("expectedFrontS");
        QTest::addColumn<qreal>("expectedBackW");
        QTest::addColumn<qreal>("expectedBackS");
        QTest::newRow("start") << 1.0 << 0.0 << 0.0 << 0.0 << 1.0 << -1.0 << 0.0 << 1.0;
        // From w + 10s a plain step would give w + 9s; the gauge puts the wave at w instead.
        QTest::newRow("front right of the widget")
            << 1.0 << 10.0 << 0.0 << 0.0 << 1.0 << 0.0 << 0.0 << 1.0;
        // The limit itself is still allowed. The picture is five widths wide, so at -4w its last
        // width just covers the gauge; half a step further, in the next row, the wave returns to
        // w.
        QTest::newRow("front exactly at its end")
            << -4.0 << 1.0 << 0.0 << 0.0 << -4.0 << 0.0 << 0.0 << 1.0;
        QTest::newRow("front past its end")
            << -4.0 << 0.5 << 0.0 << 0.0 << 1.0 << 0.0 << 0.0 << 1.0;
        // The back wave may likewise stand exactly at 5w. From 5w - 0.5s the step would end at 5w
        // + 0.5s, so it starts again at 0.
        QTest::newRow("back exactly at its width")
            << 1.0 << 0.0 << 5.0 << -1.0 << 1.0 << -1.0 << 5.0 << 0.0;
        QTest::newRow("back past its width")
            << 1.0 << 0.0 << 5.0 << -0.5 << 1.0 << -1.0 << 0.0 << 0.0;
    }
    void wrapAround()
    {
        QFETCH(qreal, frontW);
        QFETCH(qreal, frontS);
        QFETCH(qreal, backW);
        QFETCH(qreal, backS);
        QFETCH(qreal, expectedFrontW);
        QFETCH(qreal, expectedFrontS);
        QFETCH(qreal, expectedBackW);
        QFETCH(qreal, expectedBackS);

        DWaterProgress gauge;
        gauge.setFixedSize(120, 120);
        grab(gauge); // the wave pictures now have the device size
        const int wd = int(gauge.width() * gauge.devicePixelRatioF());
        // The limits of -4w and 5w in the table hold only for a picture of this width.
        QCOMPARE(gauge.m_frontWave.width(), 5 * wd);
        const qreal fs = frontStep(gauge);
        const qreal bs = backStep(gauge);

        gauge.m_frontWaveX = frontW * wd + frontS * fs;
        gauge.m_backWaveX = backW * wd + backS * bs;
        // Called directly with the timer stopped, so exactly one step is taken from the positions
        // set above.
        gauge.advanceFrame();
        QCOMPARE(gauge.m_frontWaveX, expectedFrontW * wd + expectedFrontS * fs);
        QCOMPARE(gauge.m_backWaveX, expectedBackW * wd + expectedBackS * bs);
    }

    void intervalIsAtLeastOneMillisecond()
    {
        DWaterProgress gauge;
        // The frame rate is 1000 divided by the interval, so an interval of 0 has to be raised
        // before the step is worked out. The back wave must then move by the step for 1 ms, not
        // stay where it was.
        gauge.m_frameIntervalMs = 0;
        gauge.m_backWaveX = 0;
        gauge.advanceFrame();
        QCOMPARE(gauge.m_frameIntervalMs, 1);
        const int wd = int(gauge.width() * gauge.devicePixelRatioF());
        QCOMPARE(gauge.m_backWaveX, (60 / 1000.0) * wd / 100);
    }

    void bubbles_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<qreal>("rise");
        QTest::addColumn<qreal>("expectedRise");
        QTest::addColumn<qreal>("expectedLeft");
        // At 33 ms this is 0.495 percent of the height per frame.
        const qreal step = 25 / (1000.0 / 33) * 0.6; // the first bubble's rise per frame
        // The sideways sway follows from the rise: one sine wave over a full climb, around 50,
        // with an amplitude of 32.4. The factor 3.14 must match the gauge's, as results are
        // compared to 1e-9. At a rise of 10.495 the bubble stands at about 30.2.
        const auto left = [](qreal rise) {
            return 50 + 18 * -1.8 * std::sin(rise / 100 * 2 * 3.14);
        };
        QTest::newRow("rising") << 60 << 10.0 << 10 + step << left(10 + step);
        // At a rise of 50 the sway differs from a full pi's by about 0.05 percent.
        QTest::newRow("3.14, not pi") << 60 << 50 - step << 50.0 << left(50);
        // Just below the level: exactly at it, the i686 build's x87 arithmetic (80 bits until
        // stored) may land a rounding error above it and reset the bubble a frame early.
        QTest::newRow("reaches the level") << 40 << 40 - step - 1e-6 << 40 - 1e-6 << left(40 - 1e-6);
        // The gauge's value is the level: 39.7525 plus 0.495 is 40.2475, above 40, so the bubble
        // goes back to the bottom and to the middle.
        QTest::newRow("passes the level") << 40 << 40 - step / 2 << 0.0 << 50.0;
        QTest::newRow("moves while not drawn") << 20 << 5.0 << 5 + step << left(5 + step);
        // With the level at 0 the very first step already passes it, so the bubble stays at its
        // start.
        QTest::newRow("empty gauge") << 0 << 0.0 << 0.0 << 50.0;
    }
    void bubbles()
    {
        QFETCH(int, value);
        QFETCH(qreal, rise);
        QFETCH(qreal, expectedRise);
        QFETCH(qreal, expectedLeft);

        DWaterProgress gauge;
        QCOMPARE(gauge.m_bubbles.size(), 3);
        gauge.setValue(value);
        // Only the first bubble is set and checked, because the step in the table is that bubble's
        // own.
        gauge.m_bubbles[0].risePercent = rise;
        gauge.advanceFrame();
        QVERIFY(qAbs(gauge.m_bubbles[0].risePercent - expectedRise) < 1e-9);
        QVERIFY2(qAbs(gauge.m_bubbles[0].leftPercent - expectedLeft) < 1e-9,
                 qPrintable(QString::number(gauge.m_bubbles[0].leftPercent, 'g', 12)));
    }

    void wavePicturesRenderOnlyWhenTheSizeChanges_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("pictureSize");
        // Five times the width and 110 percent of the height, in whole numbers: 120 gives 132,
        // while 99 gives 108.9, cut to 108.
        QTest::newRow("square") << QSize(120, 120) << QSize(600, 132);
        QTest::newRow("truncated") << QSize(101, 99) << QSize(505, 108);
    }
    void wavePicturesRenderOnlyWhenTheSizeChanges()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, pictureSize);

        DWaterProgress gauge;
        gauge.renderWaves(size.width(), size.height());
        QCOMPARE(gauge.m_frontWave.size(), pictureSize);
        QCOMPARE(gauge.m_backWave.size(), pictureSize);
        QCOMPARE(gauge.m_frontWave.format(), QImage::Format_ARGB32);
        // A cache key changes when an image is drawn anew or replaced, so equal keys show that the
        // second call left both pictures alone. One pixel more in width must renew both.
        const qint64 front = gauge.m_frontWave.cacheKey();
        const qint64 back = gauge.m_backWave.cacheKey();

        gauge.renderWaves(size.width(), size.height());
        QCOMPARE(gauge.m_frontWave.cacheKey(), front);
        QCOMPARE(gauge.m_backWave.cacheKey(), back);

        gauge.renderWaves(size.width() + 1, size.height());
        QVERIFY(gauge.m_frontWave.cacheKey() != front);
        QVERIFY(gauge.m_backWave.cacheKey() != back);
    }

    void deviceScale()
    {
        // The ratio is taken from the environment, so the same test serves both runs. At 2 the 130
        // x 110 gauge gives a 260 x 220 image and wave pictures of 1300 x 242.
        const qreal expected = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                                   ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                                   : 1.0;
        DWaterProgress gauge;
        prepare(gauge, QSize(130, 110));
        QCOMPARE(gauge.devicePixelRatioF(), expected);

        const QImage image = grab(gauge);
        QCOMPARE(image.size(), QSize(130, 110) * expected);
        const int w = qRound(130 * expected);
        const int h = qRound(110 * expected);
        QCOMPARE(gauge.m_frontWave.size(), QSize(w * 5, h * 110 / 100));
    }

    // Logical points of a 120 x 120 gauge and of a 200 x 100 one, inside or outside the
    // circle (or ellipse) that the mask leaves.
    void mask_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QPointF>("point");
        QTest::addColumn<bool>("inside");
        const QSize square(120, 120);
        QTest::newRow("square, top left corner") << square << QPointF(1, 1) << false;
        QTest::newRow("square, bottom right corner") << square << QPointF(118, 118) << false;
        // The distance to the centre is 45 times the root of 2, about 63.6, just over the radius
        // of 60.
        QTest::newRow("square, near the rim diagonal") << square << QPointF(15, 15) << false;
        QTest::newRow("square, centre") << square << QPointF(60, 60) << true;
        QTest::newRow("square, low in the water") << square << QPointF(60, 110) << true;
        const QSize wide(200, 100);
        // This point is 94 from the centre, so a circle fitted to the height of 100 would leave it
        // out; only an ellipse stretched to the width keeps it.
        QTest::newRow("wide, far left on the axis") << wide << QPointF(6, 50) << true;
        QTest::newRow("wide, high on the axis") << wide << QPointF(100, 4) << true;
        QTest::newRow("wide, upper left") << wide << QPointF(25, 12) << false;
        QTest::newRow("wide, lower right") << wide << QPointF(175, 88) << false;
    }
    void mask()
    {
        QFETCH(QSize, size);
        QFETCH(QPointF, point);
        QFETCH(bool, inside);

        DWaterProgress gauge;
        prepare(gauge, size);
        gauge.setValue(50);
        const QImage image = grab(gauge);
        // Inside, even the empty part of the circle is partly opaque.
        QCOMPARE(qAlpha(pixelAt(image, point)) > 0, inside);
    }

    void bubblesShowAboveThirtyPercent_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("30") << 30 << false;
        QTest::newRow("31") << 31 << true;
        QTest::newRow("100") << 100 << true;
    }
    void bubblesShowAboveThirtyPercent()
    {
        QFETCH(int, value);
        QFETCH(bool, drawn);

        DWaterProgress gauge;
        prepare(gauge, QSize(120, 120));
        gauge.setTextVisible(false);
        gauge.setValue(value);
        // All bubbles share one place so that the sampled point does not depend on their starting
        // positions. No frame is advanced before the grab, which would move them.
        for (WaveBubble &bubble : gauge.m_bubbles) {
            bubble.leftPercent = 40;
            bubble.risePercent = 25;
        }
        const QImage image = grab(gauge);
        // The centre of the largest bubble, drawn last: deep in the water at either level.
        const QPointF centre(120 * (40 + 5.5) / 100, 120 * (75 + 5.5) / 100);
        // A tolerance of 2 per channel absorbs rounding in the blending.
        const QColor colour = QColor::fromRgba(pixelAt(image, centre));
        const QColor bubble(77, 208, 255);
        const bool isBubble = qAbs(colour.red() - bubble.red()) <= 2 &&
                              qAbs(colour.green() - bubble.green()) <= 2 &&
                              qAbs(colour.blue() - bubble.blue()) <= 2;
        QCOMPARE(isBubble, drawn);
        QCOMPARE(colour.alpha(), 255);
    }

    void text_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("drawn");
        QTest::newRow("shown") << 50 << true << true;
        QTest::newRow("hidden") << 50 << false << false;
        QTest::newRow("no value yet") << 0 << true << false;
    }
    void text()
    {
        QFETCH(int, value);
        QFETCH(bool, visible);
        QFETCH(bool, drawn);

        DWaterProgress gauge;
        prepare(gauge, QSize(120, 120));
        gauge.setValue(value);
        gauge.setTextVisible(false);
        // The reference picture differs from the next one only in the text setting, as the waves
        // do not move in between. Any pixel that changes outside the band is therefore the text's
        // doing.
        const QImage without = grab(gauge);
        gauge.setTextVisible(visible);
        const QImage with = grab(gauge);

        // The text is centred at 20 % of the height; look at the middle band only.
        const qreal dpr = with.devicePixelRatio();
        const QRect band(QPoint(int(20 * dpr), int(40 * dpr)),
                         QPoint(int(100 * dpr), int(80 * dpr)));
        int white = 0;
        int changedOutside = 0;
        for (int y = 0; y < with.height(); ++y) {
            for (int x = 0; x < with.width(); ++x) {
                const QRgb p = with.pixel(x, y);
                if (band.contains(x, y)) {
                    // Near-white counts as text, so the hidden and empty rows also require that
                    // the water shows no such pixel in the band.
                    white += qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240 ? 1 : 0;
                } else if (p != without.pixel(x, y)) {
                    ++changedOutside;
                }
            }
        }
        QCOMPARE(white > 0, drawn);
        QCOMPARE(changedOutside, 0);
    }

    void shadowFallsBelow()
    {
        // Declared before the gauge so that it is destroyed after it. The other way round, the
        // parent would delete a child that lives on the stack.
        QWidget parent;
        parent.setAttribute(Qt::WA_TranslucentBackground);
        parent.setFixedSize(200, 200);
        DWaterProgress gauge(&parent);
        gauge.setGeometry(40, 40, 120, 120);
        gauge.setValue(50);
        // The parent is grabbed because the shadow lies outside the gauge, which covers 40 to 160
        // both ways. The points are 3 below its lower edge and 16 above its upper one; the
        // translucent parent leaves alpha 0 where nothing is painted.
        const QImage image = parent.grab().toImage();

        const QColor below = QColor::fromRgba(pixelAt(image, QPointF(100, 163)));
        const QColor above = QColor::fromRgba(pixelAt(image, QPointF(100, 24)));
        QVERIFY2(below.alpha() > 0 && below.blue() > below.red(),
                 qPrintable(below.name(QColor::HexArgb)));
        QCOMPARE(above.alpha(), 0);
    }

    // The drawings must tile without a step and keep their waves in the top sixth.
    void waveDrawings_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<qreal>("edge");
        QTest::addColumn<QColor>("fill");
        QTest::newRow("front") << ":/images/water_front.svg" << 12.1 << QColor("#01c4ff");
        QTest::newRow("back") << ":/images/water_back.svg" << 5.9 << QColor("#009dff");
    }
    void waveDrawings()
    {
        QFETCH(QString, resource);
        QFETCH(qreal, edge);
        QFETCH(QColor, fill);

        QSvgRenderer renderer(resource);
        QVERIFY(renderer.isValid());
        // The same proportions as the rendered pictures: five gauge widths by 110 percent of its
        // height.
        QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, 500, 110));

        // Ten pixels per unit of height, so that the edges can be measured to a tenth.
        QImage image(500, 1100, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            renderer.render(&painter, QRectF(image.rect()));
        }
        // Height of the water's surface in a column, in drawing units from the top: the first
        // pixel at least half opaque. An empty column gives 110, which fails the limit of 110 / 6,
        // about 18.3.
        auto surface = [&](int x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qAlpha(image.pixel(x, y)) >= 128) {
                    return y / 10.0;
                }
            }
            return 110.0;
        };
        for (int x = 0; x < image.width(); ++x) {
            const qreal top = surface(x);
            QVERIFY2(top >= 0 && top <= 110.0 / 6,
                     qPrintable(QString("column %1 at %2").arg(x).arg(top)));
            QCOMPARE(QColor::fromRgba(image.pixel(x, image.height() - 1)), fill);
        }
        // Both ends must lie within 0.2 of the same height, so two copies side by side meet with a
        // step of 0.4 at most.
        QVERIFY(qAbs(surface(0) - edge) <= 0.2);
        QVERIFY(qAbs(surface(499) - edge) <= 0.2);
        // From 20 units down, below the waves, both edge columns must have the plain fill colour,
        // or a seam would show in the water.
        for (int y = 200; y < image.height(); y += 100) {
            QCOMPARE(QColor::fromRgba(image.pixel(0, y)), fill);
            QCOMPARE(QColor::fromRgba(image.pixel(499, y)), fill);
        }
    }
};

// Widgets need a QApplication before the first one is made, which the guiless variant of this
// macro would not provide.
QTEST_MAIN(TestDWaterProgress)
#include "tst_dwaterprogress.moc"
