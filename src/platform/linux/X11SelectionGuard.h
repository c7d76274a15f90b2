#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

struct xcb_connection_t;

// Stands before Qt's X11 clipboard, which trusts what another client asks of the selections we own:
// Qt 6.4 copies a MULTIPLE request's list of formats into a buffer sized for whole pairs (an odd
// number of atoms overruns the heap) and answers every pair in it on the main thread, however
// many. A MULTIPLE whose list is not whole pairs, is longer than any application asks, or cannot
// be read is refused here; Qt answers the rest as before.
class X11SelectionGuard : public QObject, public QAbstractNativeEventFilter {
public:
    // The most pairs answered at once; applications ask for a handful.
    static constexpr quint32 maxPairs = 64;

    // Guards this application's selections on X11; once per application, nothing on other platforms.
    static void install();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11SelectionGuard(xcb_connection_t* connection, quint32 multiple, QObject* parent);

    xcb_connection_t* m_connection;  // Qt's own, which the requests arrive on
    quint32 m_multiple;
};
