/*
 * System tests of the portal route for the dictation key. Each case starts real processes: a
 * private dbus-daemon that launches /usr/libexec/xdg-desktop-portal when portalName is first asked
 * for, and the test back end. It then calls the route's open(), waits on its state and records the
 * key events it reports through Presses. Backend drives the back end's control interface to press,
 * release, set answers and triggers, and read counters. PortalBus owns the daemon, the named
 * connection and the Backend, and tears them down in that reverse order. Every wait polls with
 * qWaitFor up to deadlineMs, because each step crosses processes.
 */
#include "platform/linux/PortalGlobalShortcuts.h"
#include "TestSupport.h"
#include "vocabulary/KeyCodes.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

// The dictation key through the real desktop-portal front end (xdg-desktop-portal) and a test back
// end of our own that stands in for the desktop. Most cases run on a bus of their own, so that
// stopping its front end disturbs no other test; one runs on the test desktop's portal bus.

namespace {
// A limit for a loaded machine, not an expected time.
constexpr int deadlineMs = 30000;
// The name the test back end owns: ready() and stop() watch it appear and vanish, and call()
// addresses it.
const QString backendName = QStringLiteral("org.freedesktop.impl.portal.desktop.kivtest.shortcuts");
// The front end's name: stopFrontEnd looks up its pid through it, and the forged-signal case makes
// its round trips against it.
const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");

// Blocks on the daemon's reply; a failed call yields a default bool and so counts as not owned.
bool nameOwned(QDBusConnection& bus, const QString& name)
{
    return bus.interface()->isServiceRegistered(name).value();
}

// The test back end on a bus, driven through its control interface.
class Backend {
public:
    // Points the back end's session bus at address so that it registers on the same bus as m_bus.
    // start() returns at once, so ready() must succeed before any call().
    Backend(QDBusConnection bus, const QString& address)
        : m_bus(std::move(bus))
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(KIV_SHORTCUTS_PORTAL_BACKEND), {});
    }
    ~Backend() { stop(); }

    // Polls until the back end owns its name; false once deadlineMs has passed.
    bool ready() { return QTest::qWaitFor([this] { return nameOwned(m_bus, backendName); }, deadlineMs); }
    // SIGKILL gives the back end no chance to release its name, so the bus drops it with the
    // connection; the expectation checks that it really did.
    void stop()
    {
        // Never started, or already stopped by an earlier call, so the destructor after an
        // explicit stop() does nothing.
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(deadlineMs);
        EXPECT_TRUE(QTest::qWaitFor([this] { return !nameOwned(m_bus, backendName); }, deadlineMs))
            << "the stopped backend's name stayed on the bus";
    }

    // Any error or timeout fails the current test but still returns the reply's arguments, which
    // are empty for an error, so a caller's value(0) becomes an invalid QVariant and toUInt()
    // gives 0.
    QList<QVariant> call(const QString& member, const QList<QVariant>& arguments = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(backendName, QStringLiteral("/org/kiv/test"),
            QStringLiteral("org.kiv.test.ShortcutsBackend"), member);
        message.setArguments(arguments);
        const QDBusMessage reply = m_bus.call(message, QDBus::Block, deadlineMs);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << member.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments();
    }
    // The first reply value; the tests expect 1 with a bound session and 0 after a refused dialog.
    uint press() { return call(QStringLiteral("Press"), {PortalGlobalShortcuts::shortcutId}).value(0).toUInt(); }
    uint release() { return call(QStringLiteral("Release"), {PortalGlobalShortcuts::shortcutId}).value(0).toUInt(); }
    // CreateSession calls, BindShortcuts calls, dialogs shown, sessions open.
    QList<uint> counts()
    {
        QList<uint> values;
        for (const QVariant& value : call(QStringLiteral("Counts")))
            values << value.toUInt();
        return values;
    }

private:
    QDBusConnection m_bus;
    QProcess m_process;
};

// A session bus of the test's own, whose only activatable service is the portal front end, with
// the test desktop's back ends or none.
class PortalBus {
public:
    // none writes no service file, so nothing can ever own portalName; withoutShortcuts starts the
    // front end over an empty portals directory; withShortcuts uses KIV_TEST_PORTAL_DIR.
    enum class FrontEnd { none, withoutShortcuts, withShortcuts };

