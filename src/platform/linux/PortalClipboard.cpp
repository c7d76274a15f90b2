#include "platform/linux/PortalClipboard.h"

#include "core/Log.h"
#include "platform/linux/ClipboardKeeper.h"
#include "platform/linux/ClipboardPipe.h"
#include "platform/linux/PipeWriter.h"
#include "platform/linux/PortalRemoteDesktop.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QDBusUnixFileDescriptor>
#include <QDeadlineTimer>
#include <QThread>
#include <qcoro/qcorosignal.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString clipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString selectionWrite = QStringLiteral("SelectionWrite");

// The formats as an X11 clipboard offers them. The portal names text by MIME type, while X11
// programs, and mutter for its Wayland ones, ask for UTF8_STRING, which Qt serves from text/plain;
// the X11 protocol's own targets (which mutter passes on as formats) are the keeper's to answer.
ClipboardKeeper::Formats forX11(const QList<std::pair<QString, QByteArray>>& formats)
{
    static const QStringList protocol{QStringLiteral("TARGETS"), QStringLiteral("MULTIPLE"), QStringLiteral("TIMESTAMP"),
        QStringLiteral("SAVE_TARGETS")};
    ClipboardKeeper::Formats offered;
    QByteArray text;
    bool plain = false;
    for (const auto& [format, data] : formats) {
        if (protocol.contains(format) || format == QLatin1String(PortalClipboard::ownTextType))
            continue;
        plain = plain || format == QLatin1String(Pasteboard::plainTextType);
        if (text.isNull() && (format == QLatin1String("text/plain;charset=utf-8") || format == QLatin1String("UTF8_STRING")))
            text = data;
        offered.append({format, data});
    }
    if (!plain && !text.isNull())
        offered.append({QString::fromLatin1(Pasteboard::plainTextType), text});
    return offered;
}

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
    connect(m_session.get(), &PortalRemoteDesktop::stateChanged, this, [this](PortalRemoteDesktop::State state) {
        if (state != PortalRemoteDesktop::State::started)
            sessionGone();
    });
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

// A new session starts with nothing of ours on the clipboard; answers to calls of the old one
// are left alone.
void PortalClipboard::followSession()
{
    const QString handle = m_session->sessionHandle();
    if (handle == m_callsSession)
        return;
    sessionGone();
    m_callsSession = handle;
}

// Nothing we sent to a session that has gone can be set any more.
void PortalClipboard::sessionGone()
{
    for (const int call : m_calls.keys())
        step(call, PortalSelection::Event::sessionEnded);
    m_unannounced.clear();
    m_calls.clear();
    m_contentsCall = 0;
    m_offers.clear();
    m_theirs.reset();
}

int PortalClipboard::ownerCall() const
{
    for (auto it = m_calls.cbegin(); it != m_calls.cend(); ++it)
        if (*it == PortalSelection::State::set)
            return it.key();
    return 0;
}

void PortalClipboard::step(int call, PortalSelection::Event event)
{
    const auto it = m_calls.find(call);
    if (it == m_calls.end())
        return;
    const PortalSelection::State was = *it;
    const PortalSelection::State now = PortalSelection::next(was, event);
    if (now == was)
        return;
    const bool wasPending = PortalSelection::pending(was);
    if (now == PortalSelection::State::set || PortalSelection::pending(now))
        *it = now;
    else
        m_calls.erase(it);
    if (now == PortalSelection::State::refused)
        m_offers.remove(call);
    if (now == PortalSelection::State::set)
        selectionSet(call, PortalSelection::underOther(was));
    if (wasPending && !PortalSelection::pending(now)) {
        for (const QPointer<PortalSelectionWait>& wait : m_waits.values(call))
            if (wait)
                emit wait->decided(now == PortalSelection::State::set);
        m_waits.remove(call);
    }
}

void PortalClipboard::onSelectionOwnerChanged(const QDBusObjectPath& session, const QVariantMap& options)
{
    if (!ours(session))
        return;
    followSession();
    m_givenUp->ownerChanged();
    if (options.value(QStringLiteral("session_is_owner")).toBool()) {
        // The portal sets our selections in the order sent: this one is the oldest not announced.
        // One we cannot place (a portal that announced it twice) changes nothing we know.
        if (!m_unannounced.isEmpty())
            step(m_unannounced.takeFirst(), PortalSelection::Event::ownerChangeOurs);
        return;
    }
    for (const int call : m_calls.keys())
        step(call, PortalSelection::Event::otherOwner);
    m_offered = options.value(QStringLiteral("mime_types")).toStringList();
    m_theirs.reset();
    if (PortalSelection::pending(stateOf(m_lastCall))) {
        // Our latest selection, not set yet, may be set after this copy and take the clipboard
        // from it: the copy is read now, to be served in its place then. Only a whole copy may
        // stand in for theirs.
        const Shortfall shortfall = m_shortfall;
        const QList<PasteboardItem> theirs = items();
        if (!theirs.isEmpty() && m_shortfall == Shortfall::none)
            m_theirs = theirs.constFirst();
        m_shortfall = shortfall;
    }
}

