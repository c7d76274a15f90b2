#pragma once

class QColor;
class QFont;
class QLabel;
class QString;
class QWidget;

// A label that shows its text literally (never as rich text) in one colour. The colour holds
// inside a button too, where a label would otherwise paint with the button's text role. A text
// that carries word joiners names the label without them; a caller that changes such a text
// later names it again.
QLabel* plainLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
