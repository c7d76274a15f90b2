#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>

#include <chrono>
#include <memory>

struct xcb_connection_t;

// Serves what other clients ask of the selections this application owns on X11, in place of Qt's
// own answer, which trusts the requestor: Qt 6.4 reads a MULTIPLE request's list twice (a client
// that rewrites it between the reads overruns Qt's heap), answers any number of pairs on the main
// thread, and gives up a reader that takes a piece of a large format (INCR) more than 5 s after the
// last one. Here Qt only converts: each format is asked of Qt for a window of our own and read
// from there; the reply to the requestor, in pieces where it is large, is ours. A MULTIPLE list is
// read once, bounded, and that copy is the one answered. A reader in pieces is served for as long
// as its window lives.
class X11SelectionGuard : public QObject, public QAbstractNativeEventFilter {
public:
    // The most pairs answered at once; applications ask for a handful.
    static constexpr quint32 maxPairs = 64;
    // While ending, a reader that takes no piece for this long is given up.
    static constexpr std::chrono::milliseconds transferLimit{5000};
    // The most an ending waits for readers in pieces, however they go on.
    static constexpr std::chrono::milliseconds finishLimit{20000};
    // The most readers served in pieces at once; past it, the one that took a piece least lately goes.
    static constexpr int maxTransfers = 64;

    // Guards this application's selections on X11; once per application, nothing on other platforms.
    static void install();
    // For an application that is ending: runs the event loop (no socket notifiers, no input)
    // until every transfer in pieces under way has been served to its end, or its reader has
    // taken no piece for transferLimit, or finishLimit has passed. A reader whose window is the
    // root is not waited for.
    static void finishTransfers();

    // The client's window a request into `window` converts for, when it is one of ours; else
    // `window` itself. Qt sees only our windows ask: who read is the client that asked us.
    static quint32 askedFor(quint32 window);
    // Whether a format Qt converted is still on its way to the client that asked: until it has
    // gone out, that client is still waiting for us.
    static bool answering();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // What another client asked: one format, or the pairs of a MULTIPLE list, answered together.
    struct Request;
    // One format of a request, which Qt converts into a window of ours.
    struct Conversion {
        std::shared_ptr<Request> request;
        int pair = 0;
        bool pulling = false;  // Qt sends it in pieces
        quint32 target = 0;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;
        QDeadlineTimer quiet;
    };
    // A format served to a reader in pieces.
    struct Transfer {
        quint32 requestor = 0;
        quint32 property = 0;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;
        qsizetype offset = 0;
        bool ended = false;  // the end marker is up
        QDeadlineTimer quiet;  // until when, while ending, it counts as under way
    };

    X11SelectionGuard(xcb_connection_t* connection, QObject* parent);
    bool handleRequest(const void* event);
    void handleConverted(const void* event);
    void handlePropertyChange(const void* event);
    void convert(const std::shared_ptr<Request>& request, int pair, quint32 owner);
    void finishConversion(quint32 window, bool converted);
    void answer(Request& request);
    bool startTransfer(quint32 requestor, quint32 property, quint32 type, quint8 format, const QByteArray& data);
    void sendPiece(Transfer& transfer);
    void endTransfer(qsizetype index);
    void dropQuietConversions();
    bool readProperty(quint32 window, quint32 property, bool remove, quint32& type, quint8& format, QByteArray& data);

    xcb_connection_t* m_connection;  // Qt's own, which the requests arrive on
    quint32 m_root = 0;
    quint32 m_multiple = 0;
    quint32 m_incr = 0;
    quint32 m_clipboard = 0;
    quint32 m_converted = 0;  // the property of ours Qt converts into
    qsizetype m_piece = 0;    // the most one request carries
    QHash<quint32, Conversion> m_conversions;  // by the window of ours Qt converts into
    QList<Transfer> m_transfers;
    QHash<quint32, quint32> m_masks;  // a reader's window: the events we followed on it before
};
