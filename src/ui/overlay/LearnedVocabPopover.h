#pragma once

#include "text/VocabularyEntry.h"
#include "ui/theme/Theme.h"

#include <QList>
#include <QPolygonF>
#include <QWidget>

class LocalVocabularyStore;
class QScrollArea;
class QVBoxLayout;

// The learned corrections, each with a button that forgets it. The list is a snapshot taken
// when the popover opens and after each forget.
class LearnedVocabPopover : public QWidget {
    Q_OBJECT
public:
    LearnedVocabPopover(const Theme& theme, bool dark, LocalVocabularyStore* store, QWidget* parent = nullptr);

    const QList<VocabularyEntry>& entries() const { return m_entries; }
    QScrollArea* list() const { return m_scroll; }

    static constexpr int popoverWidth = 300;
    static constexpr int maximumListHeight = 240;
    static constexpr int arrowHeight = 8;
    static constexpr int arrowHalfWidth = 9;
    static constexpr int arrowInset = 10;

    // The arrow under the body, pointing down at a point `anchorX` from the popover's left edge;
    // kept clear of the corners when the anchor lies near or past an edge. Base left, tip, base right.
    static QPolygonF arrowShape(QSizeF popoverSize, double anchorX);
    // Places the popover above `anchor` (global), tip on it, inside `screen` where it can.
    void pointAt(QPoint anchor, const QRect& screen);
    double arrowX() const { return m_arrowX; }

    // Takes the store's entries again and redraws.
    void reload();
    void forget(const QString& id);

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* row(const VocabularyEntry& entry);

    Theme m_theme;
    bool m_dark;
    LocalVocabularyStore* m_store;
    QList<VocabularyEntry> m_entries;
    QVBoxLayout* m_layout;
    QWidget* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    double m_arrowX = popoverWidth / 2.0;
};
