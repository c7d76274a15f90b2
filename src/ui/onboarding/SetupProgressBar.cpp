/*
 * Draws the bar and decides when it animates. paintEvent fills a capsule track, then fills the
 * span that filledSpan returns, using the reference clock for the sweep when no fraction is set. A
 * 16 ms timer drives repaints. updateTimer runs it only while there is no fraction, motion is
 * allowed and the widget is visible, and setFraction, showEvent and hideEvent each re-check that.
 */
#include "ui/onboarding/SetupProgressBar.h"

#include "core/ReferenceClock.h"
#include "ui/theme/LoadingAnimation.h"
#include "ui/theme/Painting.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

SetupProgressBar::SetupProgressBar(QColor tint, QColor track, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_tint(tint)
    , m_track(track)
    , m_reduceMotion(reduceMotion)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(static_cast<int>(thickness));
    // About 60 repaints a second while the sweep runs.
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSize SetupProgressBar::sizeHint() const { return {120, static_cast<int>(thickness)}; }

void SetupProgressBar::setFraction(std::optional<double> fraction)
{
    // An unchanged value, including absent to absent, neither repaints nor touches the timer.
    if (fraction == m_fraction)
        return;
    m_fraction = fraction;
    updateTimer();
    update();
}

std::pair<double, double> SetupProgressBar::filledSpan(std::optional<double> fraction, double width, double t,
    bool reduceMotion)
{
    if (fraction) {
        // NaN or infinity draws an empty bar, and out-of-range values are clamped: 1.3 on a width
        // of 300 fills 0 to 300.
        const double f = std::isfinite(*fraction) ? std::clamp(*fraction, 0.0, 1.0) : 0.0;
        return {0, f * width};
    }
    const double segment = width / 3;
    // Enters from the left and leaves at the right; still and centred in reduced motion.
    const double phase = reduceMotion ? 0.5 : LoaderRules::fractionalPart(t / sweepSeconds);
    // Width 300 gives a segment of 100: phase 0 puts it at -100 to 0, fully off the left, and
    // phase 1 at 300 to 400, fully off the right. Phase 0.5, the reduced-motion value, gives 100
    // to 200, centred.
    const double left = -segment + phase * (width + segment);
    // Clamping keeps the span inside the track, so near either end the drawn segment is shorter
    // than a third.
    return {std::max(0.0, left), std::min(width, left + segment)};
}

void SetupProgressBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, (height() - thickness) / 2, width(), thickness);
    // The clip keeps the filled capsule within the track's rounded ends when the span starts or
    // ends mid-curve.
    p.setClipPath(Painting::capsule(track));
    p.fillPath(Painting::capsule(track), m_track);
    const auto [from, to] = filledSpan(m_fraction, track.width(), ReferenceClock::now(), m_reduceMotion);
    // An empty span draws nothing: fraction 0, or the segment fully off either edge.
    if (to > from)
        p.fillPath(Painting::capsule(QRectF(from, track.top(), to - from, thickness)), m_tint);
}

void SetupProgressBar::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void SetupProgressBar::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void SetupProgressBar::updateTimer()
{
    // In reduced motion the segment never moves, so repainting would only redraw the same picture.
    if (!m_fraction && !m_reduceMotion && isVisible())
        m_timer.start();
    else
        m_timer.stop();
}
