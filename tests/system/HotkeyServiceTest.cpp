/*
 * Checks three parts of hotkey handling over FakeKeyEvents and FakeMainQueue: HotkeyService, a
 * key-event filter that swallows its chord and runs down and up handlers on a later queue turn;
 * ModeKeyTap, which calls onCycle for each fresh Shift press seen through flag changes; and
 * ActivationHotkey, the chosen hotkey stored in UserDefaults with its label and display string.
 * Events reach the filter through keys.key or keys.deliver, whose result says whether the event
 * passes on, and handlers run only after queue.runPending. A last test shows NullKeyEvents leaving
 * both services inert.
 */
#include "system/ActivationHotkey.h"
#include "system/HotkeyService.h"
#include "system/ModeKeyTap.h"

#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "TestSupport.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "vocabulary/KeyCodes.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Type = KeyEvent::Type;
constexpr quint64 cmd = ModifierFlag::command;
constexpr quint64 shift = ModifierFlag::shift;
constexpr quint64 ctrl = ModifierFlag::control;
constexpr quint64 opt = ModifierFlag::option;

// ---- the hotkey filter ----------------------------------------------------------------------

struct Press {
    Type type;
    quint16 keyCode;
    quint64 flags;
    bool passes;       // what the filter decides
    const char* calls;  // handler calls it causes: "", "down" or "up"
};

class HotkeyServiceTest : public ::testing::Test {
protected:
    FakeKeyEvents keys;
    FakeMainQueue queue;
    QStringList calls;

    // Builds a service for the key and modifiers and registers handlers that record down and up in
    // calls; registration is expected to succeed here.
    std::unique_ptr<HotkeyService> registered(quint16 keyCode, quint64 modifiers)
    {
        auto service = std::make_unique<HotkeyService>(keyCode, modifiers, keys, queue);
        EXPECT_TRUE(service->registerHandlers([this] { calls << "down"; }, [this] { calls << "up"; }));
        return service;
    }
};

