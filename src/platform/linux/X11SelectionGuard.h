#pragma once

#include "platform/linux/SelectionTransfer.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

struct xcb_connection_t;
class QMimeData;

// Kiv's own server for the X11 selections this application owns (CLIPBOARD, and PRIMARY where
// Qt holds it), in place of Qt's, as `xclip -i` serves: each target's bytes are made once per
// ownership from what Qt holds in this process, and every reader and every pair of a MULTIPLE
// request is answered from that one copy, in pieces of about 1 MiB where it is large. Qt never
// sees a request for these selections (Qt 6.4 reads a MULTIPLE list twice, and a client that
// rewrites it in between overruns its heap; it also cuts a reader that lets a piece lie 5 s).
// The work per request does not grow with the requests in flight; readers in pieces are bounded
// and refused past the bound.
class X11SelectionGuard : public QObject, public QAbstractNativeEventFilter {
public:
    // The most pairs answered at once; applications ask for a handful.
    static constexpr quint32 maxPairs = 64;
    // The size of a piece, and the most a reply carries whole.
    static constexpr qsizetype pieceBytes = qsizetype(1) << 20;
    // The most readers served in pieces at once; past it, a request is refused.
    static constexpr int maxTransfers = 256;
    // A reader that takes nothing for this long is given up, while we run...
    static constexpr std::chrono::milliseconds idleLimit{45000};
    // ...and while we end, counted from the moment its piece went out.
    static constexpr std::chrono::milliseconds endingIdleLimit{10000};
    // The most an ending of Kiv waits for readers in pieces, however they go on.
    static constexpr std::chrono::milliseconds finishLimit{20000};

    // What becomes of the transfers under way when another client takes the selection: Kiv's own
    // end them, since the reader's next paste may use the same window and property; a keeper's
    // loss is its end, and they are finished.
    enum class OnLoss { endTransfers, finishTransfers };

    // Serves this application's selections on X11; once per application, nothing elsewhere.
    static void install(OnLoss onLoss = OnLoss::endTransfers);
    // From now on a lost selection leaves the transfers under way to finishTransfers: Kiv is
    // handing the clipboard on.
    static void beginEnding();
    // For an application that is ending: runs the event loop (no socket notifiers, no input)
    // until every transfer in pieces under way has been served to its end, or its reader has
    // taken no piece for endingIdleLimit, or `limit` has passed. A reader whose window is the
    // root is not waited for.
    static void finishTransfers(std::chrono::milliseconds limit = finishLimit);
    // For tests: idleLimit and endingIdleLimit, shorter or longer.
    static void setTimeLimitsForTest(std::chrono::milliseconds idle, std::chrono::milliseconds endingIdle);

    // Called with the requestor's window each time another client is given data of the
    // CLIPBOARD we own (a list of targets or a timestamp is no read). Returns an id for removal.
    using ReadWatcher = std::function<void(quint32 requestor)>;
    static int watchClipboardReads(ReadWatcher watcher);
    static void unwatchClipboardReads(int id);

    // Whether the server is reading Qt's data in this process to make its copy: no paste.
    static bool makingItsCopy();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // One target of what we own, made from Qt's data for it on first use.
    struct Offer {
        quint32 target = 0;
        QString source;  // the MIME type it is made from
        enum class Made { asIs, latin1, mozUrl } made = Made::asIs;
        quint8 format = 8;
        bool ready = false;
        QByteArray data;
    };
    // What we own of one selection.
    struct Owned {
        QPointer<const QMimeData> source;  // Qt's data, while Qt owns the selection
        quint32 time = 0;  // when we took it, as the server said; 0 when unknown
        bool built = false;
        QList<Offer> offers;
    };
    // A target served to a reader in pieces, keyed by the reader's window and property.
    struct Transfer {
        int selection = 0;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;  // shares the offer's bytes
        SelectionTransfer steps;
        QDeadlineTimer idle;
    };
    using Key = std::pair<quint32, quint32>;
    // A reader's window we follow: the events we followed on it before, and its transfers.
    struct Watched {
        quint32 before = 0;
        int transfers = 0;
    };

    X11SelectionGuard(xcb_connection_t* connection, OnLoss onLoss, QObject* parent);
    static X11SelectionGuard* instance();
    int selectionIndex(quint32 selection) const;
    bool isOurs(quint32 window) const;
    void sourceChanged(int selection);
    bool build(int selection);
    quint32 intern(const QString& name);
    const QByteArray& bytesOf(Offer& offer, const QMimeData& source);
    void handleRequest(const void* message);
    // Writes the answer for one target into the reader's property; false when refused.
    bool put(int selection, quint32 requestor, quint32 target, quint32 property, bool& read);
    bool startTransfer(int selection, quint32 requestor, quint32 property, quint32 type, quint8 format,
        const QByteArray& data);
    // Takes the event to the transfer at `key`, writes what it says, and lets it go once ended.
    void step(const Key& key, SelectionTransfer::Event event);
    void endTransfer(const Key& key);
    void selectionLost(int selection);
    bool watch(quint32 window);
    void unwatch(quint32 window);
    void handlePropertyChange(const void* message);
    void dropIdle();
    void notifyReads(quint32 requestor);

    xcb_connection_t* m_connection;  // Qt's own, which the requests arrive on
    OnLoss m_onLoss;
    bool m_ending = false;
    quint32 m_root = 0;
    quint32 m_idBase = 0;
    quint32 m_idMask = 0;
    quint32 m_selections[2] = {};  // CLIPBOARD, PRIMARY
    quint32 m_multiple = 0;
    quint32 m_incr = 0;
    quint32 m_targets = 0;
    quint32 m_timestamp = 0;
    quint32 m_saveTargets = 0;
    quint8 m_xfixesEvent = 0;  // the first event of XFIXES, 0 without it
    qsizetype m_piece = 0;
    Owned m_owned[2];
    QHash<QString, quint32> m_atoms;
    QHash<Key, Transfer> m_transfers;
    QHash<quint32, Watched> m_watched;
    QTimer m_idleCheck;
    QMap<int, ReadWatcher> m_readWatchers;
    int m_nextWatcher = 1;
    bool m_refusedMany = false;  // said once per burst
    bool m_makingCopy = false;
};
