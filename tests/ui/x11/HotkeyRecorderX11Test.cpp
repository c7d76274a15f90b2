// Needs an X server (run under tools/with-test-services.sh): the recorder takes keys that the
// server itself delivers to our window, typed through XTEST.
#include "FakeDictationControl.h"
#include "FakeMainQueue.h"
#include "TestSupport.h"
#include "app/OverlayPresenter.h"
#include "app/PushToTalk.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "platform/linux/X11KeyEvents.h"
#include "system/ActivationHotkey.h"
#include "ui/settings/HotkeyRecorderView.h"
#include "vocabulary/KeyCodes.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "X11Wait.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

class HotkeyRecorderX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        TestSupport::resetDefaults();
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        recorder = new HotkeyRecorderView(Theme::theme(ThemeID::kiv), false);
        field = new QLineEdit;
        layout->addWidget(recorder);
        layout->addWidget(field);
        window->resize(480, 160);
        window->show();
        ASSERT_TRUE(waitUntil(nullptr, [&] {
            XWindowAttributes a;
            return XGetWindowAttributes(display, static_cast<Window>(window->winId()), &a) && a.map_state == IsViewable;
        }));
        // No window manager on the test server: give the window the keyboard ourselves.
        XSetInputFocus(display, static_cast<Window>(window->winId()), RevertToParent, CurrentTime);
        XSync(display, False);
        window->activateWindow();
        ASSERT_TRUE(waitUntil(nullptr, [&] { return window->isActiveWindow(); }));
        field->setFocus();
    }
    void TearDown() override
    {
        window.reset();
        if (display)
            XCloseDisplay(display);
        TestSupport::resetDefaults();
    }
    // Presses the keys in order and lets them go in reverse order.
    void chord(std::initializer_list<KeySym> keys)
    {
        for (KeySym sym : keys)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, *it), False, CurrentTime);
        XSync(display, False);
    }

    Display* display = nullptr;
    std::unique_ptr<QWidget> window;
    HotkeyRecorderView* recorder = nullptr;
    QLineEdit* field = nullptr;
};

TEST_F(HotkeyRecorderX11, RealKeysBecomeTheAppsKeyCodes)
{
    const struct {
        std::initializer_list<KeySym> keys;
        ActivationHotkey saved;
        QString shown;
    } cases[] = {
        {{XK_Control_L, XK_Alt_L, XK_k}, {VirtualKey::k, ModifierFlag::control | ModifierFlag::option, "K"}, "Ctrl+Alt+K"},
        {{XK_Alt_L, XK_space}, {VirtualKey::space, ModifierFlag::option, "Space"}, "Alt+Space"},
        // Shift turns the 1 key into "!": still the 1 key.
        {{XK_Control_L, XK_Shift_L, XK_1}, {VirtualKey::digit1, ModifierFlag::control | ModifierFlag::shift, "Key 18"},
            "Ctrl+Shift+Key 18"},
        {{XK_Control_L, XK_Left}, {VirtualKey::leftArrow, ModifierFlag::control, "←"}, "Ctrl+←"},
        {{XK_Shift_L, XK_F5}, {VirtualKey::f5, ModifierFlag::shift, "Key 96"}, "Shift+Key 96"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.toStdString());
        recorder->startRecording();
        chord(c.keys);
        EXPECT_TRUE(waitUntil(nullptr, [&] { return !recorder->isRecording(); }));
        EXPECT_EQ(ActivationHotkey::current(), c.saved);
        EXPECT_EQ(recorder->buttonLabel(), c.shown);
    }
    // None of it was typed into the field.
    EXPECT_EQ(field->text(), "");

    // A key alone goes on recording and reaches nothing; Escape ends it.
    recorder->startRecording();
    chord({XK_q});
    chord({XK_Escape});
    EXPECT_TRUE(waitUntil(nullptr, [&] { return !recorder->isRecording(); }));
    EXPECT_EQ(ActivationHotkey::current(), (ActivationHotkey{VirtualKey::f5, ModifierFlag::shift, "Key 96"}));
    EXPECT_EQ(field->text(), "");
    chord({XK_q});
    EXPECT_TRUE(waitUntil(nullptr, [&] { return field->text() == QStringLiteral("q"); }));
}

TEST_F(HotkeyRecorderX11, AChordAnotherClientHoldsShowsTheFailureUnderTheRow)
{
    // Another client holds Ctrl+Alt+K on the root window.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode k = XKeysymToKeycode(other, XK_k);
    XGrabKey(other, k, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    // The application's own hotkey wiring on the real keyboard layer.
    X11KeyEvents keys;
    ASSERT_TRUE(keys.isAvailable());
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath(QStringLiteral("d.json")));
    FakeMainQueue queue;
    FakeDictationControl control;
    FakeOverlayPanel panel;
    OverlayPresenter overlay(control, &panel, defaults, queue);
    PushToTalk push(control, overlay, {[] {}, [] {}, [] {}}, keys, queue);
    push.registerHotkey(NotificationCenter::defaultCenter());

    auto* failure = recorder->findChild<QLabel*>(QStringLiteral("registrationFailed"));
    EXPECT_FALSE(failure->isVisibleTo(window.get()));
    // Typed while the other client's grab takes the real keys: handed to the window directly.
    recorder->startRecording();
    QTest::keyClick(field, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(ActivationHotkey::current(), (ActivationHotkey{VirtualKey::k, ModifierFlag::control | ModifierFlag::option, "K"}));
    EXPECT_TRUE(waitUntil(nullptr, [&] { return recorder->registrationFailed(); }));
    EXPECT_TRUE(failure->isVisibleTo(window.get()));
    EXPECT_EQ(push.hotkeyService(), nullptr);
    // Still saved and shown, so that the user can pick another.
    EXPECT_EQ(recorder->buttonLabel(), "Ctrl+Alt+K");

    // Another combination registers and clears the message.
    recorder->startRecording();
    EXPECT_FALSE(failure->isVisibleTo(window.get()));
    chord({XK_Control_L, XK_Alt_L, XK_j});
    EXPECT_TRUE(waitUntil(nullptr, [&] { return push.hotkeyService() != nullptr; }));
    EXPECT_FALSE(recorder->registrationFailed());
    EXPECT_EQ(recorder->buttonLabel(), "Ctrl+Alt+J");

    XUngrabKey(other, k, AnyModifier, DefaultRootWindow(other));
    XCloseDisplay(other);
}

}  // namespace
