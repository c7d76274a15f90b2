// The application in front in a Wayland session, read from the accessibility bus: native Wayland
// Qt windows of other processes on the headless sway, focused by the compositor.
#include "platform/linux/AtspiFrontmostApplication.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

namespace {

// Checks the condition first, then alternates up to 20 ms of event processing with a 20 ms sleep
// until it holds; returns false once the deadline (15 s by default) has passed without the
// condition becoming true.
bool waitFor(const std::function<bool()>& condition, int milliseconds = 15000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Events are processed here so that work queued on this thread's event loop, such as bus
        // replies and window activation, is delivered while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

// A field window of another process, a native Wayland client of the test compositor.
class FieldWindow {
public:
    FieldWindow()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child is forced onto native Wayland on the test sway socket, with Qt's accessibility
        // switched on so it appears on the bus; dropping DISPLAY keeps it from reaching an X
        // server.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_SWAY_SOCKET"));
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("KIV_TEST_KEEP_DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_FIELD_WINDOW), {});
        // The pid is kept only when the process started and its first output line is "ready";
        // otherwise it stays 0, which the tests' ASSERT_GT checks reject.
        if (m_process.waitForStarted(10000) && readLine() == "ready")
            pid = m_process.processId();
    }
    ~FieldWindow()
    {
        // The child gets end-of-file on its input first; if it has not finished within 5 s it is
        // killed, then waited for again.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    qint64 pid = 0;

private:
    QByteArray readLine()
    {
        // Each wait for more output is bounded at 15 s; a timeout returns an empty array, which
        // never equals "ready".
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(15000))
                return {};
        return m_process.readLine().trimmed();
    }
    QProcess m_process;
};

// Asks sway, through the IPC socket named by KIV_TEST_SWAYSOCK, to focus the window whose process
// has this pid; true only if swaymsg finished within 10 s with exit code 0.
bool focusInSway(qint64 pid)
{
    QProcess swaymsg;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SWAYSOCK"), qEnvironmentVariable("KIV_TEST_SWAYSOCK"));
    swaymsg.setProcessEnvironment(env);
    swaymsg.start(QStringLiteral("swaymsg"), {QStringLiteral("[pid=%1] focus").arg(pid)});
    return swaymsg.waitForFinished(10000) && swaymsg.exitCode() == 0;
}

qint64 frontPid(AtspiFrontmostApplication& reader)
{
    const std::optional<RunningApplication> app = reader.current();
    // No front application reads as 0, which never matches the pids compared against it, since
    // those are asserted to be above 0.
    return app ? app->processIdentifier : 0;
}

class AtspiFrontmostApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("KIV_TEST_SWAY_SOCKET"))
            GTEST_SKIP() << "run under tools/with-test-services.sh";
    }
};

TEST_F(AtspiFrontmostApplicationTest, FollowsTheCompositorsFocusBetweenNativeWaylandWindows)
{
    AtspiFrontmostApplication reader;
    FieldWindow first;
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(waitFor([&] { return frontPid(reader) == first.pid; })) << "the new window never came to the front";
    std::optional<RunningApplication> app = reader.current();
    ASSERT_TRUE(app.has_value());
    // No desktop file: the application's own name on the bus.
    EXPECT_EQ(app->bundleIdentifier, std::optional<QString>(QStringLiteral("kiv_field_window")));
    EXPECT_EQ(app->localizedName, std::optional<QString>(QStringLiteral("kiv_field_window")));

    FieldWindow second;
    ASSERT_GT(second.pid, 0);
    // The second window is never focused by the test: the wait relies on the compositor focusing
    // it once it is shown.
    ASSERT_TRUE(waitFor([&] { return frontPid(reader) == second.pid; })) << "sway focuses a new window";

    // Focus goes back through the compositor rather than the window, so the reader must follow
    // sway's focus.
    ASSERT_TRUE(focusInSway(first.pid));
    EXPECT_TRUE(waitFor([&] { return frontPid(reader) == first.pid; })) << "the focus moved back in the compositor";
}

TEST_F(AtspiFrontmostApplicationTest, NamesTheApplicationByItsDesktopFile)
{
    // A desktop entry named after the application's bus name; its Name line is expected as
    // localizedName while bundleIdentifier keeps the bus name.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile entry(folder + QStringLiteral("/kiv_field_window.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Kiv Field Window\nExec=kiv_field_window\n");
    entry.close();

    AtspiFrontmostApplication reader;
    FieldWindow window;
    ASSERT_GT(window.pid, 0);
    ASSERT_TRUE(waitFor([&] { return frontPid(reader) == window.pid; }));
    const std::optional<RunningApplication> app = reader.current();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->bundleIdentifier, std::optional<QString>(QStringLiteral("kiv_field_window")));
    EXPECT_EQ(app->localizedName, std::optional<QString>(QStringLiteral("Kiv Field Window")));
    QFile::remove(entry.fileName());
}

TEST_F(AtspiFrontmostApplicationTest, OurOwnActiveWindowIsAnsweredWithoutAskingTheBus)
{
    AtspiFrontmostApplication reader;
    QWidget window;
    window.show();
    window.activateWindow();
    // Waits only until Qt reports a focus window of this process; the reader's answer is then
    // expected to carry this process's own pid.
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusWindow() != nullptr; }));
    const std::optional<RunningApplication> app = reader.current();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->processIdentifier, getpid());
}

}  // namespace
