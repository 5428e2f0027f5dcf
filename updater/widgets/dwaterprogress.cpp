/*
 * Draws a round gauge whose water rises with a percentage while two waves drift and bubbles climb.
 * A timer calls advanceFrame, which moves the waves and bubbles and asks for a repaint; paintWater
 * then composes the picture from that state and the current value. Wave pictures are cached by
 * size and rendered again when the size in device pixels changes. Wave positions are kept in
 * device pixels too, while bubble positions are percentages, so these need no adjusting when the
 * widget is resized.
 */
#include "dwaterprogress.h"

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QTimer>

#include <cmath>

namespace {

const QColor kEmptyColor(43, 146, 255, 76);
const QColor kBubbleColor(77, 208, 255, 255);
const QColor kOuterRingColor(43, 146, 255, 178);
const QColor kInnerRingColor(234, 242, 255, 127);
const QColor kShadowColor(1, 153, 248, 63);

QImage renderPicture(const QString &resource, const QSize &size)
{
    QImage picture(size, QImage::Format_ARGB32);
    // A new QImage has undefined contents; without this, leftovers would show through the
    // transparent parts of the picture.
    picture.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&picture);
    // Stretched in both directions: the waves follow the widget's aspect ratio.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return picture;
}

} // namespace

DWaterProgress::DWaterProgress(QWidget *parent) : QWidget(parent)
{
    setMinimumSize(100, 100);

    m_frameTimer = new QTimer(this);
    m_frameTimer->setInterval(m_frameIntervalMs);

    // Sized in logical pixels for now; paintWater renders the waves again if the real size or the
    // screen's scale differs.
    renderWaves(width(), height());
    m_frontWaveX = width();
    m_backWaveX = 0;

    connect(m_frameTimer, &QTimer::timeout, this, &DWaterProgress::advanceFrame);

    m_bubbles = {{7, -1.8, 0.6}, {8, 1.2, 1.0}, {11, 0.8, 1.6}};

    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setOffset(0, 6);
    shadow->setColor(kShadowColor);
    shadow->setBlurRadius(12);
    setGraphicsEffect(shadow);
}

DWaterProgress::~DWaterProgress() = default;

void DWaterProgress::start()
{
    m_frameTimer->start();
}

void DWaterProgress::stop()
{
    m_frameTimer->stop();
}

void DWaterProgress::setValue(int value)
{
    // The gauge only moves forward: after 40, a call with 35 or 40 changes nothing and emits
    // nothing. No repaint is requested here, so a new value appears with the next frame.
    if (value <= m_value) {
        return;
    }
    m_value = value;
    m_percentText = QStringLiteral("%1%").arg(value);
    emit valueChanged();
}

void DWaterProgress::setTextVisible(bool visible)
{
    m_showText = visible;
}

void DWaterProgress::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintWater(&painter);
}

void DWaterProgress::renderWaves(int width, int height)
{
    // Five widths wide so that two copies drifting side by side always cover the circle.
    const QSize size(width * 500 / 100, height * 110 / 100);
    if (m_frontWave.size() != size) {
        m_frontWave = renderPicture(QStringLiteral(":/images/water_front.svg"), size);
    }
    if (m_backWave.size() != size) {
        m_backWave = renderPicture(QStringLiteral(":/images/water_back.svg"), size);
    }
}

void DWaterProgress::advanceFrame()
{
    // Keeps the division below from meeting zero.
    m_frameIntervalMs = qMax(1, m_frameIntervalMs);
    const qreal fps = 1000.0 / m_frameIntervalMs;
    const int deviceWidth = int(width() * devicePixelRatioF());

    // Speeds are percentages of the width per second, so the drift does not depend on the timer's
    // interval. At 40 ms a frame (25 fps) the front wave moves left by 1.6% of the width and the
    // back wave right by 2.4%.
    m_frontWaveX -= (40 / fps) * deviceWidth / 100;
    m_backWaveX += (60 / fps) * deviceWidth / 100;

    // Matters after the widget has become narrower: the old position could lie beyond the new
    // right edge.
    if (m_frontWaveX > deviceWidth) {
        m_frontWaveX = deviceWidth;
    }
    // The front wave runs from one width down to minus four widths. At either end one of the two
    // copies spans the same stretch, from -4 to 1 widths, so the jump back does not show.
    if (deviceWidth - m_frontWave.width() > m_frontWaveX) {
        m_frontWaveX = deviceWidth;
    }
    // After a full picture width the second copy stands where the first one began, so restarting
    // at 0 looks continuous.
    if (m_backWaveX > m_backWave.width()) {
        m_backWaveX = 0;
    }

    // A riseSpeed of 1 climbs 25% of the height per second. Bubbles restart from the bottom once
    // they pass the value, which keeps them below the top of the wave pictures: at 60 they turn
    // back at 40% from the top, while the waves start at 30%.
    const qreal step = 25 / fps;
    for (WaveBubble &bubble : m_bubbles) {
        bubble.risePercent += step * bubble.riseSpeed;
        if (bubble.risePercent > m_value) {
            bubble.risePercent = 0;
        }
        // 3.14 rather than pi: the sway's phase is part of the gauge's familiar look.
        bubble.leftPercent =
            50 + 18 * bubble.swayFactor * std::sin(bubble.risePercent / 100 * 2 * 3.14);
    }

    update();
}

