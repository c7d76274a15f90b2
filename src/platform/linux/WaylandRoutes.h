#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <array>
#include <memory>
#include <optional>

class DesktopShortcut;
class KeyEvents;
class Pasteboard;
class QDBusPendingCallWatcher;
class WaylandConnection;

// The platform layers of a Wayland session, each through the first route this desktop offers.
// A null member means no route works here (yet); the caller installs the null layer, which says why.
//
// What the desktop portal offers is asked before the event loop runs, each question held to a
// budget of its own. A portal that does not answer one in time (one the bus is still starting)
// holds the start no longer: its later questions are still asked but not waited for, and its routes
// come later, once it answers, once its name appears on the bus, or at the latest when asked again
// (lookForRoutes, as a dictation starts). Routes that come later are announced by changed().
class WaylandRoutes : public QObject {
    Q_OBJECT
public:
    // How long one question to the portal may hold the start.
    static constexpr int questionBudgetMs = 2000;

    std::shared_ptr<WaylandConnection> connection;  // ours, for the compositor's own protocols
    std::shared_ptr<KeyEvents> keyWatch;            // the dictation key, held or tapped
    std::shared_ptr<DesktopShortcut> desktopShortcut;  // the key, where the desktop assigns it
    std::shared_ptr<KeyEvents> keyPost;             // paste and delete into the focused application
    std::shared_ptr<Pasteboard> pasteboard;         // the snapshot and restore around a paste

    explicit WaylandRoutes(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~WaylandRoutes() override;

    // At start-up: the routes the desktop offers now.
    void choose();
    // Asks the portal again whatever it has not answered; nothing is waited for.
    void lookForRoutes();

signals:
    // Routes were put in place after choose().
    void changed();

private:
    enum Question { shortcuts, keyboard, clipboard, questionCount };

    void chooseWlroots();
    void chooseInputDevices();
    // The portal's routes from the answers known; at start-up it waits for each answer in turn.
    bool choosePortalRoutes();
    void takeShortcuts();
    void takeRemoteDesktop(bool withClipboard);
    std::optional<bool> answer(Question question);
    void ask(Question question);
    bool awaitReply(Question question);
    void take(Question question, const QDBusMessage& reply);
    void onLateReply(Question question, QDBusPendingCallWatcher* finished);
    void onPortalAppeared();
    void settleLater();

    QDBusConnection m_bus;
    std::array<std::optional<bool>, questionCount> m_answers;
    std::array<QDBusPendingCallWatcher*, questionCount> m_pending{};
    bool m_starting = false;  // in choose(): answers are waited for
    bool m_late = false;      // a question of this start-up went unanswered in its budget
    bool m_ownKeyboard = false;  // the compositor's virtual keyboard was there (typing is not the portal's)
};
