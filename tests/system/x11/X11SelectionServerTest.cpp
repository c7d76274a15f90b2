// Kiv's own X11 selection server against readers on the test X server (run under
// tools/with-test-services.sh): readers that give a transfer in pieces up and ask again, that
// paste another owner's copy into the property of ours, that are destroyed part-way, that ask
// into the root window, that are too many; the end of Kiv with transfers under way, and what
// counts as a paste. The server runs where Kiv runs it: in QtPasteboard, in another process.
#include "platform/linux/X11SelectionServer.h"
#include "OwnerProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using Server = X11SelectionServer;

// Time enough for any answer on a busy machine; an owner that is gone or frozen gives none.
constexpr std::chrono::milliseconds patience(20000);

// Served in pieces: three whole ones, a short one, and the empty end.
constexpr qsizetype largeSize = 3 * Server::pieceBytes + 1000;

const QByteArray keptText("kept text");

// Another X client reading the selections through the protocol itself, on a connection of its
// own, one step at a time as the test says: nothing is waited for unless asked.
class Reader {
public:
    Reader()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c)) {
            xcb_disconnect(m_c);
            m_c = nullptr;
            return;
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_clipboard = atom("CLIPBOARD");
        m_window = xcb_generate_id(m_c);
        create();
    }
    ~Reader()
    {
        for (xcb_generic_event_t* event : m_events)
            std::free(event);
        if (m_c)
            xcb_disconnect(m_c);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool isConnected() const { return m_c != nullptr; }
    xcb_window_t window() const { return m_window; }
    xcb_window_t root() const { return m_root; }

    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply
            = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, false, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return atom;
    }

    // Destroys our window and makes a new one under the same id, as the server may hand an id out again.
    void newWindowUnderTheSameId()
    {
        xcb_destroy_window(m_c, m_window);
        create();
    }

    // Asks for `target` into `property` of `window` (ours when none); sent with the next flush.
    void ask(xcb_atom_t target, xcb_atom_t property, xcb_atom_t selection = XCB_NONE,
        xcb_timestamp_t time = XCB_CURRENT_TIME, xcb_window_t window = XCB_NONE)
    {
        // No round trip here: what the test sent before goes out with this, in one flush.
        const xcb_void_cookie_t cookie = xcb_convert_selection(m_c, window == XCB_NONE ? m_window : window,
            selection == XCB_NONE ? m_clipboard : selection, target, property, time);
        // Answers to requests sent together may come before the server took the last of them.
        if (m_unanswered++ == 0)
            m_asked = cookie.sequence;
    }
    void flush() { xcb_flush(m_c); }
    // A round trip: the server has taken everything sent before.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

    // The answer to our latest request for `target`: the property it went into, None when it was
    // refused; nullopt when none came.
    std::optional<xcb_atom_t> answer(xcb_atom_t target)
    {
        std::optional<xcb_atom_t> property;
        waitFor([&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY || event->full_sequence < m_asked)
                return false;
            const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
            if (notify->target != target)
                return false;
            property = notify->property;
            if (m_unanswered > 0)
                --m_unanswered;
            return true;
        });
        return property;
    }

    struct Value {
        xcb_atom_t type = XCB_NONE;
        quint8 format = 0;
        QByteArray data;
    };
    // The property's value, deleted as it is read when `take` (as a reader takes a piece).
    Value get(xcb_atom_t property, bool take, xcb_window_t window = XCB_NONE)
    {
        const xcb_get_property_cookie_t cookie = xcb_get_property(
            m_c, take, window == XCB_NONE ? m_window : window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 24);
        xcb_get_property_reply_t* reply = xcb_get_property_reply(m_c, cookie, nullptr);
        Value value;
        if (reply) {
            value.type = reply->type;
            value.format = reply->format;
            value.data = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                xcb_get_property_value_length(reply));
            std::free(reply);
        }
        if (take)
            m_since = cookie.sequence;
        return value;
    }
    // Sets a property of our window to 32-bit items.
    void put(xcb_atom_t property, xcb_atom_t type, const QList<quint32>& items)
    {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, property, type, 32, quint32(items.size()),
            items.constData());
    }
    // Deletes the property, with the next flush.
    void remove(xcb_atom_t property)
    {
        m_since = xcb_delete_property(m_c, m_window, property).sequence;
    }

    // Waits for the property of ours to get a new value since we last took or deleted it.
    bool newValue(xcb_atom_t property)
    {
        return waitFor([&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || event->full_sequence < m_since)
                return false;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            return notify->window == m_window && notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
        });
    }

    // A format sent in pieces: asks for it and takes the owner's size marker; false when the
    // answer was refused, late or whole at once.
    bool beginPieces(xcb_atom_t target, xcb_atom_t property)
    {
        ask(target, property);
        flush();
        return takeMarker(target, property);
    }
    bool takeMarker(xcb_atom_t target, xcb_atom_t property)
    {
        if (answer(target) != property)
            return false;
        return get(property, true).type == atom("INCR");
    }
    // The piece the owner put up next, taken; empty at the end, nullopt when none came.
    std::optional<QByteArray> nextPiece(xcb_atom_t property)
    {
        if (!newValue(property))
            return std::nullopt;
        return get(property, true).data;
    }
    // The rest of a transfer in pieces, to its empty end piece; nullopt when it was cut off.
    std::optional<QByteArray> rest(xcb_atom_t property)
    {
        QByteArray read;
        for (;;) {
            const std::optional<QByteArray> piece = nextPiece(property);
            if (!piece)
                return std::nullopt;
            if (piece->isEmpty())
                return read;
            read += *piece;
        }
    }
    // One format's data, read whole into a property of its own; nullopt when refused or unanswered.
    std::optional<QByteArray> read(xcb_atom_t target, xcb_atom_t selection = XCB_NONE)
    {
        const xcb_atom_t property = atom("KIV_TEST_READ");
        xcb_delete_property(m_c, m_window, property);
        ask(target, property, selection);
        flush();
        if (answer(target) != property)
            return std::nullopt;
        return get(property, true).data;
    }

    // The events every client follows on our window, the owner's among them.
    quint32 allEventMasks()
    {
        xcb_get_window_attributes_reply_t* reply
            = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, m_window), nullptr);
        const quint32 masks = reply ? reply->all_event_masks : 0;
        std::free(reply);
        return masks;
    }
    // Whether a client besides us follows our window: our own mask has no structure events.
    bool followedByTheOwner() { return allEventMasks() & XCB_EVENT_MASK_STRUCTURE_NOTIFY; }

    // The server's time now, as a change of our window tells it.
    xcb_timestamp_t serverTime()
    {
        const xcb_atom_t property = atom("KIV_TEST_TIME");
        const quint32 value = 0;
        m_since = xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_window, property, XCB_ATOM_INTEGER, 32, 1, &value)
                      .sequence;
        flush();
        xcb_timestamp_t time = 0;
        waitFor([&](const xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY || event->full_sequence < m_since)
                return false;
            const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (notify->atom != property)
                return false;
            time = notify->time;
            return true;
        });
        return time;
    }

    // Shows our window and gives it the input focus, as the window being pasted into has it.
    bool takeFocus()
    {
        const quint32 size[] = {40, 40};
        xcb_configure_window(m_c, m_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_map_window(m_c, m_window);
        const QDeadlineTimer deadline(patience);
        for (;;) {
            xcb_get_window_attributes_reply_t* reply
                = xcb_get_window_attributes_reply(m_c, xcb_get_window_attributes(m_c, m_window), nullptr);
            const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (viewable)
                break;
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        xcb_set_input_focus(m_c, XCB_INPUT_FOCUS_PARENT, m_window, XCB_CURRENT_TIME);
        xcb_get_input_focus_reply_t* focus = xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr);
        const bool focused = focus && focus->focus == m_window;
        std::free(focus);
        return focused;
    }
    // Takes the CLIPBOARD for our window, as another application copying does; the server
    // ignores a time earlier than the one the owner took it at.
    void takeClipboard(xcb_timestamp_t time = XCB_CURRENT_TIME)
    {
        xcb_set_selection_owner(m_c, m_window, m_clipboard, time);
        sync();
    }
    xcb_window_t clipboardOwner()
    {
        xcb_get_selection_owner_reply_t* reply
            = xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
        const xcb_window_t owner = reply ? reply->owner : XCB_NONE;
        std::free(reply);
        return owner;
    }

private:
    void create()
    {
        const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
            XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        sync();
    }
    // Takes events until `match` holds for one (which is consumed) or `patience` passed.
    bool waitFor(const std::function<bool(const xcb_generic_event_t*)>& match)
    {
        const QDeadlineTimer deadline(patience);
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_c))
                m_events.push_back(event);
            for (auto it = m_events.begin(); it != m_events.end(); ++it) {
                if (match(*it)) {
                    std::free(*it);
                    m_events.erase(it);
                    return true;
                }
            }
            const qint64 left = deadline.remainingTime();
            if (left == 0 || xcb_connection_has_error(m_c))
                return false;
            pollfd fd{xcb_get_file_descriptor(m_c), POLLIN, 0};
            ::poll(&fd, 1, int(std::min<qint64>(left, 100)));
        }
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = XCB_NONE;
    xcb_atom_t m_clipboard = XCB_NONE;
    xcb_window_t m_window = XCB_NONE;
    std::deque<xcb_generic_event_t*> m_events;
    unsigned int m_asked = 0;  // the sequence of the first request for a conversion not answered yet
    int m_unanswered = 0;
    unsigned int m_since = 0;  // of our latest take or delete of a property
};