    explicit PortalBus(FrontEnd frontEnd)
    {
        const QString portals = frontEnd == FrontEnd::withShortcuts ? qEnvironmentVariable("KIV_TEST_PORTAL_DIR")
                                                                    : m_dir.filePath(QStringLiteral("no-portals"));
        // Both directories must exist before the daemon reads its service directory and before the
        // front end scans for portals.
        QDir(m_dir.path()).mkpath(QStringLiteral("services"));
        QDir(m_dir.path()).mkpath(QStringLiteral("no-portals"));
        // The socket lives in the temporary directory, so each PortalBus has an address of its
        // own, and the socket is removed with the directory.
        m_address = QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("bus"));
        // A session bus that listens only at m_address, activates services from the services
        // directory, and allows every send, name and eavesdrop.
        write(QStringLiteral("bus.conf"),
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>%1</listen><servicedir>%2</servicedir>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                .arg(m_address, m_dir.filePath(QStringLiteral("services"))));
        if (frontEnd != FrontEnd::none) {
            write(QStringLiteral("services/org.freedesktop.portal.Desktop.service"),
                QStringLiteral("[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/usr/libexec/xdg-desktop-portal\n"));
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // What a front end the bus starts is given.
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
        // The daemon hands its environment to the services it activates, so the front end reads
        // its portals directory and desktop name from here.
        environment.insert(QStringLiteral("XDG_DESKTOP_PORTAL_DIR"), portals);
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), qEnvironmentVariable("KIV_TEST_PORTAL_DESKTOP"));
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // --nofork keeps dbus-daemon itself as the watched child, so state() and terminate() act
        // on the daemon and not on a parent that has already exited.
        m_daemon.start(QStringLiteral("dbus-daemon"),
            {QStringLiteral("--nofork"), QStringLiteral("--config-file=") + m_dir.filePath(QStringLiteral("bus.conf"))});
        // Until the start is taken note of, the daemon counts as not running even once it answers.
        EXPECT_TRUE(m_daemon.waitForStarted(deadlineMs)) << "dbus-daemon did not start";
        // A counter that is unique across the run, because connectToBus returns an existing
        // connection of the same name and would hand back a previous bus's connection.
        m_connectionName = QStringLiteral("kiv-portal-test-%1").arg(++s_buses);
        // The daemon may not be listening yet. A failed attempt stays registered under the name,
        // so each retry disconnects it first. A daemon that dies ends the wait early, and isUp()
        // then reports false.
        const bool settled = QTest::qWaitFor(
            [this] {
                if (m_daemon.state() == QProcess::NotRunning)
                    return true;
                QDBusConnection::disconnectFromBus(m_connectionName);
                return QDBusConnection::connectToBus(m_address, m_connectionName).isConnected();
            },
            deadlineMs);
        EXPECT_TRUE(settled) << "the private bus neither answered nor ended";
    }

    // The back end goes first, because its stop() checks the bus for its name. Then the front end,
    // our connection and the daemon follow; m_dir is destroyed after these members, so the socket
    // outlives the daemon.
    ~PortalBus()
    {
        m_backend.reset();
        stopFrontEnd();
        QDBusConnection::disconnectFromBus(m_connectionName);
        m_daemon.terminate();
        m_daemon.waitForFinished(deadlineMs);
    }

    // Both must hold: a running daemon can still leave the connection unconnected.
    bool isUp() const { return m_daemon.state() == QProcess::Running && bus().isConnected(); }
    // Looks the connection up by name each time; it stays valid until the destructor disconnects
    // it.
    QDBusConnection bus() const { return QDBusConnection(m_connectionName); }
    QString address() const { return m_address; }

    // Replaces any earlier back end, whose destructor stops it; the reference stays owned by this
    // PortalBus.
    Backend& startBackend()
    {
        m_backend = std::make_unique<Backend>(bus(), m_address);
        EXPECT_TRUE(m_backend->ready());
        return *m_backend;
    }

    // Stops the running front end, as a crash would.
    bool stopFrontEnd()
    {
        QDBusConnection connection = bus();
        if (!connection.isConnected() || !nameOwned(connection, portalName))
            return false;
        const uint pid = connection.interface()->servicePid(portalName).value();
        if (pid == 0 || ::kill(pid_t(pid), SIGKILL) != 0)
            return false;
        return QTest::qWaitFor([&] { return !nameOwned(connection, portalName); }, deadlineMs);
    }

