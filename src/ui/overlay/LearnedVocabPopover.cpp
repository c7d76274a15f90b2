/*
 * Builds a popup that lists the store's learned corrections, one row per entry with a button that
 * forgets it, inside a bubble whose arrow points down at an anchor. The constructor builds a fixed
 * header and hairline, then reload() adds the body. reload() runs again on every show and after
 * every forget, and each time it swaps in a new body: either an empty-state message or a
 * height-capped scroll area of rows. pointAt() places the popover and records the arrow position.
 * paintEvent() passes that position to arrowShape() and cuts the arrow into the outline it draws.
 */
#include "ui/overlay/LearnedVocabPopover.h"

#include "text/LocalVocabularyStore.h"
#include "ui/overlay/OverlayPieces.h"
#include "ui/overlay/OverlayRules.h"
#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"

#include <QCloseEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// "heard → corrected" with the heard word struck through; the preferred word alone when the
// store kept nothing else.
class CorrectionLine : public QWidget {
public:
    // An empty m_original, which happens when correctionHeardText yields nothing, switches both
    // sizeHint and paintEvent to the one-word form. The colours are resolved once, for the given
    // dark flag.
    CorrectionLine(const VocabularyEntry& entry, const Theme& theme, bool dark, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_original(OverlayRules::correctionHeardText(entry).value_or(QString()))
        , m_corrected(entry.corrected)
        , m_secondary(theme.textSecondary.resolve(dark))
        , m_arrow(theme.border().resolve(dark))
        , m_accent(theme.accent.resolve(dark))
    {
        setObjectName(QStringLiteral("correction"));
        // The accessible name follows what is drawn: heard "teh" and corrected "the" read as "teh
        // → the", while a missing heard word reads as just "the".
        setAccessibleName(m_original.isEmpty() ? m_corrected : m_original + QStringLiteral(" → ") + m_corrected);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // This font is used for the corrected word both when measuring and when painting, so the two
    // always agree.
    static QFont strong()
    {
        QFont f = BrandFont::callout();
        f.setWeight(QFont::DemiBold);
        return f;
    }
    QSize sizeHint() const override
    {
        const QFontMetricsF fm(BrandFont::callout());
        // The heard word needs arrowRoom (22) after it. For example, a heard word 40 px wide and a
        // corrected word 30 px wide give a width of 92.
        const double lead = m_original.isEmpty() ? 0 : fm.horizontalAdvance(m_original) + arrowRoom;
        const double w = lead + QFontMetricsF(strong()).horizontalAdvance(m_corrected);
        return QSizeF(w, fm.height()).toSize();
    }
    // A minimum width of 60 lets the layout squeeze the line below its hint; paintEvent then
    // elides the text to fit.
    QSize minimumSizeHint() const override { return QSize(60, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_original.isEmpty()) {
            p.setFont(strong());
            p.setPen(m_accent);
            // In the one-word form, the corrected word may use the whole width before it is
            // elided.
            p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter,
                QFontMetricsF(strong()).elidedText(m_corrected, Qt::ElideRight, width()));
            return;
        }
        // The two words share the room left by the arrow; each is cut with an ellipsis if needed.
        const double room = std::max(0.0, width() - arrowRoom);
        QFont struck = BrandFont::callout();
        struck.setStrikeOut(true);
        const QFontMetricsF fo(struck), fc(strong());
        const double wantO = fo.horizontalAdvance(m_original), wantC = fc.horizontalAdvance(m_corrected);
        double wO = wantO, wC = wantC;
        if (wantO + wantC > room) {
            // The heard word keeps at least half the room unless it needs less, and the corrected
            // word gets the rest. For example, with room 100, heard 80 and corrected 50: wO =
            // max(50, 50) = 50, so wC = 50. With heard 30 and corrected 90: wO = min(max(50, 10),
            // 30) = 30, so wC = 70.
            wO = std::max(room / 2, room - wantC);
            wO = std::min(wO, wantO);
            wC = room - wO;
        }
        p.setFont(struck);
        p.setPen(m_secondary);
        // The extra pixel in the rectangle and in the elide width gives a little slack against
        // rounding in text measurement.
        p.drawText(QRectF(0, 0, wO + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
            fo.elidedText(m_original, Qt::ElideRight, wO + 1));
        // The 6 px gap, 10 px symbol and 6 px gap used here must match arrowRoom, because the
        // corrected word starts at wO + arrowRoom.
        Painting::drawSymbol(p, QRectF(wO + 6, 0, 10, height()), QStringLiteral("arrow.right"), 9, m_arrow);
        p.setFont(strong());
        p.setPen(m_accent);
        p.drawText(QRectF(wO + arrowRoom, 0, wC + 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
            fc.elidedText(m_corrected, Qt::ElideRight, wC + 1));
    }

private:
    static constexpr double arrowRoom = 6 + 10 + 6;
    QString m_original, m_corrected;
    QColor m_secondary, m_arrow, m_accent;
};

// Draws a 1 px horizontal line that starts m_indent pixels from the left and runs to the right
// edge.
class Hairline : public QWidget {
public:
    Hairline(const QColor& color, int indent, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_color(color)
        , m_indent(indent)
    {
        setFixedHeight(1);
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(m_indent, 0, width() - m_indent, 1), m_color); }

private:
    QColor m_color;
    int m_indent;
};

// A 20×20 button that draws only a trash symbol, and draws it darker while the mouse is over it.
class ForgetButton : public QAbstractButton {
public:
    ForgetButton(const QColor& color, QWidget* parent = nullptr)
        : QAbstractButton(parent)
        , m_color(color)
    {
        setObjectName(QStringLiteral("forgetButton"));
        setProperty("symbol", QStringLiteral("trash"));
        setToolTip(QStringLiteral("Forget this correction"));
        setAccessibleName(QStringLiteral("Forget this correction"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        QColor c = m_color;
        if (underMouse())
            c = c.darker(130);
        Painting::drawSymbol(p, QRectF(rect()), QStringLiteral("trash"), 11, c);
    }
    // The enter and leave handlers repaint so that a change in underMouse() shows at once.
    void enterEvent(QEnterEvent*) override { update(); }
    void leaveEvent(QEvent*) override { update(); }

private:
    QColor m_color;
};
}  // namespace

// Qt::Popup makes the window behave as a popup, closing when the user clicks outside it.
LearnedVocabPopover::LearnedVocabPopover(const Theme& theme, bool dark, LocalVocabularyStore* store, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint)
    , m_theme(theme)
    , m_dark(dark)
    , m_store(store)
    , m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("LearnedVocabPopover"));
    // The widget survives being closed, so it can be shown again; showEvent then reloads its
    // entries.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFixedWidth(popoverWidth);
    // The bottom margin reserves arrowHeight (8 px) below the content for the arrow. paintEvent
    // takes the same amount off the body.
    m_layout->setContentsMargins(0, 0, 0, arrowHeight);
    m_layout->setSpacing(0);
    // A translucent background keeps the corners beside the arrow see-through, so only the painted
    // outline shows.
    setAttribute(Qt::WA_TranslucentBackground);
    // With SetFixedSize, the window takes the layout's size hint, so swapping the body in reload()
    // grows or shrinks the popover.
    m_layout->setSizeConstraint(QLayout::SetFixedSize);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(14, 12, 14, 10);
    h->setSpacing(6);
    h->addWidget(new SymbolView(QStringLiteral("sparkles"), 11, theme.accent.resolve(dark), QSizeF(13, 14)));
    QFont title = BrandFont::text(12, QFont::DemiBold);
    h->addWidget(new TextLine(QStringLiteral("Learned words"), title, theme.textPrimary.resolve(dark),
        TextLine::Wrap::oneLineShrinking));
    h->addStretch();
    header->setFixedWidth(popoverWidth);
    m_layout->addWidget(header);
    auto* hairline = new Hairline(theme.border().resolve(dark), 0);
    hairline->setFixedWidth(popoverWidth);
    m_layout->addWidget(hairline);
    // This fills the body before the first show, so size and position can be worked out earlier;
    // showEvent fills it again anyway.
    reload();
}

// Every show takes a fresh snapshot, so changes made to the store while the popover was hidden
// appear.
void LearnedVocabPopover::showEvent(QShowEvent*) { reload(); }

void LearnedVocabPopover::reload()
{
    // A null store gives an empty list, and the empty-state message is shown.
    m_entries = m_store ? m_store->entries() : QList<VocabularyEntry>();
    if (m_body) {
        m_layout->removeWidget(m_body);
        // deleteLater defers the deletion to the event loop. reload() can run from a forget
        // button's clicked signal, and that button lives inside this body.
        m_body->deleteLater();
        m_body = nullptr;
        // m_scroll is cleared so that list() returns null while the empty-state message is shown.
        m_scroll = nullptr;
    }
    if (m_entries.isEmpty()) {
        auto* empty = new QWidget;
        auto* v = new QVBoxLayout(empty);
        v->setContentsMargins(14, 14, 14, 14);
        auto* text = new TextLine(QStringLiteral("Kiv learns words as you correct transcriptions."), CardFonts::caption(),
            m_theme.textSecondary.resolve(m_dark), TextLine::Wrap::wrapping);
        text->setObjectName(QStringLiteral("emptyText"));
        v->addWidget(text);
        empty->setFixedWidth(popoverWidth);
        // The height is taken from the layout at the 300 px width, so the wrapped message gets
        // every line it needs.
        empty->setFixedHeight(v->totalHeightForWidth(popoverWidth));
        m_body = empty;
    } else {
        auto* listBody = new QWidget;
        listBody->setObjectName(QStringLiteral("rows"));
        auto* v = new QVBoxLayout(listBody);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(0);
        for (int i = 0; i < m_entries.size(); ++i) {
            v->addWidget(row(m_entries[i]));
            // Separators go only between rows, never after the last one. They are indented 14 px,
            // the rows' own margin, and drawn in a half-alpha border colour.
            if (i + 1 < m_entries.size()) {
                auto* separator = new Hairline(m_theme.border().resolve(m_dark, 0.5), 14);
                separator->setObjectName(QStringLiteral("separator"));
                v->addWidget(separator);
            }
        }
        listBody->setFixedWidth(popoverWidth);
        // Because the scroll area does not resize its widget, listBody is sized to its content
        // here.
        listBody->adjustSize();
        m_scroll = new QScrollArea;
        m_scroll->setObjectName(QStringLiteral("list"));
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        m_scroll->setWidget(listBody);
        styleThinScrollBar(m_scroll->verticalScrollBar(), m_theme.textSecondary.resolve(m_dark, 0.45));
        m_scroll->setWidgetResizable(false);
        m_scroll->viewport()->setAutoFillBackground(false);
        listBody->setAutoFillBackground(false);
        m_scroll->setFixedWidth(popoverWidth);
        // The list height is capped at maximumListHeight. For example, rows totalling 180 px show
        // 180 px with no scrolling, while rows totalling 400 px show 240 px and scroll.
        m_scroll->setFixedHeight(std::min(listBody->sizeHint().height(), maximumListHeight));
        m_body = m_scroll;
    }
    m_layout->addWidget(m_body);
    // adjustSize, under the fixed-size constraint, resizes the window to the new body.
    adjustSize();
    update();
}

// Builds one row: the correction line above its applied count, with a forget button on the right.
// The entry id is stored as the row's "entryId" property.
QWidget* LearnedVocabPopover::row(const VocabularyEntry& entry)
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("row"));
    box->setProperty("entryId", entry.id);
    auto* h = new QHBoxLayout(box);
    h->setContentsMargins(14, 9, 14, 9);
    h->setSpacing(8);
    auto* column = new QWidget;
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(3);
    v->addWidget(new CorrectionLine(entry, m_theme, m_dark));
    auto* applied = new TextLine(OverlayRules::appliedText(entry.timesApplied), CardFonts::caption2(),
        m_theme.textSecondary.resolve(m_dark), TextLine::Wrap::oneLineShrinking);
    applied->setObjectName(QStringLiteral("applied"));
    v->addWidget(applied);
    // A stretch of 1 gives the text column all the width the button does not take, down to the
    // correction line's 60 px minimum.
    h->addWidget(column, 1);
    h->addSpacing(4);
    auto* forgetButton = new ForgetButton(m_theme.textSecondary.resolve(m_dark));
    // The id is copied into the lambda, so the connection does not depend on m_entries, which
    // reload() replaces.
    const QString id = entry.id;
    connect(forgetButton, &QAbstractButton::clicked, this, [this, id] { forget(id); });
    h->addWidget(forgetButton, 0, Qt::AlignVCenter);
    box->setFixedWidth(popoverWidth);
    return box;
}

