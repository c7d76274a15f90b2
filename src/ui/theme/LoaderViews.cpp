/*
 * Paints small animated indicators. LoaderView draws one of several loading animations,
 * EqualizerBarsView draws bars that follow an audio level, and WaveformView draws a symbol inside
 * rings that fade in and out, with a cross-fade when the symbol changes. Animated frames are
 * computed from ReferenceClock::now() and LoaderRules at paint time rather than from a frame
 * counter, so timers only have to trigger repaints. The equalizer's level change, by contrast, is
 * eased by its own animation. Timers run only while a view is shown, and reduced motion is passed
 * to LoaderRules or skips the easing entirely.
 */
#include "ui/theme/LoaderViews.h"

#include "core/ReferenceClock.h"
#include "ui/theme/Painting.h"

#include <QPainter>
#include <QtMath>

LoaderView::LoaderView(LoadingAnimation kind, QColor tint, double size, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_tint(tint)
    , m_size(size)
    , m_reduceMotion(reduceMotion)
{
    setObjectName(QStringLiteral("loader"));
    setProperty("loader", LoadingAnimations::rawValue(kind));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The timer only schedules repaints; the frame itself comes from the clock, so a late tick
    // shows the correct moment rather than a delayed frame.
    m_timer.setInterval(LoaderRules::frameInterval(false));
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

QSizeF LoaderView::frameSize(LoadingAnimation kind, double size)
{
    // Card draws nothing and takes no room. Arc is a square 0.66 of size; the others are 1.4 times
    // as wide as tall, so size 20 gives 28 by 20.
    if (kind == LoadingAnimation::card)
        return {0, 0};
    if (kind == LoadingAnimation::arc)
        return {0.66 * size, 0.66 * size};
    return {1.4 * size, size};
}

QSize LoaderView::sizeHint() const { return frameSize(m_kind, m_size).toSize(); }

void LoaderView::showEvent(QShowEvent*)
{
    // Started on show and stopped on hide, so a hidden loader causes no repaints.
    if (isMoving() && !m_pacedByOwner)
        m_timer.start();
}

void LoaderView::hideEvent(QHideEvent*) { m_timer.stop(); }

void LoaderView::paintEvent(QPaintEvent*)
{
    if (m_kind == LoadingAnimation::card)
        return;
    using namespace LoaderRules;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = m_size;
    const QPointF c = QRectF(rect()).center();
    const double t = ReferenceClock::now();
    QColor tint = m_tint;
    switch (m_kind) {
    case LoadingAnimation::pulse: {
        const Pulse pu = pulse(phase(t, pulsePeriod, m_reduceMotion));
        // The rule's diameter is a fraction of size, further scaled by the pulse; the tint's own
        // alpha is multiplied by the pulse opacity, not replaced.
        const double d = pu.diameter * s * pu.scale;
        tint.setAlphaF(tint.alphaF() * static_cast<float>(pu.opacity));
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(c, d / 2, d / 2);
        break;
    }
    case LoadingAnimation::wave: {
        const auto heights = waveBarHeights(phase(t, wavePeriod, m_reduceMotion));
        const double w = 0.14 * s, gap = 0.12 * s;
        // Laid out for four bars. At s 20: bar width 2.8, gap 2.4, total 11.2 + 7.2 = 18.4, so the
        // first bar starts at 9.2 left of centre.
        const double total = 4 * w + 3 * gap;
        double x = c.x() - total / 2;
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        for (double h : heights) {
            // Each bar is h * s tall and centred vertically on the widget.
            const QRectF bar(x, c.y() - h * s / 2, w, h * s);
            p.drawPath(Painting::capsule(bar));
            x += w + gap;
        }
        break;
    }
    case LoadingAnimation::dots: {
        const auto ds = dots(phase(t, dotsPeriod, m_reduceMotion));
        const double d = 0.26 * s, gap = 0.22 * s;
        const double total = 3 * d + 2 * gap;
        // x is the first dot's centre, hence the extra half dot. At s 20: d 5.2, gap 4.4, total
        // 24.4, so the first centre sits 12.2 - 2.6 = 9.6 left of centre.
        double x = c.x() - total / 2 + d / 2;
        p.setPen(Qt::NoPen);
        for (const Dot& dot : ds) {
            QColor col = tint;
            col.setAlphaF(tint.alphaF() * static_cast<float>(dot.opacity));
            p.setBrush(col);
            p.drawEllipse(QPointF(x, c.y()), d * dot.scale / 2, d * dot.scale / 2);
            x += d + gap;
        }
        break;
    }
    case LoadingAnimation::orbit: {
        const double side = 0.8 * s;
        QColor ring = tint;
        ring.setAlphaF(tint.alphaF() * 0.25f);
        p.setPen(QPen(ring, 0.08 * s));
        p.setBrush(Qt::NoBrush);
        // The radius is pulled in by half the pen width (0.04 of 0.08), so the faint track's outer
        // edge stays on the 0.8 * s circle.
        p.drawEllipse(c, side / 2 - 0.04 * s, side / 2 - 0.04 * s);
        p.translate(c);
        p.rotate(orbitAngle(t, m_reduceMotion));
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        // After the translate and rotate, the dot sits 0.36 * s above the centre and is carried
        // round by the orbit angle.
        p.drawEllipse(QPointF(0, -0.36 * s), 0.16 * s, 0.16 * s);
        break;
    }
    case LoadingAnimation::arc: {
        const double side = 0.66 * s;
        // At least 2 px wide, so small spinners stay visible: at s 12, 0.1 * s is 1.2, so 2 is
        // used.
        const double width = std::max(0.1 * s, 2.0);
        p.translate(c);
        p.rotate(spinnerAngle(t, m_reduceMotion));
        QPen pen(tint, width, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
        p.setPen(pen);
        // Inset by half the pen width, so the stroke stays inside the 0.66 * s square.
        const QRectF circle(-side / 2 + width / 2, -side / 2 + width / 2, side - width, side - width);
        // Trimmed 0 to 0.72 of the circle, starting at three o'clock and running clockwise.
        p.drawArc(circle, 0, qRound(-0.72 * 360 * 16));
        break;
    }
    case LoadingAnimation::card: break;
    }
}

EqualizerBarsView::EqualizerBarsView(QColor tint, QList<double> multipliers, double size, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_tint(tint)
    , m_multipliers(std::move(multipliers))
    , m_size(size)
    , m_reduceMotion(reduceMotion)
{
    setObjectName(QStringLiteral("EqualizerBars"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Heights for level 0 from the start, so bars show before any level arrives and the first ease
    // has heights to start from.
    m_drawn = LoaderRules::equalizerBars(0, m_multipliers, m_size).heights;
    m_animation.setDuration(120);
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double k = v.toDouble();
        const QList<double> target = LoaderRules::equalizerBars(m_level, m_multipliers, m_size).heights;
        // Eases from the heights drawn when the level changed towards the heights for the current
        // level; the loop stops at the shortest of the three lists.
        for (int i = 0; i < m_drawn.size() && i < target.size() && i < m_from.size(); ++i)
            m_drawn[i] = m_from[i] + (target[i] - m_from[i]) * k;
        // When paced by its owner the view only sets m_unpainted, which paintEvent clears, instead
        // of scheduling a repaint itself.
        if (m_pacedByOwner)
            m_unpainted = true;
        else
            update();
    });
}

QSize EqualizerBarsView::sizeHint() const { return QSizeF(m_size, m_size).toSize(); }

void EqualizerBarsView::setAudioLevel(float level)
{
    if (level == m_level)
        return;
    m_level = level;
    // Hidden or under reduced motion the bars jump to the new heights, since there is no ease to
    // watch.
    if (m_reduceMotion || !isVisible()) {
        m_drawn = LoaderRules::equalizerBars(m_level, m_multipliers, m_size).heights;
        update();
        return;
    }
    // Starting from the heights drawn now means a new level arriving mid-ease continues from where
    // the bars are rather than jumping.
    m_from = m_drawn;
    m_animation.stop();
    m_animation.start();
}

void EqualizerBarsView::paintEvent(QPaintEvent*)
{
    m_unpainted = false;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The layout supplies only bar width and spacing here; the heights drawn are the eased ones in
    // m_drawn.
    const LoaderRules::BarLayout layout = LoaderRules::equalizerBars(m_level, m_multipliers, m_size);
    const double n = m_drawn.size();
    // n bars and n - 1 gaps, centred on the widget.
    const double total = n * layout.width + (n - 1) * layout.spacing;
    const QPointF c = QRectF(rect()).center();
    double x = c.x() - total / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(m_tint);
    for (double h : m_drawn) {
        p.drawPath(Painting::capsule(QRectF(x, c.y() - h / 2, layout.width, h)));
        x += layout.width + layout.spacing;
    }
}

WaveformView::WaveformView(const Theme& theme, bool dark, QString iconName, double size, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_icon(std::move(iconName))
    , m_size(size)
    , m_reduceMotion(reduceMotion)
{
    setObjectName(QStringLiteral("WaveformView"));
    setProperty("symbol", m_icon);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        update();
        // Each tick re-checks, so the timer stops itself once no fade or swap is running.
        updateTimer();
    });
}

QSize WaveformView::sizeHint() const { return QSizeF(m_size, m_size).toSize(); }

void WaveformView::setState(bool isAnimating, float level)
{
    m_level = LoaderRules::displayLevel(level);
    if (isAnimating != m_animating) {
        const double now = ReferenceClock::now();
        const double target = isAnimating ? 1.0 : 0.0;
        if (m_reduceMotion)
            m_ringsFade = {target, target, now, 0};
        else
            m_ringsFade = {m_ringsFade.valueAt(now), target, now, LoaderRules::ringsFadeDuration};
        m_animating = isAnimating;
    }
    updateTimer();
    update();
}

void WaveformView::setIconName(const QString& iconName) { swapTo(iconName, isVisible()); }

void WaveformView::swapTo(const QString& iconName, bool animated)
{
    if (iconName == m_icon)
        return;
    m_previousIcon = m_icon;
    m_icon = iconName;
    setProperty("symbol", m_icon);
    // Off screen there is nothing to watch: the new symbol is simply there when shown.
    m_swap = {0, 1, ReferenceClock::now(), animated && !m_reduceMotion ? LoaderRules::symbolSwapDuration : 0};
    updateTimer();
    update();
}

void WaveformView::continueFrom(const WaveformView& previous, bool wasInView)
{
    // Takes over the previous view's symbol and running fades, then swaps to this view's own
    // symbol, so a replacement view continues the animation instead of restarting it; the swap is
    // animated only if the old view was in view.
    const QString wanted = m_icon;
    m_icon = previous.m_icon;
    m_previousIcon = previous.m_previousIcon;
    m_swap = previous.m_swap;
    m_ringsFade = previous.m_ringsFade;
    m_animating = previous.m_animating;
    setProperty("symbol", m_icon);
    swapTo(wanted, wasInView);
    updateTimer();
}

double WaveformView::ringsOpacity() const { return m_ringsFade.valueAt(ReferenceClock::now()); }

LoaderRules::SymbolSwap WaveformView::swap() const
{
    // Linear progress: the swap eases each of its halves itself.
    if (m_swap.duration <= 0)
        return LoaderRules::symbolSwap(1);
    // Elapsed over duration: 0.05 elapsed of 0.2 gives progress 0.25.
    return LoaderRules::symbolSwap((ReferenceClock::now() - m_swap.start) / m_swap.duration);
}

void WaveformView::updateTimer()
{
    const double now = ReferenceClock::now();
    const bool moving = m_ringsFade.isRunningAt(now) || m_swap.isRunningAt(now);
    // The timer runs only while something moves, the view is shown and motion is allowed;
    // otherwise each setter's single update() is enough.
    if (moving && isVisible() && !m_reduceMotion) {
        if (!m_timer.isActive())
            m_timer.start();
    } else {
        m_timer.stop();
    }
}

void WaveformView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    updateTimer();
}

void WaveformView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void WaveformView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    const QPointF c = box.center();
    const double fade = ringsOpacity();
    if (fade > 0) {
        // While fading out the rings keep the colours they had while animating.
        const auto shades = LoaderRules::waveformRings(m_level, true);
        const auto rings = LoaderRules::waveformRings(m_level, m_animating);
        // Pulled in by half the 1.5 px pen, so a ring at scale 1 stays inside the widget.
        const double r = std::min(box.width(), box.height()) / 2 - 0.75;
        for (size_t i = 0; i < rings.size(); ++i) {
            p.setPen(QPen(m_theme.accent.resolve(m_dark, shades[i].opacity * fade), 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(c, r * rings[i].scale, r * rings[i].scale);
        }
    }
    const auto drawIcon = [&](const QString& name, double opacity, double scale) {
        if (opacity <= 0 || name.isEmpty())
            return;
        p.save();
        p.setOpacity(opacity);
        p.translate(c);
        p.scale(scale, scale);
        p.translate(-c);
        // The symbol is 0.4 of the view's size, filled with the brand gradient and scaled about
        // the centre.
        Painting::drawSymbol(p, box, name, 0.4 * m_size, Painting::brandGradient(box, m_theme, m_dark));
        p.restore();
    };
    // The old symbol is painted first, so the new one lies on top while they overlap.
    const auto sw = swap();
    drawIcon(m_previousIcon, sw.oldOpacity, sw.oldScale);
    drawIcon(m_icon, sw.newOpacity, sw.newScale);
}
