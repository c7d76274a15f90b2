// Needs an X server (run under tools/with-test-services.sh): the overlay panel is shown on it by
// this process, and plain Xlib windows stand in for the application being dictated into.
#include "core/UserDefaults.h"
#include "FakeDesktopAppearance.h"
#include "FakeVoiceSession.h"
#include "platform/linux/X11WindowSurface.h"
#include "ui/overlay/OverlayView.h"
#include "ui/overlay/OverlayWindow.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ThemeManager.h"

#include <QGuiApplication>
#include <QWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "X11Wait.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {
using S = VoiceSession::State;

class OverlayWindowX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QStringLiteral("xcb"))
            GTEST_SKIP() << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        root = DefaultRootWindow(display);
        screenWidth = DisplayWidth(display, DefaultScreen(display));
        screenHeight = DisplayHeight(display, DefaultScreen(display));
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("d.json")));
        themes = std::make_unique<ThemeManager>(*defaults);
        appearance = std::make_unique<Appearance>(*defaults, desktop);
    }
    void TearDown() override
    {
        window.reset();
        if (!display)
            return;
        for (Window w : windows)
            XDestroyWindow(display, w);
        XCloseDisplay(display);
    }
    // A window of another program under the card, holding the keyboard focus.
    Window focusedAppBelow()
    {
        const Window app = below();
        XSetInputFocus(display, app, RevertToParent, CurrentTime);
        XSync(display, False);
        return app;
    }
    Window inputFocus()
    {
        XSync(display, False);
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(display, &focused, &revert);
        return focused;
    }
    // A mapped, full-screen window that records button presses: the application below the card.
    Window below()
    {
        const Window w = XCreateSimpleWindow(display, root, 0, 0, static_cast<unsigned>(screenWidth),
            static_cast<unsigned>(screenHeight), 0, 0, 0xffffff);
        XSelectInput(display, w, ButtonPressMask | FocusChangeMask | ExposureMask);
        XMapWindow(display, w);
        XSync(display, False);
        windows << w;
        waitUntil(display, [&] {
            XWindowAttributes a;
            XGetWindowAttributes(display, w, &a);
            return a.map_state == IsViewable;
        });
        return w;
    }
    void showCard(WindowSurface& surface)
    {
        window = std::make_unique<OverlayWindow>(&surface, themes.get(), appearance.get());
        window->setAnimationsEnabled(false);
        window->setCoordinator(&session);
        window->view()->setDefaults(defaults.get());
        session.setState(S::makeListening());
        session.setModeTag(QStringLiteral("Email"));
        window->show();
        waitUntil(display, [&] { return window->panel()->isVisible() && mapped(static_cast<Window>(window->panel()->winId())); });
    }
    // Whatever the panel asks of the X server on being shown, it has asked and the server has
    // done: Qt saw the panel exposed (a window that activates asks for the focus once mapped), ran
    // what that queued, and its own connection made a round trip after.
    void kivsRequestsDone()
    {
        ASSERT_TRUE(waitUntil(display, [&] {
            const QWindow* handle = window->panel()->windowHandle();
            return handle && handle->isExposed();
        })) << "the panel was never exposed";
        QCoreApplication::processEvents();
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(x11, nullptr);
        XSync(x11->display(), False);
    }
    bool mapped(Window w)
    {
        XWindowAttributes a;
        return XGetWindowAttributes(display, w, &a) && a.map_state == IsViewable;
    }
    QRect panelOnServer()
    {
        const Window w = static_cast<Window>(window->panel()->winId());
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, w, root, 0, 0, &x, &y, &child);
        XWindowAttributes a;
        XGetWindowAttributes(display, w, &a);
        return QRect(x, y, a.width, a.height);
    }
    // A press that does not arrive within a second counts as not delivered.
    bool clickReaches(Window target, QPoint at)
    {
        XTestFakeMotionEvent(display, -1, at.x(), at.y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        XEvent event;
        return waitUntil(display, [&] { return XCheckTypedWindowEvent(display, target, ButtonPress, &event); }, 1000);
    }

    Display* display = nullptr;
    Window root = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    QList<Window> windows;
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeDesktopAppearance desktop;
    std::unique_ptr<ThemeManager> themes;
    std::unique_ptr<Appearance> appearance;
    FakeVoiceSession session;
    std::unique_ptr<OverlayWindow> window;
};

