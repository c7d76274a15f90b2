/*
 * Shows the on-device transcription log as a list of rows, each with a confidence dot, a mode
 * badge, a relative age, and captured and output text side by side. LogListModel keeps the entries
 * together with a per-row expanded flag and an expansion progress from 0 to 1. LogRowDelegate uses
 * LogRows::layout both to size and to paint a row; during an animation the row height is
 * interpolated between cached collapsed and expanded heights. LogsSection reloads the entries
 * whenever it is shown, switches between an empty state and the list by row count, animates row
 * toggles, and clears the log after a confirmation. RelativeAgeFormatter turns two reference-clock
 * times into ICU's short relative text.
 */
#include "ui/settings/LogsSection.h"

#include "core/ReferenceClock.h"
#include "system/TranscriptionLog.h"
#include "ui/theme/Painting.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

// Holds the ICU formatter; it stays null when ICU could not build one, and text then returns an
// empty string.
struct RelativeAgeFormatter::Icu {
    std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
};

// An empty locale name means ICU's default locale; on an ICU error the formatter is simply not
// kept.
RelativeAgeFormatter::RelativeAgeFormatter(const QString& localeName)
    : m_icu(std::make_unique<Icu>())
{
    const icu::Locale locale = localeName.isEmpty() ? icu::Locale::getDefault()
                                                    : icu::Locale(localeName.toUtf8().constData());
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::RelativeDateTimeFormatter>(
        locale, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_FOR_STANDALONE, status);
    if (U_SUCCESS(status))
        m_icu->formatter = std::move(formatter);
}

RelativeAgeFormatter::~RelativeAgeFormatter() = default;

// One formatter per process, built on first use with the default locale.
RelativeAgeFormatter& RelativeAgeFormatter::shared()
{
    static RelativeAgeFormatter formatter;
    return formatter;
}

// Picks the largest unit that fits and keeps the sign of date minus now, so past dates come out
// negative. For example, 90 s ago gives delta −90, span 90 and sign −1, hence minute with value
// −1. Non-finite input returns a default-constructed Offset.
RelativeAgeFormatter::Offset RelativeAgeFormatter::offset(double date, double now)
{
    if (!std::isfinite(date) || !std::isfinite(now))
        return {};
    const double delta = date - now;
    const double span = std::abs(delta);
    const int sign = delta < 0 ? -1 : 1;
    // Truncates the magnitude before applying the sign: 119 s is 1 minute, and −119 s is −1
    // minute.
    const auto whole = [&](double unitSeconds) { return sign * qint64(std::floor(span / unitSeconds)); };
    if (span < 60)
        return {Unit::second, whole(1)};
    if (span < 3600)
        return {Unit::minute, whole(60)};
    if (span < 86400)
        return {Unit::hour, whole(3600)};
    // Calendar months and years in local time, as a person counts them.
    const double lo = std::min(date, now);
    const double hi = std::max(date, now);
    // Far beyond any real log entry: counted in 365-day years without a calendar.
    if (span > 1e11)
        return {Unit::year, sign * qint64(std::floor(std::min(span / (365.0 * 86400), 1e12)))};
    // Reference-clock seconds are converted to Unix seconds and then to milliseconds for
    // QDateTime, which counts in local time.
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(qint64(ReferenceClock::toUnix(lo) * 1000));
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(qint64(ReferenceClock::toUnix(hi) * 1000));
    // The month difference comes from the calendar fields and is then lowered by one if adding
    // that many months overshoots. For example, Jan 20 to Feb 10 first gives 1, but Jan 20 plus
    // one month is Feb 20, which is past Feb 10, so 0 remains and the 21 days become 3 weeks.
    int months = (to.date().year() - from.date().year()) * 12 + (to.date().month() - from.date().month());
    if (months > 0 && from.addMonths(months) > to)
        --months;
    if (months >= 12)
        return {Unit::year, sign * qint64(months / 12)};
    if (months >= 1)
        return {Unit::month, sign * qint64(months)};
    // Under one calendar month, whole days are counted; 7 or more become weeks, so 20 days reads
    // as 2 weeks.
    const qint64 days = qint64(std::floor(span / 86400));
    if (days >= 7)
        return {Unit::week, sign * (days / 7)};
    return {Unit::day, sign * days};
}