// Kiv's QtPasteboard in a process of its own, owning a large format besides its text, and with
// "primary" also text selected in one of its windows.
std::unique_ptr<Owner> kiv(QStringList options = {})
{
    options << QStringLiteral("large") << QString::number(largeSize);
    return std::make_unique<Owner>(options, QStringLiteral(KIV_PASTEBOARD_OWNER));
}

// The owner has taken everything sent to it before: it answered a request for PRIMARY's targets,
// which it holds all along.
bool caughtUp(Reader& reader)
{
    return reader.read(reader.atom("TARGETS"), XCB_ATOM_PRIMARY).has_value();
}

// The owner's process held still (as a main thread busy a moment is) until the scope ends.
class Held {
public:
    explicit Held(Owner& owner)
        : m_pid(pid_t(owner.process().processId()))
    {
        ::kill(m_pid, SIGSTOP);
    }
    ~Held() { ::kill(m_pid, SIGCONT); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    pid_t m_pid;
};

QList<quint32> atomsOf(const QByteArray& value)
{
    QList<quint32> atoms(value.size() / 4);
    std::memcpy(atoms.data(), value.constData(), size_t(atoms.size()) * 4);
    return atoms;
}

// xclip holding `text` as the CLIPBOARD, once it answers for it; killed when the test ends.
class OtherOwner {
public:
    explicit OtherOwner(const QByteArray& text)
        : m_xclip(text)
    {
        if (!m_xclip.started())
            return;
        Reader probe;
        const QDeadlineTimer deadline(patience);
        do {
            m_holds = probe.read(probe.atom("UTF8_STRING")) == text;
        } while (!m_holds && !deadline.hasExpired());
    }
    bool holds() const { return m_holds; }

private:
    XclipOwner m_xclip;
    bool m_holds = false;
};

}  // namespace

