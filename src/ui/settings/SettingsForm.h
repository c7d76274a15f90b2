#pragma once

#include "ui/theme/Theme.h"

#include <QFont>
#include <QWidget>

class QLabel;
class QVBoxLayout;

// Pieces of the settings window's grouped forms.
namespace SettingsForm {

inline constexpr int rowHorizontalPadding = 14;
inline constexpr int rowVerticalPadding = 9;
inline constexpr double cornerRadius = 10;

// Plain text (never rich text) in a font and colour, wrapping when it is long.
QLabel* text(const QString& text, const QFont& font, const QColor& color, bool wrap = false);
// A note under a control: caption font, in a colour.
QLabel* note(const QString& text, const QColor& color);
// A label, a flexible space and a trailing widget.
QWidget* labelledRow(const QString& label, QWidget* trailing, const Theme& theme, bool dark);
// A form that scrolls, with a slim scroll bar in the theme's colours: the groups go into content.
QWidget* scrollingForm(QVBoxLayout*& content, const Theme& theme, bool dark);

}  // namespace SettingsForm

// One rounded group of a grouped form, with an optional title above it. Rows are separated by
// hairlines; a hidden row takes no room and no line.
class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    SettingsGroup(const QString& title, const Theme& theme, bool dark, QWidget* parent = nullptr);

    // A new row holding content; returns the row.
    QWidget* addRow(QWidget* content);
    // Below the last row's content, inside the same row (notes, previews).
    void addToLastRow(QWidget* content, int spacing = 4);

    QWidget* box() const;

private:
    class Box;
    Box* m_box;
    QVBoxLayout* m_rows;
    QWidget* m_lastRow = nullptr;
};
