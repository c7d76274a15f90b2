/*
 * Provides themed controls for the settings window: a combo box, an animated toggle switch and its
 * labelled row, and push, link and symbol buttons. It also builds a segmented picker, theme
 * swatches and a live overlay preview. Each control keeps a copy of the Theme and the dark flag
 * and resolves its colours while painting, so drawing follows enabled, hover, pressed and focus
 * state; only the combo box uses a style sheet. The toggle moves a progress from 0 to 1 through a
 * QVariantAnimation that painting reads. While shown, the preview card feeds random audio levels
 * to its listening session through MainQueue callbacks until its play ends, then lets the card
 * rest.
 */
#include "ui/settings/SettingsControls.h"
#include "ui/theme/PlainLabel.h"

#include "app/DisplayOnlySession.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "ui/overlay/OverlayView.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/KeyboardFocus.h"
#include "ui/theme/Painting.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScopedValueRollback>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {
// Interpolates each channel, alpha included, in floating point: t=0 gives a, t=1 gives b, and
// t=0.5 between opaque black and opaque white gives mid grey. t is not clamped here; trackColor
// clamps it first.
QColor mix(const QColor& a, const QColor& b, double t)
{
    const auto lerp = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(static_cast<float>(lerp(a.redF(), b.redF())), static_cast<float>(lerp(a.greenF(), b.greenF())),
        static_cast<float>(lerp(a.blueF(), b.blueF())), static_cast<float>(lerp(a.alphaF(), b.alphaF())));
}

// This is 10.5 px, unlike SectionFonts::caption2. The swatch both measures and paints its name
// with it, so its size hint fits the drawn text.
QFont caption2() { return BrandFont::text(10.5); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// ThemedComboBox

ThemedComboBox::ThemedComboBox(const Theme& theme, bool dark, const QFont& font, QWidget* parent)
    : QComboBox(parent)
    , m_theme(theme)
    , m_dark(dark)
{
    // The placeholders are %1 border, %2 surface, %3 text, %4 accent for focus and selection, and
    // %5 faded text when disabled. The multi-argument arg fills them by number, not by their order
    // in the string. The 28 right padding and the zero-sized down-arrow leave room for the chevron
    // that paintEvent draws.
    const auto hex = [](const QColor& c) { return c.name(QColor::HexArgb); };
    const QColor surface = theme.cardSurface().resolve(dark);
    setStyleSheet(QStringLiteral("QComboBox { border: 1px solid %1; border-radius: 6px; padding: 3px 28px 3px 8px; "
                                 "background: %2; color: %3; }"
                                 "QComboBox:disabled { color: %5; }"
                                 "QComboBox:focus { border: 1px solid %4; }"
                                 "QComboBox::drop-down { border: none; width: 24px; }"
                                 "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
                                 "QComboBox QAbstractItemView { background: %2; color: %3; border: 1px solid %1; "
                                 "outline: none; selection-background-color: %4; selection-color: white; }")
                      .arg(hex(theme.border().resolve(dark)), hex(surface), hex(theme.textPrimary.resolve(dark)),
                          hex(theme.accent.resolve(dark)), hex(theme.textPrimary.resolve(dark, 0.45))));
    setFont(font);
    setFocusPolicy(Qt::StrongFocus);
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    setCursor(Qt::PointingHandCursor);
}

// The chevron's colour depends on isEnabled, so a change of enabled state needs a repaint.
void ThemedComboBox::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange)
        update();
    QComboBox::changeEvent(event);
}

// Draws over the style's own painting: a downward chevron 8 wide and 4 high, centred 14 from the
// right edge, faded to 0.45 when disabled.
void ThemedComboBox::paintEvent(QPaintEvent* event)
{
    QComboBox::paintEvent(event);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(m_theme.textSecondary.resolve(m_dark, isEnabled() ? 1.0 : 0.45), 1.5, Qt::SolidLine, Qt::RoundCap,
        Qt::RoundJoin));
    const QPointF c(width() - 14, height() / 2.0);
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
}

// ---------------------------------------------------------------------------------------------
// BrandToggleStyle

QColor BrandToggleStyle::trackColor(const Theme& theme, bool dark, double onProgress)
{
    // Example: at progress 0.5 the track is halfway between the faint off colour and the accent.
    // Values outside 0 to 1 are held at the ends.
    const QColor off = theme.textSecondary.resolve(dark, 0.28);
    const QColor on = theme.accent.resolve(dark);
    return mix(off, on, std::clamp(onProgress, 0.0, 1.0));
}

