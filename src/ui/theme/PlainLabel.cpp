/*
 * Builds a QLabel that shows plain text in one font and one WindowText colour, and gives it an
 * accessible name only when accessibleText changes the text.
 */
#include "ui/theme/PlainLabel.h"

#include "ui/theme/AccessibleText.h"

#include <QLabel>

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // Qt names a label by its text, joiners and all.
    if (const QString spoken = accessibleText(text); spoken != text)
        label->setAccessibleName(spoken);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    // The label paints with its foreground role, so pinning that role to WindowText makes the
    // palette colour set just above the one it uses.
    label->setForegroundRole(QPalette::WindowText);
    return label;
}
