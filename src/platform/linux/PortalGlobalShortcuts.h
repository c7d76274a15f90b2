#pragma once

#include "platform/DesktopShortcut.h"
#include "platform/KeyEvents.h"
#include "platform/linux/PortalRequest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <functional>

class QDBusServiceWatcher;
class QTimer;

// The dictation key through the desktop's global-shortcuts portal. One session per run with one
// shortcut, bound once; the desktop lets the user choose its trigger. `Activated` is the key going
// down and `Deactivated` going up, reported to the monitors as the fn key's flag, so that holding
// and tapping mean what they mean for a key Kiv watches itself. Only that key is seen: no other
// keys, no taps of chords, nothing typed (typing is a route of its own). Main thread.
class PortalGlobalShortcuts : public DesktopShortcut, public KeyEvents {
    Q_OBJECT
public:
    enum class State {
        closed,      // not opened yet
        opening,     // session and binding asked for
        bound,       // the shortcut reaches us
        refused,     // the user declined in the desktop's dialog
        failed,      // the portal or its back end could not do it, or closed the session
        portalGone,  // the portal left the bus; opened again when it is back
    };

    static const QString shortcutId;

    // Whether the session's portal offers global shortcuts. Waits at most timeoutMs for the
    // answer (the bus may have to start the portal first).
    static bool isOffered(const QDBusConnection& bus, int timeoutMs = 5000);
    // The same question to send as it suits the caller, and what its reply says.
    static QDBusMessage offerQuestion();
    static bool offeredIn(const QDBusMessage& reply);

    explicit PortalGlobalShortcuts(QDBusConnection bus = QDBusConnection::sessionBus());
    ~PortalGlobalShortcuts() override;

    // Creates the session and binds the shortcut; nothing while that is under way or done.
    void open();
    State state() const { return m_state; }
    QString sessionHandle() const { return m_session; }
    bool isHeld() const { return m_held; }

    bool isDesktopAssigned() const override { return true; }
    QString triggerDescription() const override { return m_trigger; }

    bool isAvailable() override { return m_state == State::bound; }
    KeyWatch keyWatch() override { return KeyWatch::shortcut; }
    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override;
    void removeMonitor(Handle handle) override;
    // The desktop decides which key reaches us: no chord of ours can be kept.
    Handle addHotkeyTap(quint16 keyCode, quint64 modifiers, std::function<bool(const KeyEvent&)> filter) override;
    void enableTap(Handle) override {}
    void removeTap(Handle) override {}
    quint64 currentModifierFlags() override;
    void postPaste() override;
    void postDelete(int count) override;

signals:
    void stateChanged();

private slots:
    void onActivated(const QDBusMessage& message);
    void onDeactivated(const QDBusMessage& message);
    void onShortcutsChanged(const QDBusMessage& message);
    void onSessionClosed(const QDBusMessage& message);

private:
    enum class Step { createSession, bindShortcuts };
    struct Monitor {
        Handle handle;
        unsigned mask;
        std::function<void(const KeyEvent&)> observer;
    };

    QString nextToken();
    void bind();
    void onAnswer(Step step, const PortalRequest::Answer& answer);
    void setState(State state);
    void setTrigger(const QString& trigger);
    void lose(State state, const QString& why);
    void press(bool down);
    void onPortalOwnerChanged(const QString& newOwner);

    QDBusConnection m_bus;
    PortalRequest m_request;  // one at a time: CreateSession, then BindShortcuts
    QDBusServiceWatcher* m_watcher = nullptr;
    QTimer* m_reopen = nullptr;
    State m_state = State::closed;
    QString m_session;
    QString m_trigger;
    bool m_held = false;
    bool m_postExplained = false;
    quint64 m_tokens = 0;
    int m_reopenings = 0;  // since the last binding
    Handle m_nextHandle = 1;
    QList<Monitor> m_monitors;
};