// Deletes the entry through the store if there is one, then reloads, so the row disappears even
// without a store.
void LearnedVocabPopover::forget(const QString& id)
{
    if (m_store)
        m_store->deleteEntry(id);
    reload();
}

// The tip is clamped to lo = 10 + 9 = 19 px from each side. For example, with width 300, an anchor
// at 5 gives 19 and an anchor at 290 gives 281. A popover narrower than 38 px centres the arrow
// instead.
QPolygonF LearnedVocabPopover::arrowShape(QSizeF popoverSize, double anchorX)
{
    const double w = popoverSize.width();
    const double bottom = popoverSize.height();
    const double base = bottom - arrowHeight;
    const double lo = arrowInset + arrowHalfWidth;
    const double x = w < 2 * lo ? w / 2 : std::clamp(anchorX, lo, w - lo);
    return QPolygonF({QPointF(x - arrowHalfWidth, base), QPointF(x, bottom), QPointF(x + arrowHalfWidth, base)});
}

void LearnedVocabPopover::pointAt(QPoint anchor, const QRect& screen)
{
    // adjustSize runs first, so width() and height() describe the current content.
    adjustSize();
    int left = anchor.x() - width() / 2;
    // For example, on a screen spanning 0–1919 with a popover 300 px wide, an anchor at x 1900
    // gives left 1750, which is clamped to 1620. The max() pins a popover wider than the screen to
    // the screen's left edge, and an invalid screen rectangle skips clamping altogether.
    if (screen.isValid())
        left = std::clamp(left, screen.left(), std::max(screen.left(), screen.right() + 1 - width()));
    // The bottom edge, where the arrow tip sits, lands on the anchor's y.
    move(left, anchor.y() - height());
    // The arrow position is measured from the popover's left edge. In the example above it is 280,
    // which arrowShape keeps within its clamp.
    m_arrowX = anchor.x() - left;
    update();
}

