#include "app/AppDelegate.h"
#include "app/DictationCommand.h"
#include "app/ModelDownloadNetwork.h"
#include "app/SingleInstance.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/Installation.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "lm/LocalLanguageModel.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/BrowserWindows.h"
#include "platform/FnKeyUsage.h"
#include "platform/FocusedElement.h"
#include "platform/DesktopAppearance.h"
#include "platform/DesktopShortcut.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/SoundOutput.h"
#include "platform/SystemInfo.h"
#include "platform/linux/AccessibilityBridge.h"
#include "platform/linux/AtspiBrowserWindows.h"
#include "platform/linux/AtspiFocusedElement.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/PipeWriter.h"
#include "platform/WindowSurface.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/OwnWindowFocus.h"
#include "platform/linux/PortalDesktopAppearance.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/PulseSoundOutput.h"
#include "platform/linux/PortalClipboard.h"
#include "platform/linux/RoutedDesktopShortcut.h"
#include "platform/linux/RoutedPasteboard.h"
#include "platform/RouteChanges.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/X11DisplayLoss.h"
#include "platform/linux/X11FnKeyUsage.h"
#include "platform/linux/X11KeyEvents.h"
#include "platform/linux/X11FrontmostApplication.h"
#include "platform/LoginItems.h"
#include "platform/Notifications.h"
#include "platform/SystemSettings.h"
#include "platform/linux/DesktopSystemSettings.h"
#include "platform/linux/FreedesktopNotifications.h"
#include "platform/linux/QtNetworkPathMonitor.h"
#include "platform/linux/XdgAutostart.h"
#include "speech/WhisperRuntime.h"
#include "system/AccessibilityService.h"
#include "system/NetworkStatus.h"
#include "system/PermissionsService.h"
#include "text/TranscriptCleaner.h"

#include <QDBusConnection>
#include "platform/linux/X11WindowSurface.h"
#include "platform/linux/SplitKeyEvents.h"
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandRoutes.h"
#include "platform/OverlayLayer.h"
#include "platform/linux/AtspiFrontmostApplication.h"
#include "platform/linux/LayerShellOverlay.h"
#include "platform/linux/QtPlatformChoice.h"
#include "ui/overlay/OverlayComponents.h"
#include "ui/theme/AppIcon.h"
#include "ui/shell/DesktopShell.h"
#include "ui/theme/Appearance.h"
#include "ui/theme/ComboBoxAccessibility.h"
#include "ui/theme/PopupAccessibility.h"
#include "ui/theme/ScrollAreaAccessibility.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>
#include <QScopeGuard>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <memory>

namespace {
void installSystemServices()
{
    PermissionsService::setAccessibilityProbe(AccessibilityService::permissionProbe());
    if (QDBusConnection::sessionBus().isConnected())
        Notifications::setShared(std::make_shared<FreedesktopNotifications>());
    else
        Notifications::setShared(std::make_shared<NullNotifications>(QStringLiteral("no session bus")));
    SystemSettings::setShared(std::make_shared<DesktopSystemSettings>());
    LoginItems::setShared(std::make_shared<XdgAutostart>());
    NetworkStatus::setMonitorFactory([] { return QtNetworkPathMonitor::create(); });
    NetworkStatus::shared();
    ModelDownloadNetwork::install(TranscriptCleaner::shared());
}

// The card above every window: the compositor's layer shell where offered, else the card is a
// window of the Qt platform (on XWayland, placed and kept above like any X11 window). The layer
// keeps a connection of its own: a client that floods the clipboard makes the compositor drop the
// connection that controls it, and a card waiting for the user must not go with it.
void installCardLayer(const std::shared_ptr<WaylandConnection>& connection)
{
    std::shared_ptr<WaylandConnection> own;
    if (connection)
        own = WaylandConnection::connectTo(connection->displayName());
    if (auto layer = LayerShellOverlay::create(own ? own : connection)) {
        OverlayLayer::setShared(layer);
        Log::line(QStringLiteral("[KIV] the card is shown on the compositor's overlay layer"));
    } else if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        Log::line(QStringLiteral("[KIV] no layer shell on this desktop: the card is an XWayland window"));
    } else {
        Log::line(QStringLiteral("[KIV] no layer shell and no XWayland: the compositor places the card like any window and may not keep it above others"));
    }
}