TEST_F(OverlayWindowX11, SitsAtTheBottomCentreOfTheScreen)
{
    X11WindowSurface surface;
    showCard(surface);
    ASSERT_TRUE(waitUntil(display, [&] { return panelOnServer().y() > 0; }));
    const QRect panel = panelOnServer();
    const QRectF card = window->view()->cardRect().translated(window->view()->pos());
    // Without a bottom panel the card's bottom edge is 96 pixels above the screen's bottom.
    EXPECT_EQ(panel.y() + qRound(card.bottom()), screenHeight - 96);
    EXPECT_NEAR(panel.x() + card.center().x(), screenWidth / 2.0, 1.0);
    // On every workspace.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(display, static_cast<Window>(window->panel()->winId()),
                  XInternAtom(display, "_NET_WM_DESKTOP", False), 0, 1, False, AnyPropertyType, &type, &format, &count,
                  &after, &data),
        Success);
    ASSERT_EQ(count, 1u);
    // Xlib hands 32-bit items back as longs.
    EXPECT_EQ(static_cast<quint32>(*reinterpret_cast<long*>(data)), 0xFFFFFFFFu);
    XFree(data);
}

TEST_F(OverlayWindowX11, ShowingTheCardLeavesTheFocusWhereItWas)
{
    const Window app = focusedAppBelow();
    X11WindowSurface surface;
    showCard(surface);
    ASSERT_NO_FATAL_FAILURE(kivsRequestsDone());
    EXPECT_EQ(inputFocus(), app);
}

// A card that waits for the user (an error with Dismiss) takes clicks on its buttons, but the
// keyboard stays with the program being typed in.
TEST_F(OverlayWindowX11, AnErrorCardTakesClicksWithoutTakingTheFocus)
{
    const Window app = focusedAppBelow();
    X11WindowSurface surface;
    showCard(surface);
    session.setState(S::makeError(QStringLiteral("Failed to load model: Host example.invalid not found")));
    window->makeKeyForInteraction();  // as a press that meets the error does
    ASSERT_NO_FATAL_FAILURE(kivsRequestsDone());
    EXPECT_EQ(inputFocus(), app);

    QWidget* dismiss = window->view()->findChild<QWidget*>(QStringLiteral("dismissButton"));
    ASSERT_NE(dismiss, nullptr);
    ASSERT_TRUE(waitUntil(display, [&] { return dismiss->isVisible() && panelOnServer().y() > 0; }));
    const QPoint centre = panelOnServer().topLeft() + dismiss->mapTo(window->panel(), dismiss->rect().center());
    XTestFakeMotionEvent(display, -1, centre.x(), centre.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    EXPECT_TRUE(waitUntil(display, [&] { return !session.cancelReasons.isEmpty(); }));
    EXPECT_EQ(inputFocus(), app);
}

TEST_F(OverlayWindowX11, ClicksOutsideTheCardReachTheWindowBelow)
{
    const Window app = below();
    X11WindowSurface surface;
    ASSERT_FALSE(surface.hasCompositingManager()) << "the test server runs no compositor";
    showCard(surface);
    EXPECT_TRUE(window->drawsOpaque());
    ASSERT_TRUE(waitUntil(display, [&] { return panelOnServer().y() > 0; }));
    const QRect panel = panelOnServer();
    // In the transparent margin: through to the window below.
    EXPECT_TRUE(clickReaches(app, panel.topLeft() + QPoint(3, 3)));
    // On the card: taken by the card.
    const QRectF card = window->view()->cardRect().translated(window->view()->pos());
    EXPECT_FALSE(clickReaches(app, panel.topLeft() + card.center().toPoint()));
}

TEST_F(OverlayWindowX11, WithACompositorTheInputShapeAloneLetsClicksThrough)
{
    // Claim the compositing manager's selection, as a compositor would.
    const Window owner = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    windows << owner;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    XSetSelectionOwner(display, XInternAtom(display, name.constData(), False), owner, CurrentTime);
    XSync(display, False);
    const Window app = below();
    X11WindowSurface surface;
    ASSERT_TRUE(surface.hasCompositingManager());
    showCard(surface);
    EXPECT_FALSE(window->drawsOpaque());
    EXPECT_TRUE(window->panel()->mask().isEmpty()) << "the drawing is not cut";
    ASSERT_TRUE(waitUntil(display, [&] { return panelOnServer().y() > 0; }));
    const QRect panel = panelOnServer();
    EXPECT_TRUE(clickReaches(app, panel.topLeft() + QPoint(3, 3)));
    const QRectF card = window->view()->cardRect().translated(window->view()->pos());
    EXPECT_FALSE(clickReaches(app, panel.topLeft() + card.center().toPoint()));
    XSetSelectionOwner(display, XInternAtom(display, name.constData(), False), None, CurrentTime);
}

}  // namespace