// The table traces the filter: a key-down of the key with at least the required modifiers is
// swallowed and runs down once, later key-downs while it is down are swallowed silently as
// repeats, and the key-up with the modifiers still held is swallowed and runs up; everything else
// passes.
TEST_F(HotkeyServiceTest, FilterDecidesEachEvent)
{
    const struct {
        const char* name;
        quint16 keyCode;
        quint64 modifiers;
        std::vector<Press> presses;
    } cases[] = {
        {"command-K with extra shift still matches; auto-repeats are swallowed",
            VirtualKey::k,
            cmd,
            {{Type::keyDown, VirtualKey::k, cmd | shift, false, "down"},
                {Type::keyDown, VirtualKey::k, cmd | shift, false, ""},
                {Type::keyDown, VirtualKey::k, cmd, false, ""},
                {Type::keyUp, VirtualKey::k, cmd, false, "up"}}},
        {"K alone and other keys pass", VirtualKey::k, cmd,
            {{Type::keyDown, VirtualKey::k, 0, true, ""}, {Type::keyUp, VirtualKey::k, 0, true, ""},
                {Type::keyDown, VirtualKey::j, cmd, true, ""}, {Type::keyUp, VirtualKey::j, cmd, true, ""},
                {Type::flagsChanged, VirtualKey::command, cmd, true, ""}}},
        {"modifier released before the key: the key-up passes and the key stays down", VirtualKey::k, cmd,
            {{Type::keyDown, VirtualKey::k, cmd, false, "down"}, {Type::keyUp, VirtualKey::k, 0, true, ""},
                // the next press counts as a repeat, its release reports the key-up
                {Type::keyDown, VirtualKey::k, cmd, false, ""}, {Type::keyUp, VirtualKey::k, cmd, false, "up"}}},
        {"a key-up without a press is dropped silently", VirtualKey::space, ctrl | opt,
            {{Type::keyUp, VirtualKey::space, ctrl | opt, false, ""},
                {Type::keyDown, VirtualKey::space, ctrl, true, ""},
                {Type::keyDown, VirtualKey::space, ctrl | opt | shift | cmd, false, "down"},
                {Type::keyUp, VirtualKey::space, ctrl | opt, false, "up"}}},
        {"no required modifiers: any press of the key matches", VirtualKey::f5, 0,
            {{Type::keyDown, VirtualKey::f5, 0, false, "down"}, {Type::keyUp, VirtualKey::f5, shift, false, "up"},
                {Type::keyDown, VirtualKey::f5, ctrl | ModifierFlag::function, false, "down"},
                {Type::keyUp, VirtualKey::f5, 0, false, "up"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        auto service = registered(c.keyCode, c.modifiers);
        for (size_t i = 0; i < c.presses.size(); ++i) {
            const Press& p = c.presses[i];
            SCOPED_TRACE(i);
            const bool passed = keys.key(p.type, p.keyCode, p.flags);
            EXPECT_EQ(passed, p.passes);
            EXPECT_TRUE(calls.isEmpty()) << "handlers run on a later turn";
            // Runs the handler this press scheduled, if any, before comparing the calls.
            queue.runPending();
            EXPECT_EQ(calls.join(","), QString::fromLatin1(p.calls));
            calls.clear();
        }
    }
}

// A swallowed event is held back from monitors too: the command-K down is not seen, the command-J
// down is.
TEST_F(HotkeyServiceTest, DroppedEventsNeverReachMonitors)
{
    auto service = registered(VirtualKey::k, cmd);
    int seen = 0;
    keys.addMonitor(KeyEvents::keyDownMask, [&](const KeyEvent&) { ++seen; });
    keys.key(Type::keyDown, VirtualKey::k, cmd);
    EXPECT_EQ(seen, 0);
    keys.key(Type::keyDown, VirtualKey::j, cmd);
    EXPECT_EQ(seen, 1);
}

// A tapDisabled notice is passed on and makes the service enable its tap again; enabledCount 1
// records that single re-enable.
TEST_F(HotkeyServiceTest, DisabledTapEnablesItselfAndPassesTheNotice)
{
    auto service = registered(VirtualKey::k, cmd);
    KeyEvent disabled;
    disabled.type = Type::tapDisabled;
    EXPECT_TRUE(keys.deliver(disabled));
    ASSERT_EQ(keys.taps.size(), 1u);
    EXPECT_EQ(keys.taps.begin()->second.enabledCount, 1);
}

// When the chord is taken, registration fails and installs no tap, but the handlers are kept and
// handle still filters: command-J passes, command-K is swallowed and schedules down.
TEST_F(HotkeyServiceTest, RegistrationFailureKeepsHandlersAndInstallsNothing)
{
    keys.chordTaken = true;
    HotkeyService service(VirtualKey::k, cmd, keys, queue);
    EXPECT_FALSE(service.registerHandlers([this] { calls << "down"; }, [] {}));
    EXPECT_FALSE(service.isRegistered());
    EXPECT_TRUE(keys.taps.empty());
    KeyEvent j;
    j.keyCode = VirtualKey::j;
    j.modifierFlags = cmd;
    KeyEvent k = j;
    k.keyCode = VirtualKey::k;
    EXPECT_TRUE(service.handle(j));
    EXPECT_FALSE(service.handle(k));
    queue.runPending();
    EXPECT_EQ(calls, QStringList{"down"}) << "the stored handlers stay";
}

// A down queued before unregister, or before the service is destroyed, never runs its handler, and
// both paths remove the tap.
TEST_F(HotkeyServiceTest, UnregisterAndReleaseSilenceScheduledHandlers)
{
    auto service = registered(VirtualKey::k, cmd);
    keys.key(Type::keyDown, VirtualKey::k, cmd);
    service->unregister();
    EXPECT_TRUE(keys.taps.empty());
    queue.runPending();
    EXPECT_TRUE(calls.isEmpty());

    auto other = registered(VirtualKey::k, cmd);
    keys.key(Type::keyDown, VirtualKey::k, cmd);
    other.reset();
    queue.runPending();
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(keys.taps.empty());
}

// The down handler unregisters the service it runs in; its call is still recorded and the service
// ends unregistered.
TEST_F(HotkeyServiceTest, HandlerMayUnregisterItsOwnService)
{
    HotkeyService service(VirtualKey::k, 0, keys, queue);
    service.registerHandlers([&] { service.unregister(); calls << "down"; }, [&] { calls << "up"; });
    keys.key(Type::keyDown, VirtualKey::k, 0);
    queue.runPending();
    EXPECT_EQ(calls, QStringList{"down"});
    EXPECT_FALSE(service.isRegistered());
}

// ---- the Shift tap -----------------------------------------------------------------------

class ModeKeyTapTest : public ::testing::Test {
protected:
    FakeKeyEvents keys;
    FakeMainQueue queue;
    // Declared after keys and queue, so both are constructed before the tap that takes them.
    ModeKeyTap tap{keys, queue};
    int cycles = 0;
    void SetUp() override { tap.onCycle = [this] { ++cycles; }; }
    // Changes the flags and runs the queued work, so onCycle has fired before the next check.
    void flags(quint64 f)
    {
        keys.changeFlags(f);
        queue.runPending();
    }
};

// A cycle counts only when Shift goes from up to down; after stop no press counts.
TEST_F(ModeKeyTapTest, CountsFreshShiftPresses)
{
    tap.start();
    flags(ModifierFlag::function);
    flags(ModifierFlag::function | shift);
    flags(ModifierFlag::function);
    flags(ModifierFlag::function | shift);
    EXPECT_EQ(cycles, 2);
    // Another modifier pressed and released while Shift stays down: no new cycle.
    flags(ModifierFlag::function | shift | opt);
    flags(ModifierFlag::function | shift);
    EXPECT_EQ(cycles, 2);
    tap.stop();
    flags(ModifierFlag::function);
    flags(ModifierFlag::function | shift);
    EXPECT_EQ(cycles, 2);
}

TEST_F(ModeKeyTapTest, ShiftHeldAtStartNeedsAFreshPress)
{
    // Shift already down in the flags when start runs counts as held: adding Control gives no
    // cycle, only releasing and pressing Shift again does.
    keys.modifierFlags = shift;
    tap.start();
    flags(shift | ctrl);
    EXPECT_EQ(cycles, 0);
    flags(0);
    flags(shift);
    EXPECT_EQ(cycles, 1);
}

TEST_F(ModeKeyTapTest, StartsOnceAndStopsSafely)
{
    // stop before any start does nothing, and a second start adds no second monitor.
    tap.stop();
    tap.start();
    tap.start();
    EXPECT_EQ(keys.monitors.size(), 1u);
    flags(shift);
    EXPECT_EQ(cycles, 1);
    KeyEvent disabled;
    disabled.type = Type::tapDisabled;
    tap.handle(disabled);
    flags(shift | ctrl);
    EXPECT_EQ(cycles, 1) << "a disabled notice keeps what the tap knew of Shift";
    tap.stop();
    EXPECT_TRUE(keys.monitors.empty());
    EXPECT_FALSE(tap.isRunning());

    // With key events unavailable, start leaves the tap not running.
    keys.available = false;
    tap.start();
    EXPECT_FALSE(tap.isRunning());
}

// ---- the stored choice ---------------------------------------------------------------------

class ActivationHotkeyTest : public ::testing::Test {
protected:
    // Each test starts from empty defaults so keys stored by other tests cannot leak in.
    void SetUp() override { TestSupport::resetDefaults(); }
    UserDefaults& defaults() { return UserDefaults::standard(); }
};

// save writes key code, modifiers and label under three keys (VirtualKey::k is stored as 40) and
// current reads back an equal hotkey; clear removes every key, and the two calls post two
// ActivationHotkeyDidChange notices.
TEST_F(ActivationHotkeyTest, SavesReadsAndClearsWithNotifications)
{
    QSignalSpy posted(&NotificationCenter::defaultCenter(), &NotificationCenter::posted);
    const ActivationHotkey hotkey{VirtualKey::k, ctrl | cmd, QStringLiteral("K")};
    ActivationHotkey::save(hotkey);
    EXPECT_EQ(defaults().integerValue("activationHotkeyKeyCode"), 40);
    EXPECT_EQ(defaults().integerValue("activationHotkeyModifiers"), qint64(ctrl | cmd));
    EXPECT_EQ(defaults().stringValue("activationHotkeyLabel"), QStringLiteral("K"));
    EXPECT_EQ(ActivationHotkey::current(), hotkey);
    // Control shows as Ctrl and command as Super, with the label last.
    EXPECT_EQ(ActivationHotkey::current()->displayString(), QStringLiteral("Ctrl+Super+K"));

    ActivationHotkey::clear();
    EXPECT_EQ(ActivationHotkey::current(), std::nullopt);
    EXPECT_TRUE(defaults().keys().isEmpty());
    ASSERT_EQ(posted.count(), 2);
    for (const auto& args : posted)
        EXPECT_EQ(args.at(0).toString(), QStringLiteral("ActivationHotkeyDidChange"));
}

// The table traces the reading rules: a key code is required and must be a whole number from 0 to
// 65535, so text, fractions, negatives and 65536 give none; missing modifiers read as 0 and
// negative ones give none; a label that is missing or not a string reads as empty.
TEST_F(ActivationHotkeyTest, CurrentReadsWhatIsStored)
{
    const struct {
        const char* name;
        QJsonObject stored;
        std::optional<ActivationHotkey> expected;
    } cases[] = {
        {"no key code, even with the other keys", {{"activationHotkeyModifiers", 0x100000}, {"activationHotkeyLabel", "K"}},
            std::nullopt},
        {"key code without label", {{"activationHotkeyKeyCode", 49}, {"activationHotkeyModifiers", 0x40000}},
            ActivationHotkey{49, 0x40000, QString()}},
        {"key code alone", {{"activationHotkeyKeyCode", 96}}, ActivationHotkey{96, 0, QString()}},
        {"highest key code", {{"activationHotkeyKeyCode", 65535}, {"activationHotkeyLabel", "X"}},
            ActivationHotkey{65535, 0, "X"}},
        {"key code out of range", {{"activationHotkeyKeyCode", 65536}}, std::nullopt},
        {"negative key code", {{"activationHotkeyKeyCode", -1}}, std::nullopt},
        {"key code as text", {{"activationHotkeyKeyCode", "40"}}, std::nullopt},
        {"fractional key code", {{"activationHotkeyKeyCode", 40.5}}, std::nullopt},
        {"negative modifiers", {{"activationHotkeyKeyCode", 40}, {"activationHotkeyModifiers", -4}}, std::nullopt},
        {"label of another type reads as empty", {{"activationHotkeyKeyCode", 40}, {"activationHotkeyLabel", 7}},
            ActivationHotkey{40, 0, QString()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case so keys stored by the case before do not remain.
        TestSupport::resetDefaults();
        // Each JSON value is stored as it is, so a string or fractional key code reaches current
        // with its own type.
        for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
            defaults().setValue(it.key(), it.value());
        EXPECT_EQ(ActivationHotkey::current(), c.expected);
    }
}

// label names space, return, tab, delete and the four arrows by key code whatever the characters
// are; a letter or digit in the characters is uppercased with full case mapping (ß becomes SS),
// and other characters such as - or escape fall back to Key plus a number, e.g. Key 96 for f5.
TEST_F(ActivationHotkeyTest, LabelsAndDisplayStrings)
{
    const struct {
        quint16 keyCode;
        QString characters;
        QString label;
    } labels[] = {
        {VirtualKey::space, " ", "Space"},
        {VirtualKey::returnKey, "\r", "Return"},
        {VirtualKey::tab, "\t", "Tab"},
        {VirtualKey::deleteKey, "\x7f", "Delete"},
        {VirtualKey::leftArrow, QString(QChar(0xF702)), "←"},
        {VirtualKey::rightArrow, QString(), "→"},
        {VirtualKey::downArrow, QString(), "↓"},
        {VirtualKey::upArrow, QString(), "↑"},
        {VirtualKey::a, "a", "A"},
        {VirtualKey::digit7, "7", "7"},
        {VirtualKey::minus, "-", "Key 27"},
        {VirtualKey::escape, "\x1b", "Key 53"},
        {VirtualKey::f5, QString(), "Key 96"},
        {VirtualKey::unknown, QStringLiteral("é"), QStringLiteral("É")},
        {VirtualKey::unknown, QStringLiteral("ß"), QStringLiteral("SS")},
    };
    for (const auto& l : labels) {
        KeyEvent event;
        event.keyCode = l.keyCode;
        event.charactersIgnoringModifiers = l.characters;
        EXPECT_EQ(ActivationHotkey::label(event), l.label) << l.keyCode;
    }

    // Modifiers print in the order Ctrl, Alt, Shift, Super, before the label.
    EXPECT_EQ((ActivationHotkey{VirtualKey::space, cmd | shift | opt | ctrl, "Space"}.displayString()),
        QStringLiteral("Ctrl+Alt+Shift+Super+Space"));
    // Stored without a label: the key is still named, never a bare "Shift+".
    EXPECT_EQ((ActivationHotkey{VirtualKey::k, shift | ModifierFlag::function | ModifierFlag::capsLock, ""}
                      .displayString()),
        QStringLiteral("Shift+Key 40"));
    // The function and caps lock flags are left out of the display string, as in the case above.
    EXPECT_EQ((ActivationHotkey{VirtualKey::f5, cmd, ""}.displayString()), QStringLiteral("Super+Key 96"));
    // With no modifier to show, the string is the label alone.
    EXPECT_EQ((ActivationHotkey{VirtualKey::f5, 0, "Key 96"}.displayString()), QStringLiteral("Key 96"));
}

}  // namespace

namespace {

// NullKeyEvents returns handle 0 from both install calls, does nothing on the posts, and logs its
// reason one time across all of them.
TEST(NullKeyEventsTest, InstallsNothingAndSaysWhyOnce)
{
    TestSupport::LogCapture log;
    NullKeyEvents keys(QStringLiteral("no display"));
    EXPECT_FALSE(keys.isAvailable());
    EXPECT_EQ(keys.addMonitor(KeyEvents::keyDownMask, [](const KeyEvent&) {}), 0u);
    EXPECT_EQ(keys.addHotkeyTap(VirtualKey::k, 0, [](const KeyEvent&) { return true; }), 0u);
    keys.postPaste();
    keys.postDelete(2);
    EXPECT_EQ(log.lines(), QStringList{"[KIV-KEYS] key input unavailable: no display"});

    // The services stay inert on it: registration fails, no gesture can ever come.
    FakeMainQueue queue;
    HotkeyService hotkey(VirtualKey::k, 0, keys, queue);
    EXPECT_FALSE(hotkey.registerHandlers([] {}, [] {}));
    ModeKeyTap tap(keys, queue);
    tap.start();
    EXPECT_FALSE(tap.isRunning());
}

}  // namespace