// The clipboard of a Wayland session's paste route; without one, the card's Copy still works
// through our own windows' clipboard: XWayland's, which the compositor shares with Wayland
// clients, or the compositor's own, which takes it from the window the user just clicked.
std::shared_ptr<Pasteboard> waylandPasteboard(const std::shared_ptr<Pasteboard>& route)
{
    if (route) {
        if (auto portal = std::dynamic_pointer_cast<PortalClipboard>(route))
            portal->setFallback(std::make_shared<QtPasteboard>());
        return route;
    }
    auto copyOnly = std::make_shared<QtPasteboard>();
    copyOnly->setCopyOnly(true);
    Log::line(QStringLiteral("[KIV-PASTE] no clipboard route for pastes; Copy puts the text on the "
                             "clipboard through Kiv's own windows"));
    return copyOnly;
}

// On Wayland each of keys, typing and the clipboard is a route of its own, chosen by what the
// desktop offers; the null layers say once what is missing. A route that comes later (a portal
// that answered late) takes over behind the same layers, and RouteChanges says so.
void installWaylandRoutes()
{
    auto* routes = new WaylandRoutes(QDBusConnection::sessionBus(), qApp);
    routes->choose();
    auto keys = std::make_shared<SplitKeyEvents>(routes->keyWatch, routes->keyPost);
    keys->setRouteFinder([routes] { routes->lookForRoutes(); });
    KeyEvents::setShared(keys);
    installCardLayer(routes->connection);
    auto shortcut = std::make_shared<RoutedDesktopShortcut>();
    shortcut->setRoute(routes->desktopShortcut);
    // Bound, refused or reassigned by the desktop: what reaches Kiv changed.
    QObject::connect(shortcut.get(), &DesktopShortcut::changed, &RouteChanges::shared(), &RouteChanges::announce);
    DesktopShortcut::setShared(shortcut);
    auto pasteboard = std::make_shared<RoutedPasteboard>(waylandPasteboard(routes->pasteboard));
    Pasteboard::setShared(pasteboard);
    QObject::connect(routes, &WaylandRoutes::changed, routes, [routes, keys, shortcut, pasteboard] {
        keys->setWatch(routes->keyWatch);
        keys->setPost(routes->keyPost);
        shortcut->setRoute(routes->desktopShortcut);
        if (routes->pasteboard && &pasteboard->route() != routes->pasteboard.get())
            pasteboard->setRoute(waylandPasteboard(routes->pasteboard));
        Log::line(QStringLiteral("[KIV] routes now: keys %1, typing %2, clipboard %3")
                      .arg(routes->keyWatch ? QStringLiteral("watched") : QStringLiteral("not watched"),
                          routes->keyPost ? QStringLiteral("in use") : QStringLiteral("none"),
                          routes->pasteboard ? QStringLiteral("in use") : QStringLiteral("copy only")));
        RouteChanges::shared().announce();
    });
    KeyEvents::shared().isAvailable();
}

// On X11 one connection watches keys, types and serves the clipboard.
void installKeys()
{
    if (WaylandConnection::isWaylandSession()) {
        installWaylandRoutes();
        return;
    }
    auto keys = std::make_shared<X11KeyEvents>();
    if (keys->isAvailable())
        KeyEvents::setShared(keys);
    else
        KeyEvents::setShared(std::make_shared<NullKeyEvents>(keys->unavailableReason()));
    // What the keymap makes Right Ctrl do, for the settings row and onboarding.
    auto usage = std::make_shared<X11FnKeyUsage>();
    if (usage->isConnected())
        FnKeyUsage::setShared(usage);
    KeyEvents::shared().isAvailable();
    // The paste of a dictation goes through the X11 clipboard, which Qt serves only on xcb.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        Pasteboard::setShared(std::make_shared<QtPasteboard>());
    else
        Pasteboard::setShared(std::make_shared<NullPasteboard>(QStringLiteral("the clipboard of other applications needs an X11 session")));
}

