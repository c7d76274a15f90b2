#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>
#include <optional>

// A thin linear progress bar: filled to a fraction, or, without one, a segment sliding along the
// track. The sliding segment follows the reference clock and repaints only while shown and
// not in reduced motion.
class SetupProgressBar : public QWidget {
    Q_OBJECT
public:
    static constexpr double thickness = 5;
    static constexpr double sweepSeconds = 1.4;

    SetupProgressBar(QColor tint, QColor track, bool reduceMotion, QWidget* parent = nullptr);

    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return m_fraction; }
    bool isDeterminate() const { return m_fraction.has_value(); }
    bool isTicking() const { return m_timer.isActive(); }
    QSize sizeHint() const override;

    // The filled span of a bar of a width: determinate from 0 to fraction x width (clamped), else a
    // segment a third of the width whose left edge sweeps across at clock time t.
    static std::pair<double, double> filledSpan(std::optional<double> fraction, double width, double t, bool reduceMotion);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();

    QColor m_tint;
    QColor m_track;
    bool m_reduceMotion;
    std::optional<double> m_fraction;
    QTimer m_timer;
};
