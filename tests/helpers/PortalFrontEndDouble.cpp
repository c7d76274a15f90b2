// Stands in for a desktop portal front end of version 1.17 or later (Debian 12 has 1.16): serves
// org.freedesktop.portal.RemoteDesktop version 2 (persisted sessions, restore tokens) and
// org.freedesktop.portal.Clipboard as documented, on the test bus, with a desktop clipboard of its
// own that "another application" owns or reads on the test's word. Control: org.kiv.test.Portal
// at /org/kiv/test:
//   SetAnswer(u response)            what the consent dialog answers (0 allow, 1 cancel)
//   Consents() -> u                  how often the user was asked
//   OtherAppCopies(a{say} formats, as hung)  another application owns the clipboard; the formats in
//                                    hung are offered but never delivered
//   OtherAppPastes(s mime) -> ay     another application pastes from the session that owns it
//   OtherAppPastesBadly(s mime, s how) -> b
//                                    the same by a reader that misbehaves: "closes" its end before
//                                    the owner writes, or "stalls" (reads nothing for 10 s, then
//                                    everything); answers with what the owner said in
//                                    SelectionWriteDone
//   OtherAppPastesSlowly(s mime, u burst, u pauseMs) -> ay
//                                    OtherAppPastes by a reader that reads burst bytes, pauses,
//                                    and so on to the end of the data
//   Received() -> t                  the bytes the pastes under way have read so far
//   MimeTypes() -> as                what the clipboard offers now
//   Keys() -> as                     the keys typed, "keysym:state"
//   RefuseKey(i keysym)              the next press of that key is answered with an error
//   HoldKeys(b hold)                 while on, keys are taken but not answered; off answers them
//   AnswerKeysAfter(u ms, ai keysyms)
//                                    each of these keys (none listed: every key) is passed on and
//                                    answered that long after it came, as a busy front end
//                                    (0: at once)
//   AnswerSelectionAfter(u ms)       each SetSelection is set and answered that long after it came
//   HoldSelectionAnswers(b hold)     while on, each SetSelection is set (and the owner change sent)
//                                    but not answered; off answers them, after the owner changes
//   RefuseSelection(b refuse)        while on, each SetSelection is answered with an error, not set
//   Owner() -> s                     the session that owns the clipboard; empty while another
//                                    application does
//   EmptyClipboard()                 (--mutter) mutter's clipboard is empty, as when nothing was
//                                    copied since the desktop session began
// SetSelection without mime_types empties the clipboard if the session's selection holds it (on
// mutter, mutter unsets the session's selection).
//   SetRequests(s how)               how requests are answered: "documented" (at the path of the
//                                    handle token, the Response just after the reply), "elsewhere"
//                                    (at a path of its own, as front ends before the handle token,
//                                    the Response held until AnswerHeld) or "answer first" (the
//                                    Response before the reply)
//   AnswerHeld() -> u                sends the held Responses; how many
//   FallSilent()                     from now on the portal answers nothing (a hung front end
//                                    that still owns its name); this control interface still does
//   BeginReadsAfter(u ms)            the other application writes each format read of it only that
//                                    long after it was asked, as an owner slow to begin (0: at once)
//   ResumeHungReads() -> b           the other application goes on: it writes each hung format read
//                                    of it; whether every reader's end was still open to take it
// With --mutter, the sessions are mutter's own (org.gnome.Mutter.RemoteDesktop), keys and clipboard
// included, as GNOME's back end makes them: the desktop clipboard is then the compositor's.
// With --silent it answers nothing from the start; with --no-clipboard it has no clipboard
// interface, as front ends before 1.17. With --answer-after MS it answers each question about what
// it offers (a property) that long after it was asked, as a busy front end; with --start-after MS
// it takes the portal's name that long after it started, as a front end the bus is still starting.
// With --shortcuts it says it has the global-shortcuts interface (version 1; its methods are not
// served). With --drop-first the first question about what it offers ends without an answer
// (org.freedesktop.DBus.Error.NoReply), as when a front end dies in the middle of a question.
// Prints "READY" once it owns the portal's name.
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>
#include <QSet>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString clipboard = QStringLiteral("org.freedesktop.portal.Clipboard");
const QString shortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

