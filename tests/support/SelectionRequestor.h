#pragma once

#include <QByteArray>
#include <QList>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

typedef struct _XDisplay Display;

// Another X client asking the CLIPBOARD's owner for its formats, on a connection of its own, as any
// application may: plain conversions, and MULTIPLE with whatever list of atoms it is given.
class SelectionRequestor {
public:
    SelectionRequestor();
    ~SelectionRequestor();
    SelectionRequestor(const SelectionRequestor&) = delete;
    SelectionRequestor& operator=(const SelectionRequestor&) = delete;

    bool isConnected() const { return m_display != nullptr; }
    // Shows our window and gives it the input focus, as the window being pasted into has it.
    bool takeFocus();
    unsigned long window() const { return m_window; }
    quint32 atom(const char* name);

    enum class Answer { answered, refused, none };
    // MULTIPLE with this list (pairs of target and property, when well formed) in our property;
    // `none` when no answer came within `patience`.
    Answer askMultiple(const QList<quint32>& atoms, std::chrono::milliseconds patience);
    // One format's data; nullopt when it was refused or not answered within `patience`.
    std::optional<QByteArray> read(const char* target, std::chrono::milliseconds patience);
    // The value of a property of our window, or of the root window (atoms as 32-bit values), as
    // the owner left it.
    QByteArray value(quint32 property, bool ofRoot = false);
    unsigned long rootWindow() const;
    void deleteRootProperty(quint32 property);
    // Takes the CLIPBOARD for our window, as another application copying would.
    void takeClipboard();

    // A format sent in pieces (INCR), taken one piece at a time as a slow reader would: begin
    // asks for it and takes the owner's marker, false when the answer was refused, late or whole
    // at once. nextPiece takes the piece the owner has put up next, an empty one at the end;
    // nullopt when none came within `patience`.
    // takeAfter: how long the reader lets a piece lie before it takes it.
    // fresh: the property is cleared first; a toolkit that reuses its one property does not.
    bool beginPieces(const char* target, std::chrono::milliseconds patience, bool fresh = true);
    std::optional<QByteArray> nextPiece(
        std::chrono::milliseconds patience, std::chrono::milliseconds takeAfter = std::chrono::milliseconds(0));
    // Asks for a format into a property of the root window, as a client may, and reads no answer.
    void askIntoRoot(const char* target);
    // `count` requests sent at once, as fast as the connection takes them, for the targets in
    // turn, all into one property; the number answered (or refused) within `patience`.
    int burst(const QList<quint32>& targets, int count, std::chrono::milliseconds patience);
    // A request sent to the clipboard's owner window by this client rather than by the server,
    // naming another owner (our own window), for `target`; nothing waits for an answer.
    void sendRequestNamingAnotherOwner(const char* target);
    // Whether an answer to a request (or to one we sent ourselves) has come since the last look.
    bool answered(std::chrono::milliseconds patience);

private:
    // Polls `done` as our connection hears from the server, until it holds or `patience` passed.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience);
    Answer convert(quint32 target, quint32 property, std::chrono::milliseconds patience);
    // Takes the property's value off our window, as a reader does to ask for the next piece.
    std::optional<QByteArray> take(quint32 property, unsigned long& type);

    Display* m_display = nullptr;
    unsigned long m_window = 0;
};

// Another X client, on a connection of its own, rewriting one property of a window over and over
// until it goes: round n writes values(n) as 32-bit items.
class PropertyChurn {
public:
    PropertyChurn(unsigned long window, const char* property, std::function<QList<quint32>(int round)> values,
        std::chrono::milliseconds interval);
    ~PropertyChurn();
    PropertyChurn(const PropertyChurn&) = delete;
    PropertyChurn& operator=(const PropertyChurn&) = delete;
    int rounds() const { return m_rounds; }
    // Lists of target and property atoms of every length, mostly short so that they change often:
    // whole pairs, odd, empty, and now and then far longer than any application asks.
    static std::function<QList<quint32>(int round)> listsOfEveryLength(quint32 target, quint32 property);

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};
