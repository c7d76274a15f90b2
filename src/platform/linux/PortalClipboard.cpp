#include "platform/linux/PortalClipboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardPipe.h"
#include "platform/linux/PipeWriter.h"
#include "platform/linux/PortalRemoteDesktop.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString clipboard = QStringLiteral("org.freedesktop.portal.Clipboard");

}  // namespace

PortalClipboard::PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session)
    : PortalClipboard(std::move(session), Limits())
{
}

PortalClipboard::PortalClipboard(std::shared_ptr<PortalRemoteDesktop> session, Limits limits)
    : m_session(std::move(session))
    , m_limits(limits)
    , m_givenUp(std::make_unique<GivenUpPipes>(limits.maxBytes))
{
    // Qt D-Bus finds a slot's argument types by name: a type this process has not used yet is
    // unknown and the connection silently fails (the first run of the app, unlike the tests).
    qRegisterMetaType<QDBusObjectPath>();
    QDBusConnection bus = m_session->bus();
    bool connected = bus.connect(service, path, clipboard, QStringLiteral("SelectionOwnerChanged"), this,
        SLOT(onSelectionOwnerChanged(QDBusObjectPath, QVariantMap)));
    connected = bus.connect(service, path, clipboard, QStringLiteral("SelectionTransfer"), this,
                    SLOT(onSelectionTransfer(QDBusObjectPath, QString, uint)))
        && connected;
    if (!connected)
        Log::line(QStringLiteral("[KIV] cannot follow the portal clipboard's signals; pastes will not arrive"));
}

QDBusMessage PortalClipboard::offerQuestion()
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << clipboard << QStringLiteral("version");
    return call;
}

bool PortalClipboard::offeredOn(QDBusConnection bus, int timeoutMs)
{
    return offeredIn(bus.call(offerQuestion(), QDBus::Block, timeoutMs));
}

bool PortalClipboard::isEnabled() const
{
    return m_session->state() == PortalRemoteDesktop::State::started && m_session->clipboardEnabled();
}

bool PortalClipboard::ours(const QDBusObjectPath& session) const
{
    return !m_session->sessionHandle().isEmpty() && session.path() == m_session->sessionHandle();
}

void PortalClipboard::onSelectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options)
{
    if (!ours(session))
        return;
    const bool isOwner = options.value(QStringLiteral("session_is_owner")).toBool();
    m_holds = isOwner && !m_contents.formats.isEmpty();
    if (!isOwner) {
        ++m_announcement;  // an answer still on its way no longer makes the clipboard ours
        m_offered = options.value(QStringLiteral("mime_types")).toStringList();
        m_contents = {};
        m_keptTheirs = false;
        if (m_pendingWrites > 0) {
            // A selection of ours still on its way may be set after this copy and take the
            // clipboard from it: the copy is read now, to be served in its place then.
            const Shortfall shortfall = m_shortfall;
            const QList<PasteboardItem> theirs = items();
            // Only a whole copy may stand in for theirs.
            m_keptTheirs = !theirs.isEmpty() && m_shortfall == Shortfall::none;
            m_contents = m_keptTheirs ? theirs.constFirst() : PasteboardItem{};
            m_shortfall = shortfall;
        }
    }
}

void PortalClipboard::onSelectionTransfer(const QDBusObjectPath& session, const QString& mimeType, uint serial)
{
    if (!ours(session))
        return;
    QDBusConnection bus = m_session->bus();
    const QByteArray data = m_contents.data(mimeType);
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SelectionWrite"));
    call << QVariant::fromValue(session) << serial;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    const bool known = m_contents.hasFormat(mimeType);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, bus, session, serial, data, known](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        auto done = [this, bus, session, serial](bool written) mutable {
            QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SelectionWriteDone"));
            call << QVariant::fromValue(session) << serial << written;
            bus.asyncCall(call);
            if (written)
                m_taken = true;
        };
        // A copy of our own: the reply's closes with it, and the reader sees the end of the data
        // only once every copy of the write end is closed.
        const int fd = reply.isError() ? -1 : ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0 || !known) {
            if (fd >= 0)
                ::close(fd);
            done(false);
            return;
        }
        // Served from the event loop: a reader that reads slowly or not at all keeps us waiting
        // no longer than the limit, and one that closes its end fails the transfer.
        new PipeWriter(fd, data, this, m_writeLimit, std::move(done));
    });
}

