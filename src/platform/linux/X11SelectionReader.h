#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardReadLimits.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

typedef struct _XDisplay Display;

// Reads another application's CLIPBOARD on a connection of its own, within the read limits: Qt's
// clipboard waits five seconds for every format an owner does not answer, on the main thread, and
// copies any amount.
class X11SelectionReader {
public:
    using Limits = ClipboardReadLimits;
    struct Snapshot {
        PasteboardItem item;  // the formats worth restoring, in the owner's order
        // What kept the item from being the whole clipboard; it lacks formats unless none.
        Pasteboard::Shortfall shortfall = Pasteboard::Shortfall::none;
    };

    explicit X11SelectionReader(Limits limits);
    ~X11SelectionReader();
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // False without an X server to talk to.
    bool isAvailable() const { return m_display != nullptr; }
    Snapshot read();
    // Whether a clipboard manager offers to take the clipboard over from an owner that ends.
    bool clipboardManagerRuns() const;

    // The name a target is kept under, or empty when it is not worth restoring (the selection
    // protocol's own targets, legacy text forms that a restored text/plain offers again).
    static QString restorableName(const QString& target, bool ownerOffersPlainText);
    // Runs each time a piece of a transfer in pieces has been read, on the reading thread: lets a
    // test make Kiv's own reading slow. Returns the one it replaced.
    static std::function<void()> setAfterPiece(std::function<void()> hook);

private:
    Snapshot readOnce();
    // Gives up a transfer under way (`inPieces` when its owner sends it in pieces) for `why`:
    // later answers to it go to a window of their own.
    void abandonTransfer(bool inPieces, unsigned long owner, Pasteboard::Shortfall why);
    // Makes room for one more window given up on a read of `owner`, the clipboard's owner now:
    // windows go only once their owner has lost the clipboard. False when every kept window is
    // still that owner's, unanswered.
    bool roomForLeftover(unsigned long owner);
    // Takes what owners still send to given-up windows, and lets each window go once its owner
    // is done with it. An owner answering late writes to the window it was given: had that
    // window gone, many an owner would end on the error and take the user's clipboard with it,
    // and one sending in pieces would wait for us forever, serving nobody else.
    void takeLeftoverPieces();
    // Whether the event was for a given-up window; it is handled when so.
    bool takeLeftover(const union _XEvent& event);
    static int isLeftoverPiece(Display*, union _XEvent* event, char* reader);
    unsigned long newWindow();

    struct Leftover {
        unsigned long window = 0;
        unsigned long owner = 0;  // the clipboard's owner when it was asked
        bool inPieces = false;  // its owner announced a transfer in pieces
        Pasteboard::Shortfall why = Pasteboard::Shortfall::none;  // why it was given up
    };

    Limits m_limits;
    Display* m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_property = 0;
    unsigned long m_incr = 0;
    QList<Leftover> m_leftovers;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
