/*
 * Shows the learned vocabulary as a list. A list model holds the store's entries, a delegate
 * paints each row and reports left-clicks on its trash symbol, and the section widget switches
 * between an empty state and the list. Painting and click handling both call
 * VocabularyRows::layout with the same row rectangle, so the clickable trash area is the box that
 * is drawn. The model is reloaded from the store on each non-spontaneous show. A deletion runs on
 * a later event-loop turn, removing the entry from the store and then from the model. The model's
 * removal and reset signals flip the stack to the empty state once no rows are left.
 */
#include "ui/settings/VocabularySection.h"

#include "text/LocalVocabularyStore.h"
#include "ui/theme/Painting.h"

#include <QFontMetricsF>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStackedLayout>
#include <QTextOption>
#include <QVBoxLayout>
#include <cmath>
#include <limits>

namespace VocabularyRows {
// The comparison goes through toLower, so a learned entry "kiv" → "Kiv" counts as a plain term and
// shows Ready or Learning instead of a count.
bool isLearnedCorrection(const VocabularyEntry& entry)
{
    return entry.source == VocabularyEntry::learnedSource && entry.original.toLower() != entry.corrected.toLower();
}

// Non-finite values return 0 before the clamp. Finite ones are held to the int range and then
// truncated toward zero: 3.9 gives 3, -2.7 gives -2, 1e20 gives 2147483647.
qint64 displayedConfidence(double confidence)
{
    if (!std::isfinite(confidence))
        return 0;
    constexpr double lowest = std::numeric_limits<int>::min();
    constexpr double highest = std::numeric_limits<int>::max();
    return static_cast<qint64>(std::trunc(std::clamp(confidence, lowest, highest)));
}

QString badgeText(const VocabularyEntry& entry)
{
    if (isLearnedCorrection(entry))
        return QString::number(displayedConfidence(entry.confidence)) + QLatin1Char('x');
    // A plain term is Ready from confidence 1 upward. A value of 0.5 shows Learning, and so does
    // NaN, because the comparison is false.
    return entry.confidence >= 1 ? QStringLiteral("Ready") : QStringLiteral("Learning");
}

// The row is laid out from the right. The trash sits at the right padding, the badge to its left
// is sized from its caption text, and the text gets what remains.
Layout layout(const VocabularyEntry& entry, const QRectF& row)
{
    Layout out;
    const double midY = row.center().y();
    const double right = row.right() - horizontalPadding;
    // A 22×22 square, centred vertically, whose right edge lies on the padding.
    out.trash = QRectF(right - 22, midY - 11, 22, 22);
    const QFontMetricsF captionMetrics(SectionFonts::caption());
    const double badgeWidth = captionMetrics.horizontalAdvance(badgeText(entry)) + 12;
    const double badgeHeight = captionMetrics.height() + 4;
    // The badge is the caption's advance plus 12 wide and the caption height plus 4 tall, with an
    // 8 px gap before the trash.
    out.badge = QRectF(out.trash.left() - 8 - badgeWidth, midY - badgeHeight / 2, badgeWidth, badgeHeight);

    const double left = row.left() + horizontalPadding;
    // Leaves 12 px between the text and the badge.
    const double textRight = out.badge.left() - 12;
    const double lineHeight = QFontMetricsF(SectionFonts::body()).height();
    const double top = midY - lineHeight / 2;
    if (!isLearnedCorrection(entry)) {
        out.corrected = QRectF(left, top, std::max(0.0, textRight - left), lineHeight);
        return out;
    }
    // Subtracts the two 8 px gaps and the 14 px arrow. The result is clamped at 0, so a narrow row
    // gives zero-width boxes rather than negative ones.
    const double available = std::max(0.0, textRight - left - 2 * 8 - 14);
    const double wantOriginal = QFontMetricsF(SectionFonts::body())
        .horizontalAdvance(SectionText::displayPrefix(entry.original, 300));
    const double wantCorrected = QFontMetricsF(SectionFonts::body(QFont::Medium))
        .horizontalAdvance(SectionText::displayPrefix(entry.corrected, 300));
    // Each side keeps at least its share when both are long.
    double originalWidth = std::min(wantOriginal, available * 0.45);
    // Example with available 200, original 150 and corrected 50: the original first gets min(150,
    // 90) = 90. Because 50 < 110, it grows to min(150, 150) = 150, and the corrected side gets the
    // remaining 50. If the corrected side wanted 150, the original would stay at 90.
    if (wantCorrected < available - originalWidth)
        originalWidth = std::min(wantOriginal, available - wantCorrected);
    out.original = QRectF(left, top, originalWidth, lineHeight);
    out.arrow = QRectF(out.original.right() + 8, top, 14, lineHeight);
    // The corrected box runs from 8 px past the arrow up to textRight, so it takes up any leftover
    // width.
    out.corrected = QRectF(out.arrow.right() + 8, top, std::max(0.0, textRight - out.arrow.right() - 8), lineHeight);
    return out;
}
}  // namespace VocabularyRows

int VocabularyListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant VocabularyListModel::data(const QModelIndex& index, int role) const
{
    // Returns an empty value for an index past the end instead of reading out of range.
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const VocabularyEntry& entry = m_entries.at(index.row());
    switch (role) {
    case EntryRole:
        return QVariant::fromValue(entry);
    case Qt::DisplayRole:
        return entry.corrected;
    case Qt::AccessibleTextRole:
        // Screen readers hear both sides and the badge, for example "teh → the, 3x".
        if (VocabularyRows::isLearnedCorrection(entry))
            return entry.original + QStringLiteral(" → ") + entry.corrected + QStringLiteral(", ")
                + VocabularyRows::badgeText(entry);
        return entry.corrected + QStringLiteral(", ") + VocabularyRows::badgeText(entry);
    default:
        return {};
    }
}

void VocabularyListModel::setEntries(QList<VocabularyEntry> entries)
{
    // A full reset, whose modelReset signal makes the section re-pick its page.
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

void VocabularyListModel::removeId(const QString& id)
{
    // Walks backwards so that removing a row never shifts a row still to be checked. Each removal
    // is announced on its own, so rowsRemoved fires once per matching row.
    for (int row = int(m_entries.size()) - 1; row >= 0; --row) {
        if (m_entries.at(row).id != id)
            continue;
        beginRemoveRows({}, row, row);
        m_entries.removeAt(row);
        endRemoveRows();
    }
}

VocabularyRowDelegate::VocabularyRowDelegate(const SectionPalette& palette, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_palette(palette)
{
}

namespace {
void drawLine(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color)
{
    // The text is elided to the box width first. The direction is taken from the shown text, so a
    // right-to-left word is laid out in its own direction.
    const QString shown = SectionText::elided(text, font, box.width());
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(shown.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    p.setFont(font);
    p.setPen(color);
    p.drawText(box, shown, option);
}
}  // namespace

void VocabularyRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The entry is read through EntryRole, so painting depends only on what the model returns.
    const auto entry = index.data(VocabularyListModel::EntryRole).value<VocabularyEntry>();
    QPainter& p = *painter;
    // Saves and restores the painter, so the font, pen and antialiasing set here do not carry over
    // into the view's other painting.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF row(option.rect);
    const VocabularyRows::Layout l = VocabularyRows::layout(entry, row);
    if (VocabularyRows::isLearnedCorrection(entry)) {
        QFont struck = SectionFonts::body();
        struck.setStrikeOut(true);
        drawLine(p, l.original, entry.original, struck, m_palette.secondary);
        Painting::drawSymbol(p, l.arrow, QStringLiteral("arrow.right"), 12, m_palette.tertiary);
    }
    drawLine(p, l.corrected, entry.corrected, SectionFonts::body(QFont::Medium), m_palette.primary);

    p.fillPath(Painting::continuousRoundedRect(l.badge, 6), m_palette.quaternary);
    p.setFont(SectionFonts::caption());
    p.setPen(m_palette.secondary);
    p.drawText(l.badge, Qt::AlignCenter, VocabularyRows::badgeText(entry));

    // The row's hover state alone does not place the cursor. The global cursor position is mapped
    // into option.widget's coordinates and tested against the trash box.
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver)
        && l.trash.contains(option.widget ? option.widget->mapFromGlobal(QCursor::pos()) : QPoint());
    if (hovered)
        p.fillPath(Painting::continuousRoundedRect(l.trash, 6), m_palette.quaternary);
    Painting::drawSymbol(p, l.trash, QStringLiteral("trash"), 16, m_palette.danger);

    // Draws a 1 px separator below every row except the last, inset by the padding on the left.
    if (index.row() + 1 < index.model()->rowCount()) {
        p.setPen(QPen(m_palette.separator, 1));
        const double y = row.bottom() + 0.5;
        p.drawLine(QPointF(row.left() + VocabularyRows::horizontalPadding, y), QPointF(row.right(), y));
    }
    p.restore();
}

QSize VocabularyRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    // A fixed height, which the list's uniform item sizes rely on.
    return QSize(option.rect.width(), VocabularyRows::rowHeight);
}

