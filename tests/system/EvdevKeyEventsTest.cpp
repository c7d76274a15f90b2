#include "FakeMainQueue.h"
#include "TestSupport.h"
#include "platform/linux/EvdevKeyEvents.h"
#include "system/FnKeyService.h"
#include "vocabulary/KeyCodes.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

namespace {

// A keyboard as the kernel hands it over: input_event records on a pipe, which the layer reads as
// it reads an event node.
class PipeKeyboard {
public:
    PipeKeyboard()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = fds[0];
        m_write = fds[1];
    }
    ~PipeKeyboard() { close(); }
    void close()
    {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }
    static QByteArray record(unsigned short type, unsigned short code, int value)
    {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        return QByteArray(reinterpret_cast<const char*>(&event), sizeof event);
    }
    // The key change and the report that closes it, as one device frame.
    static QByteArray key(unsigned short code, int value) { return record(EV_KEY, code, value) + record(EV_SYN, SYN_REPORT, 0); }
    void write(const QByteArray& bytes) { ASSERT_EQ(::write(m_write, bytes.constData(), bytes.size()), bytes.size()); }

    int readEnd = -1;

private:
    int m_write = -1;
};

struct Seen {
    KeyEvent::Type type;
    quint16 keyCode;
    quint64 flags;
    QString characters;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s)
{
    return out << int(s.type) << "/" << s.keyCode << "/" << std::hex << s.flags << std::dec << "/"
               << s.characters.toStdString();
}

constexpr auto down = KeyEvent::Type::keyDown;
constexpr auto up = KeyEvent::Type::keyUp;
constexpr auto flags = KeyEvent::Type::flagsChanged;

TEST(EvdevKeyEvents, KernelKeyCodesTranslateToTheAppsVocabulary)
{
    struct Case {
        unsigned short code;
        int value;
        quint64 held;
        bool known;
        KeyEvent::Type type;
        quint16 keyCode;
        QString characters;
    };
    const Case cases[] = {
        {KEY_RIGHTCTRL, 1, ModifierFlag::function, true, flags, VirtualKey::function, {}},
        {KEY_LEFTSHIFT, 1, ModifierFlag::shift, true, flags, VirtualKey::shift, {}},
        {KEY_LEFTMETA, 1, ModifierFlag::command, true, flags, VirtualKey::command, {}},
        {KEY_A, 1, 0, true, down, VirtualKey::a, QStringLiteral("a")},
        {KEY_A, 1, ModifierFlag::shift, true, down, VirtualKey::a, QStringLiteral("A")},
        {KEY_1, 0, ModifierFlag::shift, true, up, VirtualKey::digit1, QStringLiteral("!")},
        {KEY_ESC, 1, 0, true, down, VirtualKey::escape, QStringLiteral("\x1b")},
        {KEY_F9, 1, 0, true, down, VirtualKey::f9, QString(QChar(0xF70C))},
        {KEY_SPACE, 2, 0, true, down, VirtualKey::space, QStringLiteral(" ")},
        // Keys the vocabulary has no code or text for: volume, a lid switch's neighbours.
        {KEY_MUTE, 1, 0, false, down, 0, {}},
        {KEY_POWER, 1, 0, false, down, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const EvdevKeyEvents::Translation t = EvdevKeyEvents::translate(c.code, c.value, c.held);
        EXPECT_EQ(t.known, c.known);
        if (!c.known)
            continue;
        EXPECT_EQ(t.event.type, c.type);
        EXPECT_EQ(t.event.keyCode, c.keyCode);
        EXPECT_EQ(t.event.characters, c.characters);
        EXPECT_EQ(t.event.modifierFlags, c.held);
        EXPECT_EQ(t.event.isRepeat, c.value == 2);
    }
    EXPECT_EQ(EvdevKeyEvents::modifierFlag(KEY_RIGHTCTRL), ModifierFlag::function);
    EXPECT_EQ(EvdevKeyEvents::modifierFlag(KEY_LEFTCTRL), ModifierFlag::control);
    EXPECT_EQ(EvdevKeyEvents::modifierFlag(KEY_CAPSLOCK), 0u);
}

// A dictation as the route reports it: Right Ctrl held, Shift tapped twice, Escape, let go. The
// records arrive cut anywhere, as a read may split them.
TEST(EvdevKeyEvents, AHoldWithShiftTapsAndEscapeArrivesAsTheX11LayerReportsIt)
{
    EvdevKeyEvents keys(QString{});
    EXPECT_FALSE(keys.isAvailable());
    PipeKeyboard keyboard;
    keys.addSource(keyboard.readEnd, QStringLiteral("pipe"));
    EXPECT_TRUE(keys.isAvailable());
    QList<Seen> seen;
    keys.addMonitor(KeyEvents::keyDownMask | KeyEvents::keyUpMask | KeyEvents::flagsChangedMask,
        [&](const KeyEvent& e) { seen.append({e.type, e.keyCode, e.modifierFlags, e.characters}); });

    // A key held since before Kiv started: its release is nobody's news.
    QByteArray stream = PipeKeyboard::key(KEY_B, 0);
    stream += PipeKeyboard::key(KEY_RIGHTCTRL, 1) + PipeKeyboard::key(KEY_RIGHTCTRL, 2);
    for (int i = 0; i < 2; ++i)
        stream += PipeKeyboard::key(KEY_LEFTSHIFT, 1) + PipeKeyboard::key(KEY_LEFTSHIFT, 0);
    stream += PipeKeyboard::key(KEY_ESC, 1) + PipeKeyboard::key(KEY_ESC, 0) + PipeKeyboard::key(KEY_RIGHTCTRL, 0);
    const qsizetype cut = sizeof(input_event) / 2 + 3 * qsizetype(sizeof(input_event));
    keyboard.write(stream.left(cut));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 1; }, 5000));
    EXPECT_EQ(keys.currentModifierFlags(), ModifierFlag::function);
    keyboard.write(stream.mid(cut));
    const QList<Seen> expected{
        {flags, VirtualKey::function, ModifierFlag::function, {}},
        {flags, VirtualKey::shift, ModifierFlag::function | ModifierFlag::shift, {}},
        {flags, VirtualKey::shift, ModifierFlag::function, {}},
        {flags, VirtualKey::shift, ModifierFlag::function | ModifierFlag::shift, {}},
        {flags, VirtualKey::shift, ModifierFlag::function, {}},
        {down, VirtualKey::escape, ModifierFlag::function, QStringLiteral("\x1b")},
        {up, VirtualKey::escape, ModifierFlag::function, QStringLiteral("\x1b")},
        {flags, VirtualKey::function, 0, {}},
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() >= expected.size(); }, 5000)) << seen.size();
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(keys.currentModifierFlags(), 0u);
}