// The clipboard holds our selection of that call now.
void PortalClipboard::selectionSet(int call, bool overTheirs)
{
    // The earlier ones were set before it: no one's selection any more.
    for (const int earlier : m_calls.keys())
        if (earlier < call)
            step(earlier, PortalSelection::Event::newerOursSet);
    while (!m_offers.isEmpty() && m_offers.firstKey() < call)
        m_offers.erase(m_offers.begin());
    // Another application took the clipboard after this call went out and before it was set: the
    // portal set ours over that newer copy.
    if (!overTheirs || call != m_lastCall)
        return;
    if (!m_theirs) {
        Log::line(QStringLiteral("[KIV] our clipboard was set late, over a newer copy that could not be kept whole; "
                                 "that copy is lost"));
        return;
    }
    Log::line(QStringLiteral("[KIV] our clipboard was set late, over a newer copy; serving that copy"));
    const PasteboardItem theirs = *std::exchange(m_theirs, std::nullopt);
    write(theirs);
    m_keptTheirs = true;
    // The user's newest copy, which only we serve now.
    m_handOn = outlivesKiv(theirs);
}

void PortalClipboard::onAnswered(int call, const QString& session, Reply reply)
{
    if (session != m_callsSession)
        return;
    switch (reply) {
    case Reply::answered:
        step(call, PortalSelection::Event::answered);
        return;
    case Reply::refused:
        // The clipboard keeps what it held; no owner change of this call is to come.
        if (PortalSelection::pending(stateOf(call)))
            m_unannounced.removeOne(call);
        step(call, PortalSelection::Event::refusedAnswer);
        return;
    case Reply::noReplyInTime:
        // No refusal: the portal may set it still, and says so with its owner change.
        Log::line(QStringLiteral("[KIV] the portal has not answered our clipboard in time; it is ours once the "
                                 "portal says it set it"));
        step(call, PortalSelection::Event::noReplyInTime);
        return;
    }
}

bool PortalClipboard::holdsOurContents()
{
    if (m_inFallback)
        return m_fallback->holdsOurContents();
    return isEnabled() && m_contentsCall != 0 && stateOf(m_contentsCall) == PortalSelection::State::set
           && !m_keptTheirs && !m_contents.formats.isEmpty();
}

bool PortalClipboard::writePending()
{
    if (m_inFallback)
        return false;
    for (const PortalSelection::State state : m_calls)
        if (PortalSelection::pending(state))
            return true;
    return false;
}

void PortalClipboard::onSelectionTransfer(const QDBusObjectPath& session, const QString& mimeType, uint serial)
{
    if (!ours(session))
        return;
    QDBusConnection bus = m_session->bus();
    // The selection the portal asks about is the one it set last; before we know which, the latest.
    const int owner = ownerCall();
    const PasteboardItem served = m_offers.value(owner != 0 ? owner : m_lastCall);
    const QByteArray data = served.data(mimeType);
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, clipboard, selectionWrite);
    call << QVariant::fromValue(session) << serial;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    watcher->setObjectName(selectionWrite);
    const bool known = served.hasFormat(mimeType);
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
        // Served from the event loop for as long as the reader keeps its end open, however slowly
        // it reads; one that closes its end fails the transfer.
        new PipeWriter(fd, data, this, std::move(done));
    });
}

void PortalClipboard::keepAfterExit()
{
    if (m_inFallback)
        m_fallback->keepAfterExit();
    else
        m_handOn = m_contentsCall != 0;
}