// Exactly zero seconds uses ICU's absolute "now". Any other value is formatted numerically, where
// the sign of the value chooses between past and future wording.
QString RelativeAgeFormatter::text(double date, double now) const
{
    const Offset o = offset(date, now);
    if (!m_icu->formatter)
        return {};
    icu::UnicodeString out;
    UErrorCode status = U_ZERO_ERROR;
    if (o.value == 0 && o.unit == Unit::second) {
        m_icu->formatter->format(UDAT_DIRECTION_PLAIN, UDAT_ABSOLUTE_NOW, out, status);
    } else {
        URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
        switch (o.unit) {
        case Unit::second:
            break;
        case Unit::minute:
            unit = UDAT_REL_UNIT_MINUTE;
            break;
        case Unit::hour:
            unit = UDAT_REL_UNIT_HOUR;
            break;
        case Unit::day:
            unit = UDAT_REL_UNIT_DAY;
            break;
        case Unit::week:
            unit = UDAT_REL_UNIT_WEEK;
            break;
        case Unit::month:
            unit = UDAT_REL_UNIT_MONTH;
            break;
        case Unit::year:
            unit = UDAT_REL_UNIT_YEAR;
            break;
        }
        m_icu->formatter->formatNumeric(double(o.value), unit, out, status);
    }
    if (U_FAILURE(status))
        return {};
    // icu::UnicodeString stores UTF-16, so its buffer maps directly onto QChar.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

namespace LogRows {
namespace {
// Height of the summary line that holds the dot, the badge and the age.
constexpr double summaryHeight = 18;
// Gap on each side of the one-pixel divider between the two columns.
constexpr double columnSpacing = 16;
// Space between a column's label and its text.
constexpr double labelSpacing = 3;

// Matches the font paint builds for the badge, so the width measured here is the width drawn.
QFont badgeWeightFont()
{
    QFont f = SectionFonts::caption();
    f.setWeight(QFont::DemiBold);
    return f;
}
QString modeText(const TranscriptionLogEntry& entry)
{
    return entry.mode.isEmpty() ? QStringLiteral("—") : entry.mode;
}
// A collapsed text never needs more than a few lines' worth of characters.
int measuredChars(double width, int maxLines)
{
    // −1 means no limit. Otherwise the prefix is at least 1000 characters or width×(maxLines+1):
    // width 200 with 3 lines gives 800, so 1000 is used.
    return maxLines <= 0 ? -1 : std::max(1000, int(width) * (maxLines + 1));
}
}  // namespace

QColor confidenceColor(double confidence, const SectionPalette& palette)
{
    // For example, a confidence of −0.4 is warning, −0.2 is success and −0.6 is danger.
    if (confidence > -0.3)
        return palette.success;
    if (confidence > -0.5)
        return palette.warning;
    return palette.danger;
}

QString shownText(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("—") : text;
}

QString countText(qsizetype count)
{
    // 0 reads "0 dictations"; only exactly 1 takes the singular.
    return count == 1 ? QStringLiteral("1 dictation") : QStringLiteral("%1 dictations").arg(count);
}

// Line feeds become the layout's own line separators, so that they break lines.
QString withLineBreaks(QString text)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return text;
}

TextHeight measure(const QString& text, const QFont& font, double width, int maxLines)
{
    // Lays out at most a prefix of the text and counts lines up to maxLines. The text is marked
    // clamped when a further line exists or when the prefix cut text off; empty text still
    // measures one line of the font.
    const int limit = measuredChars(width, maxLines);
    const QString measured = withLineBreaks(limit < 0 ? text : SectionText::displayPrefix(text, limit));
    QTextLayout layout(measured, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(measured.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
    TextHeight out;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The line past the limit is created only to learn that more text exists; it is neither
        // sized nor counted.
        if (maxLines > 0 && out.lines == maxLines) {
            out.clamped = true;
            break;
        }
        // Width is held at least 1, so a collapsed column still produces lines.
        line.setLineWidth(std::max(1.0, width));
        out.height += line.height();
        ++out.lines;
    }
    layout.endLayout();
    // A shortened prefix counts as clamped even when it fit within maxLines, because the full text
    // is longer.
    if (!out.clamped && measured.size() < text.size())
        out.clamped = true;
    if (out.lines == 0)
        out.height = QFontMetricsF(font).height();
    return out;
}

Layout layout(const TranscriptionLogEntry& entry, double width, bool expanded)
{
    // All rectangles are in row-local coordinates, with the origin at the row's top-left. Two
    // equal columns sit around a one-pixel divider that is centred in a 2×columnSpacing gap. For
    // example, an inner width of 500 gives columns of (500 − 32 − 1) / 2 = 233.5.
    Layout l;
    const double left = horizontalPadding;
    const double inner = std::max(40.0, width - 2 * horizontalPadding);
    double y = verticalPadding;
    l.dot = QRectF(left, y + (summaryHeight - 7) / 2, 7, 7);
    const QFontMetricsF badgeMetrics(badgeWeightFont());
    const double badgeWidth = badgeMetrics.horizontalAdvance(SectionText::displayPrefix(modeText(entry), 40)) + 14;
    const double badgeHeight = badgeMetrics.height() + 4;
    // The badge takes at most half the inner width, and the age fills whatever remains on that
    // line.
    l.badge = QRectF(l.dot.right() + 6, y + (summaryHeight - badgeHeight) / 2, std::min(badgeWidth, inner / 2), badgeHeight);
    l.age = QRectF(l.badge.right() + 6, y, std::max(0.0, left + inner - l.badge.right() - 6), summaryHeight);
    y += summaryHeight + 4;

    const double columnWidth = std::max(20.0, (inner - 2 * columnSpacing - 1) / 2);
    const double labelHeight = QFontMetricsF(SectionFonts::caption2()).height();
    // 0 lifts the line limit for an expanded row.
    const int maxLines = expanded ? 0 : collapsedLines;
    const TextHeight captured = measure(shownText(entry.captured), SectionFonts::callout(), columnWidth, maxLines);
    const TextHeight output = measure(shownText(entry.output), SectionFonts::callout(), columnWidth, maxLines);
    l.capturedLabel = QRectF(left, y, columnWidth, labelHeight);
    l.capturedText = QRectF(left, y + labelHeight + labelSpacing, columnWidth, captured.height);
    const double outputLeft = left + columnWidth + 2 * columnSpacing + 1;
    l.outputLabel = QRectF(outputLeft, y, columnWidth, labelHeight);
    l.outputText = QRectF(outputLeft, y + labelHeight + labelSpacing, columnWidth, output.height);
    // Both columns share the height of the taller text, so the divider and the row's height follow
    // it.
    const double columnsHeight = labelHeight + labelSpacing + std::max(captured.height, output.height);
    l.divider = QRectF(left + columnWidth + columnSpacing, y, 1, columnsHeight);
    l.height = y + columnsHeight + verticalPadding + 4;
    return l;
}
}  // namespace LogRows

int LogListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: no index has children.
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant LogListModel::data(const QModelIndex& index, int role) const
{
    // The three lists are parallel, so a row valid for m_entries is valid for the flags too.
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const TranscriptionLogEntry& entry = m_entries.at(index.row());
    switch (role) {
    case EntryRole:
        return QVariant::fromValue(entry);
    case ExpandedRole:
        return m_expanded.at(index.row());
    case ProgressRole:
        return m_progress.at(index.row());
    case Qt::DisplayRole:
        return entry.output;
    case Qt::AccessibleTextRole:
        // Screen readers get mode, captured and output text in one string, with "—" standing in
        // for empty parts.
        return LogRows::shownText(entry.mode) + QStringLiteral(". Captured: ") + LogRows::shownText(entry.captured)
            + QStringLiteral(". Output: ") + LogRows::shownText(entry.output);
    default:
        return {};
    }
}

bool LogListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return false;
    // Only the expanded flag and progress are writable; progress is clamped to 0..1 and only the
    // changed role is reported.
    if (role == ExpandedRole)
        m_expanded[index.row()] = value.toBool();
    else if (role == ProgressRole)
        m_progress[index.row()] = std::clamp(value.toDouble(), 0.0, 1.0);
    else
        return false;
    emit dataChanged(index, index, {role});
    return true;
}