// The frame's left edge moves by (track width - track height) × progress. Progress 0 puts the
// frame at the track's left end, and 1 puts it flush with the right end.
QRectF BrandToggleStyle::knobRect(const QRectF& track, double onProgress)
{
    // A 22 x 22 frame slides from the leading to the trailing end; the disc sits 2 inside it.
    const double frame = track.height();
    const double x = track.left() + (track.width() - frame) * std::clamp(onProgress, 0.0, 1.0);
    return QRectF(x, track.top(), frame, frame).adjusted(knobInset, knobInset, -knobInset, -knobInset);
}

double BrandToggleStyle::opacity(bool enabled) { return enabled ? 1.0 : disabledOpacity; }

// ---------------------------------------------------------------------------------------------
// BrandToggle

BrandToggle::BrandToggle(const Theme& theme, bool dark, QWidget* parent)
    : QAbstractButton(parent)
    , m_theme(theme)
    , m_dark(dark)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    KeyboardFocus::makeTabbable(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_slide.setDuration(BrandToggleStyle::animationMs);
    m_slide.setEasingCurve(QEasingCurve::InOutQuad);
    // Each animation step stores the progress and repaints, and paintSwitch reads m_progress for
    // both the track colour and the knob position.
    connect(&m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_progress = v.toDouble();
        update();
    });
    // Every toggled signal starts the slide, whether it comes from a click, the keyboard or
    // setChecked.
    connect(this, &QAbstractButton::toggled, this, &BrandToggle::slideTo);
}

// The early return avoids restarting the slide when nothing changes.
void BrandToggle::setCheckedQuietly(bool checked)
{
    if (checked == isChecked())
        return;
    {
        // The blocker stops toggled, so neither listeners nor the slideTo connection run. It ends
        // before the explicit slideTo below, so the knob still moves.
        const QSignalBlocker block(this);
        setChecked(checked);
    }
    slideTo(checked);
}

// Starts from the current progress rather than 0 or 1, so reversing mid-slide turns around
// smoothly instead of jumping.
void BrandToggle::slideTo(bool on)
{
    m_slide.stop();
    m_slide.setStartValue(m_progress);
    m_slide.setEndValue(on ? 1.0 : 0.0);
    m_slide.start();
}

// Stops the animation first; otherwise its next step would overwrite the progress just set.
void BrandToggle::jumpTo(bool on)
{
    m_slide.stop();
    m_progress = on ? 1.0 : 0.0;
    update();
}

// The two extra units of height hold the track's 1-unit offset from the top and one unit below it.
// The focus ring, drawn 1 outside the track, fits within that height.
QSize BrandToggle::sizeHint() const
{
    return QSize(qCeil(BrandToggleStyle::trackWidth), qCeil(BrandToggleStyle::trackHeight) + 2);
}

// Only points inside the capsule count, so clicks in the corners outside the rounded ends do
// nothing.
bool BrandToggle::hitButton(const QPoint& pos) const
{
    const QRectF track(0, 1, BrandToggleStyle::trackWidth, BrandToggleStyle::trackHeight);
    return Painting::capsule(track).contains(QPointF(pos));
}

void BrandToggle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (isEnabled()) {
        paintSwitch(p);
        return;
    }
    // Dimmed as one picture, so the knob does not let the track show through it.
    // At the resolution of what is painted on (a window, or a picture of it).
    const qreal ratio = p.device()->devicePixelRatioF();
    // QSize times the ratio is rounded to whole pixels. Setting the ratio on the image makes it
    // draw back at the widget's logical size.
    QImage layer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter lp(&layer);
        paintSwitch(lp);
    }
    p.setOpacity(BrandToggleStyle::opacity(false));
    p.drawImage(QPointF(0, 0), layer);
}