QList<PasteboardItem> PortalClipboard::items()
{
    m_shortfall = Shortfall::none;
    // What we serve, ours or a copy kept, is read here: the portal would ask us for it.
    const bool served = m_holds || m_keptTheirs;
    if (!isEnabled() || served)
        return served ? QList<PasteboardItem>{m_contents} : QList<PasteboardItem>{};
    QDBusConnection bus = m_session->bus();
    ClipboardReadLimits::Clock clock(m_limits);
    PasteboardItem item;
    qint64 total = 0;
    for (const QString& mime : m_offered) {
        if (m_shortfall != Shortfall::none)
            break;
        clock.asked();
        QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SelectionRead"));
        call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle())) << mime;
        const QDBusMessage reply = bus.call(call, QDBus::Block, qMax(1, clock.waitMs(INT_MAX)));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            // No answer in time is a silent owner; an error is a format it refuses, unless an
            // earlier read given up is still under way: mutter reads one format at a time.
            const bool unanswered = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply")
                                    || reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout");
            if (unanswered || m_givenUp->count() > 0 || clock.expired() != Shortfall::none)
                m_shortfall = clock.expired() == Shortfall::none ? Shortfall::ownerStalled : clock.expired();
            continue;
        }
        const QDBusUnixFileDescriptor fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().constFirst());
        // A copy of our own, to keep open for an owner still writing when it is given up.
        const int own = fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        if (own < 0) {
            m_shortfall = Shortfall::ownerStalled;
            break;
        }
        ::fcntl(own, F_SETFL, ::fcntl(own, F_GETFL) | O_NONBLOCK);
        QByteArray data;
        m_shortfall = ClipboardPipe::read(own, clock, m_limits.maxBytes - total, &data);
        if (m_shortfall != Shortfall::none) {
            m_givenUp->keep(own);
            break;
        }
        ::close(own);
        total += data.size();
        item.setData(mime, data);
    }
    if (m_shortfall != Shortfall::none)
        Log::line(QStringLiteral("[KIV] clipboard copy incomplete: ") + describe(m_shortfall));
    return item.formats.isEmpty() ? QList<PasteboardItem>{} : QList<PasteboardItem>{item};
}

void PortalClipboard::announce(const QStringList& mimeTypes)
{
    m_holds = false;
    m_taken = false;
    if (!isEnabled())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SetSelection"));
    call << QVariant::fromValue(QDBusObjectPath(m_session->sessionHandle()))
         << QVariantMap{{QStringLiteral("mime_types"), mimeTypes}};
    // The clipboard is ours once the portal has answered: mutter announces a new owner only to the
    // sessions that are not it.
    const int announcement = ++m_announcement;
    ++m_pendingWrites;
    auto* watcher = new QDBusPendingCallWatcher(m_session->bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, announcement](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        --m_pendingWrites;
        if (w->isError()) {
            Log::line(QStringLiteral("[KIV] the portal did not take our clipboard: %1").arg(w->error().message()));
            return;
        }
        if (announcement == m_announcement) {
            m_holds = !m_contents.formats.isEmpty();
        } else if (m_keptTheirs && m_pendingWrites == 0 && isEnabled()) {
            // Answered after another application copied: the portal set our selection after that
            // copy, which it replaced. The copy kept goes back in its own formats.
            Log::line(QStringLiteral("[KIV] our clipboard was set after a newer copy; serving that copy"));
            QStringList types;
            for (const auto& [format, data] : m_contents.formats)
                types << format;
            announce(types);
        }
    });
}

void PortalClipboard::clearContents()
{
    if (m_inFallback)
        m_fallback->clearContents();
    m_inFallback = false;
    // The portal has no empty selection (mutter refuses an empty list of formats): while the
    // clipboard stays ours, a paste gets nothing, so a concealed text is gone all the same.
    m_contents = {};
    m_keptTheirs = false;
    ++m_announcement;
    m_holds = false;
    m_taken = false;
}

void PortalClipboard::writeItems(const QList<PasteboardItem>& items)
{
    m_inFallback = !isEnabled() && m_fallback;
    if (m_inFallback) {
        m_fallback->writeItems(items);
        return;
    }
    m_contents = items.isEmpty() ? PasteboardItem{} : items.constFirst();
    m_keptTheirs = false;
    QStringList types;
    for (const auto& [format, data] : m_contents.formats)
        types << format;
    announce(types);
}

bool PortalClipboard::setString(const QString& text)
{
    m_inFallback = !isEnabled() && m_fallback;
    if (m_inFallback)
        return m_fallback->setString(text);
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
    item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
    writeItems({item});
    // Without a session that has the clipboard, the portal refuses what was announced.
    return isEnabled();
}