void PortalClipboard::handOnAtExit()
{
    // A pipe on its way to us is a paste already asked: without us its reader would see an empty
    // end. Our latest selection may still be on its way too. The event loop takes their answers
    // (and the owner changes around them, in the order they came), without input or socket
    // notifiers; a portal that does not answer holds the end no longer than exitWait.
    const auto asked = [this] {
        return findChildren<QDBusPendingCallWatcher*>(selectionWrite, Qt::FindDirectChildrenOnly);
    };
    const auto waiting = [&] {
        if (writePending())
            return true;
        for (QDBusPendingCallWatcher* watcher : asked())
            if (!watcher->isFinished())
                return true;
        return false;
    };
    // What has come already (a paste just asked) is taken first. The keeper's start gets what is
    // left of the end's bound: a display that does not answer holds the end no longer.
    const QDeadlineTimer end(exitBound);
    const QDeadlineTimer bound(exitWait);
    do {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::ExcludeSocketNotifiers);
        if (!waiting())
            break;
        QThread::msleep(5);
    } while (!bound.hasExpired());
    int unanswered = 0;
    for (QDBusPendingCallWatcher* watcher : asked()) {
        // Answered: its pipe is taken now (one taken already is not taken again).
        if (watcher->isFinished())
            watcher->waitForFinished();
        else
            ++unanswered;
    }
    if (unanswered > 0)
        Log::line(QStringLiteral("[KIV-PASTE] the portal did not hand us the pipe of %1 paste(s) in time; those "
                                 "pastes get nothing")
                      .arg(unanswered));
    handOnContents(end);
    PipeWriter::handOnPending();
}

// Says what becomes of the clipboard as Kiv ends.
void PortalClipboard::handOnContents(const QDeadlineTimer& bound)
{
    if (m_inFallback) {
        m_fallback->handOnAtExit();
        return;
    }
    // Nothing of ours to keep (a restore of an empty clipboard, a clear).
    if (m_contents.formats.isEmpty())
        return;
    const bool served = isEnabled() && m_contentsCall != 0 && stateOf(m_contentsCall) == PortalSelection::State::set;
    if (!m_handOn || !outlivesKiv(m_contents)) {
        if (served)
            Log::line(QStringLiteral("[KIV-PASTE] the clipboard holds a dictation or a concealed text; it goes with Kiv"));
        return;
    }
    if (writePending()) {
        Log::line(QStringLiteral("[KIV-PASTE] the portal had not set our clipboard when Kiv ended; it goes with Kiv"));
        return;
    }
    if (!served) {
        Log::line(QStringLiteral("[KIV-PASTE] the clipboard is another application's now; nothing to hand on"));
        return;
    }
    // Mutter offers an XWayland owner's selection to Wayland programs as its own.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        Log::line(QStringLiteral("[KIV-PASTE] no X display (XWayland) to keep the clipboard on; it goes with Kiv"));
        return;
    }
    ClipboardKeeper::handOn(
        ClipboardKeeper::Display::x11, forX11(m_contents.formats), std::chrono::milliseconds(bound.remainingTime()));
}

QList<PasteboardItem> PortalClipboard::items()
{
    m_shortfall = Shortfall::none;
    if (!isEnabled())
        return {};
    const QList<PasteboardItem> contents
        = m_contents.formats.isEmpty() ? QList<PasteboardItem>{} : QList<PasteboardItem>{m_contents};
    // Our write lands over the present owner, whom nobody has replaced since it went out: what the
    // clipboard holds is ours, now or as soon as the portal gets to it.
    const PortalSelection::State latest = stateOf(m_lastCall);
    if (latest == PortalSelection::State::sent || latest == PortalSelection::State::overdue)
        return contents;
    // What we serve, ours or a copy kept, is read here: the portal would ask us for it.
    if (const int owner = ownerCall(); owner != 0) {
        const PasteboardItem served = m_offers.value(owner);
        return served.formats.isEmpty() ? QList<PasteboardItem>{} : QList<PasteboardItem>{served};
    }
    if (writePending() && m_theirs)
        return {*m_theirs};
    // Our own text, which a session of ours that has ended left (an earlier Kiv's, or one the
    // portal closed): nobody serves it any more, and nobody asked for it to stay. No contents of
    // the user's to keep aside.
    if (m_offered.contains(QString::fromLatin1(ownTextType))) {
        Log::line(QStringLiteral("[KIV] the clipboard holds a text an ended session of ours left; taken as empty"));
        return {};
    }
    // An owner still writing what it was asked for last is not asked again: it is paused or
    // stalled, and each request would leave it one more pipe to write into.
    if (m_givenUp->waitsOnOwner()) {
        m_shortfall = Shortfall::ownerStalled;
        Log::line(QStringLiteral("[KIV] clipboard copy incomplete: ") + describe(m_shortfall));
        return {};
    }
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

std::optional<QDBusPendingCall> PortalClipboard::announce(const QStringList& mimeTypes)
{
    m_taken = false;
    if (!isEnabled())
        return std::nullopt;
    followSession();
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SetSelection"));
    message << QVariant::fromValue(QDBusObjectPath(m_callsSession)) << QVariantMap{{QStringLiteral("mime_types"), mimeTypes}};
    const int call = ++m_lastCall;
    m_unannounced.append(call);
    m_calls.insert(call, PortalSelection::State::sent);
    // A portal that never announces ours to us would let the list grow without end.
    constexpr qsizetype remembered = 64;
    if (m_unannounced.size() > remembered)
        m_unannounced.removeFirst();
    QDBusPendingCall answer = m_session->bus().asyncCall(message);
    auto* watcher = new QDBusPendingCallWatcher(answer, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, call, session = m_callsSession](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusError error = w->error();
        if (!w->isError()) {
            onAnswered(call, session, Reply::answered);
        } else if (error.type() == QDBusError::NoReply || error.type() == QDBusError::Timeout) {
            onAnswered(call, session, Reply::noReplyInTime);
        } else {
            Log::line(QStringLiteral("[KIV] the portal did not take our clipboard: %1").arg(error.message()));
            onAnswered(call, session, Reply::refused);
        }
    });
    return answer;
}

