#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardPipe.h"
#include "platform/linux/PortalSelection.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <optional>

class PortalRemoteDesktop;

// Told once what became of one selection of ours: whether it was set.
class PortalSelectionWait : public QObject {
    Q_OBJECT
signals:
    void decided(bool set);
};

// The clipboard of a desktop that lets no application without focus take or read it (GNOME),
// through the remote-desktop session's portal clipboard (org.freedesktop.portal.Clipboard).
// Reads are held to the same limits as on the other routes: an owner that does not answer cannot
// stall us.
class PortalClipboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    // The same limits as the X11 reader's.
    using Limits = ClipboardReadLimits;
    explicit PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session);
    PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session, Limits limits);

    // Whether the portal on this bus has the clipboard interface (its front end 1.17 and later).
    static bool offeredOn(QDBusConnection bus, int timeoutMs = 10000);
    // The same question to send as it suits the caller, and what its reply says.
    static QDBusMessage offerQuestion();
    static bool offeredIn(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }
    // Where our contents go while no session has the clipboard (consent refused, the portal
    // gone): the card's Copy must still reach the user's clipboard, through our own windows.
    void setFallback(std::shared_ptr<Pasteboard> fallback) { m_fallback = std::move(fallback); }
    // Whether the running session was granted the clipboard.
    bool isEnabled() const;

    QList<PasteboardItem> items() override;
    Shortfall lastItemsShortfall() const override { return m_shortfall; }
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>& items) override;
    // Whether the selection went out; the portal answers later, and may refuse it.
    bool setString(const QString& text) override;
    // Done once the portal has set the text (its reply, or its owner change when the reply did not
    // come in time, whenever that is) or refused it; a reply that did not come decides nothing.
    QCoro::Task<bool> setStringAnswered(const QString& text) override;
    // A selection of a session that has ended is nobody's; another application's copy that we
    // serve is not ours.
    bool holdsOurContents() override;
    // The portal passes our selection on when it gets to it: an answer may come long after. A
    // selection is pending until it is known to be set (or refused).
    bool writePending() override;
    bool contentsTaken() override { return m_inFallback ? m_fallback->contentsTaken() : m_taken; }
    void readsStartNow() override
    {
        if (m_inFallback)
            m_fallback->readsStartNow();
        else
            m_taken = false;
    }
    // Only a running session with the clipboard granted pastes: before that (starting, asking the
    // user) the snapshot, our text and the restore would each go to another clipboard.
    bool canPaste() override { return isEnabled(); }
    // Pastes under way, and those whose pipe the portal is still handing us, go on in writer
    // processes that outlive us: the session's end would cut them. The user's contents we hold
    // go to a keeper on the X display of our windows (XWayland, whose clipboard the compositor
    // shares with Wayland programs). Answers still to come are waited for, all together at most
    // exitWait; the whole of it, the keeper's start included, takes at most exitBound.
    void handOnAtExit() override;
    void keepAfterExit() override;
    static constexpr std::chrono::milliseconds exitWait{2000};
    static constexpr std::chrono::milliseconds exitBound{5000};
    // Offered with every text we write: a selection of ours that outlives our session, with
    // nobody to serve it, is known again for what it is.
    static constexpr const char* ownTextType = "application/x-kiv-text";

private slots:
    void onSelectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options);
    void onSelectionTransfer(const QDBusObjectPath& session, const QString& mimeType, uint serial);

private:
    enum class Reply { answered, refused, noReplyInTime };
    // Sends SetSelection; the call's answer, none without a session that has the clipboard.
    std::optional<QDBusPendingCall> announce(const QStringList& mimeTypes);
    std::optional<QDBusPendingCall> write(const PasteboardItem& item);
    std::optional<QDBusPendingCall> writeString(const QString& text);
    void handOnContents(const QDeadlineTimer& bound);
    void onAnswered(int call, const QString& session, Reply reply);
    void step(int call, PortalSelection::Event event);
    void selectionSet(int call, bool overTheirs);
    void followSession();
    void sessionGone();
    bool ours(const QDBusObjectPath& session) const;
    // Our call whose selection the clipboard holds; 0 while another application's.
    int ownerCall() const;
    PortalSelection::State stateOf(int call) const { return m_calls.value(call, PortalSelection::State::ended); }

    std::shared_ptr<PortalRemoteDesktop> m_session;
    Limits m_limits;
    PasteboardItem m_contents;     // what our latest selection offers
    QStringList m_offered;         // the formats of the clipboard's other owner
    bool m_taken = false;
    bool m_handOn = false;  // m_contents is the user's: put back by a restore, or copied
    Shortfall m_shortfall = Shortfall::none;
    bool m_keptTheirs = false;   // m_contents is another owner's copy, announced again for them
    // Our SetSelection calls, numbered in the order sent. The portal sets them in that order and
    // announces each to us as well, with an owner change that says the session is the owner; its
    // answer may come before or after that change, or never. Which owner is newer is read from the
    // order of the owner changes, never from when an answer comes.
    int m_lastCall = 0;
    int m_contentsCall = 0;      // the call that offered m_contents; 0 when nothing of ours is
    QMap<int, PortalSelection::State> m_calls;  // those still pending, and the one set
    QMap<int, PasteboardItem> m_offers;  // what each call not yet superseded offers
    QList<int> m_unannounced;    // sent, not refused, its owner change still to come; oldest first
    // Those waiting to hear whether a call was set (the card's Copy): once set, or once it cannot
    // be any more (refused, its session gone, a later one of ours set first).
    QMultiMap<int, QPointer<PortalSelectionWait>> m_waits;
    QString m_callsSession;      // the session the calls went to
    std::optional<PasteboardItem> m_theirs;  // their copy, read whole while our write was on its way
    std::shared_ptr<Pasteboard> m_fallback;
    bool m_inFallback = false;  // what we wrote last went to the fallback
    std::unique_ptr<GivenUpPipes> m_givenUp;  // formats given up on, still open for their owners
};