// The fn recogniser on top of the route: a hold past the threshold is a dictation.
TEST(EvdevKeyEvents, RightCtrlHeldThroughTheDevicesIsAHold)
{
    EvdevKeyEvents keys(QString{});
    PipeKeyboard keyboard;
    keys.addSource(keyboard.readEnd, QStringLiteral("pipe"));
    FakeMainQueue queue;
    FnKeyService fn(keys, queue);
    QList<FnKeyService::Gesture> gestures;
    fn.onGesture = [&](FnKeyService::Gesture g) { gestures << g; };
    fn.registerMonitor();
    QList<quint64> flagsSeen;
    keys.addMonitor(KeyEvents::flagsChangedMask, [&](const KeyEvent& e) { flagsSeen << e.modifierFlags; });

    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flagsSeen.size() == 1; }, 5000));
    queue.advance(FnKeyService::holdThreshold + 0.2);
    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flagsSeen.size() == 2; }, 5000));
    queue.advance(0);
    EXPECT_EQ(gestures, (QList<FnKeyService::Gesture>{FnKeyService::Gesture::holdStart, FnKeyService::Gesture::holdEnd}));
}

// A hotkey's filter sees every key first and may keep it from the monitors; it cannot keep it
// from the focused application, which the interface says.
TEST(EvdevKeyEvents, HotkeyFiltersSeeKeysBeforeTheMonitors)
{
    EvdevKeyEvents keys(QString{});
    PipeKeyboard keyboard;
    keys.addSource(keyboard.readEnd, QStringLiteral("pipe"));
    QList<quint16> filtered, monitored;
    const KeyEvents::Handle tap = keys.addHotkeyTap(VirtualKey::f8, 0, [&](const KeyEvent& e) {
        filtered << e.keyCode;
        return e.keyCode != VirtualKey::f8;
    });
    ASSERT_NE(tap, 0u);
    keys.addMonitor(KeyEvents::keyDownMask | KeyEvents::keyUpMask, [&](const KeyEvent& e) { monitored << e.keyCode; });
    keyboard.write(PipeKeyboard::key(KEY_F8, 1) + PipeKeyboard::key(KEY_F8, 0) + PipeKeyboard::key(KEY_X, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return filtered.size() == 3; }, 5000));
    EXPECT_EQ(filtered, (QList<quint16>{VirtualKey::f8, VirtualKey::f8, VirtualKey::x}));
    EXPECT_EQ(monitored, QList<quint16>{VirtualKey::x});
    keys.removeTap(tap);
    keyboard.write(PipeKeyboard::key(KEY_F8, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitored.size() == 2; }, 5000));
    EXPECT_EQ(filtered.size(), 3);
}