// Each desktop facility gets its Linux implementation once, before anything reads it.
void installPlatform()
{
    SystemInfo::setShared(std::make_shared<LinuxSystemInfo>());
    // A Wayland session's X server (XWayland) knows only its own windows' activity: there the
    // accessibility bus says which application is in front.
    if (WaylandConnection::isWaylandSession()) {
        if (QDBusConnection::sessionBus().isConnected())
            FrontmostApplication::setShared(std::make_shared<AtspiFrontmostApplication>());
    } else if (auto frontmost = std::make_shared<X11FrontmostApplication>(); frontmost->isConnected()) {
        FrontmostApplication::setShared(frontmost);
    }
    AudioInput::setFactory([] { return std::make_unique<PulseAudioInput>(); });
    AudioDevices::setShared(std::make_shared<PulseAudioDevices>());
    SoundOutput::setShared(std::make_shared<PulseSoundOutput>());
    installKeys();
    // The accessibility bus is found through the session bus.
    if (QDBusConnection::sessionBus().isConnected()) {
        auto focus = std::make_shared<AtspiFocusedElement>();
        FocusedElement::setShared(focus);
        BrowserWindows::setShared(std::make_shared<AtspiBrowserWindows>(focus));
    } else {
        FocusedElement::setShared(std::make_shared<NullFocusedElement>(QStringLiteral("no session bus")));
    }
    installSystemServices();
    DesktopAppearance::setShared(std::make_shared<PortalDesktopAppearance>());
    auto surface = std::make_shared<X11WindowSurface>();
    if (surface->isConnected())
        WindowSurface::setShared(surface);
    // Our own language-model runtime; it reports by itself whether this processor can run it.
    LanguageModelFactory::setShared(std::make_shared<LocalLanguageModelFactory>());
}
// The session's end (SIGTERM) and Ctrl+C in a terminal quit through the event loop, so that
// shutdown runs and the single-instance lock is released. The handler only writes to a pipe.
int g_quitPipe[2] = {-1, -1};

void requestQuit(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_quitPipe[1], &byte, 1);
}

void quitOnTerminationSignals(QApplication& app)
{
    if (::pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        while (::read(g_quitPipe[0], &byte, 1) > 0) {
        }
        Log::line(QStringLiteral("[KIV] asked to quit"));
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = requestQuit;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

void printHelp()
{
    std::printf(
        "Usage: kiv [OPTION]...\n"
        "Push-to-talk dictation: hold Right Ctrl in any text field, speak, let go, and the text\n"
        "is pasted at the caret. Speech is recognised on this computer.\n"
        "\n"
        "Kiv runs in the background, in the tray; starting it again while it runs opens its\n"
        "status window.\n"
        "\n"
        "      --toggle   start a dictation in the running Kiv, or end the one going on and\n"
        "                 insert its text: bind this to a shortcut in the desktop's keyboard\n"
        "                 settings where Kiv cannot watch the keys (Wayland)\n"
        "      --start    start a dictation in the running Kiv (nothing when one goes on)\n"
        "      --stop     end the dictation going on and insert its text (nothing when none)\n"
        "  -h, --help     display this help and exit\n"
        "      --version  output version information and exit\n"
        "\n"
        "--toggle, --start and --stop exit with status 1 when no Kiv runs or a dictation could\n"
        "not start.\n"
        "\n"
        "Qt's own options (-platform, -display) are accepted.\n"
        "Settings: $XDG_CONFIG_HOME/Kiv/defaults.json; data and models: $XDG_DATA_HOME/Kiv.\n");
}

// `kiv --toggle` and its kin reach the running Kiv through the single-instance socket and end;
// they never start one: a shortcut pressed while Kiv is not running says so instead.
int sendDictationCommand(int argc, char* argv[], DictationCommand command)
{
    const QString option = DictationCommandWire::option(command);
    if (argc != 2) {
        std::fprintf(stderr, "kiv: %s takes no other arguments\n", qPrintable(option));
        std::fprintf(stderr, "Try 'kiv --help' for more information.\n");
        return 2;
    }
    // The socket needs an application object, not a display.
    QCoreApplication app(argc, argv);
    const SingleInstance::CommandResult result = SingleInstance().sendCommand(command);
    switch (result.status) {
    case SingleInstance::CommandResult::Status::notRunning:
        std::fprintf(stderr, "kiv: Kiv is not running; start it first, then %s reaches it\n", qPrintable(option));
        return 1;
    case SingleInstance::CommandResult::Status::noAnswer:
        std::fprintf(stderr, "kiv: the running Kiv did not answer %s in time; it was called off\n", qPrintable(option));
        return 1;
    case SingleInstance::CommandResult::Status::answered:
        break;
    }
    const QString text = DictationCommandWire::describe(result.answer);
    if (result.answer.kind == DictationCommandAnswer::Kind::failed
        || result.answer.kind == DictationCommandAnswer::Kind::unavailable) {
        std::fprintf(stderr, "kiv: %s\n", qPrintable(text));
        return 1;
    }
    std::printf("%s\n", qPrintable(text));
    return 0;
}

// --help, --version and the dictation commands answer before the application object exists:
// they need no display. Returns the exit status when the command line was answered, -1 to start
// the application.
int answerCommandLine(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (const std::optional<DictationCommand> command = DictationCommandWire::fromOption(QString::fromLocal8Bit(argv[i])))
            return sendDictationCommand(argc, argv, *command);
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kiv (Kiv) %s\n", KIV_VERSION);
            return 0;
        }
    }
    return -1;
}