const QString mutterService = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString mutterSession = QStringLiteral("org.gnome.Mutter.RemoteDesktop.Session");

// Forwards the signals of one mutter session.
class MutterSignals : public QObject {
    Q_OBJECT
public:
    std::function<void(const QDBusMessage&)> handler;
public slots:
    void onSignal(const QDBusMessage& message) { handler(message); }
};

// Mutter announces a new owner's formats wrapped in a structure, "(as)".
QStringList mimeTypesOf(const QVariant& value)
{
    if (value.canConvert<QDBusArgument>() && value.userType() == qMetaTypeId<QDBusArgument>()) {
        const QDBusArgument argument = value.value<QDBusArgument>();
        QStringList types;
        argument.beginStructure();
        argument >> types;
        argument.endStructure();
        return types;
    }
    return value.toStringList();
}

struct Session {
    QString owner;  // the caller's unique name
    QString mutterPath;
    uint persistMode = 0;
    QString restoreToken;
    bool wantsClipboard = false;
    bool started = false;
    bool clipboardEnabled = false;
};

QString senderPart(const QString& unique)
{
    QString s = unique;
    return s.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

class Portal : public QDBusVirtualObject {
public:
    Portal(QDBusConnection bus, bool mutter)
        : m_bus(std::move(bus))
        , m_mutter(mutter)
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        const QString iface = message.interface();
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        if (m_silent && iface != QLatin1String("org.kiv.test.Portal")) {
            message.setDelayedReply(true);  // and never answered
            return true;
        }
        if (m_noClipboard && (iface == clipboard || (iface == properties && args.value(0).toString() == clipboard)))
            return m_bus.send(message.createErrorReply(QDBusError::UnknownInterface, clipboard));
        if (iface == properties && member == QLatin1String("Get") && args.size() == 2) {
            if (std::exchange(m_dropFirst, false))
                return m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
                    QStringLiteral("the front end went away before it answered")));
            if (m_answerAfterMs <= 0)
                return property(message, args.at(0).toString(), args.at(1).toString());
            message.setDelayedReply(true);
            QTimer::singleShot(m_answerAfterMs, [this, message, args] {
                property(message, args.at(0).toString(), args.at(1).toString());
            });
            return true;
        }
        if (iface == remoteDesktop)
            return remote(message, member, args);
        if (iface == clipboard && member == QLatin1String("SetSelection") && m_selectionAfterMs > 0) {
            message.setDelayedReply(true);
            QTimer::singleShot(m_selectionAfterMs, [this, message, member, args] { clip(message, member, args); });
            return true;
        }
        if (iface == clipboard)
            return clip(message, member, args);
        if (iface == sessionInterface && member == QLatin1String("Close")) {
            m_sessions.remove(message.path());
            return reply(message, {});
        }
        if (iface == QLatin1String("org.kiv.test.Portal"))
            return control(message, member, args);
        return false;
    }