void LearnedVocabPopover::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 0.5 px inset puts the 1 px pen on pixel centres, and the bottom is raised by arrowHeight
    // to leave room for the arrow.
    const QRectF body = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - arrowHeight);
    const QPolygonF arrow = arrowShape(size(), m_arrowX);
    // One outline: the body with the arrow cut into its bottom edge.
    QPainterPath outline;
    outline.moveTo(body.topLeft());
    outline.lineTo(body.topRight());
    outline.lineTo(body.bottomRight());
    // The path runs along the bottom from right to left, so it meets the arrow's right base point
    // first. The tip is raised half a pixel so its stroke stays inside the widget.
    outline.lineTo(arrow[2].x(), body.bottom());
    outline.lineTo(arrow[1].x(), arrow[1].y() - 0.5);
    outline.lineTo(arrow[0].x(), body.bottom());
    outline.lineTo(body.bottomLeft());
    outline.closeSubpath();
    p.fillPath(outline, m_theme.cardSurface().resolve(m_dark));
    p.setPen(QPen(m_theme.border().resolve(m_dark), 1));
    p.drawPath(outline);
}

void LearnedVocabPopover::closeEvent(QCloseEvent* event)
{
    // closed() is emitted before the base class handles the close.
    emit closed();
    QWidget::closeEvent(event);
}
