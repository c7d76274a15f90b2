// Needs an X server with XInput 2 and XTEST, and xdotool (run under tools/with-test-services.sh).
// xdotool types through XTEST like we do, so its keys stand for the user's.
#include "platform/linux/X11KeyEvents.h"

#include "FakeFrontmostApplication.h"
#include "FakeMainQueue.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "system/FnKeyService.h"
#include "system/HotkeyService.h"
#include "system/ModeKeyTap.h"
#include "vocabulary/KeyCodes.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Gesture = FnKeyService::Gesture;

// Runs xdotool to completion and fails the test when it exits non-zero; because the assert sits
// inside a void helper, a failure returns only from this helper, and the calling test goes on
// after it.
void xdotool(const QStringList& args)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}

// The server resets whenever its last client leaves, and refuses connections meanwhile; one
// connection held for the whole run keeps it from doing that between tests.
void holdTheServer()
{
    // Opened once, by the first SetUp to get this far, and never closed, so the connection lasts
    // until the process ends; a null result is not checked and only means there is no hold.
    static Display* keeper = XOpenDisplay(nullptr);
    (void)keeper;
}

class X11KeyEventsIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "no X display";
        holdTheServer();
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "no xdotool";
        keys = std::make_unique<X11KeyEvents>();
        ASSERT_TRUE(keys->isAvailable()) << keys->unavailableReason().toStdString();
        // Records every key down, key up and modifier change, in the order the layer hands them
        // on; waitFor and the loops over seen read from this list.
        monitor = keys->addMonitor(KeyEvents::keyDownMask | KeyEvents::keyUpMask | KeyEvents::flagsChangedMask,
            [this](const KeyEvent& e) { seen.push_back(e); });
    }
    void TearDown() override
    {
        // On a failure, dumps every recorded event; mark shows whether sourceUserData was
        // non-zero, which is how the layer's own synthetic events are told apart.
        if (HasFailure())
            for (const KeyEvent& e : seen)
                std::printf("seen type=%d code=%d flags=%llx mark=%d chars=%s\n", int(e.type), e.keyCode,
                    (unsigned long long)e.modifierFlags, e.sourceUserData != 0, qPrintable(e.characters));
        // Only tests that called startTarget have a helper; it is killed and reaped here, so the
        // next test starts without it.
        if (target) {
            target->kill();
            target->waitForFinished();
        }
        // Leave no key held for the next test.
        if (keys)
            QProcess::execute(QStringLiteral("xdotool"), {"keyup", "Control_R", "Control_L", "Shift_L", "k"});
    }

    // Presses the keys in order and releases them in reverse, through XTEST like a second client.
    // (xdotool lets go of the modifiers before the key.)
    void chord(const std::vector<KeySym>& keysyms)
    {
        // A connection of its own, closed at the end, so the keys come from a client other than
        // the layer.
        Display* input = XOpenDisplay(nullptr);
        ASSERT_NE(input, nullptr);
        for (const KeySym sym : keysyms)
            XTestFakeKeyEvent(input, XKeysymToKeycode(input, sym), True, CurrentTime);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            XTestFakeKeyEvent(input, XKeysymToKeycode(input, *it), False, CurrentTime);
        // Waits until the server has handled every fake event, so the whole chord has happened by
        // the time chord returns.
        XSync(input, False);
        XCloseDisplay(input);
    }

    // Waits until the layer has handed on an event that matches.
    bool waitFor(const std::function<bool(const KeyEvent&)>& match, int timeoutMs = 5000)
    {
        // qWaitFor keeps the event loop running while it polls, which is what lets the layer's
        // events reach seen. The search starts at consumed, so an event is matched at most once.
        // Example: with four events and consumed at 1, a match at index 2 sets consumed to 3, and
        // seen[consumed - 1] is the matched event.
        const bool found = QTest::qWaitFor(
            [&] {
                for (size_t i = consumed; i < seen.size(); ++i) {
                    if (match(seen[i])) {
                        consumed = i + 1;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    static std::function<bool(const KeyEvent&)> flagsWith(quint64 flag, bool set)
    {
        // Matches only a modifier change whose flags have the given flag set (set true) or clear
        // (set false); other flags in the event are ignored.
        return [flag, set](const KeyEvent& e) {
            return e.type == KeyEvent::Type::flagsChanged && ((e.modifierFlags & flag) != 0) == set;
        };
    }
    static std::function<bool(const KeyEvent&)> keyDown(quint16 code)
    {
        return [code](const KeyEvent& e) { return e.type == KeyEvent::Type::keyDown && e.keyCode == code; };
    }

    // Starts the helper window and waits until it has the focus.
    void startTarget(const QStringList& args = {})
    {
        target = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Runs the helper under the xcb platform, so it is a client of the same X server as the
        // test; its stdout is read on its own channel by waitForTarget.
        env.insert("QT_QPA_PLATFORM", "xcb");
        target->setProcessEnvironment(env);
        target->setProcessChannelMode(QProcess::SeparateChannels);
        target->start(QStringLiteral(KIV_KEY_TARGET), args);
        ASSERT_TRUE(target->waitForStarted());
        ASSERT_TRUE(waitForTarget("READY")) << targetOutput.toStdString();
    }
    // Waits for a line of the helper; true when it came.
    bool waitForTarget(const QString& line, int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
            [&] {
                // Output accumulates across calls, so a line printed earlier still counts.
                // Matching is on whole lines, so waiting for "TEXT j" is not met by "TEXT jk".
                targetOutput += QString::fromUtf8(target->readAllStandardOutput());
                return targetOutput.split('\n').contains(line);
            },
            timeoutMs);
    }

    std::unique_ptr<X11KeyEvents> keys;
    // Zero until SetUp adds the monitor; with no display, addMonitor also returns zero.
    KeyEvents::Handle monitor = 0;
    std::vector<KeyEvent> seen;
    // Index in seen of the first event that no waitFor has matched yet.
    size_t consumed = 0;
    std::unique_ptr<QProcess> target;
    QString targetOutput;
};

TEST_F(X11KeyEventsIntegration, RightControlHoldsAndTapsLikeFn)
{
    FakeMainQueue queue;
    FnKeyService fn(*keys, queue);
    std::vector<std::pair<Gesture, double>> gestures;
    // Each gesture is stamped with the fake queue's clock, so the times below are exact values set
    // with advance.
    fn.onGesture = [&](Gesture g) { gestures.emplace_back(g, queue.now()); };
    fn.registerMonitor();

    // A hold of one second on the queue's clock.
    xdotool({"keydown", "Control_R"});
    // Right Ctrl reaches monitors as the fn key: a flags change whose keyCode is
    // VirtualKey::function and whose flags have the function bit.
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::function, true)));
    EXPECT_EQ(seen[consumed - 1].keyCode, VirtualKey::function);
    EXPECT_EQ(keys->currentModifierFlags() & ModifierFlag::function, ModifierFlag::function);
    // The press is delivered before the clock moves, so holdStart is stamped 0.0; advancing by 1.0
    // before the release gives holdEnd at 1.0.
    queue.runPending();
    queue.advance(1.0);
    xdotool({"keyup", "Control_R"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::function, false)));
    queue.runPending();
    ASSERT_EQ(gestures.size(), 2u);
    EXPECT_EQ(gestures[0], std::make_pair(Gesture::holdStart, 0.0));
    EXPECT_EQ(gestures[1], std::make_pair(Gesture::holdEnd, 1.0));

    // A quick tap.
    gestures.clear();
    xdotool({"keydown", "Control_R"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::function, true)));
    queue.runPending();
    queue.advance(0.1);
    xdotool({"keyup", "Control_R"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::function, false)));
    queue.runPending();
    // A short press only becomes a single tap once tapConfirmWindow has passed on the queue's
    // clock, which gives holdStart, quickRelease and then singleTap.
    queue.advance(FnKeyService::tapConfirmWindow);
    ASSERT_EQ(gestures.size(), 3u);
    EXPECT_EQ(gestures[0].first, Gesture::holdStart);
    EXPECT_EQ(gestures[1].first, Gesture::quickRelease);
    EXPECT_EQ(gestures[2].first, Gesture::singleTap);
    // Right Control is fn: its own events carry the fn flag, never Control because of it.
    int rightControlEvents = 0;
    for (const KeyEvent& e : seen) {
        if (e.keyCode != VirtualKey::function)
            continue;
        ++rightControlEvents;
        EXPECT_EQ(e.type, KeyEvent::Type::flagsChanged);
        EXPECT_NE(e.keyCode, VirtualKey::control);
    }
    // Two presses and two releases of Right Ctrl, one pair in each part, give four events.
    EXPECT_EQ(rightControlEvents, 4);
}