// A reader takes a piece of our large format, gives the transfer up and at once asks for it
// again into the same property: a Qt program's reader deletes the property and asks in one go; a
// GTK program's deletes it as it reads the piece and then asks, while our owner is held up a
// moment. Either way the second transfer is served whole.
TEST(X11SelectionServer, AReaderThatGivesUpAndAsksAgainAtOnceIsServedWhole)
{
    const auto check = [](bool gtkStyle) {
        SCOPED_TRACE(gtkStyle ? "deleted inside the read, the owner busy" : "deleted and asked in one go");
        const std::unique_ptr<Owner> owner = kiv();
        ASSERT_TRUE(owner->ready());
        Reader reader;
        ASSERT_TRUE(reader.isConnected());
        const xcb_atom_t large = reader.atom("application/x-large");
        const xcb_atom_t property = reader.atom("KIV_TEST_PIECES");
        ASSERT_TRUE(reader.beginPieces(large, property));
        ASSERT_EQ(reader.nextPiece(property), piecewisePattern(Server::pieceBytes));
        // The second piece is up, and the reader gives up.
        ASSERT_TRUE(reader.newValue(property));
        if (gtkStyle) {
            const Held busy(*owner);
            reader.get(property, true);
            reader.ask(large, property);
            reader.sync();
        } else {
            reader.remove(property);
            reader.ask(large, property);
            reader.flush();
        }
        ASSERT_TRUE(reader.takeMarker(large, property)) << "the second request was not answered in pieces";
        const std::optional<QByteArray> whole = reader.rest(property);
        ASSERT_TRUE(whole) << "the second transfer stalled";
        EXPECT_EQ(whole->size(), largeSize);
        EXPECT_TRUE(*whole == piecewisePattern(largeSize)) << "the second transfer did not arrive whole";
    };
    check(false);
    check(true);
}

