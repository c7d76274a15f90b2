/*
 * Draws an animated strip: a held key, then four mode tiles with a shift cap before each tile
 * after the first, stepping through a timed loop on the MainQueue. play starts from an unlit
 * frame. tick asks frameAt which tile is lit at the elapsed time and schedules itself again for
 * the next frame boundary. apply cross-fades from the previous frame to the new one through a
 * QVariantAnimation whose value, m_blend, paintEvent reads. Painting and the size hints share the
 * static geometry function. Hiding cancels the scheduled tick and stops both m_play and the fade.
 */
#include "ui/onboarding/ComposeFlowDemo.h"

#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {
QFont capFont(double pixels)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(static_cast<int>(pixels));
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont labelFont(bool active) { return BrandFont::text(10, active ? QFont::DemiBold : QFont::Normal); }

QColor mix(const QColor& from, const QColor& to, double t)
{
    return QColor::fromRgbF(from.redF() + (to.redF() - from.redF()) * t, from.greenF() + (to.greenF() - from.greenF()) * t,
        from.blueF() + (to.blueF() - from.blueF()) * t, from.alphaF() + (to.alphaF() - from.alphaF()) * t);
}

}  // namespace

// Entry i belongs to tile i; the icon strings are symbol names passed to Painting::drawSymbol.
const std::array<ComposeFlowDemo::Mode, 4>& ComposeFlowDemo::modes()
{
    static const std::array<Mode, 4> list{{
        {QStringLiteral("Plain"), QStringLiteral("text.alignleft")},
        {QStringLiteral("Formal"), QStringLiteral("briefcase.fill")},
        {QStringLiteral("Casual"), QStringLiteral("face.smiling.fill")},
        {QStringLiteral("Vivid"), QStringLiteral("sparkles")},
    }};
    return list;
}

// Keyboards do not report fn to the desktop; Right Ctrl stands for it.
QString ComposeFlowDemo::keyLabel() { return QStringLiteral("Right Ctrl"); }

namespace {
// Whole milliseconds into the cycle, so that the frame boundaries do not depend on rounding.
long long cycleMilliseconds(double seconds)
{
    // Non-finite, zero and negative times all map to 0. Capping at 1e12 seconds keeps the product
    // of 1e15 ms inside long long for llround. Otherwise the result is the whole milliseconds
    // modulo the cycle, so one and a half cycles lands at half a cycle.
    const long long cycle = std::llround(ComposeFlowDemo::cycleSeconds * 1000);
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    return std::llround(std::min(seconds, 1e12) * 1000) % cycle;
}
}  // namespace

// The first four tiles of the cycle light tile t / tile with the key held. For the rest of the
// cycle the phase is -1 with the key up. With 800 ms tiles, t=1700 gives phase 2.
ComposeFlowDemo::Frame ComposeFlowDemo::frameAt(double seconds)
{
    const long long t = cycleMilliseconds(seconds);
    const long long tile = std::llround(tileSeconds * 1000);
    if (t >= 4 * tile)
        return {-1, false};
    return {static_cast<int>(t / tile), true};
}

// Returns the time to the next tile boundary, or to the end of the cycle while resting. With 800
// ms tiles, t=1700 gives next=2400 and returns 0.7.
double ComposeFlowDemo::untilNextFrame(double seconds)
{
    const long long t = cycleMilliseconds(seconds);
    const long long tile = std::llround(tileSeconds * 1000);
    const long long next = t >= 4 * tile ? std::llround(cycleSeconds * 1000) : (t / tile + 1) * tile;
    return static_cast<double>(next - t) / 1000;
}

double ComposeFlowDemo::transitionSeconds(const Frame& to) { return to.phase <= 0 ? 0.3 : 0.35; }

