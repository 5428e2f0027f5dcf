#include <QImage>
#include <QImageReader>
#include <QtTest>

// The pictures that the generator paints at build time, read back through Qt's own image
// readers: the same path the window takes.
class TestArtwork : public QObject
{
    Q_OBJECT

private slots:
    void icon()
    {
        QImageReader reader(":/Updater.ico");
        QCOMPARE(reader.format(), QByteArray("ico"));
        QCOMPARE(reader.imageCount(), 1);
        const QImage icon = reader.read();
        QVERIFY2(!icon.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(icon.size(), QSize(256, 256));
        QCOMPARE(icon.depth(), 32);
        QVERIFY(icon.hasAlphaChannel());
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);      // rounded tile: transparent corners
        QCOMPARE(qAlpha(icon.pixel(128, 20)), 255); // solid tile
    }

    void background_data()
    {
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<int>("alpha"); // -1: partly transparent
        QTest::addColumn<bool>("white");
        QTest::newRow("corner") << QPoint(0, 0) << 0 << false;
        QTest::newRow("under the title strip") << QPoint(275, 60) << 255 << true;
        QTest::newRow("centre") << QPoint(275, 320) << 255 << true;
        QTest::newRow("panel's lower left") << QPoint(60, 600) << 255 << true;
        QTest::newRow("shadow below the panel") << QPoint(275, 608) << -1 << false;
        QTest::newRow("far below the panel") << QPoint(275, 639) << 0 << false;
    }
    void background()
    {
        QFETCH(QPoint, point);
        QFETCH(int, alpha);
        QFETCH(bool, white);

        const QImage image(":/images/bg.png");
        QCOMPARE(image.size(), QSize(550, 640));
        QVERIFY(image.hasAlphaChannel());
        const QRgb p = image.pixel(point);
        if (alpha < 0) {
            QVERIFY2(qAlpha(p) > 0 && qAlpha(p) < 255, qPrintable(QString::number(qAlpha(p))));
        } else {
            QCOMPARE(qAlpha(p), alpha);
        }
        if (white) {
            QCOMPARE(p, qRgba(255, 255, 255, 255));
        }
    }

    // The window's style sheet repeats the picture over its 554 x 650 pixels, so the strips
    // that repeat at the right and bottom edges, the picture's first 4 columns and first 10
    // rows, must be empty or they would show as a seam.
    void backgroundRepeatsWithoutASeam()
    {
        const QImage image(":/images/bg.png");
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (x < 4 || y < 10) {
                    QCOMPARE(qAlpha(image.pixel(x, y)), 0);
                }
            }
        }
    }
};

QTEST_MAIN(TestArtwork)
#include "tst_artwork.moc"
