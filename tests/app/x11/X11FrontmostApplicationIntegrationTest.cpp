// Needs an X server (run under tools/with-test-services.sh). There is no window manager there,
// so the test publishes _NET_ACTIVE_WINDOW on the root window itself, as one would.
#include "platform/linux/X11FrontmostApplication.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

// Fixture owning one X connection per test; it records every window it creates and every desktop
// file it writes so that TearDown can undo them all.
class X11FrontmostApplicationIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // With DISPLAY empty there is no server for XOpenDisplay(nullptr) to reach, so the test is
        // skipped rather than failed.
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            GTEST_SKIP() << "no X display";
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        root = DefaultRootWindow(display);
        activeAtom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    }
    void TearDown() override
    {
        // When SetUp skipped, display is still null and no X call may be made.
        if (!display)
            return;
        // The active-window property on the root is deleted so the next test starts with nothing
        // active, which the first test checks before it activates anything.
        XDeleteProperty(display, root, activeAtom);
        for (Window w : windows)
            XDestroyWindow(display, w);
        XCloseDisplay(display);
        for (const QString& path : written)
            QFile::remove(path);
    }

    Window makeWindow(const char* instance, const char* windowClass, std::optional<unsigned long> pid)
    {
        // A 10x10 window that is never mapped: the reader only needs its properties.
        const Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
        windows << w;
        // Passing null for both leaves WM_CLASS unset, which gives the bare window of the third
        // case.
        if (instance || windowClass) {
            XClassHint hint{const_cast<char*>(instance), const_cast<char*>(windowClass)};
            XSetClassHint(display, w, &hint);
        }
        if (pid) {
            // Xlib takes format-32 property data as an array of C long whatever the platform's
            // width, so the pid is widened to long before its address is passed.
            const long value = static_cast<long>(*pid);
            XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        }
        // XSync makes the server apply the properties before the reader, on its own connection,
        // asks for them.
        XSync(display, False);
        return w;
    }
    void activate(Window w)
    {
        // The window id goes through a long for the same format-32 reason as the pid.
        const long value = static_cast<long>(w);
        XChangeProperty(display, root, activeAtom, XA_WINDOW, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(display, False);
    }
    void writeDesktopFile(const QString& id, const QByteArray& text)
    {
        // The file goes where QStandardPaths puts the user's applications, which is where the
        // reader is expected to find it by the window's instance name.
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QDir().mkpath(folder);
        QFile file(folder + '/' + id + ".desktop");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        written << file.fileName();
    }

    Display* display = nullptr;
    Window root = 0;
    Atom activeAtom = 0;
    QList<Window> windows;
    QStringList written;
};

TEST_F(X11FrontmostApplicationIntegration, ReadsTheActiveWindowsApplication)
{
    X11FrontmostApplication reader;
    ASSERT_TRUE(reader.isConnected());

    EXPECT_FALSE(reader.current().has_value()) << "nothing active yet";

    const Window plain = makeWindow("kivprobe", "KivProbe", 4242);
    activate(plain);
    std::optional<RunningApplication> app = reader.current();
    ASSERT_TRUE(app.has_value());
    // No desktop file matches "kivprobe", so the window class serves as both identifier and name.
    EXPECT_EQ(app->bundleIdentifier, std::optional<QString>("KivProbe")) << "no desktop file: the window class";
    EXPECT_EQ(app->localizedName, std::optional<QString>("KivProbe"));
    EXPECT_EQ(app->processIdentifier, 4242);

    // A browser whose desktop file is installed: the desktop id and its name.
    writeDesktopFile("kivprobe-browser", "[Desktop Entry]\nType=Application\nName=Kiv Probe Browser\n");
    // The instance matches the desktop file id written just above, so the identifier and Name= are
    // expected from the file, not from the differently cased class.
    const Window browser = makeWindow("kivprobe-browser", "Kivprobe-browser", getpid());
    activate(browser);
    app = reader.current();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->bundleIdentifier, std::optional<QString>("kivprobe-browser"));
    EXPECT_EQ(app->localizedName, std::optional<QString>("Kiv Probe Browser"));
    EXPECT_EQ(app->processIdentifier, getpid());

    // A window without hints still counts as an application, just an unnamed one.
    const Window bare = makeWindow(nullptr, nullptr, std::nullopt);
    activate(bare);
    app = reader.current();
    ASSERT_TRUE(app.has_value());
    EXPECT_FALSE(app->bundleIdentifier.has_value());
    // A window without _NET_WM_PID reports process 0.
    EXPECT_EQ(app->processIdentifier, 0);

    // None (0) as the active window means no application at all.
    activate(None);
    EXPECT_FALSE(reader.current().has_value());
}

TEST_F(X11FrontmostApplicationIntegration, ClosedActiveWindowGivesNoneAndDoesNotAbort)
{
    X11FrontmostApplication reader;
    const Window gone = makeWindow("kivgone", "KivGone", 1);
    activate(gone);
    // The root property still names this window, so the reader's queries now hit a window that is
    // gone; Xlib's default error handler would end the process, and the test expects an empty
    // result instead.
    XDestroyWindow(display, gone);
    // Dropped from the list so TearDown does not destroy the window a second time.
    windows.removeAll(gone);
    XSync(display, False);
    EXPECT_FALSE(reader.current().has_value());
    // The reader keeps working afterwards.
    activate(makeWindow("kivafter", "KivAfter", 2));
    const std::optional<RunningApplication> app = reader.current();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->bundleIdentifier, std::optional<QString>("KivAfter"));
}

}  // namespace
