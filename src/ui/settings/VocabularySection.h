#pragma once

#include "text/VocabularyEntry.h"
#include "ui/settings/SectionStyle.h"
#include "ui/theme/Theme.h"

#include <QAbstractListModel>
#include <QList>
#include <QRectF>
#include <QStyledItemDelegate>
#include <QWidget>

class LocalVocabularyStore;
class QListView;
class QStackedLayout;

// How one learned word is shown.
namespace VocabularyRows {
constexpr int rowHeight = 34;
constexpr int horizontalPadding = 12;

// Learned from the user's own correction, and more than a change of letter case.
bool isLearnedCorrection(const VocabularyEntry& entry);
// The whole number a badge shows. The file may hold any number: a value that is not finite
// counts as 0 and a huge one is held at the int range, so the truncation is always defined.
qint64 displayedConfidence(double confidence);
// "3x" for a learned correction; "Ready" or "Learning" for a plain term.
QString badgeText(const VocabularyEntry& entry);

struct Layout {
    QRectF original;   // empty for a plain term
    QRectF arrow;      // empty for a plain term
    QRectF corrected;
    QRectF badge;
    QRectF trash;
};
// Where the pieces of the row for entry go inside rowRect.
Layout layout(const VocabularyEntry& entry, const QRectF& rowRect);
}  // namespace VocabularyRows

// The section's list: the entries in the store's order, identified by id.
class VocabularyListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { EntryRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const QList<VocabularyEntry>& entries() const { return m_entries; }
    void setEntries(QList<VocabularyEntry> entries);
    // Removes every entry with this id, keeping the order of the rest.
    void removeId(const QString& id);

private:
    QList<VocabularyEntry> m_entries;
};

// Paints a row and turns a click on its trash symbol into deleteRequested.
class VocabularyRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    VocabularyRowDelegate(const SectionPalette& palette, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

signals:
    void deleteRequested(const VocabularyEntry& entry);

private:
    SectionPalette m_palette;
};

// The Vocabulary section: the learned words, each with a delete button, or an empty state.
// Reads the store's entries each time it is shown; not refreshed while shown.
class VocabularySection : public QWidget {
    Q_OBJECT
public:
    VocabularySection(LocalVocabularyStore& store, const Theme& theme, bool dark, QWidget* parent = nullptr);

    const QList<VocabularyEntry>& vocabulary() const { return m_model->entries(); }
    // Deletes on a later turn of the main thread; the caller does not wait.
    void deleteVocabulary(const VocabularyEntry& entry);
    QListView* list() const { return m_list; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void load();
    void showContent();

    LocalVocabularyStore& m_store;
    VocabularyListModel* m_model;
    QListView* m_list;
    QWidget* m_empty;
    QWidget* m_group;
    QStackedLayout* m_stack;
};

// The Vocabulary section over the process-wide store.
QWidget* makeVocabularySection(const Theme& theme, bool dark);
