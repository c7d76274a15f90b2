#pragma once

// Include after the Qt headers: Xlib defines macros (KeyPress, FocusIn, None) that Qt uses as names.

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

#include <X11/Xlib.h>

// Waits for the X server, not for time: polls until the condition holds (at most limitMs, far
// more than it takes on a machine whose every core is busy twice over).
// With a display, each round also flushes our requests so replies can arrive.
inline bool waitUntil(Display* display, const std::function<bool()>& condition, int limitMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (display)
            XSync(display, False);
    }
    return true;
}
