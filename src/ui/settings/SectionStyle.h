#pragma once

#include "ui/theme/Theme.h"

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;

// The colours of the settings sections, resolved for one appearance. Tertiary text and the
// quaternary fill are the theme's own colours made fainter.
struct SectionPalette {
    QColor primary;
    QColor secondary;
    QColor tertiary;
    QColor quaternary;
    QColor accent;
    QColor success;
    QColor warning;
    QColor danger;
    QColor groupFill;  // the rounded group behind a list or a form section
    QColor separator;

    static SectionPalette from(const Theme& theme, bool dark);
};

namespace SectionFonts {
QFont body(QFont::Weight weight = QFont::Normal);  // 13 px
QFont callout();                                   // 12 px
QFont subheadline();                               // 12 px medium
QFont caption();                                   // 11 px
QFont caption2(QFont::Weight weight = QFont::Normal);  // 10 px
QFont sectionHeader();                             // 12 px semibold
}  // namespace SectionFonts

namespace SectionText {
// At most maxChars UTF-16 units from the start, never cutting a character cluster; the whole
// text when it is shorter. Lets a view measure or elide a very long text by its visible part.
QString displayPrefix(const QString& text, int maxChars);
// One line fitting width, ending with "…" when cut; looks only at the start of a long text.
QString elided(const QString& text, const QFont& font, double width);
// A label that shows its text literally (never as rich text).
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
void setColor(QWidget* widget, const QColor& color);
}  // namespace SectionText

// The platform's empty state: a large symbol, a title and a description, centred.
class SectionEmptyState : public QWidget {
    Q_OBJECT
public:
    SectionEmptyState(const QString& title, const QString& symbol, const QString& description,
        const SectionPalette& palette, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_symbolColor;
};

// A rounded group (inset list, form section) painted behind its children.
class SectionGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr double radius = 10;
    explicit SectionGroup(const QColor& fill, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
};