// The order matters: track, then the knob's shadow, then the white disc over it, then the focus
// ring, so each layer covers the one before.
void BrandToggle::paintSwitch(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0, 1, BrandToggleStyle::trackWidth, BrandToggleStyle::trackHeight);
    p.fillPath(Painting::capsule(track), BrandToggleStyle::trackColor(m_theme, m_dark, m_progress));
    const QRectF knob = BrandToggleStyle::knobRect(track, m_progress);
    QPainterPath disc;
    disc.addEllipse(knob);
    Painting::drawShadow(p, disc, QColor(0, 0, 0, qRound(255 * 0.18)), 1, QPointF(0, 0.5));
    p.fillPath(disc, Qt::white);
    if (hasFocus()) {
        // The focus ring is the accent at half strength, a capsule 1 outside the track.
        p.setPen(QPen(m_theme.accent.resolve(m_dark, 0.5), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(Painting::capsule(track.adjusted(-1, -1, 1, 1)));
    }
}

// ---------------------------------------------------------------------------------------------
// BrandToggleRow

BrandToggleRow::BrandToggleRow(const QString& label, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_label(plainLabel(label, BrandFont::text(13), theme.textPrimary.resolve(dark)))
    , m_toggle(new BrandToggle(theme, dark))
    , m_theme(theme)
    , m_dark(dark)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The label wraps and takes all spare width, while the switch keeps its fixed size, centred
    // vertically beside the text.
    m_label->setWordWrap(true);
    row->addWidget(m_label, 1);
    row->addSpacing(BrandToggleStyle::minimumSpacer);
    row->addWidget(m_toggle, 0, Qt::AlignVCenter);
    // The switch carries the label's text as its accessible name, because the label is a separate
    // widget.
    m_toggle->setAccessibleName(label);
}

bool BrandToggleRow::isChecked() const { return m_toggle->isChecked(); }

// Blocks toggled so neither the slide nor any listener runs, then snaps the knob without
// animation. A stored value therefore appears at once, with no change reported.
void BrandToggleRow::setInitialChecked(bool checked)
{
    const QSignalBlocker block(m_toggle);
    m_toggle->setChecked(checked);
    m_toggle->jumpTo(checked);
}

void BrandToggleRow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        // The label dims with the switch.
        QPalette pal = m_label->palette();
        // A colour set without a group goes to every group, and then the disabled group is set on
        // its own, so the label shows the right colour whichever group the palette uses.
        pal.setColor(QPalette::WindowText, m_theme.textPrimary.resolve(m_dark, isEnabled() ? 1.0 : 0.45));
        pal.setColor(QPalette::Disabled, QPalette::WindowText, m_theme.textPrimary.resolve(m_dark, 0.45));
        m_label->setPalette(pal);
    }
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Buttons

QString escapeMnemonics(const QString& title)
{
    // QAbstractButton reads '&' as a shortcut marker, and doubling it keeps it literal: "Save &
    // Quit" becomes "Save && Quit". Callers keep the unescaped title for drawing and measuring.
    QString escaped = title;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return escaped;
}

// Fixed height and preferred width. Return presses the button when it has focus, and WA_Hover
// repaints on entering and leaving, which the hover fill needs.
SettingsPushButton::SettingsPushButton(const QString& title, const Theme& theme, bool dark, QWidget* parent)
    : QAbstractButton(parent)
    , m_theme(theme)
    , m_dark(dark)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    KeyboardFocus::pressOnReturn(this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    setTitle(title);
}

// updateGeometry is needed because sizeHint depends on the title's width.
void SettingsPushButton::setTitle(const QString& title)
{
    m_title = title;
    setText(escapeMnemonics(title));
    setAccessibleName(title);
    updateGeometry();
    update();
}

// The title width plus 28 (14 on each side) by 28 high, measured in the same 13 px font that
// paintEvent uses.
QSize SettingsPushButton::sizeHint() const
{
    const QFontMetricsF fm(BrandFont::text(13));
    return QSize(qCeil(fm.horizontalAdvance(m_title) + 28), 28);
}

void SettingsPushButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    // The half-unit inset keeps the 1-unit outline inside the widget, so its edges are not cut
    // off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = Painting::continuousRoundedRect(box, 7);
    QColor fill = m_theme.textPrimary.resolve(m_dark, m_dark ? 0.10 : 0.05);
    // Pressed takes priority over hover, and dark appearance uses stronger fills. For example, a
    // hovered button in light mode is text at 0.08.
    if (isDown())
        fill = m_theme.textPrimary.resolve(m_dark, m_dark ? 0.20 : 0.12);
    else if (underMouse())
        fill = m_theme.textPrimary.resolve(m_dark, m_dark ? 0.14 : 0.08);
    p.fillPath(shape, fill);
    p.setPen(QPen(hasFocus() ? m_theme.accent.resolve(m_dark) : m_theme.border().resolve(m_dark), 1));
    p.drawPath(shape);
    p.setPen(m_theme.textPrimary.resolve(m_dark));
    p.setFont(BrandFont::text(13));
    const QFontMetricsF fm(p.font());
    // Elided to the width minus 16, which matches the 8-unit inset on each side.
    p.drawText(QRectF(rect()).adjusted(8, 0, -8, 0), Qt::AlignCenter,
        fm.elidedText(m_title, Qt::ElideRight, width() - 16));
}