void LogListModel::setEntries(QList<TranscriptionLogEntry> entries)
{
    // A new list resets every row to collapsed with progress 0; the flag lists are rebuilt to the
    // entries' size so the at() lookups in data stay in range.
    beginResetModel();
    m_entries = std::move(entries);
    m_expanded = QList<bool>(m_entries.size(), false);
    m_progress = QList<double>(m_entries.size(), 0.0);
    endResetModel();
}

LogRowDelegate::LogRowDelegate(const SectionPalette& palette, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_palette(palette)
{
}

namespace {
// Wrapped text, clamped to maxLines (0: all) with "…" ending the last line shown.
void drawWrapped(QPainter& p, const QRectF& box, const QString& text, const QFont& font, const QColor& color,
    int maxLines)
{
    // Uses the same prefix rule as measuredChars, so the lines drawn match the height measured for
    // the row.
    const QString measured = LogRows::withLineBreaks(
        maxLines > 0 ? SectionText::displayPrefix(text, std::max(1000, int(box.width()) * (maxLines + 1))) : text);
    QTextLayout layout(measured, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const bool rtl = measured.isRightToLeft();
    option.setTextDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    option.setAlignment(rtl ? Qt::AlignRight : Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    double y = 0;
    int lines = 0;
    bool clamped = false;
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        if (maxLines > 0 && lines == maxLines) {
            clamped = true;
            break;
        }
        line.setLineWidth(box.width());
        line.setPosition(QPointF(0, y));
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    // Clamping is decided as in measure: an extra line existed, or the prefix dropped text.
    clamped = clamped || measured.size() < text.size();
    p.setPen(color);
    p.setFont(font);
    // Text that fits is drawn whole, clipped to its box.
    if (!clamped) {
        layout.draw(&p, box.topLeft(), {}, box);
        return;
    }
    // All lines but the last as laid out; the last one cut with an ellipsis.
    // The layout may hold one more line than is shown (the one that told us to stop).
    for (int i = 0; i + 1 < lines; ++i)
        layout.lineAt(i).draw(&p, box.topLeft());
    if (lines == 0)
        return;
    // The last shown line is redrawn from its start to the end of the text: a 600-character prefix
    // with line breaks turned into spaces, an ellipsis appended and the result elided to the box
    // width. The appended ellipsis marks the cut even when the rest happens to fit.
    const QTextLine last = layout.lineAt(lines - 1);
    const QString rest = measured.mid(last.textStart());
    const QString shown = QFontMetricsF(font).elidedText(SectionText::displayPrefix(rest, 600).replace(QChar::LineSeparator, QLatin1Char(' ')) + QChar(0x2026),
        Qt::ElideRight, box.width());
    QTextOption lastOption(option);
    // No wrapping, so the elided text stays on the one line it replaces.
    lastOption.setWrapMode(QTextOption::NoWrap);
    p.drawText(QRectF(box.left(), box.top() + last.y(), box.width(), last.height()), shown, lastOption);
}
}  // namespace

void LogRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto entry = index.data(LogListModel::EntryRole).value<TranscriptionLogEntry>();
    // While opening or closing, the full texts are drawn and cut at the row's current height.
    const bool expanded = index.data(LogListModel::ProgressRole).toDouble() > 0;
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(option.rect);
    // After translating, the row-local rectangles from LogRows::layout can be drawn directly.
    p.translate(option.rect.topLeft());
    const LogRows::Layout l = LogRows::layout(entry, option.rect.width(), expanded);

    p.setPen(Qt::NoPen);
    p.setBrush(LogRows::confidenceColor(entry.confidence, m_palette));
    p.drawEllipse(l.dot);
    QColor badgeFill = m_palette.accent;
    // The badge background is the accent colour at 12% opacity.
    badgeFill.setAlphaF(0.12f);
    p.fillPath(Painting::continuousRoundedRect(l.badge, 6), badgeFill);
    QFont badge = SectionFonts::caption();
    badge.setWeight(QFont::DemiBold);
    p.setFont(badge);
    p.setPen(m_palette.accent);
    // The text is limited to 40 characters as in layout, then elided to the badge width minus the
    // 14 pixels of padding layout added.
    p.drawText(l.badge, Qt::AlignCenter,
        QFontMetricsF(badge).elidedText(entry.mode.isEmpty() ? QStringLiteral("—") : SectionText::displayPrefix(entry.mode, 40),
            Qt::ElideRight, l.badge.width() - 14));
    p.setFont(SectionFonts::caption());
    p.setPen(m_palette.tertiary);
    // The age is computed at paint time, so it changes only when the row is repainted.
    p.drawText(l.age, Qt::AlignLeft | Qt::AlignVCenter,
        RelativeAgeFormatter::shared().text(entry.createdAt, ReferenceClock::now()));

    p.setFont(SectionFonts::caption2());
    p.setPen(m_palette.tertiary);
    p.drawText(l.capturedLabel, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Captured"));
    p.drawText(l.outputLabel, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Output"));
    p.fillRect(l.divider, m_palette.separator);
    const int maxLines = expanded ? 0 : LogRows::collapsedLines;
    drawWrapped(p, l.capturedText, LogRows::shownText(entry.captured), SectionFonts::callout(), m_palette.secondary, maxLines);
    drawWrapped(p, l.outputText, LogRows::shownText(entry.output), SectionFonts::callout(), m_palette.primary, maxLines);

    // Every row but the last gets a separator at its bottom edge.
    if (index.row() + 1 < index.model()->rowCount()) {
        p.fillRect(QRectF(LogRows::horizontalPadding, option.rect.height() - 1, option.rect.width() - LogRows::horizontalPadding, 1),
            m_palette.separator);
    }
    p.restore();
}

QSize LogRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // Heights are cached by row, entry id, width and expanded state. During an animation the
    // height is the collapsed one plus progress times the difference: 80 collapsed, 200 open and
    // progress 0.25 give 80 + 30 = 110. A width of 560 is assumed until the view supplies one.
    const auto entry = index.data(LogListModel::EntryRole).value<TranscriptionLogEntry>();
    const double progress = index.data(LogListModel::ProgressRole).toDouble();
    const int width = option.rect.width() > 0 ? option.rect.width() : 560;
    const auto height = [&](bool expanded) {
        const QString key = QString::number(index.row()) + QLatin1Char('/') + entry.id + QLatin1Char('/')
            + QString::number(width) + (expanded ? u'+' : u'-');
        auto found = m_heights.constFind(key);
        if (found == m_heights.constEnd())
            found = m_heights.insert(key, int(std::ceil(LogRows::layout(entry, width, expanded).height)));
        return *found;
    };
    const int collapsed = height(false);
    if (progress <= 0)
        return QSize(width, collapsed);
    const int open = height(true);
    return QSize(width, collapsed + int(std::round((open - collapsed) * progress)));
}

bool LogRowDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem&,
    const QModelIndex& index)
{
    // Only a left-button release anywhere on the row toggles it; returning true keeps the event
    // from going further.
    if (event->type() != QEvent::MouseButtonRelease || static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton)
        return false;
    (void)model;
    emit toggleRequested(index);
    return true;
}

LogsSection::LogsSection(TranscriptionLog& log, const Theme& theme, bool dark, QWidget* parent)
    : QWidget(parent)
    , m_log(log)
    , m_model(new LogListModel(this))
    , m_list(new QListView)
    , m_stack(new QStackedLayout)
{
    setObjectName(QStringLiteral("LogsSection"));
    const SectionPalette palette = SectionPalette::from(theme, dark);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(m_stack);

    m_empty = new SectionEmptyState(QStringLiteral("No Dictations Yet"), QStringLiteral("doc.text.magnifyingglass"),
        QStringLiteral("Kiv logs each dictation on-device — what Whisper captured and what was inserted — so you "
                       "can review accuracy. Nothing is sent anywhere."),
        palette);
    m_stack->addWidget(m_empty);

    m_content = new QWidget;
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 0, 16, 8);
    m_count = SectionText::plainLabel({}, SectionFonts::caption(), palette.secondary);
    m_count->setObjectName(QStringLiteral("logCount"));
    header->addWidget(m_count);
    header->addStretch(1);
    m_clear = new QPushButton(QStringLiteral("Clear"));
    m_clear->setObjectName(QStringLiteral("clearLogs"));
    m_clear->setFlat(true);
    m_clear->setCursor(Qt::PointingHandCursor);
    m_clear->setFont(SectionFonts::body());
    m_clear->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 2px 4px; color: %1; }")
                               .arg(palette.danger.name(QColor::HexArgb)));
    header->addWidget(m_clear);
    content->addLayout(header);

    auto* group = new SectionGroup(palette.groupFill);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(0, 4, 0, 4);
    m_list->setObjectName(QStringLiteral("logList"));
    m_list->setModel(m_model);
    auto* delegate = new LogRowDelegate(palette, m_list);
    m_list->setItemDelegate(delegate);
    // A model reset replaces the entries, so the cached heights are dropped rather than reused for
    // a different list.
    connect(m_model, &QAbstractItemModel::modelReset, delegate, &LogRowDelegate::forgetHeights);
    connect(delegate, &LogRowDelegate::toggleRequested, this, &LogsSection::toggle);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFrameShape(QFrame::NoFrame);
    // Rows differ in height and grow during animation, so the list scrolls by pixels rather than
    // by items.
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setLayoutMode(QListView::Batched);
    m_list->setStyleSheet(SectionStyle::scrollStyle(QStringLiteral("QListView"), palette));
    groupLayout->addWidget(m_list);
    content->addWidget(group, 1);
    m_stack->addWidget(m_content);

    connect(m_clear, &QPushButton::clicked, this, &LogsSection::askToClear);
    connect(m_model, &QAbstractItemModel::modelReset, this, &LogsSection::showContent);
    // The model starts empty, so the first page shown is the empty state until load runs.
    showContent();
}