TEST_F(X11KeyEventsIntegration, ShiftTapsWhileHeldAreCounted)
{
    FakeMainQueue queue;
    ModeKeyTap tap(*keys, queue);
    int cycles = 0;
    tap.onCycle = [&] { ++cycles; };
    xdotool({"keydown", "Control_R"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::function, true)));
    tap.start();
    xdotool({"key", "Shift_L", "Shift_L"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::shift, true)));
    // The first wait consumed the first Shift press, so this one finds the second; the next wait
    // then finds a release that came after it.
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::shift, true)));
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::shift, false)));
    queue.runPending();
    EXPECT_EQ(cycles, 2);
    tap.stop();
    xdotool({"keyup", "Control_R"});
}

TEST_F(X11KeyEventsIntegration, GrabbedHotkeyNeverReachesTheFocusedWindow)
{
    startTarget();
    FakeMainQueue queue;
    HotkeyService hotkey(VirtualKey::k, ModifierFlag::control, *keys, queue);
    QStringList calls;
    ASSERT_TRUE(hotkey.registerHandlers([&] { calls << "down"; }, [&] { calls << "up"; }));

    // Each chord gives one down and one up, so the two chords call the handlers four times, the
    // second with Shift in addition to Control.
    chord({XK_Control_L, XK_k});
    chord({XK_Control_L, XK_Shift_L, XK_k});  // extra modifiers still match
    xdotool({"type", "j"});
    // Events come in order, so once the typed j has been seen, every key pressed before it has
    // been through the layer.
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::j)));
    queue.runPending();
    EXPECT_EQ(calls, (QStringList{"down", "up", "down", "up"}));
    ASSERT_TRUE(waitForTarget("TEXT j")) << targetOutput.toStdString();
    EXPECT_FALSE(targetOutput.contains('k')) << targetOutput.toStdString();
    for (const KeyEvent& e : seen)
        EXPECT_NE(e.keyCode, VirtualKey::k) << "a dropped hotkey reached a monitor";

    // Once unregistered the key is the window's again.
    hotkey.unregister();
    // With the grab gone, k goes to the focused helper, and its text becomes "jk".
    chord({XK_k});
    ASSERT_TRUE(waitForTarget("TEXT jk")) << targetOutput.toStdString();
}

