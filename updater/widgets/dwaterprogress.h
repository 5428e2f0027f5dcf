#pragma once

#include <QImage>
#include <QString>
#include <QVector>
#include <QWidget>

class QPainter;
class QTimer;

// One bubble of the gauge. All values are percent of the widget's size, so the bubbles
// stretch with a widget that is not square.
struct WaveBubble
{
    qreal diameterPercent = 0; // of the width for its width, of the height for its height
    qreal swayFactor = 0;      // signed multiplier of the sideways sway
    qreal riseSpeed = 0;       // multiplier of the rising speed
    qreal leftPercent = 0;     // left edge, recomputed every frame
    qreal risePercent = 0;     // distance risen from the bottom
};

// A circular gauge drawn as a glass filling with water: the level follows a percentage,
// two waves drift in opposite directions, bubbles rise once the level is above 30 %.
// It knows nothing about what it measures.
class DWaterProgress final : public QWidget
{
    Q_OBJECT

public:
    // Does not start the animation; call start().
    explicit DWaterProgress(QWidget *parent = nullptr);
    ~DWaterProgress() override;

    // The level shown, 0 to 100.
    int value() const { return m_value; }

signals:
    void valueChanged();

public slots:
    void start();
    void stop();
    // Only a value above the current one is taken; the level never falls. Does not repaint:
    // the next animation frame shows the new level.
    void setValue(int value);
    void setTextVisible(bool visible);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void renderWaves(int width, int height);
    void advanceFrame();
    void paintWater(QPainter *painter);

    friend class TestDWaterProgress;

    QImage m_frontWave;
    QImage m_backWave;
    QString m_percentText;
    QTimer *m_frameTimer = nullptr;
    QVector<WaveBubble> m_bubbles;
    int m_frameIntervalMs = 33;
    int m_value = 0;
    qreal m_frontWaveX = 0; // device pixels
    qreal m_backWaveX = 0;  // device pixels
    bool m_showText = true;
};
