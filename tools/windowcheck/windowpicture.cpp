#include "windowpicture.h"

#include <QColor>

#include <algorithm>
#include <cmath>
#include <limits>

const QSize WindowPicture::kWindowSize(554, 650);
const QRect WindowPicture::kGaugeRect(213, 217, 120, 120);

namespace {

// Stretches of the panel where the form puts nothing: between the headline and the gauge,
// and between the speed and the hint at the bottom.
const QRect kBlankPanelAreas[] = {QRect(70, 140, 414, 60), QRect(70, 405, 414, 110)};
// A drawn panel is white there; text that spills over (fonts differ) may cover a little.
constexpr double kBlankPanelShare = 0.9;
// The outer ring lies between 0.48 and 0.5 of the gauge's width from its centre; rings and
// text are drawn over the water, and the ring must show all round.
constexpr double kOuterRingRadius = 0.49;
constexpr int kRingSamples = 72;
constexpr double kRingShare = 0.9;
// Inside the inner ring, which ends at 0.46 of the width.
constexpr double kWaterRadius = 0.45;
// The percentage is written across the middle; its pixels tell nothing about the water.
const QRectF kTextArea(0.2, 0.36, 0.6, 0.28); // of the gauge's size

// How the gauge draws its water (DWaterProgress::paintWater and its two wave pictures): the
// level lies (90 - percent) % of the gauge's height below its top, and the water's edge
// between 1 % (the back wave's crest) and 7.9 % (its trough) of the height below the level;
// the front wave lies lower, so its own edge never comes higher. Levels are whole pixels.
constexpr double kLevelAtZero = 0.9;
constexpr double kCrestBelowLevel = 0.010;
constexpr double kTroughBelowLevel = 0.079;
// Antialiasing blurs an edge by about a pixel, and the level is rounded to one.
constexpr double kSlackPixels = 1.5;

bool isLight(QRgb pixel)
{
    return qRed(pixel) >= 235 && qGreen(pixel) >= 235 && qBlue(pixel) >= 235;
}

bool isRingBlue(QRgb pixel)
{
    return qBlue(pixel) >= 200 && qBlue(pixel) - qRed(pixel) >= 60;
}

// The waves are opaque sky blues (#009dff behind, #01c4ff in front).
bool isWater(QRgb pixel)
{
    return qRed(pixel) <= 48 && qGreen(pixel) >= 120 && qBlue(pixel) >= 200;
}

// Above the water the gauge is a light, translucent blue over the panel (and the gauge's own
// shadow). Bubbles (#4dd0ff) and the edges in between count as neither.
bool isEmptyGlass(QRgb pixel)
{
    return qRed(pixel) >= 120 && qBlue(pixel) >= 200 && qBlue(pixel) >= qRed(pixel);
}

} // namespace

WindowPicture::WindowPicture(const QImage &picture)
    : m_picture(picture.convertToFormat(QImage::Format_RGB32))
{
}

bool WindowPicture::isDrawn(QString *reason) const
{
    reason->clear();
    if (m_picture.size() != kWindowSize) {
        *reason = QStringLiteral("%1x%2 pixels, not the window's %3x%4")
                      .arg(m_picture.width())
                      .arg(m_picture.height())
                      .arg(kWindowSize.width())
                      .arg(kWindowSize.height());
        return false;
    }
    for (const QRect &area : kBlankPanelAreas) {
        int light = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                light += isLight(m_picture.pixel(x, y)) ? 1 : 0;
        }
        const int all = area.width() * area.height();
        if (light < all * kBlankPanelShare) {
            *reason = QStringLiteral("the panel is not drawn (%1 % of its pixels at %2,%3 are "
                                     "white)")
                          .arg(light * 100 / all)
                          .arg(area.x())
                          .arg(area.y());
            return false;
        }
    }
    const QPointF centre = QRectF(kGaugeRect).center();
    const double radius = kOuterRingRadius * kGaugeRect.width();
    int blue = 0;
    for (int i = 0; i < kRingSamples; ++i) {
        const double angle = 2 * M_PI * i / kRingSamples;
        const QPoint at(int(std::floor(centre.x() + radius * std::cos(angle))),
                        int(std::floor(centre.y() + radius * std::sin(angle))));
        blue += isRingBlue(m_picture.pixel(at)) ? 1 : 0;
    }
    if (blue < kRingSamples * kRingShare) {
        *reason = QStringLiteral("the gauge is not drawn (%1 of %2 points of its ring are blue)")
                      .arg(blue)
                      .arg(kRingSamples);
        return false;
    }
    return true;
}