private:
    // A failing ASSERT_TRUE returns only from write(); the failure is recorded and the constructor
    // carries on.
    void write(const QString& name, const QString& text)
    {
        QFile file(m_dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    static inline int s_buses = 0;
    QTemporaryDir m_dir;
    QString m_address;
    QString m_connectionName;
    QProcess m_daemon;
    std::unique_ptr<Backend> m_backend;
};

// What the monitors of the route saw: true for each press, false for each release.
struct Presses {
    // Both monitors capture this, so a Presses must stay at its address, neither copied nor moved,
    // while keys can still report.
    explicit Presses(KeyEvents& keys)
    {
        keys.addMonitor(KeyEvents::flagsChangedMask, [this](const KeyEvent& event) {
            // Only the function key's flag changes count; the press or release is read from
            // whether the function flag is set in the event.
            if (event.keyCode == VirtualKey::function)
                seen << ((event.modifierFlags & ModifierFlag::function) != 0);
        });
        // Key-downs are never reported: the portal names no keys.
        keys.addMonitor(KeyEvents::keyDownMask, [this](const KeyEvent&) { otherKeys++; });
    }
    QList<bool> seen;
    int otherKeys = 0;
};

bool waitForState(PortalGlobalShortcuts& route, PortalGlobalShortcuts::State state)
{
    return QTest::qWaitFor([&] { return route.state() == state; }, deadlineMs);
}

// The same variable PortalBus reads for withShortcuts; it is set only under the test services
// script.
bool requireDesktop()
{
    return !qEnvironmentVariableIsEmpty("KIV_TEST_PORTAL_DIR");
}
}  // namespace

// Uses the test desktop's own portal bus from KIV_TEST_PORTAL_BUS; the local Backend is killed at
// the end of the test.
TEST(PortalGlobalShortcutsTest, OnTheTestDesktopTheBoundShortcutIsHeldAndLetGo)
{
    ASSERT_TRUE(requireDesktop()) << "run under tools/with-test-services.sh";
    const QString address = qEnvironmentVariable("KIV_TEST_PORTAL_BUS");
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("kiv-test-desktop-portal-bus"));
    ASSERT_TRUE(bus.isConnected());
    ASSERT_TRUE(PortalGlobalShortcuts::isOffered(bus));
    Backend backend(bus, address);
    ASSERT_TRUE(backend.ready());

    PortalGlobalShortcuts route(bus);
    Presses presses(route);
    // Before open() nothing is bound, so the route must not report itself available.
    EXPECT_FALSE(route.isAvailable());
    route.open();
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));
    EXPECT_TRUE(route.isAvailable());
    EXPECT_TRUE(route.isDesktopAssigned());
    // The desktop's dialog assigned its trigger and was told what the shortcut is for.
    EXPECT_EQ(route.triggerDescription(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(backend.call(QStringLiteral("Description"), {PortalGlobalShortcuts::shortcutId}).value(0).toString(),
        QStringLiteral("Hold to dictate"));

    // One session is bound, so the press reaches exactly one.
    ASSERT_EQ(backend.press(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses.seen.size() == 1; }, deadlineMs));
    EXPECT_TRUE(route.isHeld());
    // While held, the route reports the function flag as its only modifier.
    EXPECT_EQ(route.currentModifierFlags(), ModifierFlag::function);
    ASSERT_EQ(backend.release(), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses.seen.size() == 2; }, deadlineMs));
    EXPECT_EQ(presses.seen, (QList<bool>{true, false}));
    EXPECT_EQ(route.currentModifierFlags(), 0u);
    EXPECT_EQ(presses.otherKeys, 0);
    // Typing is not this route's: it does nothing rather than pretend.
    EXPECT_EQ(route.addHotkeyTap(VirtualKey::d, ModifierFlag::control, [](const KeyEvent&) { return true; }), 0u);
}