// Kiv is ending and another program copied, so Kiv's transfers go on for their readers. One
// reader stopped with a piece of ours up: it deletes it and at once pastes the other program's
// copy into the same property, while our owner is held up a moment. It gets that copy, alone.
TEST(X11SelectionServer, AReaderThatDeletesAndPastesAnotherOwnersCopyGetsThatCopyAlone)
{
    const std::unique_ptr<Owner> owner = kiv({QStringLiteral("primary")});
    ASSERT_TRUE(owner->ready());
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_atom_t large = reader.atom("application/x-large");
    const xcb_atom_t utf8 = reader.atom("UTF8_STRING");
    const xcb_atom_t property = reader.atom("KIV_TEST_PIECES");
    ASSERT_TRUE(reader.beginPieces(large, property));
    ASSERT_TRUE(reader.nextPiece(property));
    ASSERT_TRUE(reader.newValue(property));
    ::kill(pid_t(owner->process().processId()), SIGUSR1);
    ASSERT_EQ(owner->nextLine("ending", patience), "ending");
    const QByteArray next("the next copy, from another program");
    const OtherOwner xclip(next);
    ASSERT_TRUE(xclip.holds());
    {
        const Held busy(*owner);
        reader.remove(property);
        reader.ask(utf8, property);
        reader.flush();
        ASSERT_EQ(reader.answer(utf8), property) << "xclip did not answer";
    }
    ASSERT_TRUE(caughtUp(reader));
    const Reader::Value pasted = reader.get(property, true);
    EXPECT_EQ(pasted.type, utf8);
    EXPECT_EQ(pasted.data, next) << "the paste from xclip holds bytes of ours";
    ASSERT_TRUE(caughtUp(reader));
    EXPECT_EQ(reader.get(property, false).type, XCB_ATOM_NONE) << "a piece of ours came after the paste";
}

