#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

// What a picture of the updater's window shows, read from its pixels alone: whether the
// window had painted when it was taken, and how far its gauge had filled. The demo takes such
// pictures from a display, where a window that has not painted yet shows black or whatever
// was on the screen before it, so nothing here trusts that a picture is what it seems.
class WindowPicture final
{
public:
    // The window's fixed size, and where the form puts its gauge in it.
    static const QSize kWindowSize;
    static const QRect kGaugeRect;

    // The gauge's level in percent, as a range: the waves hide where exactly it lies.
    struct GaugeRange
    {
        int lowest = 0;
        int highest = 100;
    };

    explicit WindowPicture(const QImage &picture);

    // True when the picture is of the window's size and shows its panel and its gauge drawn;
    // otherwise reason says what is missing.
    bool isDrawn(QString *reason) const;
    // False, with the reason, when the gauge's water cannot be told from its empty part.
    bool readGauge(GaugeRange *range, QString *reason) const;
    // Whether the gauge shows other pixels than in another picture of the window. A gauge
    // animates while its window lives: two pictures of one frame are one picture twice, or
    // pictures of a window that no longer paints.
    bool gaugeDiffersFrom(const WindowPicture &other) const;

private:
    QImage m_picture;
};