private:
    bool reply(const QDBusMessage& message, const QList<QVariant>& values)
    {
        return m_bus.send(message.createReply(values));
    }
    bool error(const QDBusMessage& message, const QString& text)
    {
        return m_bus.send(message.createErrorReply(QDBusError::AccessDenied, text));
    }

    QDBusMessage mutterCall(const QString& path, const QString& method, const QList<QVariant>& args = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(mutterService, path,
            path == QLatin1String("/org/gnome/Mutter/RemoteDesktop") ? QStringLiteral("org.gnome.Mutter.RemoteDesktop") : mutterSession,
            method);
        call.setArguments(args);
        return m_bus.call(call, QDBus::Block, 10000);
    }

    // The session's own in mutter, its clipboard signals passed on as the portal's.
    bool startMutterSession(const QString& sessionPath, Session& session)
    {
        const QDBusMessage created = mutterCall(QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), QStringLiteral("CreateSession"));
        if (created.type() != QDBusMessage::ReplyMessage)
            return false;
        session.mutterPath = created.arguments().value(0).value<QDBusObjectPath>().path();
        auto* relay = new MutterSignals;
        relay->handler = [this, sessionPath](const QDBusMessage& m) {
            if (m.member() == QLatin1String("SelectionOwnerChanged")) {
                const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(0));
                QDBusMessage signal = QDBusMessage::createSignal(portalPath, clipboard, QStringLiteral("SelectionOwnerChanged"));
                signal << QVariant::fromValue(QDBusObjectPath(sessionPath))
                       << QVariantMap{{QStringLiteral("mime_types"), mimeTypesOf(options.value(QStringLiteral("mime-types")))},
                              {QStringLiteral("session_is_owner"), options.value(QStringLiteral("session-is-owner")).toBool()}};
                m_bus.send(signal);
            } else if (m.member() == QLatin1String("SelectionTransfer")) {
                QDBusMessage signal = QDBusMessage::createSignal(portalPath, clipboard, QStringLiteral("SelectionTransfer"));
                signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << m.arguments().value(0) << m.arguments().value(1);
                m_bus.send(signal);
            }
        };
        for (const char* name : {"SelectionOwnerChanged", "SelectionTransfer"})
            m_bus.connect(mutterService, session.mutterPath, mutterSession, QLatin1String(name), relay,
                SLOT(onSignal(QDBusMessage)));
        if (mutterCall(session.mutterPath, QStringLiteral("Start")).type() != QDBusMessage::ReplyMessage)
            return false;
        if (session.wantsClipboard
            && mutterCall(session.mutterPath, QStringLiteral("EnableClipboard"), {QVariantMap()}).type()
                != QDBusMessage::ReplyMessage)
            return false;
        return true;
    }

    // Passes a clipboard call to mutter and its answer back.
    bool forward(const QDBusMessage& message, const QString& mutterPath, const QString& method, const QList<QVariant>& args)
    {
        const QDBusMessage answer = mutterCall(mutterPath, method, args);
        if (answer.type() != QDBusMessage::ReplyMessage)
            return error(message, answer.errorMessage());
        return reply(message, answer.arguments());
    }

    bool property(const QDBusMessage& message, const QString& iface, const QString& name)
    {
        QVariant value;
        if (iface == remoteDesktop && name == QLatin1String("AvailableDeviceTypes"))
            value = uint(7);
        else if (iface == remoteDesktop && name == QLatin1String("version"))
            value = uint(2);
        else if (iface == clipboard && name == QLatin1String("version"))
            value = uint(1);
        else if (m_shortcuts && iface == shortcuts && name == QLatin1String("version"))
            value = uint(1);
        else
            return m_bus.send(message.createErrorReply(QDBusError::UnknownProperty, name));
        return reply(message, {QVariant::fromValue(QDBusVariant(value))});
    }

    // Answers with a request path and sends its Response once the caller has the path, or as
    // SetRequests said.
    bool request(const QDBusMessage& message, const QVariantMap& options, std::function<QPair<uint, QVariantMap>()> result)
    {
        const QString token = m_requests == QLatin1String("elsewhere")
            ? QStringLiteral("old%1").arg(++m_oldRequests)
            : options.value(QStringLiteral("handle_token")).toString();
        const QString requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                        .arg(senderPart(message.service()), token);
        auto respond = [this, requestPath, result] {
            const auto [response, results] = result();
            QDBusMessage signal = QDBusMessage::createSignal(requestPath, requestInterface, QStringLiteral("Response"));
            signal << response << results;
            m_bus.send(signal);
        };
        if (m_requests == QLatin1String("answer first"))
            respond();
        reply(message, {QVariant::fromValue(QDBusObjectPath(requestPath))});
        if (m_requests == QLatin1String("elsewhere"))
            m_held << respond;
        else if (m_requests != QLatin1String("answer first"))
            QTimer::singleShot(0, respond);
        return true;
    }

    bool remote(const QDBusMessage& message, const QString& member, const QList<QVariant>& args)
    {
        if (member == QLatin1String("CreateSession") && args.size() == 1) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(0));
            const QString sessionPath = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                            .arg(senderPart(message.service()),
                                                options.value(QStringLiteral("session_handle_token")).toString());
            Session session;
            session.owner = message.service();
            m_sessions.insert(sessionPath, session);
            m_bus.registerVirtualObject(sessionPath, this);
            return request(message, options, [sessionPath] {
                return qMakePair(0u, QVariantMap{{QStringLiteral("session_handle"), sessionPath}});
            });
        }
        if (member == QLatin1String("SelectDevices") && args.size() == 2) {
            const QString sessionPath = args.at(0).value<QDBusObjectPath>().path();
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(1));
            if (!m_sessions.contains(sessionPath))
                return error(message, QStringLiteral("no such session"));
            Session& session = m_sessions[sessionPath];
            session.persistMode = options.value(QStringLiteral("persist_mode")).toUInt();
            session.restoreToken = options.value(QStringLiteral("restore_token")).toString();
            return request(message, options, [] { return qMakePair(0u, QVariantMap()); });
        }
        if (member == QLatin1String("Start") && args.size() == 3) {
            const QString sessionPath = args.at(0).value<QDBusObjectPath>().path();
            const QVariantMap options = qdbus_cast<QVariantMap>(args.at(2));
            if (!m_sessions.contains(sessionPath))
                return error(message, QStringLiteral("no such session"));
            return request(message, options, [this, sessionPath] {
                Session& session = m_sessions[sessionPath];
                // A token is good once; a session restored from it asks nobody.
                const bool restored = m_tokens.remove(session.restoreToken);
                if (!restored) {
                    ++m_consents;
                    if (m_answer != 0)
                        return qMakePair(m_answer, QVariantMap());
                }
                if (m_mutter && !startMutterSession(sessionPath, session))
                    return qMakePair(2u, QVariantMap());
                session.started = true;
                session.clipboardEnabled = session.wantsClipboard;
                QVariantMap results{{QStringLiteral("devices"), uint(1)},
                    {QStringLiteral("clipboard_enabled"), session.clipboardEnabled}};
                if (session.persistMode == 2) {
                    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
                    m_tokens.insert(token);
                    results.insert(QStringLiteral("restore_token"), token);
                }
                return qMakePair(0u, results);
            });
        }
        if (member == QLatin1String("NotifyKeyboardKeysym") && args.size() == 4) {
            const Session session = m_sessions.value(args.at(0).value<QDBusObjectPath>().path());
            if (!session.started)
                return error(message, QStringLiteral("session not started"));
            if (args.at(3).toUInt() != 0 && m_refusedKeys.remove(args.at(2).toInt()))
                return error(message, QStringLiteral("key refused"));
            m_keys << QStringLiteral("%1:%2").arg(args.at(2).toInt()).arg(args.at(3).toUInt());
            if (m_holdKeys) {
                message.setDelayedReply(true);
                m_heldKeys << message;
                return true;
            }
            const auto passOn = [this, message, session, args] {
                if (m_mutter)
                    return forward(message, session.mutterPath, QStringLiteral("NotifyKeyboardKeysym"),
                        {uint(args.at(2).toInt()), args.at(3).toUInt() != 0});
                return reply(message, {});
            };
            if (m_keysAfterMs > 0 && (m_slowKeys.isEmpty() || m_slowKeys.contains(args.at(2).toInt()))) {
                message.setDelayedReply(true);
                QTimer::singleShot(m_keysAfterMs, passOn);
                return true;
            }
            return passOn();
        }
        return false;
    }

    void ownerChanged(const QString& ownerSession)
    {
        for (auto it = m_sessions.cbegin(); it != m_sessions.cend(); ++it) {
            if (!it->clipboardEnabled)
                continue;
            QDBusMessage signal = QDBusMessage::createSignal(portalPath, clipboard, QStringLiteral("SelectionOwnerChanged"));
            signal << QVariant::fromValue(QDBusObjectPath(it.key()))
                   << QVariantMap{{QStringLiteral("mime_types"), m_mimeTypes},
                          {QStringLiteral("session_is_owner"), it.key() == ownerSession}};
            m_bus.send(signal);
        }
    }

    bool clip(const QDBusMessage& message, const QString& member, const QList<QVariant>& args)
    {
        const QString sessionPath = args.value(0).value<QDBusObjectPath>().path();
        if (!m_sessions.contains(sessionPath))
            return error(message, QStringLiteral("no such session"));
        Session& session = m_sessions[sessionPath];
        if (member == QLatin1String("RequestClipboard")) {
            if (session.started)
                return error(message, QStringLiteral("the session has started"));
            session.wantsClipboard = true;
            return reply(message, {});
        }
        if (!session.clipboardEnabled)
            return error(message, QStringLiteral("no clipboard for this session"));
        if (member == QLatin1String("SetSelection") && m_refuseSelection)
            return error(message, QStringLiteral("the selection was refused"));
        if (m_mutter) {
            if (member == QLatin1String("SetSelection") && args.size() == 2) {
                // Without formats, mutter unsets the session's selection, as GNOME's back end asks it.
                const QVariantMap options = qdbus_cast<QVariantMap>(args.at(1));
                QVariantMap passed;
                if (options.contains(QStringLiteral("mime_types")))
                    passed.insert(QStringLiteral("mime-types"), options.value(QStringLiteral("mime_types")).toStringList());
                return forward(message, session.mutterPath, member, {passed});
            }
            if (member == QLatin1String("SelectionWrite") && args.size() == 2)
                return forward(message, session.mutterPath, member, {args.at(1)});
            if (member == QLatin1String("SelectionWriteDone") && args.size() == 3)
                return forward(message, session.mutterPath, member, {args.at(1), args.at(2)});
            if (member == QLatin1String("SelectionRead") && args.size() == 2)
                return forward(message, session.mutterPath, member, {args.at(1)});
            return false;
        }
        if (member == QLatin1String("SetSelection") && args.size() == 2
            && !qdbus_cast<QVariantMap>(args.at(1)).contains(QStringLiteral("mime_types"))) {
            // No selection: the clipboard is empty, if the session's was the clipboard's.
            reply(message, {});
            if (m_ownerSession == sessionPath) {
                m_mimeTypes.clear();
                m_ownerSession.clear();
                m_otherData.clear();
                ownerChanged(QString());
            }
            return true;
        }
        if (member == QLatin1String("SetSelection") && args.size() == 2) {
            m_mimeTypes = qdbus_cast<QVariantMap>(args.at(1)).value(QStringLiteral("mime_types")).toStringList();
            m_ownerSession = sessionPath;
            m_otherData.clear();
            if (m_holdSelections) {
                message.setDelayedReply(true);
                ownerChanged(sessionPath);
                m_heldSelections << message;
                return true;
            }
            reply(message, {});
            ownerChanged(sessionPath);
            return true;
        }
        if (member == QLatin1String("SelectionWrite") && args.size() == 2) {
            const uint serial = args.at(1).toUInt();
            int fds[2];
            if (!m_pendingPastes.contains(serial) || ::pipe(fds) != 0)
                return error(message, QStringLiteral("no such transfer"));
            reply(message, {QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]))});
            ::close(fds[1]);
            const QString how = m_badReaders.value(serial);
            if (how == QLatin1String("closes")) {
                ::close(fds[0]);
            } else if (how == QLatin1String("stalls")) {
                QTimer::singleShot(10000, [this, serial, fd = fds[0]] { drain(serial, fd); });
            } else {
                collect(serial, fds[0], m_slowReaders.take(serial));
            }
            return true;
        }
        if (member == QLatin1String("SelectionWriteDone") && args.size() == 3) {
            const uint serial = args.at(1).toUInt();
            if (m_badReaders.remove(serial))
                m_bus.send(m_pendingPastes.take(serial).createReply(QVariant(args.at(2).toBool())));
            return reply(message, {});
        }
        if (member == QLatin1String("SelectionRead") && args.size() == 2) {
            const QString mime = args.at(1).toString();
            int fds[2];
            if (!m_ownerSession.isEmpty() || !m_mimeTypes.contains(mime) || ::pipe(fds) != 0)
                return error(message, QStringLiteral("not offered"));
            if (m_hung.contains(mime)) {
                m_hungWriters << fds[1];  // never written, never closed: an owner that hangs
                m_hungMimes.insert(fds[1], mime);
            }
            reply(message, {QVariant::fromValue(QDBusUnixFileDescriptor(fds[0]))});
            ::close(fds[0]);
            // Written once the reader has its end, from the event loop: a pipe holds 64 KiB, and
            // more written before the reply would wait for a reader that never gets the pipe.
            if (!m_hung.contains(mime)) {
                const int fd = fds[1];
                QTimer::singleShot(m_readsAfterMs, [fd, data = m_otherData.value(mime)] { feed(fd, data); });
            }
            return true;
        }
        return false;
    }

    // Reads what the owner writes for a paste, at the reader's pace (no burst: as it comes), then
    // answers the waiting OtherAppPastes.
    void collect(uint serial, int fd, std::pair<qint64, int> pace = {})
    {
        const auto [burst, pauseMs] = pace;
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        auto inBurst = std::make_shared<qint64>(0);
        QObject::connect(notifier, &QSocketNotifier::activated, [this, notifier, serial, fd, burst, pauseMs, inBurst] {
            char buffer[65536];
            const qint64 room = burst > 0 ? qMin<qint64>(sizeof buffer, burst - *inBurst) : qint64(sizeof buffer);
            const ssize_t n = ::read(fd, buffer, size_t(room));
            if (n > 0) {
                m_received[serial].append(buffer, n);
                *inBurst += n;
                if (burst > 0 && *inBurst >= burst) {
                    *inBurst = 0;
                    notifier->setEnabled(false);
                    QTimer::singleShot(pauseMs, notifier, [notifier] { notifier->setEnabled(true); });
                }
                return;
            }
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
            const QDBusMessage waiting = m_pendingPastes.take(serial);
            m_bus.send(waiting.createReply(QVariant(m_received.take(serial))));
        });
    }

    // Writes data into the pipe as its reader takes it, then closes it; a reader that closes its
    // end ends the write (SIGPIPE is ignored here).
    static void feed(int fd, const QByteArray& data)
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Write);
        auto written = std::make_shared<qsizetype>(0);
        QObject::connect(notifier, &QSocketNotifier::activated, [notifier, fd, data, written] {
            while (*written < data.size()) {
                const ssize_t n = ::write(fd, data.constData() + *written, size_t(data.size() - *written));
                if (n > 0) {
                    *written += n;
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0 && errno == EAGAIN)
                    return;
                break;
            }
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
        });
    }

    // A stalled reader that reads at last: everything, to the end, and drops it.
    void drain(uint serial, int fd)
    {
        if (!m_badReaders.contains(serial)) {
            ::close(fd);
            return;
        }
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
        QObject::connect(notifier, &QSocketNotifier::activated, [notifier, fd] {
            char buffer[65536];
            if (::read(fd, buffer, sizeof buffer) > 0)
                return;
            notifier->setEnabled(false);
            notifier->deleteLater();
            ::close(fd);
        });
    }

    bool control(const QDBusMessage& message, const QString& member, const QList<QVariant>& args)
    {
        if (member == QLatin1String("SetAnswer") && args.size() == 1) {
            m_answer = args.at(0).toUInt();
            return reply(message, {});
        }
        if (member == QLatin1String("Consents"))
            return reply(message, {m_consents});
        if (member == QLatin1String("SetRequests") && args.size() == 1) {
            m_requests = args.at(0).toString();
            return reply(message, {});
        }
        if (member == QLatin1String("AnswerHeld")) {
            const QList<std::function<void()>> held = std::exchange(m_held, {});
            reply(message, {uint(held.size())});
            for (const auto& respond : held)
                respond();
            return true;
        }
        if (member == QLatin1String("Keys"))
            return reply(message, {m_keys});
        if (member == QLatin1String("FallSilent")) {
            m_silent = true;
            return reply(message, {});
        }
        if (member == QLatin1String("RefuseKey") && args.size() == 1) {
            m_refusedKeys.insert(args.at(0).toInt());
            return reply(message, {});
        }
        if (member == QLatin1String("HoldKeys") && args.size() == 1) {
            m_holdKeys = args.at(0).toBool();
            reply(message, {});
            if (!m_holdKeys)
                for (const QDBusMessage& held : std::exchange(m_heldKeys, {}))
                    m_bus.send(held.createReply());
            return true;
        }
        if (member == QLatin1String("AnswerKeysAfter") && args.size() == 2) {
            m_keysAfterMs = int(args.at(0).toUInt());
            const QList<int> keysyms = qdbus_cast<QList<int>>(args.at(1));
            m_slowKeys = QSet<int>(keysyms.cbegin(), keysyms.cend());
            return reply(message, {});
        }
        if (member == QLatin1String("ResumeHungReads")) {
            // A reader that closed its end fails the write; it must not end us.
            struct sigaction ignore = {}, previous = {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(SIGPIPE, &ignore, &previous);
            bool taken = true;
            for (const int fd : std::exchange(m_hungWriters, {})) {
                const QByteArray data = m_otherData.value(m_hungMimes.take(fd));
                taken = ::write(fd, data.constData(), size_t(data.size())) == data.size() && taken;
                ::close(fd);
            }
            ::sigaction(SIGPIPE, &previous, nullptr);
            return reply(message, {taken});
        }
        if (member == QLatin1String("BeginReadsAfter") && args.size() == 1) {
            m_readsAfterMs = int(args.at(0).toUInt());
            return reply(message, {});
        }
        if (member == QLatin1String("AnswerSelectionAfter") && args.size() == 1) {
            m_selectionAfterMs = int(args.at(0).toUInt());
            return reply(message, {});
        }
        if (member == QLatin1String("HoldSelectionAnswers") && args.size() == 1) {
            m_holdSelections = args.at(0).toBool();
            reply(message, {});
            if (!m_holdSelections)
                for (const QDBusMessage& held : std::exchange(m_heldSelections, {}))
                    m_bus.send(held.createReply());
            return true;
        }
        if (member == QLatin1String("RefuseSelection") && args.size() == 1) {
            m_refuseSelection = args.at(0).toBool();
            return reply(message, {});
        }
        if (member == QLatin1String("EmptyClipboard") && m_mutter) {
            // A session of the stand-in's own in mutter takes the clipboard and lets it go.
            if (m_emptier.mutterPath.isEmpty()) {
                m_emptier.wantsClipboard = true;
                if (!startMutterSession(QStringLiteral("/org/kiv/test/emptier"), m_emptier))
                    return error(message, QStringLiteral("no session of our own in mutter"));
            }
            const QString types = QStringLiteral("mime-types");
            if (mutterCall(m_emptier.mutterPath, QStringLiteral("SetSelection"),
                    {QVariantMap{{types, QStringList{QStringLiteral("text/plain")}}}}).type() != QDBusMessage::ReplyMessage
                || mutterCall(m_emptier.mutterPath, QStringLiteral("SetSelection"), {QVariantMap()}).type()
                    != QDBusMessage::ReplyMessage)
                return error(message, QStringLiteral("mutter did not let the clipboard be emptied"));
            return reply(message, {});
        }
        if (member == QLatin1String("Owner"))
            return reply(message, {m_ownerSession});
        if (member == QLatin1String("MimeTypes"))
            return reply(message, {m_mimeTypes});
        if (member == QLatin1String("OtherAppCopies") && args.size() == 2) {
            const QDBusArgument formats = args.at(0).value<QDBusArgument>();
            m_otherData.clear();
            m_mimeTypes.clear();
            formats.beginMap();
            while (!formats.atEnd()) {
                QString mime;
                QByteArray data;
                formats.beginMapEntry();
                formats >> mime >> data;
                formats.endMapEntry();
                m_mimeTypes << mime;
                m_otherData.insert(mime, data);
            }
            formats.endMap();
            m_hung = args.at(1).toStringList();
            m_ownerSession.clear();
            reply(message, {});
            ownerChanged(QString());
            return true;
        }
        if (member == QLatin1String("Received")) {
            qulonglong bytes = 0;
            for (const QByteArray& received : std::as_const(m_received))
                bytes += qulonglong(received.size());
            return reply(message, {bytes});
        }
        const bool slowly = member == QLatin1String("OtherAppPastesSlowly") && args.size() == 3;
        if ((member == QLatin1String("OtherAppPastes") && args.size() == 1)
            || (member == QLatin1String("OtherAppPastesBadly") && args.size() == 2) || slowly) {
            const QString mime = args.at(0).toString();
            if (m_ownerSession.isEmpty() || !m_mimeTypes.contains(mime))
                return args.size() == 2 ? reply(message, {false}) : reply(message, {QByteArray()});
            const uint serial = ++m_serial;
            if (slowly)
                m_slowReaders.insert(serial, {qint64(args.at(1).toUInt()), int(args.at(2).toUInt())});
            else if (args.size() == 2)
                m_badReaders.insert(serial, args.at(1).toString());
            message.setDelayedReply(true);
            m_pendingPastes.insert(serial, message);
            QDBusMessage signal = QDBusMessage::createSignal(portalPath, clipboard, QStringLiteral("SelectionTransfer"));
            signal << QVariant::fromValue(QDBusObjectPath(m_ownerSession)) << mime << serial;
            m_bus.send(signal);
            return true;
        }
        return false;
    }

public:
    bool m_silent = false;
    bool m_noClipboard = false;
    bool m_shortcuts = false;
    bool m_dropFirst = false;
    int m_answerAfterMs = 0;

private:
    QDBusConnection m_bus;
    bool m_mutter = false;
    QHash<QString, Session> m_sessions;
    Session m_emptier;  // the stand-in's own session in mutter, which empties the clipboard
    QSet<QString> m_tokens;
    uint m_answer = 0;
    QString m_requests = QStringLiteral("documented");
    uint m_oldRequests = 0;
    QList<std::function<void()>> m_held;
    uint m_consents = 0;
    QStringList m_keys;
    QSet<int> m_refusedKeys;
    bool m_holdKeys = false;
    int m_keysAfterMs = 0;
    QSet<int> m_slowKeys;
    int m_selectionAfterMs = 0;
    bool m_holdSelections = false;
    QList<QDBusMessage> m_heldSelections;
    bool m_refuseSelection = false;
    QList<QDBusMessage> m_heldKeys;
    QStringList m_mimeTypes;
    QString m_ownerSession;  // empty: another application owns the clipboard
    QHash<QString, QByteArray> m_otherData;
    QStringList m_hung;
    QList<int> m_hungWriters;
    uint m_serial = 0;
    QHash<uint, QDBusMessage> m_pendingPastes;
    QHash<uint, QByteArray> m_received;
    QHash<uint, QString> m_badReaders;  // serial: how its reader misbehaves
    QHash<uint, std::pair<qint64, int>> m_slowReaders;  // serial: its reader's burst and pause
    int m_readsAfterMs = 0;
    QHash<int, QString> m_hungMimes;  // a hung writer's format
};
}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // A reader that closes its end before it has everything fails that write, not this process.
    ::signal(SIGPIPE, SIG_IGN);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Portal portal(bus, app.arguments().contains(QStringLiteral("--mutter")));
    portal.m_silent = app.arguments().contains(QStringLiteral("--silent"));
    portal.m_noClipboard = app.arguments().contains(QStringLiteral("--no-clipboard"));
    portal.m_shortcuts = app.arguments().contains(QStringLiteral("--shortcuts"));
    portal.m_dropFirst = app.arguments().contains(QStringLiteral("--drop-first"));
    const auto number = [&](const QString& option) {
        const qsizetype at = app.arguments().indexOf(option);
        return at < 0 ? 0 : app.arguments().value(at + 1).toInt();
    };
    portal.m_answerAfterMs = number(QStringLiteral("--answer-after"));
    // Before the name is taken; nothing else is there to serve meanwhile.
    if (const int startAfter = number(QStringLiteral("--start-after")); startAfter > 0)
        QThread::msleep(ulong(startAfter));
    if (!bus.registerVirtualObject(portalPath, &portal) || !bus.registerVirtualObject(QStringLiteral("/org/kiv/test"), &portal)
        || !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "cannot serve the portal: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}

#include "PortalFrontEndDouble.moc"