// The route lives in the inner scope, so destroying it stands in for quitting the application.
TEST(PortalGlobalShortcutsTest, OneSessionServesEveryDictationAndARestartNeedsNoNewConsent)
{
    PortalBus portal(PortalBus::FrontEnd::withShortcuts);
    ASSERT_TRUE(portal.isUp());
    Backend& backend = portal.startBackend();
    {
        PortalGlobalShortcuts route(portal.bus());
        Presses presses(route);
        route.open();
        ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));
        for (int round = 0; round < 3; ++round) {
            backend.press();
            backend.release();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return presses.seen.size() == 6; }, deadlineMs));
        EXPECT_EQ(presses.seen, (QList<bool>{true, false, true, false, true, false}));
        // One session, one binding, one dialog for three dictations.
        EXPECT_EQ(backend.counts(), (QList<uint>{1, 1, 1, 1}));
    }
    // Closed with the route, as at quit.
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend.counts().value(3) == 0; }, deadlineMs));

    // The next run binds the same shortcut again; the desktop already knows it.
    PortalGlobalShortcuts again(portal.bus());
    again.open();
    ASSERT_TRUE(waitForState(again, PortalGlobalShortcuts::State::bound));
    EXPECT_EQ(again.triggerDescription(), QStringLiteral("Ctrl+Alt+D"));
    // A second session and binding, but the dialog count stays at 1 and the first session is
    // closed.
    EXPECT_EQ(backend.counts(), (QList<uint>{2, 2, 1, 1}));
}

TEST(PortalGlobalShortcutsTest, ADeclinedDialogLeavesTheKeyUnavailable)
{
    PortalBus portal(PortalBus::FrontEnd::withShortcuts);
    ASSERT_TRUE(portal.isUp());
    Backend& backend = portal.startBackend();
    // With answer 1 set, the back end's dialog ends the request in a way the route must treat as
    // refused.
    backend.call(QStringLiteral("SetAnswer"), {1u});
    PortalGlobalShortcuts route(portal.bus());
    Presses presses(route);
    route.open();
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::refused));
    EXPECT_FALSE(route.isAvailable());
    EXPECT_TRUE(route.triggerDescription().isEmpty());
    // The front end closed the session the back end never bound: nothing reaches us.
    EXPECT_EQ(backend.press(), 0u);
    EXPECT_TRUE(presses.seen.isEmpty());
}

TEST(PortalGlobalShortcutsTest, ATriggerTheUserChangesOnTheDesktopIsShown)
{
    PortalBus portal(PortalBus::FrontEnd::withShortcuts);
    ASSERT_TRUE(portal.isUp());
    Backend& backend = portal.startBackend();
    PortalGlobalShortcuts route(portal.bus());
    route.open();
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));
    // Created after binding, so only the change from SetTrigger below is counted: exactly one.
    QSignalSpy changed(&route, &DesktopShortcut::changed);
    backend.call(QStringLiteral("SetTrigger"), {PortalGlobalShortcuts::shortcutId, QStringLiteral("Super+Space")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return route.triggerDescription() == QLatin1String("Super+Space"); }, deadlineMs));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(route.isAvailable());

    // The desktop's words reach the log, but not as commands to the terminal that shows it.
    TestSupport::LogCapture log;
    // Carries two terminal escape sequences and a newline; the expected log line shows them as
    // \x1b and \x0a on a single line, while triggerDescription() keeps the raw text.
    const QString steering = QStringLiteral("Super+\x1b[2J\x1b[31mD\nfaked line");
    backend.call(QStringLiteral("SetTrigger"), {PortalGlobalShortcuts::shortcutId, steering});
    ASSERT_TRUE(QTest::qWaitFor([&] { return route.triggerDescription() == steering; }, deadlineMs));
    EXPECT_EQ(log.lines(), QStringList{QStringLiteral(
        "[KIV] the desktop changed the dictation key: Super+\\x1b[2J\\x1b[31mD\\x0afaked line")});
}