// Only a served read of the CLIPBOARD counts as the paste of what Kiv wrote: not a read of the
// text selected in Kiv's window (PRIMARY), nor a request refused because too many read in pieces.
TEST(X11SelectionServer, OnlyAServedReadOfTheClipboardCountsAsThePaste)
{
    const std::unique_ptr<Owner> owner = kiv({QStringLiteral("readers"), QStringLiteral("primary")});
    ASSERT_TRUE(owner->ready());
    const auto verdict = [&owner] {
        ::kill(pid_t(owner->process().processId()), SIGUSR2);
        return owner->nextLine("now", patience);
    };
    Reader focused;
    ASSERT_TRUE(focused.isConnected());
    ASSERT_TRUE(focused.takeFocus());
    const xcb_atom_t utf8 = focused.atom("UTF8_STRING");

    EXPECT_EQ(focused.read(utf8, XCB_ATOM_PRIMARY), QByteArray("selected text"));
    EXPECT_EQ(verdict(), "now none untaken") << "a read of PRIMARY counted";

    // As many read in pieces as are served at once; the focused window's request is refused.
    Reader many;
    ASSERT_TRUE(many.isConnected());
    const xcb_atom_t large = many.atom("application/x-large");
    for (int i = 0; i < Server::maxTransfers; ++i)
        many.ask(large, many.atom(("KIV_TEST_PIECES_" + std::to_string(i)).c_str()));
    many.flush();
    for (int i = 0; i < Server::maxTransfers; ++i)
        ASSERT_NE(many.answer(large).value_or(XCB_NONE), xcb_atom_t(XCB_NONE)) << "reader " << i;
    EXPECT_EQ(verdict(), "now others taken");
    focused.ask(large, focused.atom("KIV_TEST_PIECES"));
    focused.flush();
    ASSERT_EQ(focused.answer(large), xcb_atom_t(XCB_NONE)) << "past the most served at once";
    EXPECT_EQ(verdict(), "now others taken") << "a refused request counted";

    EXPECT_EQ(focused.read(utf8), keptText);
    EXPECT_EQ(verdict(), "now focused taken");
}

// A transfer in pieces ends when its reader reads it to the end, when another client takes the
// clipboard from Kiv, when another answer goes into its property (even a refusal), and when its
// reader takes nothing for the limit. After that nothing of ours goes into the property, though
// the reader deletes it as it would take a piece, and the owner no longer follows the reader's
// window.
TEST(X11SelectionServer, AnEndedTransferWritesNothingMoreAndLetsTheReadersWindowGo)
{
    struct Case {
        const char* name;
        QStringList options;
        std::function<void(Reader&, xcb_atom_t property)> end;
    };
    const Case cases[] = {
        {"read to the end", {},
            [](Reader& reader, xcb_atom_t property) {
                const QByteArray up = reader.get(property, true).data;
                const std::optional<QByteArray> rest = reader.rest(property);
                ASSERT_TRUE(rest);
                EXPECT_TRUE(piecewisePattern(Server::pieceBytes) + up + *rest == piecewisePattern(largeSize));
            }},
        {"another client took the clipboard", {},
            [](Reader&, xcb_atom_t) {
                Reader other;
                other.takeClipboard();
            }},
        {"a target refused into the same property", {},
            [](Reader& reader, xcb_atom_t property) {
                const xcb_atom_t unknown = reader.atom("KIV_TEST_UNKNOWN");
                reader.ask(unknown, property);
                reader.flush();
                ASSERT_EQ(reader.answer(unknown), xcb_atom_t(XCB_NONE));
            }},
        {"a request for several formats refused into the same property", {},
            [](Reader& reader, xcb_atom_t property) {
                // The list is the piece of ours lying there: no pairs of atoms.
                const xcb_atom_t multiple = reader.atom("MULTIPLE");
                reader.ask(multiple, property);
                reader.flush();
                ASSERT_EQ(reader.answer(multiple), xcb_atom_t(XCB_NONE));
            }},
        {"the reader took nothing for the limit", {QStringLiteral("idle=5000")},
            [](Reader& reader, xcb_atom_t) {
                const QDeadlineTimer deadline(patience);
                while (reader.followedByTheOwner() && !deadline.hasExpired())
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }},
    };
    const auto check = [](const Case& c) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Owner> owner = kiv(QStringList{QStringLiteral("primary")} + c.options);
        ASSERT_TRUE(owner->ready());
        Reader reader;
        ASSERT_TRUE(reader.isConnected());
        const xcb_atom_t property = reader.atom("KIV_TEST_PIECES");
        ASSERT_TRUE(reader.beginPieces(reader.atom("application/x-large"), property));
        ASSERT_EQ(reader.nextPiece(property), piecewisePattern(Server::pieceBytes));
        ASSERT_TRUE(reader.newValue(property));
        EXPECT_TRUE(reader.followedByTheOwner());
        c.end(reader, property);
        if (testing::Test::HasFatalFailure())
            return;
        ASSERT_TRUE(caughtUp(reader));
        reader.remove(property);
        ASSERT_TRUE(caughtUp(reader));
        EXPECT_EQ(reader.get(property, false).type, XCB_ATOM_NONE) << "a piece of ours came after the end";
        EXPECT_FALSE(reader.followedByTheOwner()) << "the owner still follows the reader's window";
    };
    for (const Case& c : cases)
        check(c);
}

