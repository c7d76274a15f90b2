#pragma once

#include "ui/theme/Theme.h"

class QAbstractButton;
class QPainter;
class QPainterPath;

// Keyboard use of the views' own buttons: reached with Tab, pressed with Space, Return or Enter,
// and ringed while they hold the focus.
namespace KeyboardFocus {

// Tab reaches the button (a click leaves the focus where it was, so a field being dictated into
// keeps it), and Return and Enter press it as Space does.
void makeTabbable(QAbstractButton* button);
// Return and Enter press the button as Space does; its focus policy is left as it is.
void pressOnReturn(QAbstractButton* button);

// The ring around a focused control, just inside its outline.
void drawRing(QPainter& painter, const QPainterPath& outline, const Theme& theme, bool dark);

// A style-sheet rule that rings a focused flat push button of that class in the accent colour
// (a transparent border at rest, so the button keeps its size).
QString ringStyle(const QString& selector, const Theme& theme, bool dark, int radius = 4);

}  // namespace KeyboardFocus
