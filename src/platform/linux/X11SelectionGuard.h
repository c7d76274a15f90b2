#pragma once

#include <QAbstractNativeEventFilter>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>

#include <chrono>

struct xcb_connection_t;

// Stands before Qt's X11 clipboard, which trusts what another client asks of the selections we own:
// Qt 6.4 copies a MULTIPLE request's list of formats into a buffer sized for whole pairs (an odd
// number of atoms overruns the heap) and answers every pair in it on the main thread, however
// many. A MULTIPLE whose list is not whole pairs, is longer than any application asks, or cannot
// be read is refused here; Qt answers the rest as before.
// It also notes who asks: Qt serves a large format in pieces (INCR) from the event loop, and an
// application that ends with such a transfer under way would leave its reader with a cut item.
class X11SelectionGuard : public QObject, public QAbstractNativeEventFilter {
public:
    // The most pairs answered at once; applications ask for a handful.
    static constexpr quint32 maxPairs = 64;
    // A reader that takes no piece for this long is given up, as Qt itself gives it up.
    static constexpr std::chrono::milliseconds transferLimit{5000};

    // Guards this application's selections on X11; once per application, nothing on other platforms.
    static void install();
    // For an application that is ending: runs the event loop (no socket notifiers, no input)
    // until every transfer in pieces under way has been served to its end, or its reader has
    // taken nothing for transferLimit.
    static void finishTransfers();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11SelectionGuard(xcb_connection_t* connection, quint32 multiple, QObject* parent);
    // Whether Qt still follows the requestor's properties, which it does from the start of a
    // transfer in pieces to its end.
    bool servingTo(quint32 requestor);
    void noteRequestor(quint32 requestor);

    xcb_connection_t* m_connection;  // Qt's own, which the requests arrive on
    quint32 m_multiple;
    // Who asked lately, and until when each one's transfer, if any, counts as under way.
    QHash<quint32, QDeadlineTimer> m_requestors;
};