TEST_F(X11KeyEventsIntegration, KeysTypedWhileTheHotkeyIsHeldAreSeen)
{
    FakeMainQueue queue;
    HotkeyService hotkey(VirtualKey::f5, 0, *keys, queue);
    int downs = 0, ups = 0;
    ASSERT_TRUE(hotkey.registerHandlers([&] { ++downs; }, [&] { ++ups; }));
    ModeKeyTap tap(*keys, queue);
    int cycles = 0;
    tap.onCycle = [&] { ++cycles; };

    Display* input = XOpenDisplay(nullptr);
    ASSERT_NE(input, nullptr);
    auto send = [&](KeySym sym, bool press) {
        XTestFakeKeyEvent(input, XKeysymToKeycode(input, sym), press, CurrentTime);
        XSync(input, False);
    };
    send(XK_F5, true);  // the keyboard is ours until F5 goes up
    // runPending is called inside the wait so that the handler, which the fake queue runs, can see
    // the press.
    ASSERT_TRUE(QTest::qWaitFor([&] { queue.runPending(); return downs == 1; }, 5000));
    tap.start();
    send(XK_F5, true);  // a repeat of the held key
    for (int i = 0; i < 2; ++i) {
        send(XK_Shift_L, true);
        send(XK_Shift_L, false);
    }
    send(XK_a, true);
    send(XK_a, false);
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::a)));
    // A key sent through another client's XTEST carries no marker, even while the keyboard is held
    // for F5.
    EXPECT_EQ(seen[consumed - 1].sourceUserData, 0);
    send(XK_F5, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { queue.runPending(); return ups == 1; }, 5000));
    XCloseDisplay(input);
    EXPECT_EQ(cycles, 2);
    EXPECT_EQ(downs, 1);
    int keyDowns = 0;
    for (const KeyEvent& e : seen)
        keyDowns += e.type == KeyEvent::Type::keyDown;
    EXPECT_EQ(keyDowns, 1) << "only the a; the hotkey and its repeat are dropped, each key counts once";
}

