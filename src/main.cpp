#include "app/AppDelegate.h"
#include "app/SingleInstance.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "lm/LocalLanguageModel.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/BrowserWindows.h"
#include "platform/FnKeyUsage.h"
#include "platform/FocusedElement.h"
#include "platform/DesktopAppearance.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/SoundOutput.h"
#include "platform/SystemInfo.h"
#include "platform/linux/AtspiBrowserWindows.h"
#include "platform/linux/AtspiFocusedElement.h"
#include "platform/WindowSurface.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/PortalDesktopAppearance.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/QtPasteboard.h"
#include "platform/linux/QtSoundOutput.h"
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
#include "speech/LocalWhisperRuntime.h"
#include "speech/WhisperRuntime.h"
#include "system/AccessibilityService.h"
#include "system/NetworkStatus.h"
#include "system/PermissionsService.h"
#include "text/TranscriptCleaner.h"

#include <QDBusConnection>
#include "platform/linux/X11WindowSurface.h"
#include "ui/overlay/OverlayComponents.h"
#include "ui/shell/DesktopShell.h"
#include "ui/theme/Appearance.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <memory>

namespace {
// Accessibility trust = the accessibility bus is on and the X11 input layer is there.
bool accessibilityTrusted()
{
    return AccessibilityService::isTrusted() && KeyEvents::shared().isAvailable();
}

void installSystemServices()
{
    PermissionsService::setAccessibilityProbe({accessibilityTrusted, [] { AccessibilityService::requestTrust(); }});
    if (QDBusConnection::sessionBus().isConnected())
        Notifications::setShared(std::make_shared<FreedesktopNotifications>());
    else
        Notifications::setShared(std::make_shared<NullNotifications>(QStringLiteral("no session bus")));
    SystemSettings::setShared(std::make_shared<DesktopSystemSettings>());
    LoginItems::setShared(std::make_shared<XdgAutostart>());
    NetworkStatus::setMonitorFactory([] { return QtNetworkPathMonitor::create(); });
    // Model downloads wait for an online, unmetered network.
    NetworkStatus::shared();
    TranscriptCleaner::shared().setMeteredCheck([] { return NetworkStatus::shared().isMetered(); });
    NetworkStatus::setRetryHandler([] { TranscriptCleaner::shared().retryBlockedDownloads(); });
    WhisperRuntime::setShared(std::make_shared<LocalWhisperRuntime>(QUrl(), [] { return NetworkStatus::allowsDownloads(); }));
}

// Keys need X: under Wayland, unless our windows are on Xwayland, other applications' keys are out
// of reach. The null layer says why once, at start.
void installKeys()
{
    if (qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")
        && QGuiApplication::platformName() != QLatin1String("xcb")) {
        KeyEvents::setShared(std::make_shared<NullKeyEvents>(
            QStringLiteral("this is a Wayland session; the dictation key and pasting need an X11 session")));
    } else {
        auto keys = std::make_shared<X11KeyEvents>();
        if (keys->isAvailable())
            KeyEvents::setShared(keys);
        else
            KeyEvents::setShared(std::make_shared<NullKeyEvents>(keys->unavailableReason()));
        // What the keymap makes Right Ctrl do, for the settings row and onboarding.
        auto usage = std::make_shared<X11FnKeyUsage>();
        if (usage->isConnected())
            FnKeyUsage::setShared(usage);
    }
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
    auto frontmost = std::make_shared<X11FrontmostApplication>();
    if (frontmost->isConnected())
        FrontmostApplication::setShared(frontmost);
    AudioInput::setFactory([] { return std::make_unique<PulseAudioInput>(); });
    AudioDevices::setShared(std::make_shared<PulseAudioDevices>());
    SoundOutput::setShared(std::make_shared<QtSoundOutput>());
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
}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Kiv"));
    QApplication::setOrganizationName(QStringLiteral("Kiv"));
    QApplication::setQuitOnLastWindowClosed(false);
    Log::line(QStringLiteral("[KIV] Kiv %1 starting").arg(QStringLiteral(KIV_VERSION)));
    // Before anything reads or writes the user's files: a second Kiv hands over and ends.
    SingleInstance instance;
    if (!instance.claim())
        return 0;
    installPlatform();
    quitOnTerminationSignals(app);

    DesktopShell shell(UserDefaults::standard());
    AppDelegate::Environment environment;
    environment.shell = &shell;
    // The card's switches replace the retired display mode once, before any card is drawn.
    environment.migrateOverlayComponents = [] { OverlayComponents::migrateIfNeeded(UserDefaults::standard()); };
    environment.appearanceIsDark = [] { return Appearance::shared().isDark(); };
    AppDelegate delegate(std::move(environment));
    shell.attach(delegate);
    QObject::connect(&Appearance::shared(), &Appearance::changed, &delegate, &AppDelegate::applyAppearance);
    QObject::connect(&instance, &SingleInstance::activationRequested, &delegate, &AppDelegate::bringForward);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    return app.exec();
}