LinkButton::LinkButton(const QString& title, const Theme& theme, bool dark, QWidget* parent)
    : QAbstractButton(parent)
    , m_title(title)
    , m_theme(theme)
    , m_dark(dark)
{
    setText(escapeMnemonics(title));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_Hover);
    KeyboardFocus::pressOnReturn(this);
}

// Text width plus 2 and height plus 4, measured in the 13 px font that paint uses.
QSize LinkButton::sizeHint() const
{
    const QFontMetricsF fm(BrandFont::text(13));
    return QSize(qCeil(fm.horizontalAdvance(m_title) + 2), qCeil(fm.height() + 4));
}

void LinkButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    QFont font = BrandFont::text(13);
    // Underlined under the pointer and while it holds the keyboard focus.
    font.setUnderline(underMouse() || hasFocus());
    p.setFont(font);
    // Pressing fades the accent to 0.7.
    p.setPen(m_theme.accent.resolve(m_dark, isDown() ? 0.7 : 1.0));
    p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter, m_title);
}

SymbolButton::SymbolButton(const QString& symbol, const QColor& color, double pixelSize, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_color(color)
    , m_pixelSize(pixelSize)
{
    setProperty("symbol", symbol);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    KeyboardFocus::pressOnReturn(this);
}

// A square 6 larger than the symbol's pixel size.
QSize SymbolButton::sizeHint() const
{
    const int side = qCeil(m_pixelSize + 6);
    return QSize(side, side);
}

void SymbolButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor color = m_color;
    // Pressing scales the colour's existing alpha by 0.6 rather than replacing it.
    if (isDown())
        color.setAlphaF(color.alphaF() * 0.6f);
    Painting::drawSymbol(p, QRectF(rect()), m_symbol, m_pixelSize, color);
    if (hasFocus()) {
        p.setPen(QPen(m_color, 1.5));
        p.setBrush(Qt::NoBrush);
        // The focus ring is a circle 1 inside the bounds, drawn in the full colour.
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

namespace {
class Segment : public QAbstractButton {
public:
    // The raw title is kept in a dynamic property for measuring and drawing, because text() holds
    // the &-escaped form.
    Segment(const QString& title, const Theme& theme, bool dark)
        : m_theme(theme)
        , m_dark(dark)
    {
        setText(escapeMnemonics(title));
        setProperty("title", title);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        KeyboardFocus::pressOnReturn(this);
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF fm(BrandFont::text(12, QFont::Medium));
        return QSize(qCeil(fm.horizontalAdvance(property("title").toString()) + 28), 24);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            const QPainterPath shape = Painting::continuousRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 5);
            p.fillPath(shape, m_theme.accent.resolve(m_dark));
        }
        // A checked segment is white demi-bold text on an accent fill inset by 2; other segments
        // are plain text on the track.
        p.setFont(BrandFont::text(12, isChecked() ? QFont::DemiBold : QFont::Medium));
        p.setPen(isChecked() ? QColor(Qt::white) : m_theme.textPrimary.resolve(m_dark));
        p.drawText(QRectF(rect()), Qt::AlignCenter, property("title").toString());
        if (hasFocus())
            KeyboardFocus::drawRing(p, Painting::continuousRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 5), m_theme, m_dark);
    }

private:
    Theme m_theme;
    bool m_dark;
};

class SegmentTrack : public QWidget {
public:
    SegmentTrack(const Theme& theme, bool dark)
        : m_theme(theme)
        , m_dark(dark)
    {
    }

protected:
    // Draws the picker's background behind all segments: a faint fill with a 1-unit border.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7);
        p.fillPath(shape, m_theme.textPrimary.resolve(m_dark, m_dark ? 0.08 : 0.05));
        p.setPen(QPen(m_theme.border().resolve(m_dark), 1));
        p.drawPath(shape);
    }

private:
    Theme m_theme;
    bool m_dark;
};
}  // namespace

