#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardReadLimits.h"

#include <QList>
#include <QString>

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

private:
    // Gives up a transfer under way: later answers to it go nowhere.
    void abandonTransfer();

    Limits m_limits;
    Display* m_display = nullptr;
    unsigned long m_window = 0;
};
