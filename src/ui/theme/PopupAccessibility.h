#pragma once

// Qt's accessibility root leaves popup windows out of the application's children, so a screen
// reader never finds Kiv's status window (a popup, which keeps the focused field of a dictation
// focused). Installed once after the application object exists, the root also lists the popups
// that show and stand alone (no parent widget; a menu or a combo box's list stays with the control
// it belongs to). Such a popup, like each window of Kiv's own (Settings, the guide), is a window
// there, named by its title, not the filler Qt makes of a plain widget.
class QWidget;

namespace PopupAccessibility {
void install();
// A widget that paints its text itself is read as that text (a label), not as a window or a
// filler. Called before the widget is first named: Qt chooses its role once.
void readAsText(QWidget* widget);
}