// Segments sit edge to edge inside the track with no spacing. m_buttons and m_values are appended
// together, so an index names the same segment in both.
SegmentedPicker::SegmentedPicker(const QList<std::pair<QString, QString>>& segments, const Theme& theme, bool dark,
    QWidget* parent)
    : QWidget(parent)
{
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* track = new SegmentTrack(theme, dark);
    auto* row = new QHBoxLayout(track);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (const auto& [title, value] : segments) {
        auto* button = new Segment(title, theme, dark);
        const int index = int(m_buttons.size());
        // A click toggles the segment before it reports the click, while the accessible toggle
        // action only toggles: both arrive here, so a screen reader chooses as the mouse does.
        connect(button, &QAbstractButton::toggled, this, [this, index] {
            // The flag is set while setValue checks and unchecks buttons, so those toggles neither
            // feed back into setValue nor emit activated. Example with A checked and B clicked: B
            // toggles on, setValue(B) unchecks A while the flag is set, and activated(B) is
            // emitted once. Clicking the already checked A toggles it off; setValue(A) checks it
            // again, and activated(A) fires.
            if (m_settingValue)
                return;
            setValue(m_values[index]);
            emit activated(m_values[index]);
        });
        row->addWidget(button);
        m_buttons.append(button);
        m_values.append(value);
    }
    outer->addWidget(track);
}

// Empty when no segment is selected, as after setValue with a value that is not in the list.
std::optional<QString> SegmentedPicker::value() const
{
    if (m_selected < 0)
        return std::nullopt;
    return m_values[m_selected];
}

void SegmentedPicker::setValue(const QString& value)
{
    // indexOf finds the first match, and gives -1 for an unknown value, which unchecks every
    // segment.
    m_selected = int(m_values.indexOf(value));
    // The rollback restores the previous flag at the end of the scope.
    const QScopedValueRollback settingValue(m_settingValue, true);
    for (int i = 0; i < m_buttons.size(); ++i)
        m_buttons[i]->setChecked(i == m_selected);
}

// ---------------------------------------------------------------------------------------------
// ThemeSwatch

ThemeSwatchLook ThemeSwatch::look(const Theme& theme, bool isSelected, bool dark)
{
    // When selected, the swatch gets an accent ring 2.5 wide, a checkmark and the primary name
    // colour. Otherwise it gets a faint 1-unit ring and the secondary name colour. The badge fills
    // are the same either way.
    ThemeSwatchLook look;
    look.outer = theme.accentSoft.resolve(dark);
    look.inner = theme.accent.resolve(dark);
    look.ring = isSelected ? theme.accent.resolve(dark) : theme.textSecondary.resolve(dark, 0.25);
    look.ringWidth = isSelected ? 2.5 : 1.0;
    look.name = isSelected ? theme.textPrimary.resolve(dark) : theme.textSecondary.resolve(dark);
    look.checkmark = isSelected;
    return look;
}

ThemeSwatch::ThemeSwatch(const Theme& theme, bool isSelected, bool dark, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent)
    , m_theme(theme)
    , m_selected(isSelected)
    , m_dark(dark)
{
    setObjectName(QStringLiteral("ThemeSwatch"));
    setText(theme.name);
    setToolTip(theme.name);
    setAccessibleName(theme.name);
    setProperty("themeID", ThemeIDs::rawValue(theme.id));
    setProperty("isSelected", isSelected);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    KeyboardFocus::pressOnReturn(this);
    // A null action leaves clicks unconnected; otherwise the lambda owns the moved function.
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// Wide enough for the larger of the badge and the name, plus 2 on each side. Tall enough for the
// badge, the gap and one line of text.
QSize ThemeSwatch::sizeHint() const
{
    const QFontMetricsF fm(caption2());
    const double w = std::max(badgeSize + 4, fm.horizontalAdvance(m_theme.name) + 4);
    return QSize(qCeil(w), qCeil(badgeSize + spacing + fm.height()));
}

void ThemeSwatch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeSwatchLook l = look(m_theme, m_selected, m_dark);
    // The badge is centred horizontally at the top. The inner disc, checkmark, ring and name are
    // then drawn over it in that order.
    const QRectF badge((width() - badgeSize) / 2.0, 0, badgeSize, badgeSize);
    p.setPen(Qt::NoPen);
    p.setBrush(l.outer);
    p.drawEllipse(badge);
    p.setBrush(l.inner);
    p.drawEllipse(badge.adjusted(innerInset, innerInset, -innerInset, -innerInset));
    if (l.checkmark)
        Painting::drawSymbol(p, badge, QStringLiteral("checkmark"), 15, Qt::white);
    // The ring lies inside the circle's edge.
    const double half = l.ringWidth / 2;
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(l.ring, l.ringWidth));
    p.drawEllipse(badge.adjusted(half, half, -half, -half));
    p.setPen(l.name);
    p.setFont(caption2());
    p.drawText(QRectF(0, badgeSize + spacing, width(), height() - badgeSize - spacing), Qt::AlignHCenter | Qt::AlignTop,
        m_theme.name);
    // The focus ring hugs the badge 2 outside it, not the name.
    if (hasFocus()) {
        QPainterPath circle;
        circle.addEllipse(badge.adjusted(-2, -2, 2, 2));
        KeyboardFocus::drawRing(p, circle, m_theme, m_dark);
    }
}

