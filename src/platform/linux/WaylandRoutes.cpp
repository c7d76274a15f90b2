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

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

// wlroots compositors (and KDE for the clipboard): typing through a virtual keyboard of our own,
// the clipboard through data control.
void WaylandRoutes::chooseWlroots()
{
    WaylandRoutes& routes = *this;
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

// The keyboards' own devices: only when the user turned it on (every key typed passes through
// them) and this user may read them (the input group).
void WaylandRoutes::chooseInputDevices()
{
    WaylandRoutes& routes = *this;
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

namespace {
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
// A question still unanswered after this long is given up; the next look asks it anew.
constexpr int lateAnswerLimitMs = 60000;

// Whether the reply says the portal did not answer at all, rather than what it offers.
bool unanswered(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    const QString name = reply.errorName();
    return name == QLatin1String("org.freedesktop.DBus.Error.NoReply")
        || name == QLatin1String("org.freedesktop.DBus.Error.Timeout")
        || name == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
}
}  // namespace

WaylandRoutes::WaylandRoutes(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    // A portal the bus starts on demand, or one that comes back, answers once it is there.
    if (m_bus.isConnected()) {
        auto* watcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &WaylandRoutes::onPortalAppeared);
    }
}

WaylandRoutes::~WaylandRoutes() = default;

void WaylandRoutes::choose()
{
    m_starting = true;
    m_late = false;
    connection = WaylandConnection::connectTo();
    if (!connection)
        Log::line(QStringLiteral("[KIV] Wayland session, but no compositor answered on WAYLAND_DISPLAY"));
    if (!keyWatch && answer(shortcuts) == true)
        takeShortcuts();
    chooseInputDevices();
    chooseWlroots();
    m_ownKeyboard = keyPost != nullptr;
    choosePortalRoutes();
    // Typing Ctrl+V without a clipboard of ours would paste whatever the user copied last, and the
    // field's text would change as if the dictation had arrived. Without a clipboard route Kiv
    // does not type at all, and its keyboard layer says so.
    if (keyPost && !pasteboard) {
        Log::line(QStringLiteral("[KIV-PASTE] no way to put the dictation on this desktop's clipboard, "
                                 "so Kiv cannot paste here"));
        keyPost.reset();
    }
    m_starting = false;
}

void WaylandRoutes::lookForRoutes()
{
    if (m_starting)
        return;
    if (choosePortalRoutes())
        emit changed();
}

// The desktop's global-shortcuts portal, where it offers one: the user's binding, held or tapped.
// GNOME offers neither a virtual keyboard nor data-control: the remote-desktop portal types there,
// in one session for the whole run whose consent the portal can keep (restore token).
bool WaylandRoutes::choosePortalRoutes()
{
    bool taken = false;
    if (!keyWatch && answer(shortcuts) == true) {
        takeShortcuts();
        taken = true;
    }
    if (keyPost || m_ownKeyboard)
        return taken;
    const std::optional<bool> typing = answer(keyboard);
    if (!typing)
        return taken;
    if (!*typing) {
        if (m_starting)
            Log::line(QStringLiteral("[KIV] no remote-desktop portal with a keyboard on the session bus"));
        return taken;
    }
    // The clipboard comes with the session where the portal has it; it is asked for before Start.
    const std::optional<bool> withClipboard = pasteboard ? std::optional<bool>(false) : answer(clipboard);
    if (!withClipboard)
        return taken;
    if (!*withClipboard && !pasteboard) {
        if (m_starting)
            Log::line(QStringLiteral("[KIV] the desktop portal has no clipboard; the dictation's text cannot be pasted here"));
        return taken;
    }
    takeRemoteDesktop(*withClipboard);
    return true;
}

void WaylandRoutes::takeShortcuts()
{
    auto portal = std::make_shared<PortalGlobalShortcuts>(m_bus);
    portal->open();
    keyWatch = portal;
    desktopShortcut = portal;
}

void WaylandRoutes::takeRemoteDesktop(bool withClipboard)
{
    auto session = std::make_shared<PortalRemoteDesktop>(
        m_bus, Paths::applicationSupport() + QStringLiteral("/remote-desktop-token"));
    session->setWantsClipboard(withClipboard);
    if (withClipboard)
        pasteboard = std::make_shared<PortalClipboard>(session);
    session->start();
    keyPost = std::make_shared<PortalKeyPost>(session);
}

// The portal's answer to a question: known, or asked now. At start-up it is waited for within the
// question's budget, unless one already went unanswered: the start is then held no longer.
std::optional<bool> WaylandRoutes::answer(Question question)
{
    if (m_answers[question])
        return m_answers[question];
    ask(question);
    if (m_starting && !m_late && m_pending[question] && !awaitReply(question)) {
        m_late = true;
        Log::line(QStringLiteral("[KIV] the desktop portal did not answer within %1 s; its routes are put in place "
                                 "once it answers")
                      .arg(questionBudgetMs / 1000.0));
    }
    return m_answers[question];
}

void WaylandRoutes::ask(Question question)
{
    if (m_answers[question] || m_pending[question] || !m_bus.isConnected())
        return;
    QDBusMessage message;
    switch (question) {
    case shortcuts: message = PortalGlobalShortcuts::offerQuestion(); break;
    case keyboard: message = PortalRemoteDesktop::keyboardQuestion(); break;
    case clipboard: message = PortalClipboard::offerQuestion(); break;
    case questionCount: return;
    }
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, lateAnswerLimitMs), this);
    m_pending[question] = watcher;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, question](QDBusPendingCallWatcher* finished) { onLateReply(question, finished); });
}

// Waits for the reply within the question's budget without running the event loop: nothing else
// of the application may run before start-up is done. The reply arrives on Qt D-Bus's own thread.
bool WaylandRoutes::awaitReply(Question question)
{
    QDBusPendingCallWatcher* watcher = m_pending[question];
    const QDeadlineTimer budget(questionBudgetMs);
    while (!watcher->isFinished()) {
        if (budget.hasExpired())
            return false;
        QThread::msleep(2);
    }
    take(question, watcher->reply());
    return true;
}

void WaylandRoutes::take(Question question, const QDBusMessage& reply)
{
    if (QDBusPendingCallWatcher* watcher = std::exchange(m_pending[question], nullptr))
        watcher->deleteLater();
    if (unanswered(reply))
        return;
    switch (question) {
    case shortcuts: m_answers[question] = PortalGlobalShortcuts::offeredIn(reply); break;
    case keyboard: m_answers[question] = PortalRemoteDesktop::keyboardOfferedIn(reply); break;
    case clipboard: m_answers[question] = PortalClipboard::offeredIn(reply); break;
    case questionCount: break;
    }
}

void WaylandRoutes::onLateReply(Question question, QDBusPendingCallWatcher* finished)
{
    // The reply was taken at the start already, and the question may have been asked again since:
    // only the call still awaited is read, and only once it has finished.
    if (m_pending[question] != finished)
        return;
    take(question, finished->reply());
    if (!m_answers[question])
        return;
    Log::line(QStringLiteral("[KIV] the desktop portal answered late"));
    settleLater();
}

// The portal's name was taken: whatever it did not offer while it was away is asked again.
void WaylandRoutes::onPortalAppeared()
{
    for (auto& answer : m_answers)
        if (answer == false)
            answer.reset();
    Log::line(QStringLiteral("[KIV] the desktop portal is on the bus"));
    settleLater();
}

// Out of the signal that brought the news: putting a route in place talks to the portal again.
void WaylandRoutes::settleLater()
{
    QTimer::singleShot(0, this, &WaylandRoutes::lookForRoutes);
}