TEST(PortalGlobalShortcutsTest, ThePortalGoingAwayMidDictationLetsTheKeyGoAndTheSessionComesBack)
{
    PortalBus portal(PortalBus::FrontEnd::withShortcuts);
    ASSERT_TRUE(portal.isUp());
    Backend& backend = portal.startBackend();
    PortalGlobalShortcuts route(portal.bus());
    Presses presses(route);
    route.open();
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));
    backend.press();
    ASSERT_TRUE(QTest::qWaitFor([&] { return route.isHeld(); }, deadlineMs));

    // SIGKILL takes the front end away while the key is held, so no Released signal can follow.
    ASSERT_TRUE(portal.stopFrontEnd());
    // The release will never come: the dictation ends now instead of at the longest hold.
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses.seen.size() == 2; }, deadlineMs));
    EXPECT_EQ(presses.seen, (QList<bool>{true, false}));
    EXPECT_FALSE(route.isHeld());
    EXPECT_NE(route.state(), PortalGlobalShortcuts::State::bound);

    // The bus starts the front end again when we ask; the desktop keeps the binding.
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));
    EXPECT_EQ(backend.counts().value(2), 1u);
    EXPECT_EQ(route.triggerDescription(), QStringLiteral("Ctrl+Alt+D"));
    backend.press();
    backend.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return presses.seen.size() == 4; }, deadlineMs));
    EXPECT_EQ(presses.seen, (QList<bool>{true, false, true, false}));
}

TEST(PortalGlobalShortcutsTest, OnlyThePortalsOwnSignalsCountForOurSession)
{
    PortalBus portal(PortalBus::FrontEnd::withShortcuts);
    ASSERT_TRUE(portal.isUp());
    portal.startBackend();
    PortalGlobalShortcuts route(portal.bus());
    Presses presses(route);
    route.open();
    ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::bound));

    // Another client of the bus imitates the portal's signal for our session.
    QDBusConnection stranger = QDBusConnection::connectToBus(portal.address(), QStringLiteral("kiv-portal-stranger"));
    ASSERT_TRUE(stranger.isConnected());
    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("Activated"));
    forged << QVariant::fromValue(QDBusObjectPath(route.sessionHandle())) << PortalGlobalShortcuts::shortcutId
           << QVariant::fromValue(quint64(1)) << QVariantMap();
    ASSERT_TRUE(stranger.send(forged));
    // A round trip through the stranger's bus and ours: the forged signal has been delivered by then.
    stranger.interface()->isServiceRegistered(portalName);
    portal.bus().interface()->isServiceRegistered(portalName);
    // Lets the route's connection dispatch whatever reached it before the checks.
    QCoreApplication::processEvents();
    QDBusConnection::disconnectFromBus(QStringLiteral("kiv-portal-stranger"));
    EXPECT_TRUE(presses.seen.isEmpty());
    // The forged Activated came from a sender other than the portal, so the route ignored it.
    EXPECT_FALSE(route.isHeld());
}

TEST(PortalGlobalShortcutsTest, WithoutTheShortcutsPortalTheRouteIsNotChosenOrFails)
{
    struct Case {
        const char* name;
        PortalBus::FrontEnd frontEnd;
        bool startBackend;
        bool offered;
    };
    // Only the last case reports the portal as offered, yet every case must end failed with
    // nothing available.
    const Case cases[] = {
        {"no portal on the bus", PortalBus::FrontEnd::none, false, false},
        {"a portal without global shortcuts (GNOME before 48)", PortalBus::FrontEnd::withoutShortcuts, false, false},
        {"the portal offers them but its back end is not running", PortalBus::FrontEnd::withShortcuts, false, true},
    };
    for (const Case& c : cases) {
        // Names the case in any failure; a failing ASSERT inside the loop still ends the whole
        // test.
        SCOPED_TRACE(c.name);
        PortalBus portal(c.frontEnd);
        ASSERT_TRUE(portal.isUp());
        EXPECT_EQ(PortalGlobalShortcuts::isOffered(portal.bus()), c.offered);
        PortalGlobalShortcuts route(portal.bus());
        route.open();
        ASSERT_TRUE(waitForState(route, PortalGlobalShortcuts::State::failed));
        EXPECT_FALSE(route.isAvailable());
        EXPECT_TRUE(route.triggerDescription().isEmpty());
    }
}
