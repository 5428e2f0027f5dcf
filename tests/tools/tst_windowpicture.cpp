#include "dwaterprogress.h"
#include "mainwindow.h"
#include "windowpicture.h"

#include <QPainter>
#include <QTimer>
#include <QtTest>

// The demo's checks of its pictures read pixels the real window draws: every case here draws
// it, at a known level of its gauge and at several moments of its animation.
class TestWindowPicture : public QObject
{
    Q_OBJECT

private:
    // The window as the display shows it: its transparent margin comes out black there.
    static QImage drawn(MainWindow &window)
    {
        QImage picture(window.size(), QImage::Format_RGB32);
        picture.fill(Qt::black);
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, window.grab());
        return picture;
    }

    static DWaterProgress *gaugeOf(MainWindow &window)
    {
        return window.findChild<DWaterProgress *>(QStringLiteral("waterProgress"));
    }

    // The gauge's own frame steps, as its clock would trigger them.
    static void advance(MainWindow &window, int frames)
    {
        QTimer *clock = gaugeOf(window)->findChild<QTimer *>();
        for (int i = 0; i < frames; ++i)
            QMetaObject::invokeMethod(clock, "timeout", Qt::DirectConnection);
    }

private slots:
    void initTestCase()
    {
        MainWindow window;
        QCOMPARE(window.size(), WindowPicture::kWindowSize);
        DWaterProgress *gauge = gaugeOf(window);
        QVERIFY(gauge != nullptr);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(QRect(gauge->mapTo(&window, QPoint(0, 0)), gauge->size()),
                 WindowPicture::kGaugeRect);
    }

    void readsTheLevel_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("frames");
        // The bubbles start above 30 %, the percentage covers the middle from 10 % on, the
        // water reaches the top past 88 % and hides the crests from 90 % on.
        for (int percent : {0, 3, 10, 12, 29, 31, 45, 50, 55, 64, 80, 88, 90, 95, 100}) {
            // The waves drift: their crests and troughs pass every column in turn.
            for (int frames : {0, 7, 23, 45, 160}) {
                QTest::addRow("%d %% after %d frames", percent, frames) << percent << frames;
            }
        }
    }
    void readsTheLevel()
    {
        QFETCH(int, percent);
        QFETCH(int, frames);
        MainWindow window;
        gaugeOf(window)->stop();
        gaugeOf(window)->setValue(percent);
        advance(window, frames);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        const WindowPicture picture(drawn(window));
        QString reason;
        QVERIFY2(picture.isDrawn(&reason), qPrintable(reason));
        WindowPicture::GaugeRange range;
        QVERIFY2(picture.readGauge(&range, &reason), qPrintable(reason));
        QVERIFY2(range.lowest <= percent && percent <= range.highest,
                 qPrintable(QStringLiteral("read %1-%2 %").arg(range.lowest).arg(range.highest)));
        const QString read = QStringLiteral("read %1-%2 %").arg(range.lowest).arg(range.highest);
        if (percent <= 80) {
            // Narrow enough to tell the demo's 10-90 % from either end.
            QVERIFY2(range.highest - range.lowest <= 12, qPrintable(read));
        } else {
            // Near the top the water covers the glass inside the rings: the picture says
            // "nearly full" and little more.
            QVERIFY2(range.lowest >= 80, qPrintable(read));
        }
    }

    void refusesWhatIsNotTheDrawnWindow_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QString>("reason");

        QImage black(WindowPicture::kWindowSize, QImage::Format_RGB32);
        black.fill(Qt::black);
        QTest::newRow("black: mapped, never painted") << black << "panel is not drawn";
        QImage white = black;
        white.fill(Qt::white);
        QTest::newRow("white: no gauge") << white << "gauge is not drawn";

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage whole = drawn(window);
        QTest::newRow("a window of another size")
            << whole.copy(0, 0, 554, 600) << "not the window's 554x650";

        QImage halfPainted = whole;
        QPainter(&halfPainted).fillRect(0, 325, 554, 325, Qt::black);
        QTest::newRow("only its upper half painted") << halfPainted << "panel is not drawn";

        gaugeOf(window)->hide();
        QTest::newRow("the gauge missing") << drawn(window) << "gauge is not drawn";
    }
    void refusesWhatIsNotTheDrawnWindow()
    {
        QFETCH(QImage, image);
        QFETCH(QString, reason);
        QString why;
        QVERIFY(!WindowPicture(image).isDrawn(&why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    void refusesAGaugeWithoutALevel_data()
    {
        QTest::addColumn<QColor>("left");
        QTest::addColumn<QColor>("right");
        QTest::addColumn<QString>("reason");
        // Painted over the glass inside the rings, one colour on each half.
        const QColor grey(Qt::gray);
        const QColor water(0, 157, 255);
        const QColor glass(192, 222, 255);
        QTest::newRow("neither water nor glass") << grey << grey << "neither water nor";
        QTest::newRow("full on one side, empty on the other")
            << water << glass << "columns disagree";
    }
    void refusesAGaugeWithoutALevel()
    {
        QFETCH(QColor, left);
        QFETCH(QColor, right);
        QFETCH(QString, reason);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QImage picture = drawn(window);
        const QRectF glass = QRectF(WindowPicture::kGaugeRect).adjusted(4, 4, -4, -4);
        QPainter painter(&picture);
        painter.setPen(Qt::NoPen);
        painter.setClipRect(QRectF(glass.topLeft(), QSizeF(glass.width() / 2, glass.height())));
        painter.setBrush(left);
        painter.drawEllipse(glass);
        painter.setClipRect(
            QRectF(glass.center().x(), glass.top(), glass.width() / 2, glass.height()));
        painter.setBrush(right);
        painter.drawEllipse(glass);
        painter.end();
        WindowPicture::GaugeRange range;
        QString why;
        QVERIFY(!WindowPicture(picture).readGauge(&range, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }

    void tellsAnAnimatingGaugeFromAStillOne()
    {
        MainWindow window;
        gaugeOf(window)->stop();
        gaugeOf(window)->setValue(40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const WindowPicture first(drawn(window));
        QVERIFY(!first.gaugeDiffersFrom(WindowPicture(drawn(window))));
        advance(window, 1);
        QVERIFY(first.gaugeDiffersFrom(WindowPicture(drawn(window))));
    }
};

QTEST_MAIN(TestWindowPicture)
#include "tst_windowpicture.moc"