// A reader's window destroyed part-way through a transfer: the same id may come back as another
// reader's window, which is served whole; and a reader gone with its connection holds nothing up,
// so the end of Kiv does not wait for it.
TEST(X11SelectionServer, ReadersDestroyedPartWayHoldNothing)
{
    const std::unique_ptr<Owner> owner
        = kiv({QStringLiteral("ending-idle=600000"), QStringLiteral("finish-limit=600000")});
    ASSERT_TRUE(owner->ready());
    {
        // Its window's id may come back as the next reader's: a property of its own keeps a
        // transfer left behind from being ended by that reader's request.
        Reader gone;
        ASSERT_TRUE(gone.isConnected());
        const xcb_atom_t property = gone.atom("KIV_TEST_GONE");
        ASSERT_TRUE(gone.beginPieces(gone.atom("application/x-large"), property));
        ASSERT_TRUE(gone.nextPiece(property));
    }
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_atom_t large = reader.atom("application/x-large");
    const xcb_atom_t property = reader.atom("KIV_TEST_PIECES");
    ASSERT_TRUE(reader.beginPieces(large, property));
    ASSERT_TRUE(reader.nextPiece(property));
    reader.newWindowUnderTheSameId();
    ASSERT_TRUE(reader.beginPieces(large, property));
    const std::optional<QByteArray> whole = reader.rest(property);
    ASSERT_TRUE(whole) << "the new window's transfer stalled";
    EXPECT_TRUE(*whole == piecewisePattern(largeSize)) << "the new window's transfer did not arrive whole";
    EXPECT_FALSE(reader.followedByTheOwner());

    owner->process().terminate();
    EXPECT_EQ(owner->nextLine("ended", patience), "ended") << "the end waits for a reader that is gone";
}

// Kiv's end with transfers in pieces under way: it waits for a reader that takes its pieces, and
// not for a request into the root window, whose properties every client changes.
TEST(X11SelectionServer, TheEndServesItsReadersWholeAndDoesNotWaitForTheRootWindow)
{
    const std::unique_ptr<Owner> owner = kiv(
        {QStringLiteral("primary"), QStringLiteral("ending-idle=600000"), QStringLiteral("finish-limit=600000")});
    ASSERT_TRUE(owner->ready());
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_atom_t large = reader.atom("application/x-large");
    const xcb_atom_t property = reader.atom("KIV_TEST_PIECES");
    const xcb_atom_t rootProperty = reader.atom("KIV_TEST_ROOT");
    const auto tidy = qScopeGuard([&] { reader.get(rootProperty, true, reader.root()); });
    reader.ask(large, rootProperty, XCB_NONE, XCB_CURRENT_TIME, reader.root());
    reader.flush();
    ASSERT_TRUE(caughtUp(reader));
    ASSERT_EQ(reader.get(rootProperty, false, reader.root()).type, reader.atom("INCR"));
    ASSERT_TRUE(reader.beginPieces(large, property));
    ASSERT_EQ(reader.nextPiece(property), piecewisePattern(Server::pieceBytes));

    owner->process().terminate();
    const std::optional<QByteArray> rest = reader.rest(property);
    ASSERT_TRUE(rest) << "cut off at the end";
    EXPECT_TRUE(piecewisePattern(Server::pieceBytes) + *rest == piecewisePattern(largeSize));
    EXPECT_EQ(owner->nextLine("ended", patience), "ended") << "the end waits for the root window";
}