// ---------------------------------------------------------------------------------------------
// OverlayOffPreview

OverlayOffPreview::OverlayOffPreview(const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_theme(theme)
    , m_dark(dark)
    , m_label(plainLabel(QStringLiteral("No overlay while dictating"), BrandFont::caption(), theme.textSecondary.resolve(dark)))
{
    // Fixed width; the caption wraps inside the padding, so the height follows from the text.
    setObjectName(QStringLiteral("offPreview"));
    setFixedWidth(boxWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    layout->addWidget(m_label);
}

QString OverlayOffPreview::text() const { return m_label->text(); }

void OverlayOffPreview::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Stroked inside the shape: half the line width in from the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Dashes of 4 on and 4 off, with flat ends, 1 wide, in secondary text at half strength.
    QPen pen(m_theme.textSecondary.resolve(m_dark, 0.5), 1.0, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({4.0, 4.0});
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(Painting::continuousRoundedRect(box, radius));
}

// ---------------------------------------------------------------------------------------------
// OverlayPreviewCard

OverlayPreviewCard::OverlayPreviewCard(bool enabled, bool transcribing, const Theme& theme, bool dark,
    UserDefaults& defaults, MainQueue& queue, QWidget* parent)
    : QWidget(parent)
    , m_enabled(enabled)
    , m_transcribing(transcribing)
    , m_theme(theme)
    , m_dark(dark)
    , m_defaults(defaults)
    , m_queue(queue)
    , m_coordinator(DisplayOnlySession::previewListening(DictationMode::makeRephrase(RephraseTone::professional),
          QStringLiteral("Email"), QStringLiteral("Mail"), this))
    , m_transcribingCoordinator(new DisplayOnlySession(this))
    , m_levelSource(&OverlayPreviewCard::randomLevel)
{
    // Two sessions back the preview: m_coordinator shows listening in a rephrase mode and
    // m_transcribingCoordinator shows transcribing. The transcribing flag picks one of them at
    // each rebuild.
    setObjectName(QStringLiteral("OverlayPreviewCard"));
    // A new session starts in the user's default mode.
    m_transcribingCoordinator->setSelectedMode(DictationMode::defaultMode());
    m_transcribingCoordinator->setState(VoiceSession::State::makeTranscribing());
    m_transcribingCoordinator->setModeTag(QStringLiteral("Email"));
    m_transcribingCoordinator->setAppName(QStringLiteral("Mail"));
    setFixedHeight(previewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    // The layout must exist before this call, because rebuildContent reads it back through
    // layout().
    rebuildContent();
}

// Cancels any pending level and rest callbacks. The callbacks also check a QPointer, so one that
// still runs after destruction does nothing.
OverlayPreviewCard::~OverlayPreviewCard()
{
    stopLevelLoop();
    m_queue.cancel(m_restToken);
}

float OverlayPreviewCard::randomLevel()
{
    // Uniform over [min, max]: the generator's top value maps onto max itself.
    const quint32 draw = QRandomGenerator::global()->generate();
    // Example: a draw of 0 gives levelMin, the maximum draw gives levelMax, and half the maximum
    // gives the midpoint.
    return levelMin + (levelMax - levelMin) * static_cast<float>(double(draw) / double(std::numeric_limits<quint32>::max()));
}

// Rebuilds only on an actual change, because a rebuild deletes and recreates the overlay view.
void OverlayPreviewCard::setCardEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    rebuildContent();
}

// Stored for cards built later, and passed to the current card if there is one.
void OverlayPreviewCard::setReduceMotion(bool reduceMotion)
{
    m_reduceMotion = reduceMotion;
    if (m_card)
        m_card->setReduceMotion(reduceMotion);
}

// Empties the layout: each widget is hidden at once and deleted once control returns to the event
// loop, while each layout item is deleted here. Both pointers are cleared before either the
// overlay view or the off notice is created.
void OverlayPreviewCard::rebuildContent()
{
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_card = nullptr;
    m_off = nullptr;
    if (m_enabled) {
        auto* card = new OverlayView(m_transcribing ? m_transcribingCoordinator : m_coordinator);
        card->setDefaults(&m_defaults);
        card->setTheme(m_theme);
        card->setDark(m_dark);
        card->setReduceMotion(m_reduceMotion);
        card->setPreview(true);
        // The new card takes the current resting state, so a rebuild keeps it.
        card->setPreviewResting(m_cardResting);
        // Only to be looked at: no clicks, drags or hovering.
        card->setAttribute(Qt::WA_TransparentForMouseEvents);
        card->setCursor(Qt::ArrowCursor);
        card->setFocusPolicy(Qt::NoFocus);
        card->rebuild();
        layout->addWidget(card, 0, Qt::AlignCenter);
        m_card = card;
    } else {
        auto* off = new OverlayOffPreview(m_theme, m_dark);
        layout->addWidget(off, 0, Qt::AlignCenter);
        m_off = off;
    }
}

void OverlayPreviewCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each showing tries to start the play; play itself decides whether it may.
    play();
}

void OverlayPreviewCard::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    // Hovering a visible card also tries to start the play again.
    if (isVisible())
        play();
}