TEST_F(X11KeyEventsIntegration, ChordHeldByAnotherClientFailsCleanly)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode k = XKeysymToKeycode(other, XK_k);
    // Another client grabs Control+Alt+k on the root window first, so registering the same chord
    // is expected to fail and to log why.
    XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    TestSupport::LogCapture log;
    FakeMainQueue queue;
    {
        HotkeyService hotkey(VirtualKey::k, ModifierFlag::control | ModifierFlag::option, *keys, queue);
        EXPECT_FALSE(hotkey.registerHandlers([] {}, [] {}));
        EXPECT_TRUE(log.contains("another application holds it"));
    }
    // Nothing of ours is left grabbed: the other client's grab still works, ours after it does.
    XUngrabKey(other, k, AnyModifier, DefaultRootWindow(other));
    XSync(other, False);
    XCloseDisplay(other);
    HotkeyService hotkey(VirtualKey::k, ModifierFlag::control | ModifierFlag::option, *keys, queue);
    int downs = 0;
    EXPECT_TRUE(hotkey.registerHandlers([&] { ++downs; }, [] {}));
    chord({XK_Control_L, XK_Alt_L, XK_k});
    xdotool({"type", "j"});
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::j)));
    queue.runPending();
    EXPECT_EQ(downs, 1);
}

TEST_F(X11KeyEventsIntegration, OwnPasteIsMarkedAndOtherClientsKeysAreNot)
{
    const TestSupport::ScopedShared<FrontmostApplication> frontmost{std::make_shared<FakeFrontmostApplication>()};
    // The frontmost application is a fake here; the paste is expected to be Control+V with the
    // synthetic marker, and the a typed afterwards to be unmarked.
    keys->postPaste();
    xdotool({"type", "a"});
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::a)));
    const KeyEvent a = seen[consumed - 1];
    EXPECT_EQ(a.sourceUserData, 0);
    EXPECT_EQ(a.characters, "a");

    bool sawPaste = false;
    for (const KeyEvent& e : seen) {
        if (e.type == KeyEvent::Type::keyDown && e.keyCode == VirtualKey::v) {
            sawPaste = true;
            EXPECT_EQ(e.sourceUserData, KeyEvents::syntheticMarker);
            EXPECT_EQ(e.modifierFlags, ModifierFlag::control);
        }
        // Our Control press and release are not the user's modifiers.
        EXPECT_NE(e.type, KeyEvent::Type::flagsChanged);
    }
    EXPECT_TRUE(sawPaste);
    EXPECT_EQ(keys->currentModifierFlags(), 0u);

    // In a terminal the chord is Control+Shift+V.
    auto front = std::make_shared<FakeFrontmostApplication>();
    // The frontmost application's identifier is what chooses the terminal chord, Control+Shift+V.
    front->app = RunningApplication{QStringLiteral("org.kde.konsole"), std::nullopt, 1};
    const TestSupport::ScopedShared<FrontmostApplication> sharedFrontmostApplication{front};
    keys->postPaste();
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::v)));
    EXPECT_EQ(seen[consumed - 1].modifierFlags, ModifierFlag::control | ModifierFlag::shift);
    EXPECT_EQ(seen[consumed - 1].sourceUserData, KeyEvents::syntheticMarker);
}

