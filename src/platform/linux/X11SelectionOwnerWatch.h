#pragma once

#include <QObject>

class QSocketNotifier;
struct _XDisplay;

// Who owns the X11 CLIPBOARD, as the X server says, told at every change (XFixes) on a connection
// of our own. Qt's own idea of whether it owns the clipboard is a cache that a selection taken
// from it while it had no owner for a moment (a clear before a copy) leaves believing it does.
class X11SelectionOwnerWatch : public QObject {
    Q_OBJECT
public:
    // Connects to the display of DISPLAY.
    explicit X11SelectionOwnerWatch(QObject* parent = nullptr);
    ~X11SelectionOwnerWatch() override;

    // False without an X display or its XFixes extension.
    bool isAvailable() const { return m_display != nullptr; }
    // The owner's window now, asked of the server; 0 when the clipboard has no owner.
    unsigned long owner();
    // Whether the window is one of this process's Qt (xcb) connection.
    static bool isQtWindow(unsigned long window);

signals:
    // The clipboard changed hands: its new owner's window, 0 when it has none now.
    void ownerChanged(unsigned long owner);

private:
    void readEvents();

    _XDisplay* m_display = nullptr;
    int m_eventBase = 0;
    unsigned long m_clipboard = 0;
    QSocketNotifier* m_notifier = nullptr;
};