// The row has seven gaps: one after the key cap and one on each side of each of the three shift
// caps. The space left after the fixed widths is split evenly among them, but no gap goes below
// minimumGap, so width 0 gives the tightest layout. Caps are centred vertically on the tile
// height. Each label sits 5 below its tile and reaches 10 beyond it on each side.
ComposeFlowDemo::Geometry ComposeFlowDemo::geometry(double width, QSizeF keyCapSize, QSizeF shiftCapSize, double labelHeight)
{
    Geometry g;
    const double fixed = keyCapSize.width() + 4 * tileSize + 3 * shiftCapSize.width();
    const double gap = std::max(minimumGap, (width - fixed) / 7);
    double x = 0;
    g.keyCap = QRectF(x, (tileSize - keyCapSize.height()) / 2, keyCapSize.width(), keyCapSize.height());
    x += keyCapSize.width() + gap;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            g.shiftCaps[i - 1] = QRectF(x, (tileSize - shiftCapSize.height()) / 2, shiftCapSize.width(), shiftCapSize.height());
            x += shiftCapSize.width() + gap;
        }
        g.tiles[i] = QRectF(x, 0, tileSize, tileSize);
        g.labels[i] = QRectF(x - 10, tileSize + 5, tileSize + 20, labelHeight);
        x += tileSize + (i < 3 ? gap : 0);
    }
    g.height = tileSize + 5 + labelHeight;
    return g;
}

// The animation always runs from 0 to 1; each step is stored in m_blend and triggers a repaint.
ComposeFlowDemo::ComposeFlowDemo(const Theme& theme, bool dark, MainQueue& queue, bool reduceMotion, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_queue(queue)
    , m_reduceMotion(reduceMotion)
    , m_keyFont(capFont(10))
    , m_shiftFont(capFont(8))
{
    setObjectName(QStringLiteral("ComposeFlowDemo"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setEasingCurve(QEasingCurve::InOutQuad);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_blend = value.toDouble();
        update();
    });
}

// The scheduled callback captures this, so it is cancelled before the widget goes away.
ComposeFlowDemo::~ComposeFlowDemo()
{
    if (m_task)
        m_queue.cancel(m_task);
}

QSizeF ComposeFlowDemo::keyCapSize() const
{
    const QFontMetricsF m(m_keyFont);
    return {m.horizontalAdvance(keyLabel()) + 16, m.height() + 10};
}

QSizeF ComposeFlowDemo::shiftCapSize() const
{
    const QFontMetricsF m(m_shiftFont);
    return {m.horizontalAdvance(QStringLiteral("shift")) + 10, m.height() + 6};
}

ComposeFlowDemo::Geometry ComposeFlowDemo::currentGeometry() const
{
    // The margin is removed on both sides so that tiles enlarged by grown still fit. The label
    // height uses the bold font, so rows do not shift as a label's weight changes.
    return geometry(width() - 2 * growthMargin, keyCapSize(), shiftCapSize(), QFontMetricsF(labelFont(true)).height());
}

// At width 0 geometry uses minimum gaps, so the last tile's right edge is the narrowest content
// width.
QSize ComposeFlowDemo::minimumSizeHint() const
{
    const Geometry g = geometry(0, keyCapSize(), shiftCapSize(), QFontMetricsF(labelFont(true)).height());
    return {static_cast<int>(std::ceil(g.tiles[3].right() + 2 * growthMargin)),
        static_cast<int>(std::ceil(g.height + 2 * growthMargin))};
}

QSize ComposeFlowDemo::sizeHint() const { return minimumSizeHint() + QSize(40, 0); }

void ComposeFlowDemo::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    play();
}

// Hovering asks to replay; play ignores the request while a tick is pending or while m_play
// declines.
void ComposeFlowDemo::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (isVisible())
        play();
}

void ComposeFlowDemo::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_task)
        m_queue.cancel(m_task);
    // m_task is cleared even when nothing was pending, so the next show can start a new loop.
    m_task = 0;
    m_play.stop();
    m_animation.stop();
}

// Resetting m_frame and setting m_blend to 1 means the first apply fades in from a fully unlit
// state. m_shownAt is the origin for elapsed time.
void ComposeFlowDemo::play()
{
    if (m_task || !m_play.look(m_queue.now()))
        return;
    // Every play starts from nothing lit.
    m_frame = {};
    m_blend = 1;
    m_shownAt = m_queue.now();
    tick();
}