std::optional<QDBusPendingCall> PortalClipboard::write(const PasteboardItem& item)
{
    m_contents = item;
    m_keptTheirs = false;
    m_theirs.reset();
    QStringList types;
    for (const auto& [format, data] : m_contents.formats)
        types << format;
    std::optional<QDBusPendingCall> answer = announce(types);
    m_contentsCall = answer ? m_lastCall : 0;
    if (answer)
        m_offers.insert(m_lastCall, item);
    return answer;
}

void PortalClipboard::clearContents()
{
    if (m_inFallback)
        m_fallback->clearContents();
    m_inFallback = false;
    m_handOn = false;
    // A selection without formats is none (mutter refuses an empty list): the clipboard is empty
    // again, as it was before our write. Mutter's own clipboard manager keeps a copy of each
    // owner's text and offers it once the owner lets go: a selection of ours with no text comes
    // first, so there is none to keep. Sent after our writes, both are set after them.
    if (isEnabled() && (ownerCall() != 0 || writePending())) {
        announce({QString::fromLatin1(ownTextType)});
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, clipboard, QStringLiteral("SetSelection"));
        message << QVariant::fromValue(QDBusObjectPath(m_callsSession)) << QVariantMap();
        auto* watcher = new QDBusPendingCallWatcher(m_session->bus().asyncCall(message), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w->isError() && w->error().type() != QDBusError::NoReply && w->error().type() != QDBusError::Timeout)
                Log::line(QStringLiteral("[KIV] the portal did not empty the clipboard: %1").arg(w->error().message()));
        });
    }
    m_contents = {};
    m_contentsCall = 0;
    m_offers.clear();
    m_keptTheirs = false;
    m_theirs.reset();
    m_taken = false;
}

void PortalClipboard::writeItems(const QList<PasteboardItem>& items)
{
    m_inFallback = !isEnabled() && m_fallback;
    if (m_inFallback) {
        m_fallback->writeItems(items);
        return;
    }
    const PasteboardItem item = items.isEmpty() ? PasteboardItem{} : items.constFirst();
    write(item);
    m_handOn = outlivesKiv(item);
}

std::optional<QDBusPendingCall> PortalClipboard::writeString(const QString& text)
{
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
    item.setData(QString::fromLatin1(plainTextType), text.toUtf8());
    // Ours to know again after our session has gone, when nobody answers for it any more.
    item.setData(QString::fromLatin1(ownTextType), QByteArray(""));
    // Without a session that has the clipboard, nothing is announced.
    std::optional<QDBusPendingCall> answer = write(item);
    m_handOn = false;
    return answer;
}

bool PortalClipboard::setString(const QString& text)
{
    m_inFallback = !isEnabled() && m_fallback;
    if (m_inFallback)
        return m_fallback->setString(text);
    return writeString(text).has_value();
}

QCoro::Task<bool> PortalClipboard::setStringAnswered(const QString& text)
{
    m_inFallback = !isEnabled() && m_fallback;
    if (m_inFallback)
        co_return m_fallback->setString(text);
    if (!writeString(text))
        co_return false;
    // Ours, not this object's: it may go while we wait.
    const auto wait = std::make_unique<PortalSelectionWait>();
    m_waits.insert(m_lastCall, wait.get());
    const std::optional<bool> set = co_await qCoro(wait.get(), &PortalSelectionWait::decided);
    co_return set.value_or(false);
}