// A keyboard unplugged while Right Ctrl is down: the hold ends instead of staying down for ever,
// and the route says it lost the device.
TEST(EvdevKeyEvents, AKeyboardThatGoesAwayLetsGoOfItsKeys)
{
    EvdevKeyEvents keys(QString{});
    PipeKeyboard keyboard;
    keys.addSource(keyboard.readEnd, QStringLiteral("pipe"));
    QList<quint64> flagsSeen;
    keys.addMonitor(KeyEvents::flagsChangedMask, [&](const KeyEvent& e) { flagsSeen << e.modifierFlags; });
    TestSupport::LogCapture log;
    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return flagsSeen.size() == 1; }, 5000));
    keyboard.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !keys.isAvailable(); }, 5000));
    EXPECT_EQ(flagsSeen, (QList<quint64>{ModifierFlag::function, 0}));
    EXPECT_EQ(keys.currentModifierFlags(), 0u);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-KEYS] stopped watching the keyboard pipe"))) << log.lines().join('\n').toStdString();
}

// The kernel dropped events while keys changed (a full buffer): what it still sends of that frame
// is skipped, and the keys the device no longer holds are let go, so no hold sticks.
TEST(EvdevKeyEvents, AfterDroppedEventsKeysNoLongerDownAreReleased)
{
    EvdevKeyEvents keys(QString{});
    PipeKeyboard keyboard;
    QSet<unsigned short> deviceHolds;
    int stateReads = 0;
    keys.addSource(keyboard.readEnd, QStringLiteral("pipe"), [&] {
        ++stateReads;
        return std::optional(deviceHolds);
    });
    QList<Seen> seen;
    keys.addMonitor(KeyEvents::flagsChangedMask | KeyEvents::keyDownMask | KeyEvents::keyUpMask,
                    [&](const KeyEvent& e) { seen << Seen{e.type, e.keyCode, e.modifierFlags, e.characters}; });

    // Right Ctrl and A held; during the drop A and Right Ctrl were let go and B went down.
    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 1) + PipeKeyboard::key(KEY_A, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
    deviceHolds = {};
    keyboard.write(PipeKeyboard::record(EV_SYN, SYN_DROPPED, 0) + PipeKeyboard::record(EV_KEY, KEY_B, 1)
                   + PipeKeyboard::record(EV_SYN, SYN_REPORT, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stateReads == 1; }, 5000));
    // One read took the whole frame: B's press was skipped, the two releases were made up.
    ASSERT_EQ(seen.size(), 4);
    const quint16 rightCtrl = seen.first().keyCode;
    QSet<std::pair<int, quint16>> released;
    for (const Seen& s : seen.mid(2))
        released.insert({int(s.type), s.keyCode});
    EXPECT_EQ(released, (QSet<std::pair<int, quint16>>{{int(flags), rightCtrl}, {int(up), VirtualKey::a}}));
    EXPECT_EQ(keys.currentModifierFlags(), 0u);

    // A key still down after a drop stays held: its repeats and its release arrive.
    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 5; }, 5000));
    deviceHolds = {KEY_RIGHTCTRL};
    keyboard.write(PipeKeyboard::record(EV_SYN, SYN_DROPPED, 0) + PipeKeyboard::record(EV_SYN, SYN_REPORT, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stateReads == 2; }, 5000));
    EXPECT_EQ(keys.currentModifierFlags(), ModifierFlag::function);
    keyboard.write(PipeKeyboard::key(KEY_RIGHTCTRL, 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 6; }, 5000));
    EXPECT_EQ(seen.last().type, flags);
    EXPECT_EQ(seen.last().flags, 0u);
}

// Only keyboards are opened: an event node that is no input device (or no keyboard) is left alone.
TEST(EvdevKeyEvents, AFolderWithoutKeyboardsOffersNone)
{
    QTemporaryDir folder;
    for (const char* name : {"event0", "event7", "mouse0"}) {
        QFile node(folder.filePath(QLatin1String(name)));
        ASSERT_TRUE(node.open(QIODevice::WriteOnly));
        node.write(PipeKeyboard::key(KEY_A, 1));
    }
    const EvdevKeyEvents::Access access = EvdevKeyEvents::probe(folder.path());
    EXPECT_EQ(access.readable, 0);
    EvdevKeyEvents keys(folder.path());
    EXPECT_FALSE(keys.isAvailable());
    EXPECT_EQ(keys.unavailableReason(), QStringLiteral("no keyboard device was found"));
}

}  // namespace
