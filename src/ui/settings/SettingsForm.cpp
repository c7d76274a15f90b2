/*
 * Builds the settings form's parts: plain labels, label-and-control rows, a scrolling column, and
 * groups drawn as one rounded box with hairlines between their rows. A SettingsGroup holds a Box
 * whose vertical layout takes rows. addRow wraps content in a padded row tagged with the "formRow"
 * property, and the Box's painting finds rows by that tag to draw the separators. addToLastRow
 * appends more content under the row added last. scrollingForm returns the scroll area and hands
 * back, through its reference parameter, the column that callers fill.
 */
#include "ui/settings/SettingsForm.h"

#include "ui/theme/BrandFont.h"
#include "ui/theme/Painting.h"
#include "ui/theme/PlainLabel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

QLabel* SettingsForm::text(const QString& text, const QFont& font, const QColor& color, bool wrap)
{
    // The wrap flag decides whether long text breaks onto more lines or widens the label.
    QLabel* label = plainLabel(text, font, color);
    label->setWordWrap(wrap);
    return label;
}

QLabel* SettingsForm::note(const QString& text, const QColor& color)
{
    // Notes always wrap, in the caption font.
    return SettingsForm::text(text, BrandFont::caption(), color, true);
}

QWidget* SettingsForm::labelledRow(const QString& label, QWidget* trailing, const Theme& theme, bool dark)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text(label, BrandFont::text(13), theme.textPrimary.resolve(dark)));
    // The stretch pushes the trailing control to the row's right edge, whatever the label's
    // length.
    layout->addStretch(1);
    layout->addWidget(trailing, 0, Qt::AlignVCenter);
    return row;
}

QWidget* SettingsForm::scrollingForm(QVBoxLayout*& content, const Theme& theme, bool dark)
{
    auto* scroll = new QScrollArea;
    // The handle is the secondary text colour at 0.35 opacity, or 0.55 while pressed; HexArgb
    // keeps that alpha in the style sheet string.
    const QColor handle = theme.textSecondary.resolve(dark, 0.35);
    const QColor pressed = theme.textSecondary.resolve(dark, 0.55);
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 32px;"
                       " margin: 0 1px; }"
                       "QScrollBar::handle:vertical:pressed { background: %2; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(handle.name(QColor::HexArgb), pressed.name(QColor::HexArgb)));
    scroll->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the viewport's width, and with no horizontal bar, wide rows must
    // wrap rather than scroll sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("formContent"));
    inner->setAutoFillBackground(false);
    content = new QVBoxLayout(inner);
    // Room on the right for the scroll bar, so that it never covers a switch.
    content->setContentsMargins(0, 0, 12, 8);
    content->setSpacing(18);
    scroll->setWidget(inner);
    // The window's own surface shows through (setWidget turns the fill on).
    inner->setAutoFillBackground(false);
    return scroll;
}

class SettingsGroup::Box : public QWidget {
public:
    Box(const Theme& theme, bool dark)
        : m_theme(theme)
        , m_dark(dark)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPainterPath shape =
            Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), SettingsForm::cornerRadius);
        // The fill is faint: the primary text colour at 0.05 opacity in dark mode and 0.035 in
        // light.
        p.fillPath(shape, m_theme.textPrimary.resolve(m_dark, m_dark ? 0.05 : 0.035));
        p.setPen(QPen(m_theme.border().resolve(m_dark), 1));
        p.drawPath(shape);
        // A hairline above every visible row but the first.
        bool first = true;
        // Antialiasing is off so that each one-pixel hairline stays crisp rather than smeared over
        // two rows of pixels.
        p.setRenderHint(QPainter::Antialiasing, false);
        for (QObject* child : children()) {
            auto* row = qobject_cast<QWidget*>(child);
            // Only rows made by addRow carry "formRow"; other children, and rows hidden in this
            // box, get no line.
            if (!row || !row->isVisibleTo(this) || row->property("formRow").isNull())
                continue;
            if (!first)
                p.fillRect(QRect(SettingsForm::rowHorizontalPadding, row->y(), width() - SettingsForm::rowHorizontalPadding, 1),
                    m_theme.border().resolve(m_dark));
            first = false;
        }
    }

private:
    Theme m_theme;
    bool m_dark;
};

SettingsGroup::SettingsGroup(const QString& title, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_box(new Box(theme, dark))
    , m_rows(new QVBoxLayout(m_box))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    // With an empty title no heading is added and the box stands alone.
    if (!title.isEmpty()) {
        QLabel* heading = SettingsForm::text(title, BrandFont::text(13, QFont::DemiBold), theme.textPrimary.resolve(dark));
        heading->setObjectName(QStringLiteral("groupTitle"));
        heading->setContentsMargins(4, 0, 0, 0);
        column->addWidget(heading);
    }
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    column->addWidget(m_box);
}

QWidget* SettingsGroup::box() const { return m_box; }

QWidget* SettingsGroup::addRow(QWidget* content)
{
    auto* row = new QWidget;
    // This tag is what the Box's painting looks for when drawing separators.
    row->setProperty("formRow", true);
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(SettingsForm::rowHorizontalPadding, SettingsForm::rowVerticalPadding,
        SettingsForm::rowHorizontalPadding, SettingsForm::rowVerticalPadding);
    layout->setSpacing(4);
    layout->addWidget(content);
    m_rows->addWidget(row);
    // Remembered so that addToLastRow can add content under this row.
    m_lastRow = row;
    return row;
}

void SettingsGroup::addToLastRow(QWidget* content, int spacing)
{
    // With no row yet, the content starts a new row and the spacing is ignored.
    if (!m_lastRow) {
        addRow(content);
        return;
    }
    auto* layout = static_cast<QVBoxLayout*>(m_lastRow->layout());
    // The layout already puts its own spacing between items, so only the difference is added: a
    // request of 10 with the layout's 4 adds 6.
    if (spacing != layout->spacing())
        layout->addSpacing(spacing - layout->spacing());
    layout->addWidget(content);
}
