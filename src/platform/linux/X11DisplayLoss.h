#pragma once

#include <QString>

struct _XDisplay;

// When the X server goes away, Qt's xcb platform and Xlib end the process with exit(1) from
// wherever they noticed: exit() then runs the static destructors under Kiv's threads still at
// work (recognition, sound, D-Bus), which can crash on the way out. Kiv ends at once instead,
// with a line in its log and exit status 1. This is the one policy for every X connection of the
// process, Qt's and each of our own: Xlib's handler of a broken display is one for the whole
// process, so no connection can lose its display and let the process go on.
class X11DisplayLoss {
public:
    // Watches Qt's own connection to the X server; call once the application object exists.
    static void install();
    // Ends Kiv the same way when this Xlib display of our own breaks.
    static void watch(_XDisplay* display);
    // The message Qt prints when its X connection broke.
    static bool isLossMessage(const QString& message);
    // Says why in the log and ends the process without running destructors.
    [[noreturn]] static void end();
};
