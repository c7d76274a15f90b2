#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardPipe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <optional>

class PortalRemoteDesktop;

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
    // Done with the portal's answer, whenever it comes: the text reached the clipboard only once
    // the portal took it.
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
    // exitWait.
    void handOnAtExit() override;
    void keepAfterExit() override;
    static constexpr std::chrono::milliseconds exitWait{2000};

private slots:
    void onSelectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options);
    void onSelectionTransfer(const QDBusObjectPath& session, const QString& mimeType, uint serial);

private:
    // Sends SetSelection; the call's answer, none without a session that has the clipboard.
    std::optional<QDBusPendingCall> announce(const QStringList& mimeTypes);
    std::optional<QDBusPendingCall> write(const PasteboardItem& item);
    std::optional<QDBusPendingCall> writeString(const QString& text);
    void handOnContents();
    void onAnswered(int call, const QString& session, bool refused);
    void selectionSet(int call);
    void followSession();
    bool ours(const QDBusObjectPath& session) const;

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
    // answer may come before or after that change. Which owner is newer is read from the order of
    // the owner changes, never from when an answer comes.
    int m_lastCall = 0;
    int m_contentsCall = 0;      // the call that offered m_contents; 0 when nothing of ours is
    QMap<int, PasteboardItem> m_offers;  // what each call not yet superseded offers
    QList<int> m_unannounced;    // sent, neither refused nor announced yet, oldest first
    int m_ownerCall = 0;         // our call whose selection the clipboard holds; 0 while another's
    int m_knownSet = 0;          // the latest call known to be set
    int m_otherOwnerAfter = -1;  // m_lastCall when another application last took the clipboard
    QString m_callsSession;      // the session the calls went to
    std::optional<PasteboardItem> m_theirs;  // their copy, read whole while our write was on its way
    std::shared_ptr<Pasteboard> m_fallback;
    bool m_inFallback = false;  // what we wrote last went to the fallback
    std::unique_ptr<GivenUpPipes> m_givenUp;  // formats given up on, still open for their owners
};
