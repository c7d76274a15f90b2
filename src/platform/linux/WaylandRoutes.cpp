#include "platform/linux/WaylandRoutes.h"

#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "platform/linux/EvdevKeyEvents.h"
#include "platform/linux/PortalGlobalShortcuts.h"
#include "core/Paths.h"
#include "platform/linux/PortalClipboard.h"
#include "platform/linux/PortalKeyPost.h"
#include "platform/linux/PortalRemoteDesktop.h"
#include "platform/linux/WaylandConnection.h"
#include "platform/linux/WaylandDataControlPasteboard.h"
#include "platform/linux/WaylandVirtualKeyboard.h"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <functional>

// wlroots compositors (and KDE for the clipboard): typing through a virtual keyboard of our own,
// the clipboard through data control.
void WaylandRoutes::chooseWlroots(WaylandRoutes& routes)
{
    if (!routes.connection)
        return;
    if (!routes.keyPost) {
        // On a connection of its own: a compositor that refuses us the keyboard ends the
        // connection that asked, and the other routes must not go with it.
        auto own = WaylandConnection::connectTo();
        routes.keyPost = WaylandVirtualKeyboard::create(own ? own : routes.connection);
        if (routes.keyPost)
            Log::line(QStringLiteral("[KIV-KEYS] paste and delete through the compositor's virtual keyboard"));
    }
    if (!routes.pasteboard) {
        routes.pasteboard = WaylandDataControlPasteboard::create(routes.connection);
        if (routes.pasteboard)
            Log::line(QStringLiteral("[KIV-PASTE] clipboard through the compositor's data control"));
    }
}

namespace {
// The keyboards' own devices: only when the user turned it on (every key typed passes through
// them) and this user may read them (the input group).
void chooseInputDevices(WaylandRoutes& routes)
{
    if (routes.keyWatch || !UserDefaults::standard().boolValue(QLatin1String(KeyEvents::inputDevicesSetting)).value_or(false))
        return;
    auto devices = std::make_shared<EvdevKeyEvents>();
    if (devices->isAvailable()) {
        Log::line(QStringLiteral("[KIV-KEYS] watching the dictation key through the input devices"));
        routes.keyWatch = devices;
        return;
    }
    Log::line(QStringLiteral("[KIV-KEYS] reading the input devices is on, but ") + devices->unavailableReason());
}
}  // namespace

#include <QDBusConnection>

namespace {
// What the desktop portal offers is asked before the event loop runs. A portal that owns its
// name but does not answer would hold Kiv's start for every question asked: all of them share
// this one budget, and a portal that has not answered within it offers nothing this run.
constexpr int portalBudgetMs = 2000;
QDeadlineTimer portalBudget;

bool portalSilent = false;

int portalTimeLeft()
{
    return int(std::max<qint64>(0, portalBudget.remainingTime()));
}

// One question to the portal within what is left of the budget. A question that failed only
// after (nearly) all the time it had was not answered, whatever D-Bus's own clock says: the portal
// counts as silent from then on, and is asked nothing more this run.
bool askPortal(const std::function<bool(int timeoutMs)>& question)
{
    if (portalSilent)
        return false;
    const int given = portalTimeLeft();
    if (given > 0) {
        QElapsedTimer asked;
        asked.start();
        if (question(given))
            return true;
        if (asked.elapsed() < given - given / 10)
            return false;
    }
    portalSilent = true;
    Log::line(QStringLiteral("[KIV] the desktop portal did not answer within %1 s; its routes are not used")
                  .arg(portalBudgetMs / 1000.0));
    return false;
}
}  // namespace

WaylandRoutes WaylandRoutes::choose()
{
    WaylandRoutes routes;
    portalBudget = QDeadlineTimer(portalBudgetMs);
    portalSilent = false;
    routes.connection = WaylandConnection::connectTo();
    if (!routes.connection)
        Log::line(QStringLiteral("[KIV] Wayland session, but no compositor answered on WAYLAND_DISPLAY"));
    chooseKeyWatchPortal(routes);
    chooseInputDevices(routes);
    chooseWlroots(routes);
    choosePortalRoutes(routes);
    // Typing Ctrl+V without a clipboard of ours would paste whatever the user copied last, and the
    // field's text would change as if the dictation had arrived. Without a clipboard route Kiv
    // does not type at all, and its keyboard layer says so.
    if (routes.keyPost && !routes.pasteboard) {
        Log::line(QStringLiteral("[KIV-PASTE] no way to put the dictation on this desktop's clipboard, "
                                 "so Kiv cannot paste here"));
        routes.keyPost.reset();
    }
    return routes;
}

// The desktop's global-shortcuts portal, where it offers one: the user's binding, held or tapped.
void WaylandRoutes::chooseKeyWatchPortal(WaylandRoutes& routes)
{
    if (routes.keyWatch
        || !askPortal([](int ms) { return PortalGlobalShortcuts::isOffered(QDBusConnection::sessionBus(), ms); }))
        return;
    auto portal = std::make_shared<PortalGlobalShortcuts>();
    portal->open();
    routes.keyWatch = portal;
    routes.desktopShortcut = portal;
}

// GNOME offers neither a virtual keyboard nor data-control: the remote-desktop portal types there,
// in one session for the whole run whose consent the portal can keep (restore token).
void WaylandRoutes::choosePortalRoutes(WaylandRoutes& routes)
{
    if (routes.keyPost)
        return;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!askPortal([&](int ms) { return PortalRemoteDesktop::offersKeyboard(bus, nullptr, ms); })) {
        Log::line(QStringLiteral("[KIV] no remote-desktop portal with a keyboard on the session bus"));
        return;
    }
    auto session = std::make_shared<PortalRemoteDesktop>(
        bus, Paths::applicationSupport() + QStringLiteral("/remote-desktop-token"));
    // The clipboard comes with the session where the portal has it; it is asked for before Start.
    const bool withClipboard
        = !routes.pasteboard && askPortal([&](int ms) { return PortalClipboard::offeredOn(bus, ms); });
    session->setWantsClipboard(withClipboard);
    if (withClipboard)
        routes.pasteboard = std::make_shared<PortalClipboard>(session);
    else if (!routes.pasteboard)
        Log::line(QStringLiteral("[KIV] the desktop portal has no clipboard; the dictation's text cannot be pasted here"));
    session->start();
    routes.keyPost = std::make_shared<PortalKeyPost>(session);
}
