#pragma once

#include "platform/Pasteboard.h"
#include "platform/linux/ClipboardPipe.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <memory>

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
    // How long a reader may take over our contents before the transfer is given up.
    void setWriteLimit(std::chrono::milliseconds limit) { m_writeLimit = limit; }
    // Whether the running session was granted the clipboard.
    bool isEnabled() const;

    QList<PasteboardItem> items() override;
    Shortfall lastItemsShortfall() const override { return m_shortfall; }
    void clearContents() override;
    void writeItems(const QList<PasteboardItem>& items) override;
    bool setString(const QString& text) override;
    // A selection of a session that has ended is nobody's; another application's copy that we
    // serve is not ours.
    bool holdsOurContents() override
    {
        return m_inFallback ? m_fallback->holdsOurContents() : m_holds && !m_keptTheirs && isEnabled();
    }
    // The portal passes our selection on when it gets to it: an answer may come long after.
    bool writePending() override { return !m_inFallback && m_pendingWrites > 0; }
    bool contentsTaken() override { return m_inFallback ? m_fallback->contentsTaken() : m_taken; }
    // Only a running session with the clipboard granted pastes: before that (starting, asking the
    // user) the snapshot, our text and the restore would each go to another clipboard.
    bool canPaste() override { return isEnabled(); }

private slots:
    void onSelectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options);
    void onSelectionTransfer(const QDBusObjectPath& session, const QString& mimeType, uint serial);

private:
    void announce(const QStringList& mimeTypes);
    bool ours(const QDBusObjectPath& session) const;

    std::shared_ptr<PortalRemoteDesktop> m_session;
    Limits m_limits;
    PasteboardItem m_contents;     // what we offer while we own the clipboard
    QStringList m_offered;         // the formats of the clipboard's other owner
    bool m_holds = false;
    bool m_taken = false;
    Shortfall m_shortfall = Shortfall::none;
    int m_announcement = 0;
    int m_pendingWrites = 0;     // selections announced and not answered yet
    bool m_keptTheirs = false;   // m_contents is another owner's copy, read while a write was on its way
    std::chrono::milliseconds m_writeLimit{5000};
    std::shared_ptr<Pasteboard> m_fallback;
    bool m_inFallback = false;  // what we wrote last went to the fallback
    std::unique_ptr<GivenUpPipes> m_givenUp;  // formats given up on, still open for their owners
};