bool WindowPicture::readGauge(GaugeRange *range, QString *reason) const
{
    reason->clear();
    *range = GaugeRange();
    if (m_picture.size() != kWindowSize) {
        *reason = QStringLiteral("not a picture of the window");
        return false;
    }
    const double w = kGaugeRect.width();
    const double h = kGaugeRect.height();
    const double inf = std::numeric_limits<double>::infinity();
    // Bounds of the level (in pixels from the gauge's top) that every column agrees with.
    double levelLow = -inf;
    double levelHigh = inf;
    int columnsRead = 0;
    const double inside = kWaterRadius * w;
    for (int x = 0; x < kGaugeRect.width(); ++x) {
        const double dx = x + 0.5 - w / 2;
        if (std::abs(dx) >= inside)
            continue;
        const double half = std::sqrt(inside * inside - dx * dx);
        const int top = int(std::ceil(h / 2 - half));
        const int bottom = int(std::floor(h / 2 + half)) - 1;
        const bool inText = x >= kTextArea.left() * w && x < kTextArea.right() * w;
        // Where this column's water edge can be: below the lowest empty pixel above the first
        // water pixel, and no lower than that water pixel.
        double edgeLow = -inf;
        double edgeHigh = inf;
        bool known = false;
        for (int y = top; y <= bottom; ++y) {
            if (inText && y >= kTextArea.top() * h && y < kTextArea.bottom() * h)
                continue;
            const QRgb pixel = m_picture.pixel(kGaugeRect.left() + x, kGaugeRect.top() + y);
            if (isWater(pixel)) {
                edgeHigh = y;
                known = true;
                break;
            }
            if (isEmptyGlass(pixel)) {
                edgeLow = y + 1;
                known = true;
            }
        }
        if (!known)
            continue;
        ++columnsRead;
        levelLow = std::max(levelLow, edgeLow - kTroughBelowLevel * h - kSlackPixels);
        levelHigh = std::min(levelHigh, edgeHigh - kCrestBelowLevel * h + kSlackPixels);
    }
    if (columnsRead == 0) {
        *reason = QStringLiteral("the gauge shows neither water nor its empty glass");
        return false;
    }
    if (levelLow > levelHigh) {
        *reason = QStringLiteral("the gauge's water has no level (its columns disagree)");
        return false;
    }
    const auto percent = [h](double level) { return 100 * (kLevelAtZero - level / h); };
    range->lowest = std::isinf(levelHigh) ? 0 : qBound(0, int(std::floor(percent(levelHigh))), 100);
    range->highest = std::isinf(levelLow) ? 100 : qBound(0, int(std::ceil(percent(levelLow))), 100);
    return true;
}

bool WindowPicture::gaugeDiffersFrom(const WindowPicture &other) const
{
    if (m_picture.size() != kWindowSize || other.m_picture.size() != kWindowSize)
        return true;
    for (int y = kGaugeRect.top(); y <= kGaugeRect.bottom(); ++y) {
        for (int x = kGaugeRect.left(); x <= kGaugeRect.right(); ++x) {
            if (m_picture.pixel(x, y) != other.m_picture.pixel(x, y))
                return true;
        }
    }
    return false;
}
