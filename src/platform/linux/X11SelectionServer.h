#pragma once

#include "platform/linux/SelectionOffers.h"
#include "platform/linux/SelectionTransfer.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMimeData>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

struct xcb_connection_t;
class QSocketNotifier;

// Kiv's own server for the X11 selections this application owns (CLIPBOARD, and PRIMARY where
// Qt holds it), in place of Qt's, as `xclip -i` serves: what we offer (SelectionOffers) is made
// once per ownership from what Qt holds in this process, and every reader and every pair of a
// MULTIPLE request is answered from that one copy, in pieces of about 1 MiB where it is large.
// Qt never sees a request for these selections (Qt 6.4 reads a MULTIPLE list twice, and a client
// that rewrites it in between overruns its heap; it also cuts a reader that lets a piece lie
// 5 s). Requests arrive on Qt's connection; everything we write to other clients' windows goes
// out on a connection of the server's own, whose events (the readers' property changes) it reads
// itself, in order: each change is known for what it is before it moves a transfer
// (PropertyWrites), and a piece is written only while the reader's delete is the last change of
// its property. The work per request does not grow with the requests in flight; readers in
// pieces are bounded and refused past the bound.
class X11SelectionServer : public QObject, public QAbstractNativeEventFilter {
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
    // In place of idleLimit and endingIdleLimit while set; both zero puts the constants back.
    static void setTimeLimitsForTest(std::chrono::milliseconds idle, std::chrono::milliseconds endingIdle);

    // A request for the data of a selection we own, told to the watchers: by another client
    // through this server, or by this process itself (a paste into a field of our own window;
    // `requestor` is then a window id of our own client). A list of targets or a timestamp is no
    // read.
    struct Read {
        QClipboard::Mode selection = QClipboard::Clipboard;
        quint32 requestor = 0;
        bool served = false;  // refused: asked of an earlier owner, or past the bound of readers
    };
    using ReadWatcher = std::function<void(const Read&)>;
    // Returns an id for removal; works without a server too (for reads in this process).
    static int watchReads(ReadWatcher watcher);
    static void unwatchReads(int id);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // A target served to a reader in pieces, keyed by the reader's window and property.
    struct Transfer {
        quint64 id = 0;
        int selection = 0;
        quint32 type = 0;
        quint8 format = 8;
        QByteArray data;  // shares the offer's bytes
        SelectionTransfer steps;
        QDeadlineTimer idle;
    };
    using Key = std::pair<quint32, quint32>;
    // A reader's window we follow on our own connection, while it has transfers.
    struct Watched {
        int transfers = 0;
    };
    enum class Landed { written, occupied, gone };

    X11SelectionServer(xcb_connection_t* connection, xcb_connection_t* link, OnLoss onLoss, QObject* parent);
    ~X11SelectionServer() override;
    friend class SelectionContents;
    static X11SelectionServer* instance();
    static void tell(const Read& read);
    int selectionIndex(quint32 selection) const;
    bool isOurs(quint32 window) const;
    void sourceChanged(int selection);
    quint32 intern(const QString& name);
    void handleRequest(const void* message);
    // Writes the answer for one target into the reader's property; false when refused.
    bool put(int selection, quint32 requestor, quint32 target, quint32 property, bool& asksData);
    bool startTransfer(int selection, quint32 requestor, quint32 property, const SelectionOffers::Answer& answer);
    // A write into a reader's property, known in the ledger.
    void write(quint32 window, quint32 property, quint64 transfer, quint32 type, quint8 format, const char* data,
        qsizetype bytes);
    // A piece written only while the reader's delete is the last change of the property, with
    // nobody else writing meanwhile.
    Landed writeIfAbsent(const Key& key, const Transfer& transfer, const char* data, qsizetype bytes);
    // Takes the event to the transfer at `key`, writes what it says, and lets it go once ended.
    void step(const Key& key, SelectionTransfer::Event event);
    void endTransfer(const Key& key);
    void selectionLost(int selection);
    bool watch(quint32 window);
    void unwatch(quint32 window);
    void handlePropertyChange(const void* message);
    void passed(quint32 sequence);
    // Takes the events of our own connection, in order, those read meanwhile first.
    void pump();
    void handleLinkEvent(const void* message);
    void dropIdle();
    std::chrono::milliseconds idleFor() const;

    xcb_connection_t* m_connection;  // Qt's own, which the requests arrive on
    xcb_connection_t* m_link;        // ours: every write, notice and watch of a reader's window
    QSocketNotifier* m_linkReady = nullptr;
    std::deque<void*> m_backlog;  // xcb events  // read off our connection, not yet taken
    bool m_pumping = false;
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
    quint8 m_xfixesEvent = 0;  // the first event of XFIXES, 0 without it
    qsizetype m_piece = 0;
    std::optional<SelectionOffers> m_offers[2];
    QHash<QString, quint32> m_atoms;
    QHash<Key, Transfer> m_transfers;
    QHash<quint64, Key> m_transferKeys;
    quint64 m_nextTransfer = 1;
    PropertyWrites m_writes;
    QHash<quint32, Watched> m_watched;
    QTimer m_idleCheck;
    bool m_refusedMany = false;  // said once per burst
};

// What this application puts on a selection itself. A read of it in this process (a paste into a
// field of our own window) is told to the server's watchers; Kiv's own reads use ownData.
class SelectionContents : public QMimeData {
public:
    explicit SelectionContents(QClipboard::Mode selection = QClipboard::Clipboard)
        : m_selection(selection)
    {
    }
    // A format's bytes read for ourselves (a snapshot, the server's copy): no paste.
    QByteArray ownData(const QString& format) const;

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    QClipboard::Mode m_selection;
    mutable bool m_ownRead = false;
};
