/*
 * Types paste and delete keys through a shared remote-desktop portal session and answers the
 * typing-route questions from that session's state. Each key goes into the session's queue, which
 * sends them one at a time in order. A paste holds Control (and Shift when a terminal is in front)
 * around V. It can run a check just before V and tell a handler if the V's answer comes late.
 * whenPasteDelivered then waits on the same queue.
 */
#include "platform/linux/PortalKeyPost.h"

#include "core/Log.h"
#include "platform/RouteChanges.h"
#include "platform/linux/PortalRemoteDesktop.h"
#include "platform/linux/TerminalApps.h"

namespace {
// X keysyms: the portal's keyboard takes symbols, and the compositor finds their keys.
constexpr int controlLeft = 0xffe3;
constexpr int shiftLeft = 0xffe1;
constexpr int letterV = 0x0076;
constexpr int backSpace = 0xff08;
}  // namespace

PortalKeyPost::PortalKeyPost(std::shared_ptr<PortalRemoteDesktop> session)
    : m_session(std::move(session))
{
    // A consent given or declined, a session failed or back: what shows the typing route looks again.
    QObject::connect(m_session.get(), &PortalRemoteDesktop::stateChanged, &RouteChanges::shared(),
                     &RouteChanges::announce);
}

bool PortalKeyPost::isAvailable()
{
    const auto state = m_session->state();
    // Starting counts as available, yet ready() lets keys through only once the session has
    // started, so a paste during the consent dialog is logged and not typed.
    return state == PortalRemoteDesktop::State::started || state == PortalRemoteDesktop::State::starting;
}

bool PortalKeyPost::typingStarting() { return m_session->state() == PortalRemoteDesktop::State::starting; }

bool PortalKeyPost::typingRefused() { return m_session->state() == PortalRemoteDesktop::State::refused; }

// True for closed, refused and failed alike.
bool PortalKeyPost::typingCanBeAsked() { return !isAvailable(); }

bool PortalKeyPost::typingClosed() { return m_session->state() == PortalRemoteDesktop::State::closed; }

void PortalKeyPost::askToType()
{
    if (!isAvailable())
        m_session->start();
}

bool PortalKeyPost::ready(const char* what)
{
    const auto state = m_session->state();
    if (state == PortalRemoteDesktop::State::started)
        return true;
    Log::line(QStringLiteral("[KIV-KEYS] %1 not typed: the remote-desktop session is not running")
                  .arg(QLatin1String(what)));
    return false;
}

void PortalKeyPost::resumeTyping()
{
    const auto state = m_session->state();
    // A refused session is not restarted here: only askToType shows the consent dialog again.
    if (state != PortalRemoteDesktop::State::closed && state != PortalRemoteDesktop::State::failed)
        return;
    Log::line(QStringLiteral("[KIV-KEYS] the remote-desktop session has ended; starting it again"));
    m_session->start();
}

void PortalKeyPost::postPasteIf(std::function<bool()> stillWanted)
{
    if (!ready("paste"))
        return;
    // Terminals paste with Control+Shift+V rather than Control+V.
    const bool terminal = TerminalApps::frontmostIsTerminal();
    m_session->notifyKeysym(controlLeft, true);
    if (terminal)
        m_session->notifyKeysym(shiftLeft, true);
    // The keys before it may have taken a while: by now another application may own the clipboard.
    std::function<bool()> beforeV;
    if (stillWanted) {
        // When this returns false, the session drops the waiting V press and its release, and
        // still sends the releases of Control (and Shift) already pressed.
        beforeV = [stillWanted = std::move(stillWanted)] {
            if (stillWanted())
                return true;
            Log::line(QStringLiteral("[KIV-KEYS] paste not typed: the clipboard no longer holds the text to paste"));
            return false;
        };
    }
    // A fresh slot for each paste: an earlier paste's late V keeps its own slot and never calls
    // this paste's handler.
    m_lateV = std::make_shared<std::function<void()>>();
    m_session->notifyKeysym(letterV, true, std::move(beforeV), [late = m_lateV] {
        Log::line(QStringLiteral("[KIV-KEYS] remote-desktop portal answered the paste's V after its time-out"));
        if (*late)
            (*late)();
    });
    m_session->notifyKeysym(letterV, false);
    if (terminal)
        m_session->notifyKeysym(shiftLeft, false);
    m_session->notifyKeysym(controlLeft, false);
}

void PortalKeyPost::postDelete(int count)
{
    if (count <= 0 || !ready("delete"))
        return;
    // Each deletion is a press and a release, so a count of 3 queues 6 keys.
    for (int i = 0; i < count; ++i) {
        m_session->notifyKeysym(backSpace, true);
        m_session->notifyKeysym(backSpace, false);
    }
}

void PortalKeyPost::whenPasteKeyPassedOnLate(std::function<void()> passedOn) { *m_lateV = std::move(passedOn); }

void PortalKeyPost::whenPasteDelivered(std::function<void(bool delivered)> done)
{
    // Not running now means the paste just asked for was not sent.
    if (m_session->state() != PortalRemoteDesktop::State::started) {
        done(false);
        return;
    }
    // Called back with false if any key was refused or the session stops before the queue empties.
    m_session->whenKeysSent(std::move(done));
}
