#pragma once

#include "system/TranscriptionLogEntry.h"
#include "ui/settings/SectionStyle.h"
#include "ui/theme/Theme.h"

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QStyledItemDelegate>
#include <QWidget>
#include <memory>

class QLabel;
class QListView;
#include <QMessageBox>
class QPushButton;
class QStackedLayout;
#include <QVariantAnimation>
class TranscriptionLog;

// The age of a log entry in abbreviated units ("5 min. ago"), worded by ICU for a locale.
class RelativeAgeFormatter {
public:
    // localeName as ICU spells it ("en_US", "de"); empty for the process's locale.
    explicit RelativeAgeFormatter(const QString& localeName = {});
    ~RelativeAgeFormatter();
    RelativeAgeFormatter(const RelativeAgeFormatter&) = delete;
    RelativeAgeFormatter& operator=(const RelativeAgeFormatter&) = delete;

    // Created on first use for the process's locale and shared by all rows.
    static RelativeAgeFormatter& shared();

    // The largest whole unit between the two moments (seconds since 2001-01-01 UTC); past when
    // date is before now.
    QString text(double date, double now) const;

    enum class Unit { second, minute, hour, day, week, month, year };
    struct Offset {
        Unit unit = Unit::second;
        qint64 value = 0;  // negative in the past
        bool operator==(const Offset&) const = default;
    };
    // The unit and count the text is made of; calendar months and years in local time.
    static Offset offset(double date, double now);

private:
    struct Icu;
    std::unique_ptr<Icu> m_icu;
};

// How one dictation of the log is shown.
namespace LogRows {
constexpr double verticalPadding = 4;
constexpr double horizontalPadding = 12;
constexpr int collapsedLines = 6;

// The dot's colour from the recognition's confidence (0 best, more negative worse).
QColor confidenceColor(double confidence, const SectionPalette& palette);
// "—" for an empty text.
QString shownText(const QString& text);
// "3 dictations"; one entry reads "1 dictation".
QString countText(qsizetype count);

// Height of text wrapped at width, up to maxLines lines (0: all); clamped tells whether lines
// were left out.
struct TextHeight {
    double height = 0;
    int lines = 0;
    bool clamped = false;
};
TextHeight measure(const QString& text, const QFont& font, double width, int maxLines);
QString withLineBreaks(QString text);

struct Layout {
    QRectF dot;
    QRectF badge;
    QRectF age;
    QRectF capturedLabel;
    QRectF capturedText;
    QRectF divider;
    QRectF outputLabel;
    QRectF outputText;
    double height = 0;
};
Layout layout(const TranscriptionLogEntry& entry, double width, bool expanded);
}  // namespace LogRows

// The log's entries as shown, each with its own expanded flag (collapsed at first).
class LogListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { EntryRole = Qt::UserRole + 1, ExpandedRole, ProgressRole };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    const QList<TranscriptionLogEntry>& entries() const { return m_entries; }
    void setEntries(QList<TranscriptionLogEntry> entries);

private:
    QList<TranscriptionLogEntry> m_entries;
    QList<bool> m_expanded;
    // How far the row is drawn open, 0 to 1; follows the expanded flag over the animation.
    QList<double> m_progress;
};

// Paints a log row; a click anywhere on it asks for it to expand or collapse.
class LogRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    LogRowDelegate(const SectionPalette& palette, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
    void forgetHeights() { m_heights.clear(); }

signals:
    void toggleRequested(const QModelIndex& index);

private:
    SectionPalette m_palette;
    // Row heights by entry id, width and expansion: laying out a long text once is enough.
    mutable QHash<QString, int> m_heights;
};

// The Logs section: the dictation history with a count and "Clear", or an empty state. Reads
// the log each time it is shown; not refreshed while shown.
class LogsSection : public QWidget {
    Q_OBJECT
public:
    LogsSection(TranscriptionLog& log, const Theme& theme, bool dark, QWidget* parent = nullptr);

    const QList<TranscriptionLogEntry>& entries() const { return m_model->entries(); }
    QListView* list() const { return m_list; }
    static constexpr int expandMs = 150;
    // The running expand or collapse animation, if any.
    QVariantAnimation* expansion() const { return m_expansion; }
    // The confirmation while it is up.
    QMessageBox* clearConfirmation() const;
    bool showClearConfirm() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void load();
    void showContent();
    void askToClear();
    void toggle(const QModelIndex& index);

    TranscriptionLog& m_log;
    LogListModel* m_model;
    QListView* m_list;
    QWidget* m_empty;
    QWidget* m_content;
    QLabel* m_count;
    QPushButton* m_clear;
    QStackedLayout* m_stack;
    QPointer<QMessageBox> m_confirm;
    QPointer<QVariantAnimation> m_expansion;
};

// The Logs section over the process-wide log.
QWidget* makeLogsSection(const Theme& theme, bool dark);