// Kiv hands the clipboard on at its end: it begins ending, the keeper takes the clipboard, and
// Kiv finishes what is under way. A transfer begun before the end began and one begun after go
// on past the loss, and are served whole.
TEST(X11SelectionServer, TransfersUnderWayWhenKivHandsTheClipboardOnAreServedWhole)
{
    const std::unique_ptr<Owner> owner = kiv({QStringLiteral("primary")});
    ASSERT_TRUE(owner->ready());
    Reader before;
    Reader after;
    ASSERT_TRUE(before.isConnected() && after.isConnected());
    const xcb_atom_t large = before.atom("application/x-large");
    const xcb_atom_t property = before.atom("KIV_TEST_PIECES");
    ASSERT_TRUE(before.beginPieces(large, property));
    ::kill(pid_t(owner->process().processId()), SIGUSR1);
    ASSERT_EQ(owner->nextLine("ending", patience), "ending");
    ASSERT_TRUE(after.beginPieces(large, property));
    Reader keeper;
    keeper.takeClipboard();
    ASSERT_TRUE(caughtUp(keeper));
    for (Reader* reader : {&before, &after}) {
        SCOPED_TRACE(reader == &before ? "begun before the end began" : "begun after");
        const std::optional<QByteArray> whole = reader->rest(property);
        ASSERT_TRUE(whole) << "cut off when the clipboard went on";
        EXPECT_TRUE(*whole == piecewisePattern(largeSize));
    }
    owner->process().terminate();
    EXPECT_EQ(owner->nextLine("ended", patience), "ended");
}

// At most maxTransfers readers take pieces at once: the next request is refused at once, and
// served again once a transfer ended, by its reader reading it to the end or by readers that
// took nothing for the limit being given up.
TEST(X11SelectionServer, TheMostReadersInPiecesAreServedAndTheCapFreesItself)
{
    const std::unique_ptr<Owner> owner = kiv({QStringLiteral("idle=15000")});
    ASSERT_TRUE(owner->ready());
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_atom_t large = reader.atom("application/x-large");
    const auto propertyNumber = [&reader](int i) { return reader.atom(("KIV_TEST_PIECES_" + std::to_string(i)).c_str()); };
    for (int i = 0; i < Server::maxTransfers; ++i)
        reader.ask(large, propertyNumber(i));
    reader.flush();
    for (int i = 0; i < Server::maxTransfers; ++i)
        ASSERT_NE(reader.answer(large).value_or(XCB_NONE), xcb_atom_t(XCB_NONE)) << "reader " << i;
    const xcb_atom_t next = reader.atom("KIV_TEST_NEXT");
    reader.ask(large, next);
    reader.flush();
    EXPECT_EQ(reader.answer(large), xcb_atom_t(XCB_NONE)) << "past the most served at once";

    // One of them reads to the end: one more is served.
    ASSERT_EQ(reader.get(propertyNumber(0), true).type, reader.atom("INCR"));
    const std::optional<QByteArray> whole = reader.rest(propertyNumber(0));
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole == piecewisePattern(largeSize));
    EXPECT_TRUE(reader.beginPieces(large, next)) << "still refused after a transfer ended";
    reader.ask(large, propertyNumber(0));
    reader.flush();
    EXPECT_EQ(reader.answer(large), xcb_atom_t(XCB_NONE)) << "past the most served at once";

    // The others take nothing more: once they are given up, requests are served again.
    const QDeadlineTimer deadline(std::chrono::seconds(60));
    bool served = false;
    while (!served && !deadline.hasExpired()) {
        reader.ask(large, propertyNumber(0));
        reader.flush();
        served = reader.answer(large).value_or(XCB_NONE) != XCB_NONE;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(served) << "readers that took nothing were never given up";
}

