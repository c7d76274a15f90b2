// Needs an X server (run under tools/with-test-services.sh): the menu-bar window pops up on it
// and real key presses, typed through XTest, reach it.
#include "core/UserDefaults.h"
#include "FakeMenuBarDelegate.h"
#include "platform/linux/X11WindowSurface.h"
#include "ui/menubar/MenuBarView.h"
#include "ui/menubar/MenuBarWindow.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "ScopedHook.h"
#include "X11Wait.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <optional>

namespace {
// Each test gets a fresh MenuBarWindow over a FakeMenuBarDelegate and a settings file in a
// temporary folder, plus an Xlib connection of its own that reads the window's state on the server
// and types input through XTest.
class MenuBarWindowX11 : public ::testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<WindowSurface>> sharedWindowSurface;

    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        sharedWindowSurface.emplace(std::make_shared<X11WindowSurface>());
        window = std::make_unique<MenuBarWindow>(&delegate, defaults);
        // The terminate hook only counts its calls, so Ctrl+Q can be observed without quitting the
        // test process.
        window->view()->setTerminate([this] { ++terminated; });
    }
    void TearDown() override
    {
        window.reset();
        // display is still null when SetUp skipped before XOpenDisplay or the open failed.
        if (display)
            XCloseDisplay(display);
    }
    bool mapped()
    {
        // A failed XGetWindowAttributes counts as not mapped, and IsViewable also needs every
        // ancestor to be mapped.
        XWindowAttributes a;
        return XGetWindowAttributes(display, static_cast<Window>(window->winId()), &a) && a.map_state == IsViewable;
    }
    QPoint topLeftOnServer()
    {
        int x = 0, y = 0;
        Window child = 0;
        // Translates the window's own origin into root coordinates, so the answer is where the
        // server placed it, not Qt's own idea of the geometry.
        XTranslateCoordinates(display, static_cast<Window>(window->winId()), DefaultRootWindow(display), 0, 0, &x, &y, &child);
        return QPoint(x, y);
    }
    void popUpAtPointer(QPoint pointer)
    {
        // The real pointer is moved and synced first, so the server has it at the new spot before
        // popUp looks for it; the empty QRect gives no tray geometry.
        XTestFakeMotionEvent(display, -1, pointer.x(), pointer.y(), CurrentTime);
        XSync(display, False);
        window->popUp(QRect());
        // Active as well as mapped, because the key tests need the window to hold the keyboard
        // focus.
        ASSERT_TRUE(waitUntil(display, [&] { return window->isVisible() && mapped() && window->isActiveWindow(); }));
    }
    void typeCtrl(KeySym key)
    {
        const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(display, key);
        // Ctrl goes down before the key and comes up after it, so the key press carries the
        // Control modifier; XSync pushes all four events to the server before the caller starts
        // waiting.
        XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
        XSync(display, False);
    }

    Display* display = nullptr;
    QTemporaryDir dir;
    UserDefaults defaults{dir.filePath(QStringLiteral("d.json"))};
    FakeMenuBarDelegate delegate;
    std::unique_ptr<MenuBarWindow> window;
    int terminated = 0;
};

TEST_F(MenuBarWindowX11, OpensAtThePointerWithoutTrayGeometryAndIsCutToShape)
{
    // With the pointer at (600, 300), a window 320 pixels wide is expected at (440, 304).
    popUpAtPointer(QPoint(600, 300));
    // Centred under the pointer, 4 pixels below it.
    EXPECT_TRUE(waitUntil(display, [&] { return topLeftOnServer() == QPoint(600 - window->width() / 2, 304); }))
        << topLeftOnServer().x() << "," << topLeftOnServer().y();
    // The test server runs no compositor: the corners are cut away instead of drawn transparent.
    EXPECT_TRUE(window->drawsOpaque());
    // Point (0, 0) is the top-left corner pixel, which the mask leaves out.
    EXPECT_FALSE(window->mask().contains(QPoint(0, 0)));
}

TEST_F(MenuBarWindowX11, CtrlCommaOpensTheSettingsAfterClosingAndCtrlQQuits)
{
    popUpAtPointer(QPoint(400, 200));
    typeCtrl(XK_comma);
    ASSERT_TRUE(waitUntil(display, [&] { return delegate.settingsOpened == 1; }));
    // Ctrl+, hides the window as well as opening the settings, so it must be popped up again
    // before Ctrl+Q.
    EXPECT_FALSE(window->isVisible());

    popUpAtPointer(QPoint(400, 200));
    typeCtrl(XK_q);
    EXPECT_TRUE(waitUntil(display, [&] { return terminated == 1; }));
}

TEST_F(MenuBarWindowX11, EscapeCloses)
{
    popUpAtPointer(QPoint(400, 200));
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    XTestFakeKeyEvent(display, escape, True, CurrentTime);
    XTestFakeKeyEvent(display, escape, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(waitUntil(display, [&] { return !window->isVisible(); }));
    // Escape only hides: it neither opens the settings nor terminates.
    EXPECT_EQ(delegate.settingsOpened, 0);
    EXPECT_EQ(terminated, 0);
}
}  // namespace