// What remains after Qt took its own options; Kiv itself takes no arguments.
bool rejectUnknownArguments(const QStringList& arguments)
{
    if (arguments.size() <= 1)
        return false;
    const QString first = arguments.at(1);
    if (first.startsWith(QLatin1Char('-')))
        std::fprintf(stderr, "kiv: unrecognized option '%s'\n", qPrintable(first));
    else
        std::fprintf(stderr, "kiv: unexpected argument '%s'\n", qPrintable(first));
    std::fprintf(stderr, "Try 'kiv --help' for more information.\n");
    return true;
}
}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Started by an ending Kiv to keep the user's clipboard served, or to finish a paste under way;
    // never a Kiv of its own.
    if (argc == 2 && std::strcmp(argv[1], PipeWriter::writerOption()) == 0)
        return PipeWriter::runWriter();
    if (argc == 2)
        if (const std::optional<ClipboardKeeper::Display> keeper = ClipboardKeeper::fromOption(argv[1]))
            return ClipboardKeeper::run(argc, argv, *keeper);
    if (const int answered = answerCommandLine(argc, argv); answered >= 0)
        return answered;
    const QtPlatformChoice::Session session{WaylandConnection::isWaylandSession(),
        !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || QtPlatformChoice::commandLineNamesPlatform(argc, argv),
        WaylandConnection::isWaylandSession() && QtPlatformChoice::xServerAnswers()};
    const QByteArray platform = QtPlatformChoice::choose(session);
    if (!platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", platform);
    AccessibilityBridge::keepWindowsOnBus();
    QApplication app(argc, argv);
    AccessibilityBridge::applicationStarted();
    // Our choice is for our windows only, not for the programs we start (settings, browsers).
    if (!platform.isEmpty())
        qunsetenv("QT_QPA_PLATFORM");
    if (rejectUnknownArguments(QCoreApplication::arguments()))
        return 2;
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        X11DisplayLoss::install();
    QGuiApplication::setDesktopFileName(QLatin1String(Installation::applicationId));
    QApplication::setApplicationName(QStringLiteral("Kiv"));
    QApplication::setOrganizationName(QStringLiteral("Kiv"));
    QApplication::setQuitOnLastWindowClosed(false);
    ScrollAreaAccessibility::install();
    PopupAccessibility::install();
    ComboBoxAccessibility::install();
    Log::line(QStringLiteral("[KIV] Kiv %1 starting").arg(QStringLiteral(KIV_VERSION)));
    if (const QString line = QtPlatformChoice::logLine(session); !line.isEmpty())
        Log::line(line);
    // Before anything reads or writes the user's files: a second Kiv hands over and ends.
    SingleInstance instance;
    if (!instance.claim())
        return 0;
    // The windows carry the same icon as the menu entry, also where the icon theme lacks it.
    QIcon windowIcon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        windowIcon.addPixmap(QPixmap::fromImage(AppIcon::image(size)));
    QApplication::setWindowIcon(windowIcon);
    installPlatform();
    quitOnTerminationSignals(app);
    // Made before the delegate, so it runs after the coordinator has given the user's clipboard
    // back: what Kiv holds on the clipboard then is the user's, and it outlives Kiv.
    // The hand-on may run the event loop to finish transfers under way; no command reaches the
    // delegate, which has gone by then, and later starts and commands hear that Kiv is ending.
    const auto handOnClipboard = qScopeGuard([&instance] {
        instance.beginEnding();
        Pasteboard::shared().handOnAtExit();
    });

    DesktopShell shell(UserDefaults::standard());
    AppDelegate::Environment environment;
    environment.shell = &shell;
    // The card's switches replace the retired display mode once, before any card is drawn.
    environment.migrateOverlayComponents = [] { OverlayComponents::migrateIfNeeded(UserDefaults::standard()); };
    environment.appearanceIsDark = [] { return Appearance::shared().isDark(); };
    environment.makeCoordinator = [] {
        VoiceSessionCoordinator::Environment session;
        session.insertIntoOwnField = &OwnWindowFocus::insertText;
        return std::make_unique<VoiceSessionCoordinator>(std::move(session));
    };
    AppDelegate delegate(std::move(environment));
    shell.attach(delegate);
    QObject::connect(&Appearance::shared(), &Appearance::changed, &delegate, &AppDelegate::applyAppearance);
    QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, &AppDelegate::bringForward);
    instance.setCommandHandler([&delegate](DictationCommand command, SingleInstance::Reply reply) {
        delegate.performDictationCommand(command, std::move(reply));
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
