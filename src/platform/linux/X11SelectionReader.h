#pragma once

#include "platform/Pasteboard.h"

#include <QList>
#include <QString>

#include <chrono>

typedef struct _XDisplay Display;

// Reads another application's CLIPBOARD on a connection of its own, within a time and a size
// budget: Qt's clipboard waits five seconds for every format an owner does not answer, on the
// main thread, and copies any amount.
class X11SelectionReader {
public:
    struct Limits {
        std::chrono::milliseconds budget{300};  // the whole snapshot
        qint64 maxBytes = qint64(32) << 20;     // formats past this are left out
    };
    struct Snapshot {
        PasteboardItem item;    // the formats worth restoring, in the owner's order
        bool timedOut = false;  // the owner stopped answering; the item lacks formats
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