void DWaterProgress::paintWater(QPainter *painter)
{
    painter->setRenderHint(QPainter::Antialiasing);

    // Every picture is built in device pixels so that the gauge stays sharp on high-DPI
    // screens; only the last step scales back to the logical rectangle.
    const qreal dpr = devicePixelRatioF();
    const QRectF textRect(0, 0, width() * dpr, height() * dpr);
    const int w = qRound(width() * dpr);
    const int h = qRound(height() * dpr);
    renderWaves(w, h);

    // Top edge of the wave pictures. With h = 200, value 0 gives 180 and value 100 gives -20; the
    // pictures are 220 high there, so at 100 they still reach exactly to the bottom edge.
    const int level = (90 - m_value) * h / 100;

    QImage water(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter waterPainter(&water);
    waterPainter.setRenderHint(QPainter::Antialiasing);
    // Source mode overwrites the image's undefined pixels. Blending the translucent colour would
    // mix them in.
    waterPainter.setCompositionMode(QPainter::CompositionMode_Source);
    waterPainter.fillRect(water.rect(), kEmptyColor);
    waterPainter.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const int backX = int(m_backWaveX);
    waterPainter.drawImage(backX, level, m_backWave);
    waterPainter.drawImage(backX - m_backWave.width(), level, m_backWave);
    const int frontX = int(m_frontWaveX);
    waterPainter.drawImage(frontX, level, m_frontWave);
    waterPainter.drawImage(frontX - m_frontWave.width(), level, m_frontWave);

    if (m_value > 30) {
        waterPainter.setPen(Qt::NoPen);
        waterPainter.setBrush(kBubbleColor);
        for (const WaveBubble &bubble : qAsConst(m_bubbles)) {
            waterPainter.drawEllipse(
                QRectF(w * bubble.leftPercent / 100, (100 - bubble.risePercent) * h / 100,
                       bubble.diameterPercent * w / 100, bubble.diameterPercent * h / 100));
        }
    }

    // A pen is centred on its outline, so the insets of half and one and a half pen widths put the
    // rings edge to edge. With w = 200 the pen is 4 wide: the outer ring covers 0 to 4 and the
    // inner one 4 to 8.
    const qreal pw = 2.0 * w / 100;
    QPen ringPen(kOuterRingColor, pw, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    waterPainter.setPen(ringPen);
    waterPainter.setBrush(Qt::NoBrush);
    waterPainter.drawEllipse(QRectF(pw / 2, pw / 2, w - pw, h - pw));
    ringPen.setColor(kInnerRingColor);
    waterPainter.setPen(ringPen);
    waterPainter.drawEllipse(QRectF(1.5 * pw, 1.5 * pw, w - 3 * pw, h - 3 * pw));

    if (m_showText) {
        QFont font = waterPainter.font();
        font.setPixelSize(h * 20 / 100);
        waterPainter.setFont(font);
        waterPainter.setPen(Qt::white);
        waterPainter.drawText(textRect, Qt::AlignCenter, m_percentText);
    }
    waterPainter.end();

    QPixmap mask(w, h);
    mask.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the mask is converted to an image below.
        QPainter maskPainter(&mask);
        maskPainter.setRenderHint(QPainter::Antialiasing);
        maskPainter.setPen(Qt::NoPen);
        maskPainter.setBrush(Qt::white);
        maskPainter.drawEllipse(QRectF(0, 0, w, h));
    }

    // Source-in keeps the water only inside the antialiased circle: rings and text are
    // clipped to it as well, and everything outside stays transparent.
    QImage result(w, h, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter resultPainter(&result);
        resultPainter.setCompositionMode(QPainter::CompositionMode_Source);
        resultPainter.fillRect(result.rect(), Qt::transparent);
        resultPainter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        resultPainter.drawImage(0, 0, mask.toImage());
        resultPainter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        resultPainter.drawImage(0, 0, water);
    }

    // The target rectangle is in logical units and the source in device pixels: at a ratio of 1.5,
    // a widget 100 wide is filled from 150 pixels.
    result.setDevicePixelRatio(dpr);
    painter->drawImage(QRectF(0, 0, width(), height()), result, QRectF(result.rect()));
}