// Once m_play no longer plays, no further tick is scheduled and the last applied frame stays on
// screen.
void ComposeFlowDemo::tick()
{
    // The loop has ended on its last frame, nothing lit: it rests there.
    if (!m_play.plays(m_queue.now()))
        return;
    const double seconds = std::max(0.0, m_queue.now() - m_shownAt);
    apply(frameAt(seconds));
    // At least a millisecond, so a clock that stands still cannot spin the loop.
    m_task = m_queue.schedule(std::max(0.001, untilNextFrame(seconds)), [this] {
        m_task = 0;
        tick();
    });
}

void ComposeFlowDemo::apply(const Frame& frame)
{
    // An unchanged frame returns early, so a running fade is not restarted.
    if (frame == m_frame)
        return;
    m_previous = m_frame;
    m_frame = frame;
    setProperty("phase", frame.phase);
    setProperty("fnHeld", frame.fnHeld);
    m_animation.stop();
    // Under reduced motion the new frame appears at once, with no fade.
    if (m_reduceMotion) {
        m_blend = 1;
        update();
        return;
    }
    // Setting m_blend to 0 makes the next paint show the previous frame in full before the fade
    // begins.
    m_blend = 0;
    m_animation.setDuration(static_cast<int>(transitionSeconds(frame) * 1000));
    m_animation.start();
}

void ComposeFlowDemo::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Geometry g = currentGeometry();
    p.translate(growthMargin, growthMargin);
    const QColor accent = m_theme.accent.resolve(m_dark);
    const QColor muted = m_theme.surfaceMuted().resolve(m_dark);
    const QColor secondary = m_theme.textSecondary.resolve(m_dark);
    // How lit an element is, between its previous and its current state.
    auto lit = [this](bool before, bool now) { return (before ? 1.0 : 0.0) * (1 - m_blend) + (now ? 1.0 : 0.0) * m_blend; };

    // Scales what fn draws by 1 + 0.05 x amount about the centre of box.
    auto grown = [&p](const QRectF& box, double amount, const auto& draw) {
        p.save();
        const QPointF c = box.center();
        // amount 1 draws 5% larger and amount 0 at natural size, both scaled about the centre of
        // box.
        const double scale = 1 + 0.05 * amount;
        p.translate(c);
        p.scale(scale, scale);
        p.translate(-c);
        draw();
        p.restore();
    };
    auto drawCap = [&](const QRectF& rect, const QString& text, const QFont& font, double amount) {
        p.fillPath(Painting::capsule(rect), mix(muted, accent, amount));
        p.setFont(font);
        p.setPen(mix(secondary, Qt::white, amount));
        p.drawText(rect, Qt::AlignCenter, text);
    };

    const double keyAmount = lit(m_previous.fnHeld, m_frame.fnHeld);
    grown(g.keyCap, keyAmount, [&] { drawCap(g.keyCap, keyLabel(), m_keyFont, keyAmount); });
    // Shift cap i−1 lights together with tile i, so the cap right before the active tile glows
    // with it.
    for (int i = 1; i < 4; ++i)
        drawCap(g.shiftCaps[i - 1], QStringLiteral("shift"), m_shiftFont, lit(m_previous.phase == i, m_frame.phase == i));

    for (int i = 0; i < 4; ++i) {
        const double amount = lit(m_previous.phase == i, m_frame.phase == i);
        // The box spans the label's width and the full height, so the tile and its label grow
        // about one shared centre.
        const QRectF stack(g.labels[i].left(), 0, g.labels[i].width(), g.height);
        grown(stack, amount, [&] {
            const QRectF& tile = g.tiles[i];
            const QPainterPath shape = Painting::continuousRoundedRect(tile, 10);
            // The muted fill fades out while the gradient fades in; at amount 0 only the muted
            // fill is drawn, and at amount 1 only the gradient.
            if (amount < 1) {
                QColor fill = muted;
                fill.setAlphaF(muted.alphaF() * (1 - amount));
                p.fillPath(shape, fill);
            }
            if (amount > 0)
                p.fillPath(shape, Painting::brandGradient(tile, m_theme, m_dark, 0.16 * amount));
            Painting::drawSymbol(p, tile, modes()[i].icon, 20, mix(secondary, accent, amount));
            p.setFont(labelFont(amount >= 0.5));
            p.setPen(mix(secondary, accent, amount));
            p.drawText(g.labels[i], Qt::AlignHCenter | Qt::AlignTop, modes()[i].label);
        });
    }
}
