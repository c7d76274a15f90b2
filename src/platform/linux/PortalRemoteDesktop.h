#pragma once

#include "platform/linux/PortalRequest.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <utility>

class QDBusServiceWatcher;

// A remote-desktop session of the desktop portal with the keyboard (and, where the portal offers
// it, the clipboard): how an application types into others where the compositor offers no virtual
// keyboard (GNOME). The user consents once: where the portal can persist a session (interface
// version 2), the restore token it returns is kept in a file and handed back at the next start;
// otherwise the session stays open while Kiv runs. Main thread only.
class PortalRemoteDesktop : public QObject {
    Q_OBJECT
public:
    enum class State {
        idle,      // not started
        starting,  // asking the portal (and perhaps the user)
        started,   // keys can be sent
        refused,   // the user declined; not asked again until start() is called
        failed,    // the portal answered with an error
        closed,    // the session ended or the portal went away
    };
    static constexpr uint keyboardDevice = 1;
    static constexpr uint persistUntilRevoked = 2;

    // tokenFile keeps the restore token between runs; empty keeps none.
    PortalRemoteDesktop(QDBusConnection bus, QString tokenFile, QObject* parent = nullptr);
    ~PortalRemoteDesktop() override;

    // Whether the portal on this bus offers a remote-desktop keyboard; its interface version in
    // *version. Asks the bus (and may start the portal), so it blocks up to timeoutMs.
    static bool offersKeyboard(QDBusConnection bus, uint* version = nullptr, int timeoutMs = 10000);
    // Its first question (the device types) to send as it suits the caller, and what its reply says.
    static QDBusMessage keyboardQuestion();
    static bool keyboardOfferedIn(const QDBusMessage& reply);

    // Also asks for the clipboard (org.freedesktop.portal.Clipboard) when the portal has it; the
    // request must come before the session starts.
    void setWantsClipboard(bool wants) { m_wantsClipboard = wants; }
    bool clipboardEnabled() const { return m_clipboardEnabled; }

    // Creates, configures and starts the session; a no-op while starting or started.
    void start();
    void close();

    State state() const { return m_state; }
    QString sessionHandle() const { return m_session.path(); }
    QDBusConnection bus() const { return m_bus; }

    // Presses or releases the key of an X keysym, after the keys given before. False when no
    // session is running. A key with stillWanted asks it right before it goes out, which may be
    // long after this call; a no counts as a refused key.
    // A key answered only after its time-out has been passed on then: passedOnLate hears it.
    bool notifyKeysym(int keysym, bool pressed, std::function<bool()> stillWanted = {},
        std::function<void()> passedOnLate = {});
    // How long after its time-out a key's late answer is still listened for.
    static constexpr std::chrono::milliseconds lateAnswerWatch{60000};
    // How long the portal may take to answer one key before it counts as refused.
    void setKeyTimeout(std::chrono::milliseconds timeout) { m_keyTimeout = timeout; }
    static constexpr std::chrono::milliseconds defaultKeyTimeout{2000};
    // Whether keys given are still on their way to the portal.
    bool keysPending() const { return m_keyInFlight || !m_keys.isEmpty(); }
    // Calls done once every key given so far has been answered: true when the portal took them
    // all, false when it refused one or the session ended first.
    void whenKeysSent(std::function<void(bool allSent)> done);

signals:
    void stateChanged(PortalRemoteDesktop::State state);

private:
    using Response = std::function<void(uint response, const QVariantMap& results)>;
    void request(const QString& method, QList<QVariant> arguments, QVariantMap options, Response then);
    void createSession();
    void selectDevices();
    void requestClipboard();
    void startSession();
    void setState(State state);
    void fail(const QString& why, State state = State::failed);
    QString restoreToken() const;
    void keepRestoreToken(const QString& token);
    QString nextToken();
    void sendNextKey();
    void dropPresses();
    void settleKeyWaiters(bool allSent);

private slots:
    void onSessionClosed();
    void onPortalGone();

private:
    QDBusConnection m_bus;
    QString m_tokenFile;
    PortalRequest m_request;  // one at a time: CreateSession, SelectDevices, Start
    QDBusObjectPath m_session;
    QDBusServiceWatcher* m_watcher = nullptr;
    State m_state = State::idle;
    uint m_version = 0;
    bool m_wantsClipboard = false;
    bool m_clipboardEnabled = false;
    int m_generation = 0;  // answers to keys sent before the session ended are ignored
    int m_tokenCounter = 0;
    struct Key {
        int keysym = 0;
        bool pressed = false;
        std::function<bool()> stillWanted;
        std::function<void()> passedOnLate;
    };
    QList<Key> m_keys;
    std::chrono::milliseconds m_keyTimeout = defaultKeyTimeout;
    bool m_keyInFlight = false;
    bool m_keyRefused = false;  // since the queue last ran empty
    QList<std::function<void(bool)>> m_keyWaiters;
};