QMessageBox* LogsSection::clearConfirmation() const
{
    return m_confirm;
}

bool LogsSection::showClearConfirm() const
{
    return !m_confirm.isNull();
}

void LogsSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shows that the window system makes spontaneously, such as restoring a window, do not reload;
    // the reload is queued to run after the show completes.
    if (event->spontaneous())
        return;
    QMetaObject::invokeMethod(this, &LogsSection::load, Qt::QueuedConnection);
}

void LogsSection::load()
{
    // Replacing the entries resets the model, which collapses every row and updates the count and
    // page.
    m_model->setEntries(m_log.entries());
}

void LogsSection::toggle(const QModelIndex& index)
{
    // The flag flips at once; the animation only drives the progress that sizes and paints the
    // row.
    const bool expand = !index.data(LogListModel::ExpandedRole).toBool();
    m_model->setData(index, expand, LogListModel::ExpandedRole);
    // A row still moving is put at its end first.
    if (m_expansion)
        m_expansion->setCurrentTime(m_expansion->duration());
    auto* animation = new QVariantAnimation(this);
    animation->setDuration(expandMs);
    animation->setEasingCurve(QEasingCurve::InOutQuad);
    // Starts from the row's current progress, so reversing mid-way continues from where it
    // stopped.
    animation->setStartValue(index.data(LogListModel::ProgressRole).toDouble());
    animation->setEndValue(expand ? 1.0 : 0.0);
    // A persistent index stops updates once its row disappears, for example after a reset.
    const QPersistentModelIndex row(index);
    auto* delegate = static_cast<LogRowDelegate*>(m_list->itemDelegate());
    connect(animation, &QVariantAnimation::valueChanged, this, [this, row, delegate](const QVariant& value) {
        if (!row.isValid())
            return;
        m_model->setData(row, value.toDouble(), LogListModel::ProgressRole);
        // Tells the view to ask sizeHint again, which reads the new progress.
        emit delegate->sizeHintChanged(row);
    });
    m_expansion = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LogsSection::showContent()
{
    const int n = m_model->rowCount();
    m_count->setText(LogRows::countText(n));
    // Zero entries show the empty state instead of an empty list.
    m_stack->setCurrentWidget(n == 0 ? m_empty : m_content);
}

void LogsSection::askToClear()
{
    // Only one confirmation at a time; m_confirm is non-null while the box is open.
    if (m_confirm)
        return;
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("clearConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(QStringLiteral("Clear all dictation logs?"));
    box->setText(QStringLiteral("Clear all dictation logs?"));
    box->setInformativeText(QStringLiteral(
        "This removes the on-device history of what was captured and inserted. This can't be undone."));
    QPushButton* clear = box->addButton(QStringLiteral("Clear Logs"), QMessageBox::DestructiveRole);
    clear->setObjectName(QStringLiteral("confirmClearLogs"));
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelClearLogs"));
    // Cancel is both the default and the Escape button, so only an explicit click on Clear Logs
    // clears.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // The box deletes itself when closed and opens window-modal without blocking, so the outcome
    // arrives through buttonClicked.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    m_confirm = box;
    connect(box, &QMessageBox::buttonClicked, this, [this, clear](QAbstractButton* button) {
        if (button != clear)
            return;
        // Clears the stored log, then empties the model, whose reset switches the section to the
        // empty state.
        m_log.clear();
        m_model->setEntries({});
    });
    box->open();
}

QWidget* makeLogsSection(const Theme& theme, bool dark)
{
    // The section always works on the process-wide shared log.
    return new LogsSection(TranscriptionLog::shared(), theme, dark);
}