// TIMESTAMP is when Kiv took the clipboard, as the X server tells it; a request made earlier than
// that was made of an earlier owner, and is refused.
TEST(X11SelectionServer, TimestampIsWhenKivTookTheClipboardAndOlderRequestsAreRefused)
{
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_timestamp_t earlier = reader.serverTime();
    const std::unique_ptr<Owner> owner = kiv();
    ASSERT_TRUE(owner->ready());
    const xcb_timestamp_t later = reader.serverTime();
    // Refused until the owner heard from the server when it took the clipboard.
    std::optional<QByteArray> timestamp;
    const QDeadlineTimer deadline(patience);
    while (!(timestamp = reader.read(reader.atom("TIMESTAMP"))) && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(timestamp) << "TIMESTAMP was never answered";
    ASSERT_EQ(timestamp->size(), 4);
    quint32 taken = 0;
    std::memcpy(&taken, timestamp->constData(), 4);
    EXPECT_GE(taken, earlier);
    EXPECT_LE(taken, later);

    const xcb_atom_t utf8 = reader.atom("UTF8_STRING");
    const xcb_atom_t property = reader.atom("KIV_TEST_READ");
    const struct {
        const char* name;
        xcb_timestamp_t time;
        bool served;
    } cases[] = {
        {"just before Kiv took it", taken - 1, false},
        {"long before", earlier > 1000 ? earlier - 1000 : 1, false},
        {"when Kiv took it", taken, true},
        {"after", later, true},
        {"the current time", XCB_CURRENT_TIME, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader.ask(utf8, property, XCB_NONE, c.time);
        reader.flush();
        EXPECT_EQ(reader.answer(utf8), c.served ? property : xcb_atom_t(XCB_NONE));
        if (c.served) {
            EXPECT_EQ(reader.get(property, true).data, keptText);
        }
    }

    // The server's own record of when Kiv took it: a client taking it at an earlier time is ignored.
    const xcb_window_t kivsWindow = reader.clipboardOwner();
    reader.takeClipboard(taken - 1);
    EXPECT_EQ(reader.clipboardOwner(), kivsWindow) << "Kiv took the clipboard before the TIMESTAMP it gives";
    reader.takeClipboard(taken);
    EXPECT_EQ(reader.clipboardOwner(), reader.window()) << "Kiv took the clipboard after the TIMESTAMP it gives";
}

// A request for several formats at once is answered pair by pair; each pair that cannot be
// converted is marked None in the list, and the others keep their properties.
TEST(X11SelectionServer, ARequestForSeveralFormatsMarksEachRefusedPairNone)
{
    const std::unique_ptr<Owner> owner = kiv();
    ASSERT_TRUE(owner->ready());
    Reader reader;
    ASSERT_TRUE(reader.isConnected());
    const xcb_atom_t utf8 = reader.atom("UTF8_STRING");
    const xcb_atom_t targets = reader.atom("TARGETS");
    const xcb_atom_t multiple = reader.atom("MULTIPLE");
    const xcb_atom_t timestamp = reader.atom("TIMESTAMP");
    const xcb_atom_t unknown = reader.atom("KIV_TEST_UNKNOWN");
    const xcb_atom_t list = reader.atom("KIV_TEST_MULTIPLE");
    std::vector<xcb_atom_t> properties;
    for (int i = 0; i < 5; ++i)
        properties.push_back(reader.atom(("KIV_TEST_PAIR_" + std::to_string(i)).c_str()));
    const struct {
        xcb_atom_t target;
        bool served;
    } pairs[] = {{utf8, true}, {unknown, false}, {targets, true}, {multiple, false}, {timestamp, true}};
    QList<quint32> asked;
    QList<quint32> marked;
    for (size_t i = 0; i < std::size(pairs); ++i) {
        asked << pairs[i].target << properties[i];
        marked << pairs[i].target << (pairs[i].served ? properties[i] : quint32(XCB_NONE));
    }
    reader.put(list, reader.atom("ATOM_PAIR"), asked);
    reader.ask(multiple, list);
    reader.flush();
    ASSERT_EQ(reader.answer(multiple), list);
    EXPECT_EQ(atomsOf(reader.get(list, false).data), marked);
    EXPECT_EQ(reader.get(properties[0], false).data, keptText);
    EXPECT_TRUE(atomsOf(reader.get(properties[2], false).data).contains(utf8));
    EXPECT_EQ(reader.get(properties[4], false).data.size(), 4);
    for (const size_t refused : {1, 3})
        EXPECT_EQ(reader.get(properties[refused], false).type, XCB_ATOM_NONE) << "pair " << refused;
}