bool VocabularyRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
    const QModelIndex& index)
{
    // Only a left-button release counts. Anything else returns false, so the view handles it
    // normally.
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    const auto entry = index.data(VocabularyListModel::EntryRole).value<VocabularyEntry>();
    // Recomputes the layout from the same rectangle that paint used, so the hit area matches the
    // drawn trash.
    if (!VocabularyRows::layout(entry, QRectF(option.rect)).trash.contains(mouse->position()))
        return false;
    emit deleteRequested(entry);
    // Returning true marks the click as handled.
    return true;
}

VocabularySection::VocabularySection(LocalVocabularyStore& store, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_model(new VocabularyListModel(this))
    , m_list(new QListView)
    , m_stack(new QStackedLayout)
{
    setObjectName(QStringLiteral("VocabularySection"));
    const SectionPalette palette = SectionPalette::from(theme, dark);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addLayout(m_stack);

    m_empty = new SectionEmptyState(QStringLiteral("No Learned Words"), QStringLiteral("textformat.abc"),
        QStringLiteral("Kiv learns words on-device when you correct transcriptions — nothing is sent anywhere."),
        palette);
    m_stack->addWidget(m_empty);

    m_group = new SectionGroup(palette.groupFill);
    m_group->setObjectName(QStringLiteral("vocabularyGroup"));
    auto* groupLayout = new QVBoxLayout(m_group);
    groupLayout->setContentsMargins(0, 4, 0, 4);
    m_list->setObjectName(QStringLiteral("vocabularyList"));
    m_list->setModel(m_model);
    // The delegate is parented to the list, so it is destroyed with the list.
    auto* delegate = new VocabularyRowDelegate(palette, m_list);
    m_list->setItemDelegate(delegate);
    m_list->setUniformItemSizes(true);
    // There is no selection or focus, since a row offers only its delete button.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Mouse tracking lets the view see moves without a pressed button, which the trash's hover
    // highlight needs.
    m_list->setMouseTracking(true);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    groupLayout->addWidget(m_list);
    m_stack->addWidget(m_group);

    connect(delegate, &VocabularyRowDelegate::deleteRequested, this,
        [this](const VocabularyEntry& entry) { deleteVocabulary(entry); });
    // Both removal and reset can change whether the list is empty. The call below sets the first
    // page before anything is loaded.
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &VocabularySection::showContent);
    connect(m_model, &QAbstractItemModel::modelReset, this, &VocabularySection::showContent);
    showContent();
}

void VocabularySection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous shows come from the window system, such as restoring a minimised window, and do
    // not reload the list.
    if (event->spontaneous())
        return;
    // Read on the next turn, like a task started when the view appears; gone with the view.
    QMetaObject::invokeMethod(this, &VocabularySection::load, Qt::QueuedConnection);
}

void VocabularySection::load()
{
    // Replaces every entry with the store's current list. The reset then picks the page.
    m_model->setEntries(m_store.entries());
}

void VocabularySection::deleteVocabulary(const VocabularyEntry& entry)
{
    // The id is copied, so the queued call does not depend on the caller's entry still existing.
    const QString id = entry.id;
    QMetaObject::invokeMethod(
        this,
        [this, id] {
            // Removes the entry from the store first, then every model row with that id. The last
            // row going switches to the empty state.
            m_store.deleteEntry(id);
            m_model->removeId(id);
        },
        Qt::QueuedConnection);
}

void VocabularySection::showContent()
{
    // The empty state is shown for zero rows, and the list for any other count.
    m_stack->setCurrentWidget(m_model->rowCount() == 0 ? m_empty : m_group);
}

QWidget* makeVocabularySection(const Theme& theme, bool dark)
{
    return new VocabularySection(LocalVocabularyStore::shared(), theme, dark);
}