// Stops everything: the level loop, the pending rest and the play itself. It then rests the card
// at once, so showing the card again starts from rest.
void OverlayPreviewCard::hideEvent(QHideEvent* event)
{
    stopLevelLoop();
    m_queue.cancel(m_restToken);
    m_restToken = 0;
    m_play.stop();
    setCardResting(true);
    QWidget::hideEvent(event);
}

// Does nothing while a level callback is scheduled, or when m_play.look returns false at the
// current time. Otherwise it cancels any pending rest, so that rest cannot freeze the card
// mid-play, and schedules the first level with a delay of 0.
void OverlayPreviewCard::play()
{
    if (m_levelToken || !m_play.look(m_queue.now()))
        return;
    m_queue.cancel(m_restToken);
    m_restToken = 0;
    setCardResting(false);
    scheduleLevel(0);
}

// Stored as well as forwarded, so rebuildContent can hand it to a new card.
void OverlayPreviewCard::setCardResting(bool resting)
{
    m_cardResting = resting;
    if (m_card)
        m_card->setPreviewResting(resting);
}

void OverlayPreviewCard::scheduleLevel(double delay)
{
    // The queue can run the callback after the card is gone, and the QPointer turns it into a
    // no-op then.
    QPointer<OverlayPreviewCard> self(this);
    m_levelToken = m_queue.schedule(delay, [self] {
        if (!self)
            return;
        // Cleared first, so play sees no pending level while this callback runs.
        self->m_levelToken = 0;
        if (!self->m_play.plays(self->m_queue.now())) {
            // The play is over: no new level; the card stands still once the last one has settled.
            self->m_restToken = self->m_queue.schedule(settleSeconds, [self] {
                if (!self)
                    return;
                self->m_restToken = 0;
                self->setCardResting(true);
            });
            return;
        }
        // Only the listening session receives levels; the transcribing one does not.
        self->m_coordinator->setPreviewAudioLevel(self->m_levelSource());
        // The next tick comes after levelInterval, or sooner when the play ends first, and never
        // after less than 0.001. Example: when untilRest is shorter than levelInterval, the next
        // tick lands as the play ends. It then finds plays false and schedules the rest after
        // settleSeconds.
        self->scheduleLevel(std::min(levelInterval, std::max(0.001, self->m_play.untilRest(self->m_queue.now()))));
    });
}

// The token is reset even when it was already 0, so play can start a new loop afterwards.
void OverlayPreviewCard::stopLevelLoop()
{
    if (m_levelToken)
        m_queue.cancel(m_levelToken);
    m_levelToken = 0;
}