TEST_F(X11KeyEventsIntegration, PasteAndDeleteLandInAnotherApplication)
{
    const TestSupport::ScopedShared<FrontmostApplication> sharedFrontmostApplication{std::make_shared<FakeFrontmostApplication>()};
    startTarget({"--clipboard", "pasted words"});
    // The user still holds Shift: Control+Shift+V would not paste into a text field.
    xdotool({"keydown", "Shift_L"});
    // Shift stays held by the user, so the paste has to release it around Control+V and press it
    // again afterwards, leaving currentModifierFlags showing Shift.
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::shift, true)));
    keys->postPaste();
    ASSERT_TRUE(waitForTarget("TEXT pasted words")) << targetOutput.toStdString();
    // Shift is held again afterwards, and is still the user's.
    EXPECT_EQ(keys->currentModifierFlags(), ModifierFlag::shift);
    xdotool({"keyup", "Shift_L"});
    ASSERT_TRUE(waitFor(flagsWith(ModifierFlag::shift, false)));

    // Two Deletes turn "pasted words" into "pasted wor"; the check below that "TEXT pasted wo"
    // never showed catches a third.
    keys->postDelete(2);
    ASSERT_TRUE(waitForTarget("TEXT pasted wor")) << targetOutput.toStdString();
    EXPECT_FALSE(targetOutput.contains("TEXT pasted wo\n")) << "one Delete too many";
}

TEST_F(X11KeyEventsIntegration, KeyboardMappingChangesAreFollowed)
{
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(other, &minKeycode, &maxKeycode);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(other, minKeycode, maxKeycode - minKeycode + 1, &per);
    int spare = 0;
    // Searches from the highest keycode down for one with no symbol in any column, so that mapping
    // j there changes no key in use; the search stops at the first one found.
    for (int kc = maxKeycode; kc >= minKeycode && spare == 0; --kc) {
        bool empty = true;
        for (int i = 0; i < per; ++i)
            empty = empty && map[(kc - minKeycode) * per + i] == NoSymbol;
        if (empty)
            spare = kc;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "no unused keycode";

    TestSupport::LogCapture log;
    KeySym j = XK_j;
    XChangeKeyboardMapping(other, spare, 1, &j, 1);
    XSync(other, False);
    // Waits until the layer has logged the mapping change, so the press below is read with the new
    // map.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("keyboard mapping changed"); }, 5000));

    XTestFakeKeyEvent(other, spare, True, CurrentTime);
    XTestFakeKeyEvent(other, spare, False, CurrentTime);
    XSync(other, False);
    ASSERT_TRUE(waitFor(keyDown(VirtualKey::j)));
    EXPECT_EQ(seen[consumed - 1].characters, "j");

    // Puts the spare keycode back to no symbol, so later tests see the keymap as it was.
    KeySym none = NoSymbol;
    XChangeKeyboardMapping(other, spare, 1, &none, 1);
    XSync(other, False);
    XCloseDisplay(other);
}

TEST(X11KeyEventsLifecycle, NoDisplayMeansUnavailable)
{
    // The test expects no server at :999, so the layer is unavailable; addMonitor then gives the
    // zero handle, and postPaste only has to return.
    X11KeyEvents keys(":999");
    EXPECT_FALSE(keys.isAvailable());
    EXPECT_EQ(keys.unavailableReason(), "cannot open the X display");
    EXPECT_EQ(keys.addMonitor(KeyEvents::keyDownMask, [](const KeyEvent&) {}), 0u);
    keys.postPaste();
}

}  // namespace
