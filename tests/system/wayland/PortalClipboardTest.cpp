// The remote-desktop session persisted with a restore token, and the portal clipboard, against the
// documented interfaces of a newer portal front end (Debian 12's has neither) served on the test
// bus by tests/helpers/PortalFrontEndDouble; and the portal's request handshake against front ends
// that answer in ways the real one on the test desktop never does.
#include "PortalDoubleFormats.h"
#include "platform/linux/PortalClipboard.h"
#include "platform/linux/PortalGlobalShortcuts.h"
#include "platform/linux/PortalKeyPost.h"
#include "platform/linux/PortalRemoteDesktop.h"
#include "platform/linux/PortalRequest.h"
#include "platform/linux/SplitKeyEvents.h"
#include "platform/linux/WaylandRoutes.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyEvents.h"
#include "platform/Pasteboard.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "FakeAudioCapture.h"
#include "FakePasteboard.h"
#include "app/VoiceSessionCoordinator.h"
#include "system/TranscriptionLog.h"
#include "text/LocalVocabularyStore.h"

#include "WaylandTestSupport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {
constexpr int deadlineMs = 20000;  // a limit for a loaded machine

class PortalClipboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET").isEmpty())
            GTEST_SKIP() << "run under tools/with-test-services.sh";
        // The double takes the portal's name; a front end left by another test must go first.
        ASSERT_TRUE(QTest::qWaitFor([] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("org.freedesktop.portal.Desktop"));
        }, deadlineMs)) << "a portal front end is still running";
        portal.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        portal.start(QStringLiteral(KIV_PORTAL_DOUBLE), portalArguments());
        ASSERT_TRUE(portal.waitForStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return portal.canReadLine() || portal.state() == QProcess::NotRunning; },
            deadlineMs));
        ASSERT_EQ(portal.readLine().trimmed(), "READY");
    }

    virtual QStringList portalArguments() const { return {}; }

    void TearDown() override
    {
        field.stop();
        if (portal.state() != QProcess::NotRunning) {
            portal.kill();
            portal.waitForFinished();
        }
        EXPECT_TRUE(QTest::qWaitFor([] {
            return !QDBusConnection::sessionBus().interface()->isServiceRegistered(
                QStringLiteral("org.freedesktop.portal.Desktop"));
        }, deadlineMs)) << "the portal front end did not end";
    }

    QDBusMessage control(const QString& method, const QList<QVariant>& args = {})
    {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.Portal"), method);
        call.setArguments(args);
        // Pastes wait for our own event loop to write the data.
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, deadlineMs);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, deadlineMs))
            << "the portal did not answer " << method.toStdString();
        return pending.reply();
    }
    uint consents() { return control(QStringLiteral("Consents")).arguments().value(0).toUInt(); }

    void otherAppCopies(const QList<std::pair<QString, QByteArray>>& formats, const QStringList& hung = {})
    {
        ASSERT_EQ(control(QStringLiteral("OtherAppCopies"), {portalFormatMap(formats), hung}).type(),
            QDBusMessage::ReplyMessage);
    }
    QByteArray otherAppPastes(const QString& mime)
    {
        return control(QStringLiteral("OtherAppPastes"), {mime}).arguments().value(0).toByteArray();
    }

    std::shared_ptr<PortalRemoteDesktop> startedSession(bool withClipboard = true)
    {
        auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
        session->setWantsClipboard(withClipboard);
        session->start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return session->state() == PortalRemoteDesktop::State::started; }, deadlineMs));
        return session;
    }

    QTemporaryDir dir;
    QProcess portal;
    WaylandTest::MutterField field;
};

// The same portal, its sessions mutter's own: a native Wayland field on the headless mutter.
class PortalClipboardOnMutterTest : public PortalClipboardTest {
protected:
    QStringList portalArguments() const override { return {QStringLiteral("--mutter")}; }

    void startTarget(const QString& clipboardText, const QStringList& more = {})
    {
        ASSERT_TRUE(field.start(QStringLiteral(KIV_KEY_TARGET), clipboardText, deadlineMs, more))
            << field.output().toStdString();
    }
    QString lastText() { return field.lastText(); }
    bool waitForTarget(const QString& line) { return field.waitFor(line, deadlineMs); }
    QString primeKeyboard(PortalRemoteDesktop& session) { return field.primeKeyboard(session); }
};

// A front end that owns the portal's name but answers nothing.
class SilentPortalTest : public PortalClipboardTest {
protected:
    QStringList portalArguments() const override { return {QStringLiteral("--silent")}; }
};

// Whether fn, run on this thread, returns within the bound; a watcher on another thread judges,
// so a call that blocks fails the test instead of holding it.
bool returnsWithin(std::chrono::seconds bound, const std::function<void()>& fn)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::atomic<bool> inTime{false};
    std::thread watcher([&] { inTime = done.wait_for(bound) == std::future_status::ready; });
    fn();
    returned.set_value();
    watcher.join();
    return inTime;
}

// The coordinator of a dictation, with the given keys and clipboard and fakes for the rest: each
// dictation hears a second of sound and is recognised as `text`.
struct DictationOn {
    DictationOn(KeyEvents& keys, Pasteboard& pasteboard, QString text)
    {
        log = std::make_unique<TranscriptionLog>(data.filePath(QStringLiteral("log.json")));
        vocabulary = std::make_unique<LocalVocabularyStore>(data.filePath(QStringLiteral("vocabulary")));
        VoiceSessionCoordinator::Environment env;
        env.keys = &keys;
        env.pasteboard = &pasteboard;
        env.capture = &capture;
        env.log = log.get();
        env.vocabulary = vocabulary.get();
        env.microphoneAuthorization = [] { return MicrophoneAuthorization::authorized; };
        env.inputDevice = [] { return std::optional<InputDeviceFacts>(); };
        env.engineState = [] { return SpeechToTextService::State(SpeechToTextService::State::ready); };
        env.recognize = [text](VoiceSessionCoordinator::RecognitionRequest, CancelToken) -> QCoro::Task<std::optional<QString>> {
            co_return std::optional<QString>(text);
        };
        env.playCue = [](SoundCue) {};
        env.cancelGeneration = [] {};
        env.preloadRephrase = [] {};
        env.rephraseModelIsDownloaded = [] { return false; };
        env.frontmostAppName = [] { return std::optional<QString>(); };
        env.resolveContext = [] { return DictationContext(); };
        coordinator = std::make_unique<VoiceSessionCoordinator>(env);
    }

    // Starts and stops a dictation; false when it did not start.
    bool dictate()
    {
        // The card of the dictation before is put away first.
        if (coordinator->state().kind != VoiceSession::State::idle)
            coordinator->reset();
        coordinator->startListening();
        if (coordinator->state().kind != VoiceSession::State::listening)
            return false;
        capture.next.samples = std::vector<float>(16000, 0.2f);
        capture.next.levels = {0.1f, 0.001f};
        capture.next.peak = 0.3f;
        QCoro::waitFor(coordinator->stopListening());
        return true;
    }

    FakeAudioCapture capture;
    QTemporaryDir data;
    std::unique_ptr<TranscriptionLog> log;
    std::unique_ptr<LocalVocabularyStore> vocabulary;
    std::unique_ptr<VoiceSessionCoordinator> coordinator;
};

using PortalRequestTest = PortalClipboardTest;
const QString remoteDesktop = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

QVariantMap sessionToken(const QString& token)
{
    return {{QStringLiteral("session_handle_token"), token}};
}

// The session a CreateSession answer names ends in its token.
bool names(const PortalRequest::Answer& answer, const QString& sessionToken)
{
    return answer.results.value(QStringLiteral("session_handle")).toString().endsWith(QLatin1Char('/') + sessionToken);
}
}  // namespace

TEST_F(PortalClipboardTest, TheUserIsAskedOnceAndLaterRunsRestoreTheSession)
{
    {
        auto first = startedSession(false);
        ASSERT_EQ(first->state(), PortalRemoteDesktop::State::started);
        EXPECT_EQ(consents(), 1u);
        // A run of Kiv lasts longer than its session's first keys take to pass, however busy the machine.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return control(QStringLiteral("Keys")).arguments().value(0).toStringList().endsWith(QStringLiteral("65505:0"));
        }, deadlineMs));
    }
    QFile token(dir.filePath("token"));
    ASSERT_TRUE(token.exists());
    // The token lets its holder type without asking: nobody else may read it.
    EXPECT_EQ(token.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

    // The next run of Kiv: no dialog, and keys go through.
    auto second = startedSession(false);
    ASSERT_EQ(second->state(), PortalRemoteDesktop::State::started);
    EXPECT_EQ(consents(), 1u);
    PortalKeyPost(second).postDelete(1);
    QStringList sent;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        sent = control(QStringLiteral("Keys")).arguments().value(0).toStringList();
        return sent.endsWith(QStringLiteral("65288:0"));
    }, deadlineMs)) << sent.join(' ').toStdString();
    // Each started session taps Shift once, so the compositor has its keyboard before the first
    // paste; nothing else is typed.
    EXPECT_EQ(sent, (QStringList{QStringLiteral("65505:1"), QStringLiteral("65505:0"), QStringLiteral("65505:1"),
                        QStringLiteral("65505:0"), QStringLiteral("65288:1"), QStringLiteral("65288:0")}));

    // A token the portal no longer knows (revoked) asks again rather than failing.
    ASSERT_TRUE(token.open(QIODevice::WriteOnly));
    token.write("revoked-token");
    token.close();
    auto third = startedSession(false);
    EXPECT_EQ(third->state(), PortalRemoteDesktop::State::started);
    EXPECT_EQ(consents(), 2u);
}

// A token that cannot be kept (its folder cannot be made, the disk is full) leaves the one kept
// before whole, and says so.
TEST_F(PortalClipboardTest, ATokenThatCannotBeKeptLeavesTheOldOneAndIsLogged)
{
    QFile blocker(dir.filePath("blocked"));  // a file where the token's folder would be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QFile old(dir.filePath("full/token"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("full")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("the token kept before");
    old.close();
    const struct {
        QString tokenFile;
        bool diskFull;
        QByteArray left;
    } cases[] = {
        {dir.filePath("blocked/token"), false, QByteArray()},
        {dir.filePath("full/token"), true, QByteArray("the token kept before")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokenFile.toStdString());
        TestSupport::LogCapture log;
        auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), c.tokenFile);
        // A full disk, as this process sees it: no file grows past a few bytes.
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (c.diskFull) {
            rlimit full = previous;
            full.rlim_cur = 4;
            setrlimit(RLIMIT_FSIZE, &full);
        }
        session->start();
        const bool started
            = QTest::qWaitFor([&] { return session->state() == PortalRemoteDesktop::State::started; }, deadlineMs);
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        ASSERT_TRUE(started);
        EXPECT_TRUE(log.contains("[KIV] remote-desktop portal: could not keep the restore token in " + c.tokenFile))
            << log.lines().join('\n').toStdString();
        QFile left(c.tokenFile);
        EXPECT_EQ(left.open(QIODevice::ReadOnly) ? left.readAll() : QByteArray(), c.left);
    }
}

TEST_F(PortalClipboardTest, SnapshotPasteAndRestoreGoThroughThePortalClipboard)
{
    auto session = startedSession();
    ASSERT_TRUE(session->clipboardEnabled());
    // Time enough for every answer on a busy machine: the limits have a test of their own.
    PortalClipboard pasteboard(
        session, {std::chrono::milliseconds(20000), std::chrono::milliseconds(60000), qint64(32) << 20});
    // The owner's formats arrive with the first owner change after the session starts.
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("before")},
        {QStringLiteral("image/png"), QByteArray("\x89PNG fake image", 15)}});
    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return !snapshot.isEmpty();
    }, deadlineMs));
    ASSERT_EQ(snapshot.size(), 1);
    EXPECT_EQ(snapshot.first().data(QStringLiteral("text/plain")), QByteArray("before"));
    EXPECT_EQ(snapshot.first().data(QStringLiteral("image/png")), QByteArray("\x89PNG fake image", 15));
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::none);

    pasteboard.setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    EXPECT_FALSE(pasteboard.contentsTaken()) << "nobody has pasted yet";
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("dictated words"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return pasteboard.contentsTaken(); }, deadlineMs));

    // The restore puts every format back, the concealed hint with it where the item had one.
    PasteboardItem restored = snapshot.first();
    restored.setData(QString::fromLatin1(Pasteboard::concealedType), Pasteboard::concealedMarker);
    pasteboard.writeItems({restored});
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    EXPECT_EQ(control(QStringLiteral("MimeTypes")).arguments().value(0).toStringList(),
        (QStringList{QStringLiteral("text/plain"), QStringLiteral("image/png"), QStringLiteral("x-kde-passwordManagerHint")}));
    EXPECT_EQ(otherAppPastes(QStringLiteral("image/png")), QByteArray("\x89PNG fake image", 15));
    EXPECT_EQ(otherAppPastes(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));

    // Cleared, as after a concealed text: a paste gets nothing from us.
    pasteboard.clearContents();
    EXPECT_FALSE(pasteboard.holdsOurContents());
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray());

    // Another application copies: the clipboard is no longer ours.
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("theirs")}});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pasteboard.holdsOurContents(); }, deadlineMs));
}

// A portal that sets our selection late: the write counts as pending until its answer, and the
// clipboard is ours only then. Another application that copies while it is on its way keeps its
// copy, although the portal sets our selection after it: the copy is served in its own formats,
// never an empty clipboard.
TEST_F(PortalClipboardTest, ASelectionSetLateIsPendingUntilAnsweredAndLeavesACopyMadeMeanwhile)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(20000), std::chrono::milliseconds(20000), qint64(32) << 20});
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("before")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pasteboard.items().isEmpty(); }, deadlineMs));
    // Long enough for the copy below to come first on a loaded machine; nothing waits for it to
    // pass but the answer.
    ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {3000u}).type(), QDBusMessage::ReplyMessage);
    for (const bool userCopies : {false, true}) {
        SCOPED_TRACE(userCopies ? "the user copies meanwhile" : "nobody copies");
        pasteboard.setString(QStringLiteral("dictated words"));
        EXPECT_TRUE(pasteboard.writePending());
        EXPECT_FALSE(pasteboard.holdsOurContents());
        const QList<std::pair<QString, QByteArray>> newer
            = {{QStringLiteral("text/plain"), QByteArray("USER-NEW-COPY")}, {QStringLiteral("text/x-newer"), QByteArray("1")}};
        if (userCopies)
            otherAppCopies(newer);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !pasteboard.writePending(); }, deadlineMs));
        if (!userCopies) {
            EXPECT_TRUE(pasteboard.holdsOurContents());
            EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("dictated words"));
            continue;
        }
        EXPECT_FALSE(pasteboard.holdsOurContents());
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return control(QStringLiteral("MimeTypes")).arguments().value(0).toStringList()
                == QStringList{QStringLiteral("text/plain"), QStringLiteral("text/x-newer")};
        }, deadlineMs)) << control(QStringLiteral("MimeTypes")).arguments().value(0).toStringList().join(' ').toStdString();
        EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("USER-NEW-COPY"));
        EXPECT_EQ(otherAppPastes(QStringLiteral("text/x-newer")), QByteArray("1"));
        const QList<PasteboardItem> seen = pasteboard.items();
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen.first().data(QStringLiteral("text/plain")), QByteArray("USER-NEW-COPY"));
        EXPECT_FALSE(pasteboard.holdsOurContents()) << "their copy, not ours";
    }
}

// Which copy is newer is read from the order of the owner changes, whichever comes first, the
// portal's answer to our selection or its owner change. Ours set after a copy another application
// made while it was on its way takes the clipboard from that copy, which is then served in its own
// formats; ours set before that copy leaves it theirs.
TEST_F(PortalClipboardTest, ALateSelectionIsJudgedByTheOrderOfTheOwnerChanges)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(20000), std::chrono::milliseconds(20000), qint64(32) << 20});
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("before")}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pasteboard.items().isEmpty(); }, deadlineMs));
    const QList<std::pair<QString, QByteArray>> newer
        = {{QStringLiteral("text/plain"), QByteArray("USER-NEW-COPY")}, {QStringLiteral("text/x-newer"), QByteArray("1")}};
    const QStringList newerTypes{QStringLiteral("text/plain"), QStringLiteral("text/x-newer")};
    const auto owner = [&] { return control(QStringLiteral("Owner")).arguments().value(0).toString(); };
    const auto offered = [&] { return control(QStringLiteral("MimeTypes")).arguments().value(0).toStringList(); };
    const struct {
        const char* order;
        uint setAfterMs;       // ours is set that long after it was asked for
        bool answerAfterOwner;  // the answer comes after the owner change that announced ours
        bool oursIsNewer;
    } cases[] = {
        {"their copy, then ours set and answered, then its owner change", 3000, false, true},
        {"their copy, then ours set with its owner change, then the answer", 3000, true, true},
        {"ours set with its owner change, then their copy, then the answer", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {c.setAfterMs}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(control(QStringLiteral("HoldSelectionAnswers"), {c.answerAfterOwner}).type(), QDBusMessage::ReplyMessage);
        pasteboard.setString(QStringLiteral("dictated words"));
        if (c.oursIsNewer) {
            // On its way, ours is what the clipboard holds as soon as the portal gets to it: never
            // a copy newer than the dictation.
            ASSERT_TRUE(pasteboard.writePending());
            const QList<PasteboardItem> coming = pasteboard.items();
            ASSERT_EQ(coming.size(), 1);
            EXPECT_EQ(coming.first().data(QStringLiteral("text/plain")), QByteArray("dictated words"));
            EXPECT_FALSE(pasteboard.holdsOurContents()) << "others still paste the copy before";
        } else {
            ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs))
                << "ours is set: its owner change says so before the answer";
            EXPECT_FALSE(pasteboard.writePending());
        }
        otherAppCopies(newer);
        if (c.oursIsNewer) {
            // The portal sets ours after their copy: their copy comes back, served by us, before
            // any answer that is held.
            EXPECT_TRUE(QTest::qWaitFor([&] {
                return owner() == session->sessionHandle() && offered() == newerTypes;
            }, deadlineMs)) << owner().toStdString() << ": " << offered().join(' ').toStdString();
            EXPECT_EQ(otherAppPastes(QStringLiteral("text/x-newer")), QByteArray("1"));
        }
        ASSERT_EQ(control(QStringLiteral("HoldSelectionAnswers"), {false}).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !pasteboard.writePending(); }, deadlineMs));
        // A round trip after every answer has been taken: a selection sent on one has arrived.
        QCoreApplication::processEvents();
        if (!c.oursIsNewer)
            EXPECT_TRUE(owner().isEmpty()) << "their copy was taken over: " << offered().join(' ').toStdString();
        EXPECT_EQ(offered(), newerTypes);
        EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), c.oursIsNewer ? QByteArray("USER-NEW-COPY") : QByteArray());
        EXPECT_FALSE(pasteboard.holdsOurContents()) << "their copy, not ours";
        const QList<PasteboardItem> seen = pasteboard.items();
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen.first().data(QStringLiteral("text/plain")), QByteArray("USER-NEW-COPY"));
    }
}

// Copy says what the portal answered, whenever it answers: a text it refused did not reach the
// clipboard; one it took, at once or after a while, did. The main thread goes on meanwhile.
TEST_F(PortalClipboardTest, CopyReportsThePortalsAnswerWheneverItComes)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session);
    EXPECT_TRUE(QCoro::waitFor(pasteboard.setStringAnswered(QStringLiteral("copied words"))));
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("copied words"));

    ASSERT_EQ(control(QStringLiteral("RefuseSelection"), {true}).type(), QDBusMessage::ReplyMessage);
    EXPECT_FALSE(QCoro::waitFor(pasteboard.setStringAnswered(QStringLiteral("refused words"))));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pasteboard.writePending(); }, deadlineMs));
    EXPECT_FALSE(pasteboard.holdsOurContents());
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("copied words"))
        << "the clipboard still holds the text copied before";
    const QList<PasteboardItem> seen = pasteboard.items();
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen.first().data(QStringLiteral("text/plain")), QByteArray("copied words"));

    // The card's Copy: the card says what the portal answered, and keeps the text when refused.
    SplitKeyEvents keys(nullptr, std::make_shared<PortalKeyPost>(session));
    DictationOn dictation(keys, pasteboard, QStringLiteral("Kiv works."));
    ASSERT_TRUE(dictation.dictate());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dictation.coordinator->copyPrompt().has_value(); }, deadlineMs))
        << "the clipboard never became ours: the paste is offered to copy";
    const struct {
        const char* portal;
        bool refuses;
        uint answerAfterMs;
    } cases[] = {
        {"refuses", true, 0},
        {"answers at 1.5 s", false, 1500},
        {"answers at once", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal);
        ASSERT_EQ(control(QStringLiteral("RefuseSelection"), {c.refuses}).type(), QDBusMessage::ReplyMessage);
        ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {c.answerAfterMs}).type(), QDBusMessage::ReplyMessage);
        const QString text = QStringLiteral("words on the card; the portal %1").arg(QLatin1String(c.portal));
        dictation.coordinator->setCopyPrompt(VoiceSession::CopyPrompt{text, VoiceSession::CopyPrompt::Reason::noTextField});
        QCoro::Task<bool> copy = dictation.coordinator->copyPendingText();
        if (c.answerAfterMs > 0) {
            EXPECT_FALSE(copy.isReady()) << "the Copy held the main thread until the portal answered";
        }
        const bool closes = QCoro::waitFor(std::move(copy));
        EXPECT_EQ(closes, !c.refuses);
        if (c.refuses) {
            ASSERT_TRUE(dictation.coordinator->copyPrompt().has_value());
            EXPECT_EQ(dictation.coordinator->copyPrompt()->reason, VoiceSession::CopyPrompt::Reason::notCopied);
            EXPECT_EQ(dictation.coordinator->copyPrompt()->text, text);
            continue;
        }
        EXPECT_FALSE(dictation.coordinator->copyPrompt().has_value()) << "the card still offers the text";
        EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), text.toUtf8());
    }
}

// Another application's copy larger than a pipe holds is read whole.
TEST_F(PortalClipboardTest, ACopyLargerThanAPipeIsReadWhole)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(20000), std::chrono::milliseconds(60000), qint64(32) << 20});
    QByteArray large(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 4096) % 26);
    const QList<std::pair<QString, QByteArray>> formats
        = {{QStringLiteral("text/plain"), large}, {QStringLiteral("image/png"), QByteArray(300000, 'p')}};
    otherAppCopies(formats);
    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return !snapshot.isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
    }, deadlineMs));
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::none)
        << Pasteboard::describe(pasteboard.lastItemsShortfall()).toStdString();
    ASSERT_EQ(snapshot.size(), 1);
    EXPECT_TRUE(snapshot.first().formats == formats);
}

// A portal that stops answering as we end holds the end a couple of seconds, not the D-Bus
// time-out for each answer still owed: the pipe of a paste it never hands us, and our latest
// selection. What it never set is not handed on, and the log says so.
TEST_F(PortalClipboardTest, APortalThatNeverAnswersHoldsTheEndNoLongerThanTheBound)
{
    TestSupport::LogCapture log;
    auto session = startedSession();
    PortalClipboard pasteboard(session);
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("theirs")}});
    ASSERT_TRUE(QCoro::waitFor(pasteboard.setStringAnswered(QStringLiteral("copied from the card"))));
    pasteboard.keepAfterExit();
    ASSERT_EQ(control(QStringLiteral("FallSilent")).type(), QDBusMessage::ReplyMessage);
    // Pastes asked of us, whose pipes the portal never hands over.
    QList<QDBusPendingCall> pastes;
    for (int i = 0; i < 3; ++i) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
            QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.Portal"), QStringLiteral("OtherAppPastes"));
        call << QStringLiteral("text/plain");
        pastes << QDBusConnection::sessionBus().asyncCall(call, 120000);
    }
    // Asked for, by the time the portal has handled a later call of ours.
    control(QStringLiteral("Owner"));
    QCoreApplication::processEvents();
    // Our own later copy, which the portal never answers either.
    pasteboard.setString(QStringLiteral("written as we end"));
    pasteboard.keepAfterExit();
    ASSERT_TRUE(pasteboard.writePending());

    EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&] { pasteboard.handOnAtExit(); }))
        << "the end waited on the portal's answers";
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-PASTE] the portal did not hand us the pipe of 3 paste(s) in time")))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-PASTE] the portal had not set our clipboard when Kiv ended; it goes with Kiv")))
        << log.lines().join('\n').toStdString();
}

// An owner that never begins a format costs no more than the whole wait: the snapshot says it
// stalled, and keeps nothing of it.
TEST_F(PortalClipboardTest, AnOwnerThatDoesNotAnswerCostsNoMoreThanTheWholeWait)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(300), std::chrono::milliseconds(1000), qint64(32) << 20});
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("answered")}, {QStringLiteral("image/png"), QByteArray()}},
        {QStringLiteral("image/png")});
    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            snapshot = pasteboard.items();
            return !snapshot.isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
        },
        deadlineMs));
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::ownerStalled);
    ASSERT_EQ(snapshot.size(), 1);
    EXPECT_EQ(snapshot.first().data(QStringLiteral("text/plain")), QByteArray("answered"));
    EXPECT_FALSE(snapshot.first().hasFormat(QStringLiteral("image/png")));
}

// An owner that goes on after snapshots gave up on it (it was paused, or slow), one dictation after
// another, still finds every end it writes into open: its writes are taken, not failed (one that
// ends on SIGPIPE would take the user's clipboard with it). It is not asked again while it has
// not answered, so it is not left more ends than are kept.
TEST_F(PortalClipboardTest, AnOwnerThatGoesOnAfterSnapshotsGaveUpOnItFindsItsReadersThere)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(300), std::chrono::milliseconds(1000), qint64(32) << 20});
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("answered")}, {QStringLiteral("image/png"), QByteArray(100000, 'i')}},
        {QStringLiteral("image/png")});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !pasteboard.items().isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
        },
        deadlineMs));
    ASSERT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::ownerStalled);
    // More snapshots than given-up ends are kept.
    for (int snapshot = 2; snapshot <= 20; ++snapshot) {
        SCOPED_TRACE(snapshot);
        pasteboard.items();
        EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::ownerStalled);
    }
    const QDBusMessage resumed = control(QStringLiteral("ResumeHungReads"));
    ASSERT_EQ(resumed.type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(resumed.arguments().value(0).toBool()) << "a read given up was closed on its owner";
}

// An owner slow to begin a format (it makes it when asked, or the machine is busy) is no stalled
// owner: it has the whole wait before its first byte, and is read whole.
TEST_F(PortalClipboardTest, AnOwnerSlowToBeginIsReadWholeWithinTheWholeWait)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(300), std::chrono::milliseconds(60000), qint64(32) << 20});
    const QList<std::pair<QString, QByteArray>> formats
        = {{QStringLiteral("text/plain"), QByteArray("slow words")}, {QStringLiteral("image/png"), QByteArray("\x89PNG late", 9)}};
    // Each format begins 1.5 s after it was asked for, five times the stall limit.
    ASSERT_EQ(control(QStringLiteral("BeginReadsAfter"), {1500u}).type(), QDBusMessage::ReplyMessage);
    otherAppCopies(formats);
    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            snapshot = pasteboard.items();
            return !snapshot.isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
        },
        deadlineMs));
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::none)
        << Pasteboard::describe(pasteboard.lastItemsShortfall()).toStdString();
    ASSERT_EQ(snapshot.size(), 1);
    EXPECT_EQ(snapshot.first().formats, formats);
}

// A reader that closes its end before we write costs a failed transfer, never our process (a
// write to it raises SIGPIPE) nor our main thread; one that reads nothing for far longer than a
// blink (10 s), then everything, is served whole, our event loop going on meanwhile.
TEST_F(PortalClipboardTest, AReaderThatClosesFailsItsTransferAndOneThatPausesIsServedWhole)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session);
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("theirs")}});
    const QString large(1 << 20, QLatin1Char('w'));
    pasteboard.setString(large);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));

    const QDBusMessage closed = control(QStringLiteral("OtherAppPastesBadly"), {QStringLiteral("text/plain"), QStringLiteral("closes")});
    ASSERT_EQ(closed.type(), QDBusMessage::ReplyMessage) << closed.errorMessage().toStdString();
    EXPECT_FALSE(closed.arguments().value(0).toBool()) << "the transfer was reported as written";
    EXPECT_FALSE(pasteboard.contentsTaken());

    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);
    const QDBusMessage paused = control(QStringLiteral("OtherAppPastesBadly"), {QStringLiteral("text/plain"), QStringLiteral("stalls")});
    ASSERT_EQ(paused.type(), QDBusMessage::ReplyMessage) << paused.errorMessage().toStdString();
    EXPECT_TRUE(paused.arguments().value(0).toBool()) << "a reader that paused was given up on";
    EXPECT_GT(ticks, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pasteboard.contentsTaken(); }, deadlineMs));

    // A reader that reads along gets every byte.
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), large.toUtf8());
}

// GNOME: we end while another application pastes a large text slowly, pausing for seconds between
// what it reads. Its paste goes on after our clipboard and our session have gone, and it gets every
// byte: cut off, it would see an end of the data and take the part for the whole.
TEST_F(PortalClipboardTest, APasteUnderWayWhenWeEndIsServedWhole)
{
    TestSupport::LogCapture log;
    auto session = startedSession();
    auto pasteboard = std::make_unique<PortalClipboard>(session);
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("theirs")}});
    QByteArray large(1 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = char('a' + (i * 7 + i / 4096) % 26);
    pasteboard->setString(QString::fromLatin1(large));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard->holdsOurContents(); }, deadlineMs));

    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.Portal"), QStringLiteral("OtherAppPastesSlowly"));
    call << QStringLiteral("text/plain") << uint(640 << 10) << uint(6000);
    QDBusPendingCall paste = QDBusConnection::sessionBus().asyncCall(call, 120000);
    // Under way: the reader has taken its first burst and pauses.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return control(QStringLiteral("Received")).arguments().value(0).toULongLong() >= (640 << 10);
    }, deadlineMs));
    pasteboard->handOnAtExit();
    pasteboard.reset();
    session->close();
    session.reset();
    EXPECT_TRUE(log.contains(QStringLiteral("goes on in a writer process"))) << log.lines().join('\n').toStdString();

    ASSERT_TRUE(QTest::qWaitFor([&] { return paste.isFinished(); }, 120000)) << "the paste never ended";
    const QDBusMessage reply = paste.reply();
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QByteArray pasted = reply.arguments().value(0).toByteArray();
    EXPECT_EQ(pasted.size(), large.size());
    EXPECT_TRUE(pasted == large);
}

TEST_F(PortalClipboardTest, WithoutTheClipboardGrantedNothingIsClaimed)
{
    auto session = startedSession(false);
    PortalClipboard pasteboard(session);
    EXPECT_FALSE(pasteboard.isEnabled());
    pasteboard.setString(QStringLiteral("dictated"));
    EXPECT_FALSE(pasteboard.holdsOurContents());
    EXPECT_TRUE(pasteboard.items().isEmpty());
}

namespace {
// The clipboard of our own windows, as far as the portal clipboard hands things to it.
class OwnWindowsClipboard : public Pasteboard {
public:
    QList<PasteboardItem> items() override { return {}; }
    void clearContents() override { text.clear(); }
    void writeItems(const QList<PasteboardItem>& items) override
    {
        text = items.isEmpty() ? QString() : QString::fromUtf8(items.first().data(QString::fromLatin1(plainTextType)));
    }
    bool setString(const QString& s) override
    {
        text = s;
        return true;
    }
    bool holdsOurContents() override { return !text.isEmpty(); }
    bool contentsTaken() override { return false; }
    QString text;
};
}  // namespace

// With no session (the consent refused, the portal gone) the card's Copy still reaches the
// user's clipboard, through our own windows; once the session runs, the portal has it again.
TEST_F(PortalClipboardTest, WithoutASessionTheCopyGoesThroughOurOwnWindows)
{
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), QString());
    session->setWantsClipboard(true);
    auto own = std::make_shared<OwnWindowsClipboard>();
    PortalClipboard pasteboard(session);
    pasteboard.setFallback(own);
    pasteboard.setString(QStringLiteral("copied from the card"));
    EXPECT_EQ(own->text, QStringLiteral("copied from the card"));
    EXPECT_TRUE(pasteboard.holdsOurContents());
    EXPECT_FALSE(pasteboard.contentsTaken());

    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.isEnabled(); }, deadlineMs));
    pasteboard.setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    EXPECT_EQ(otherAppPastes(QStringLiteral("text/plain")), QByteArray("dictated words"));
    EXPECT_EQ(own->text, QStringLiteral("copied from the card")) << "the portal's clipboard, not ours";
}

// Only a running session granted the clipboard pastes. Before it runs (the user may still be
// asked) or without the clipboard granted, our text could only reach our own windows' clipboard,
// which the snapshot does not read and the restore would clear; and a session that ended holds
// nothing of ours.
TEST_F(PortalClipboardTest, OnlyARunningSessionWithTheClipboardGrantedPastes)
{
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("token"));
    session->setWantsClipboard(true);
    PortalClipboard pasteboard(session);
    pasteboard.setFallback(std::make_shared<OwnWindowsClipboard>());
    EXPECT_FALSE(pasteboard.canPaste()) << "not started";
    session->start();
    ASSERT_EQ(session->state(), PortalRemoteDesktop::State::starting);
    EXPECT_FALSE(pasteboard.canPaste()) << "starting";
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->state() != PortalRemoteDesktop::State::starting; }, deadlineMs));
    ASSERT_EQ(session->state(), PortalRemoteDesktop::State::started);
    ASSERT_TRUE(session->clipboardEnabled());
    EXPECT_TRUE(pasteboard.canPaste());

    pasteboard.setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    session->close();
    EXPECT_FALSE(pasteboard.canPaste());
    EXPECT_FALSE(pasteboard.holdsOurContents()) << "the selection of an ended session";

    auto without = startedSession(false);
    PortalClipboard notGranted(without);
    EXPECT_FALSE(notGranted.canPaste());
}

TEST_F(PortalClipboardOnMutterTest, ADictationIsPastedIntoANativeFieldAndItsClipboardComesBack)
{
    startTarget(QStringLiteral("their words"));
    auto session = startedSession();
    ASSERT_TRUE(session->clipboardEnabled());
    PortalClipboard pasteboard(session);
    PortalKeyPost keys(session);
    const QString primed = primeKeyboard(*session);  // the field takes the clipboard at this key
    ASSERT_FALSE(primed.isEmpty());

    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return !snapshot.isEmpty() && snapshot.first().data(QStringLiteral("text/plain;charset=utf-8")) == "their words";
    }, deadlineMs)) << (snapshot.isEmpty() ? "nothing" : snapshot.first().formats.first().first.toStdString());

    pasteboard.setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    keys.postPaste();
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT ") + primed + QStringLiteral("dictated words")))
        << field.output().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pasteboard.contentsTaken(); }, deadlineMs));

    // The restore: the field's own words are on the clipboard again, and paste as such.
    pasteboard.writeItems(snapshot);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    keys.postPaste();
    ASSERT_TRUE(waitForTarget(QStringLiteral("TEXT ") + primed + QStringLiteral("dictated wordstheir words")))
        << field.output().toStdString();
}

// A native application on mutter slow to begin each format it is asked for (it makes it when
// asked, or the machine is busy) is no stalled owner: it has the whole wait before its first
// byte, and is read whole.
TEST_F(PortalClipboardOnMutterTest, AnOwnerSlowToBeginIsReadWholeWithinTheWholeWait)
{
    // Each format begins 1.5 s after it was asked for, five times the stall limit.
    startTarget(QStringLiteral("their words"), {QStringLiteral("--late-clipboard"), QStringLiteral("1500")});
    auto session = startedSession();
    PortalClipboard pasteboard(session, {std::chrono::milliseconds(300), std::chrono::milliseconds(60000), qint64(32) << 20});
    ASSERT_FALSE(primeKeyboard(*session).isEmpty());  // the field takes the clipboard at this key
    QList<PasteboardItem> snapshot;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return !snapshot.isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
    }, 60000));
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::none)
        << Pasteboard::describe(pasteboard.lastItemsShortfall()).toStdString();
    ASSERT_EQ(snapshot.size(), 1);
    EXPECT_EQ(snapshot.first().data(QStringLiteral("text/plain;charset=utf-8")), "their words");
}

// The user's copy was made before the session that pastes started (here the field's own, taken at a
// key of an earlier session): mutter names the clipboard's formats as it grants it, and the
// clipboard, made before its session as Kiv makes it, finds that copy whole.
TEST_F(PortalClipboardOnMutterTest, ACopyMadeBeforeTheSessionStartedIsFoundWhole)
{
    startTarget(QStringLiteral("their words"));
    {
        auto earlier = startedSession();
        ASSERT_FALSE(primeKeyboard(*earlier).isEmpty());  // the field takes the clipboard at this key
        earlier->close();
    }
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("later"));
    session->setWantsClipboard(true);
    PortalClipboard pasteboard(session);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.canPaste(); }, deadlineMs));
    QList<PasteboardItem> snapshot;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return !snapshot.isEmpty() || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
    }, deadlineMs)) << "the earlier copy was taken for an empty clipboard";
    ASSERT_FALSE(snapshot.isEmpty()) << Pasteboard::describe(pasteboard.lastItemsShortfall()).toStdString();
    EXPECT_EQ(snapshot.first().data(QStringLiteral("text/plain;charset=utf-8")), "their words");
}

TEST_F(PortalRequestTest, EachAnswerIsHandedOnOnceWhereverAndWheneverThePortalSendsIt)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    int round = 0;
    for (const QString& how : {QStringLiteral("documented"), QStringLiteral("elsewhere"), QStringLiteral("answer first")}) {
        SCOPED_TRACE(how.toStdString());
        ASSERT_EQ(control(QStringLiteral("SetRequests"), {how}).type(), QDBusMessage::ReplyMessage);
        const QString token = QStringLiteral("kivtest%1").arg(++round);
        PortalRequest request(bus);
        QList<PortalRequest::Answer> answers;
        request.send(remoteDesktop, QStringLiteral("CreateSession"), {}, sessionToken(token + QStringLiteral("s")), token,
            [&](const PortalRequest::Answer& answer) { answers << answer; });
        if (how == QLatin1String("elsewhere")) {
            // A front end older than the handle token: it says where the request is, and the
            // user answers later.
            ASSERT_TRUE(QTest::qWaitFor([&] { return request.path() != PortalRequest::pathFor(bus, token); }, deadlineMs));
            EXPECT_EQ(control(QStringLiteral("AnswerHeld")).arguments().value(0).toUInt(), 1u);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.isEmpty(); }, deadlineMs));
        // A round trip: the method's reply, where it came after the Response, has arrived too.
        control(QStringLiteral("Consents"));
        QCoreApplication::processEvents();
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(answers.first().response, 0u);
        EXPECT_TRUE(names(answers.first(), token + QStringLiteral("s")));
        EXPECT_FALSE(request.isPending());
    }
}

TEST_F(PortalRequestTest, AFailedCallIsAnAnswerAndADroppedRequestHearsNothing)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    PortalRequest request(bus);
    QList<PortalRequest::Answer> answers;
    QList<PortalRequest::Answer> dropped;
    auto keep = [&](const PortalRequest::Answer& answer) { answers << answer; };
    auto mustNotCome = [&](const PortalRequest::Answer& answer) { dropped << answer; };

    // The portal refuses the call itself: no Response will come, and the error is the answer.
    request.send(remoteDesktop, QStringLiteral("SelectDevices"),
        {QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/session/none/none")))},
        {{QStringLiteral("types"), 1u}}, QStringLiteral("kivfail"), keep);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.isEmpty(); }, deadlineMs));
    EXPECT_EQ(answers.first().response, PortalRequest::callFailed);
    EXPECT_EQ(answers.first().error, QStringLiteral("no such session"));
    EXPECT_FALSE(request.isPending());

    // Sent again before the portal answered (a re-open): only the new request is answered.
    answers.clear();
    request.send(remoteDesktop, QStringLiteral("CreateSession"), {}, sessionToken(QStringLiteral("first")),
        QStringLiteral("kivreq1"), mustNotCome);
    request.send(remoteDesktop, QStringLiteral("CreateSession"), {}, sessionToken(QStringLiteral("second")),
        QStringLiteral("kivreq2"), keep);
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 1; }, deadlineMs));
    // Dropped outright (the session closed, the portal gone), then another request after it.
    request.send(remoteDesktop, QStringLiteral("CreateSession"), {}, sessionToken(QStringLiteral("third")),
        QStringLiteral("kivreq3"), mustNotCome);
    request.drop();
    EXPECT_FALSE(request.isPending());
    PortalRequest later(bus);
    later.send(remoteDesktop, QStringLiteral("CreateSession"), {}, sessionToken(QStringLiteral("fourth")),
        QStringLiteral("kivreq4"), keep);
    // The portal answers in order: the dropped ones' Responses were sent before the last one's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, deadlineMs));
    control(QStringLiteral("Consents"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(dropped.isEmpty());
    ASSERT_EQ(answers.size(), 2);
    EXPECT_TRUE(names(answers.at(0), QStringLiteral("second")));
    EXPECT_TRUE(names(answers.at(1), QStringLiteral("fourth")));
}

namespace {
// Kiv's choice of routes on GNOME's compositor: none of the wlroots routes, so the portal is asked
// for each.
void chooseOnMutter(WaylandRoutes& routes)
{
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    qputenv("WAYLAND_DISPLAY", qgetenv("KIV_TEST_MUTTER_SOCKET"));
    routes.choose();
    if (display.isNull())
        qunsetenv("WAYLAND_DISPLAY");
    else
        qputenv("WAYLAND_DISPLAY", display);
}

// A busy portal: each question answered 1.5 s after it was asked.
class SlowPortalTest : public PortalClipboardTest {
protected:
    QStringList portalArguments() const override { return {QStringLiteral("--answer-after"), QStringLiteral("1500")}; }
};

// A portal too slow for the start: each question answered 3 s after it was asked.
class LatePortalTest : public PortalClipboardTest {
protected:
    QStringList portalArguments() const override { return {QStringLiteral("--answer-after"), QStringLiteral("3000")}; }
};

// A front end that went away in the middle of the first question and is slow once back; it has
// the global-shortcuts interface.
class RestartedPortalTest : public PortalClipboardTest {
protected:
    QStringList portalArguments() const override
    {
        return {QStringLiteral("--drop-first"), QStringLiteral("--shortcuts"), QStringLiteral("--answer-after"),
            QStringLiteral("3000")};
    }
};
}  // namespace

// Kiv asks the portal what it offers before its event loop runs: a portal that never answers
// costs one short budget, and its routes are not there (yet).
TEST_F(SilentPortalTest, ChoosingTheRoutesDoesNotWaitOnAPortalThatNeverAnswers)
{
    TestSupport::LogCapture log;
    WaylandRoutes routes;
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(8), [&] { chooseOnMutter(routes); }));
    EXPECT_FALSE(routes.keyPost);
    EXPECT_FALSE(routes.pasteboard);
    EXPECT_FALSE(routes.desktopShortcut);
    EXPECT_TRUE(log.contains("[KIV] the desktop portal did not answer within 2 s; its routes are put in place once it answers"))
        << log.lines().join('\n').toStdString();
}

// Each question has a budget of its own: a portal answering every one in 1.5 s keeps every route
// (on a machine too loaded for that budget, the answers still bring them when they come).
TEST_F(SlowPortalTest, APortalAnsweringEachQuestionWithinItsBudgetKeepsEveryRoute)
{
    TestSupport::LogCapture log;
    WaylandRoutes routes;
    QSignalSpy changed(&routes, &WaylandRoutes::changed);
    chooseOnMutter(routes);
    EXPECT_TRUE(QTest::qWaitFor([&] { return routes.keyPost && routes.pasteboard; }, 60000))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(std::dynamic_pointer_cast<PortalClipboard>(routes.pasteboard));
    EXPECT_EQ(changed.isEmpty(), !log.contains("[KIV] the desktop portal did not answer within 2 s"))
        << "routes that came late are announced";
}

// The start does not wait past a question's budget, but the late answer counts: the routes come
// then, announced.
TEST_F(LatePortalTest, APortalThatAnswersLateGivesItsRoutesThen)
{
    TestSupport::LogCapture log;
    WaylandRoutes routes;
    QSignalSpy changed(&routes, &WaylandRoutes::changed);
    chooseOnMutter(routes);
    EXPECT_FALSE(routes.keyPost) << "nothing can have answered within the budget";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 60000)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(routes.keyPost);
    EXPECT_TRUE(std::dynamic_pointer_cast<PortalClipboard>(routes.pasteboard));
    EXPECT_TRUE(log.contains("[KIV] the desktop portal answered late")) << log.lines().join('\n').toStdString();
}

// The question that went unanswered is asked again at once, and that second call is still out when
// the event loop hears that the first one finished: the answer is the second call's own, read once
// it has come, not an unfinished call read as "no shortcuts".
TEST_F(RestartedPortalTest, AReplyIsReadFromItsOwnCall)
{
    TestSupport::LogCapture log;
    WaylandRoutes routes;
    chooseOnMutter(routes);
    EXPECT_FALSE(routes.desktopShortcut) << "nothing can have answered within the budget";
    ASSERT_TRUE(QTest::qWaitFor([&] { return routes.keyPost && routes.pasteboard; }, 60000))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(routes.desktopShortcut) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(std::dynamic_pointer_cast<PortalGlobalShortcuts>(routes.keyWatch));
}

// A portal that was not on the bus at the start is asked once its name appears.
TEST_F(PortalClipboardTest, APortalThatComesAfterTheStartGivesItsRoutesThen)
{
    portal.kill();
    portal.waitForFinished();
    ASSERT_TRUE(QTest::qWaitFor([] {
        return !QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop"));
    }, deadlineMs));
    TestSupport::LogCapture log;
    WaylandRoutes routes;
    QSignalSpy changed(&routes, &WaylandRoutes::changed);
    chooseOnMutter(routes);
    EXPECT_FALSE(routes.keyPost);
    routes.lookForRoutes();
    QCoreApplication::processEvents();
    EXPECT_TRUE(changed.isEmpty()) << "no portal, nothing to take";

    portal.start(QStringLiteral(KIV_PORTAL_DOUBLE), portalArguments());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !changed.isEmpty(); }, 60000)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(routes.keyPost);
    EXPECT_TRUE(std::dynamic_pointer_cast<PortalClipboard>(routes.pasteboard));
}

// A session that ended (the desktop closed it) is started again when a dictation finds it cannot
// paste; a portal that has hung meanwhile holds neither that dictation nor its end.
TEST_F(PortalClipboardTest, ADictationThatFindsTheSessionClosedStartsItAgainWithoutWaiting)
{
    auto session = startedSession(false);
    ASSERT_EQ(session->state(), PortalRemoteDesktop::State::started);
    // The keyboard a GNOME session gets: no way to watch keys, typing through the portal.
    SplitKeyEvents keys(nullptr, std::make_shared<PortalKeyPost>(session));
    FakePasteboard pasteboard;
    DictationOn dictation(keys, pasteboard, QStringLiteral("Hello there."));

    ASSERT_EQ(control(QStringLiteral("FallSilent")).type(), QDBusMessage::ReplyMessage);
    session->close();
    bool started = false;
    EXPECT_TRUE(returnsWithin(std::chrono::seconds(8), [&] { started = dictation.dictate(); }));
    ASSERT_TRUE(started);
    EXPECT_EQ(dictation.coordinator->lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::needsCopy)
        << "this dictation offers its text to copy";
    EXPECT_EQ(session->state(), PortalRemoteDesktop::State::starting);
    EXPECT_TRUE(keys.isAvailable()) << "still starting: the next dictation may find it running";
}

// Mutter's own clipboard, the portal setting our dictation about when the paste, given up, has
// waited for it as long as it waits: our own late selection is never a newer copy, and the user's
// copy comes back, whether the answer comes just before, with or just after the restore's check.
TEST_F(PortalClipboardOnMutterTest, TheUsersCopyComesBackWheneverOurSelectionIsSetLate)
{
    startTarget(QStringLiteral("their words"));
    auto session = startedSession();
    ASSERT_TRUE(session->clipboardEnabled());
    PortalClipboard pasteboard(session);
    auto keyPost = std::make_shared<PortalKeyPost>(session);
    SplitKeyEvents keys(nullptr, keyPost);
    QString text = primeKeyboard(*session);  // the field takes the clipboard at this key
    ASSERT_FALSE(text.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        const QList<PasteboardItem> now = pasteboard.items();
        return !now.isEmpty() && now.first().data(QStringLiteral("text/plain;charset=utf-8")) == "their words";
    }, deadlineMs));
    DictationOn dictation(keys, pasteboard, QStringLiteral("Kiv works."));

    // The restore gives our write up to 2.5 s from the moment the paste was given up, 0.5 s after
    // the write: 3 s in all.
    for (const uint setAfterMs : {2900u, 3000u, 3100u, 4000u}) {
        SCOPED_TRACE(setAfterMs);
        TestSupport::LogCapture log;
        ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {setAfterMs}).type(), QDBusMessage::ReplyMessage);
        ASSERT_TRUE(dictation.dictate());
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("[KIV-PASTE] the clipboard did not become ours in time"); },
            deadlineMs)) << log.lines().join('\n').toStdString();
        // The restore's own selection is set as late as the dictation's.
        const QString newerCopy = QStringLiteral("[KIV-PASTE] the clipboard holds a newer copy");
        const auto theirsBack = [&] {
            const QList<PasteboardItem> now = pasteboard.items();
            return pasteboard.holdsOurContents() && !now.isEmpty()
                && now.first().data(QStringLiteral("text/plain;charset=utf-8")) == "their words";
        };
        EXPECT_TRUE(QTest::qWaitFor([&] { return log.contains(newerCopy) || theirsBack(); }, 3 * deadlineMs))
            << log.lines().join('\n').toStdString();
        EXPECT_FALSE(log.contains(newerCopy)) << log.lines().join('\n').toStdString();
        ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {0u}).type(), QDBusMessage::ReplyMessage);
        // What a paste in the field gets now is the user's copy.
        keyPost->postPaste();
        text += QStringLiteral("their words");
        EXPECT_TRUE(waitForTarget(QStringLiteral("TEXT ") + text)) << field.output().toStdString() << "\n"
                                                                   << log.lines().join('\n').toStdString();
        text = lastText();
    }
}

namespace {
class FixedFrontmost : public FrontmostApplication {
public:
    explicit FixedFrontmost(QString id)
        : m_id(std::move(id))
    {
    }
    std::optional<RunningApplication> current() override { return RunningApplication{m_id, m_id, 0}; }

private:
    QString m_id;
};
}  // namespace

// Terminals take Control+V as input for the program they run: there the paste is
// Control+Shift+V, as on the other routes.
TEST_F(PortalClipboardTest, ATerminalInFrontGetsTheTerminalsPasteKeys)
{
    auto session = startedSession(false);
    ASSERT_EQ(session->state(), PortalRemoteDesktop::State::started);
    PortalKeyPost keys(session);
    const QString control = QStringLiteral("65507"), shift = QStringLiteral("65505"), v = QStringLiteral("118");
    const struct {
        const char* app;
        QStringList typed;
    } cases[] = {
        {"foot", {control + ":1", shift + ":1", v + ":1", v + ":0", shift + ":0", control + ":0"}},
        {"org.kde.kate", {control + ":1", v + ":1", v + ":0", control + ":0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.app);
        const TestSupport::ScopedShared<FrontmostApplication> frontmost{std::make_shared<FixedFrontmost>(QString::fromLatin1(c.app))};
        ASSERT_TRUE(QTest::qWaitFor([&] { return !session->keysPending(); }, deadlineMs));
        const qsizetype before = this->control(QStringLiteral("Keys")).arguments().value(0).toStringList().size();
        keys.postPaste();
        QStringList sent;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            sent = this->control(QStringLiteral("Keys")).arguments().value(0).toStringList().mid(before);
            return sent.size() >= c.typed.size() && !session->keysPending();
        }, deadlineMs)) << sent.join(' ').toStdString();
        EXPECT_EQ(sent, c.typed);
    }
}

namespace {
// What a GTK program on mutter's Wayland socket finds on the clipboard as a user's paste would:
// the formats offered, and the text's bytes; nullopt when the reader could not run.
struct WaylandPaste {
    QStringList types;
    QByteArray text;
};
std::optional<WaylandPaste> waylandPaste()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), qEnvironmentVariable("KIV_TEST_MUTTER_SOCKET"));
    QProcess reader;
    reader.setProcessEnvironment(env);
    reader.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(KIV_GTK_CLIPBOARD_READER)});
    // Our own event loop serves what the reader asks of us meanwhile.
    if (!reader.waitForStarted(10000) || !QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, deadlineMs)) {
        reader.kill();
        reader.waitForFinished();
        return std::nullopt;
    }
    std::optional<WaylandPaste> paste;
    for (const QByteArray& line : reader.readAllStandardOutput().split('\n')) {
        if (line.startsWith("TYPES")) {
            paste = WaylandPaste{};
            paste->types = QString::fromUtf8(line.mid(6)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        } else if (line.startsWith("DATA") && paste) {
            paste->text = QByteArray::fromHex(line.mid(5));
        }
    }
    return paste;
}
}  // namespace

// A front end slower than D-Bus's reply limit sets the card's Copy on mutter's clipboard at 30 s,
// 5 s after D-Bus stopped waiting for its reply. A reply that did not come is no refusal: Kiv asks
// nothing again, the card keeps the text until the portal has set it and then closes, and every
// paste in a native Wayland field gets the text.
TEST_F(PortalClipboardOnMutterTest, ACopySetAfterTheReplyLimitClosesTheCardAndIsPasted)
{
    startTarget(QStringLiteral("their words"));
    auto session = startedSession();
    ASSERT_TRUE(session->clipboardEnabled());
    PortalClipboard pasteboard(session);
    auto keyPost = std::make_shared<PortalKeyPost>(session);
    SplitKeyEvents keys(nullptr, keyPost);
    QString text = primeKeyboard(*session);  // the field takes the clipboard at this key
    ASSERT_FALSE(text.isEmpty());
    TestSupport::LogCapture log;
    const QString copied = QStringLiteral("Kiv works.");
    DictationOn dictation(keys, pasteboard, copied);
    ASSERT_EQ(control(QStringLiteral("AnswerSelectionAfter"), {30000u}).type(), QDBusMessage::ReplyMessage);
    dictation.coordinator->setCopyPrompt(VoiceSession::CopyPrompt{copied, VoiceSession::CopyPrompt::Reason::noTextField});
    QCoro::Task<bool> copy = dictation.coordinator->copyPendingText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return copy.isReady(); }, 90000)) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(QCoro::waitFor(std::move(copy)));
    EXPECT_FALSE(dictation.coordinator->copyPrompt().has_value()) << "the card still offers the text";
    EXPECT_FALSE(log.contains(QStringLiteral("the portal did not take our clipboard"))) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("Copy could not reach the clipboard"))) << log.lines().join('\n').toStdString();
    for (int paste = 1; paste <= 2; ++paste) {
        SCOPED_TRACE(paste);
        keyPost->postPaste();
        text += copied;
        EXPECT_TRUE(waitForTarget(QStringLiteral("TEXT ") + text)) << field.output().toStdString();
    }
}

// The put-back of an empty clipboard (nothing copied since the session began) leaves it empty on
// mutter: no format a Wayland program would paste nothing from.
TEST_F(PortalClipboardOnMutterTest, AClipboardClearedAfterADictationIsEmptyForWaylandPrograms)
{
    auto session = startedSession();
    PortalClipboard pasteboard(session);
    pasteboard.setString(QStringLiteral("dictated words"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    std::optional<WaylandPaste> pasted = waylandPaste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->text, "dictated words");

    pasteboard.clearContents();
    EXPECT_FALSE(pasteboard.holdsOurContents());
    // Mutter's own clipboard manager keeps no copy of the dictation to offer in its place either.
    pasted = waylandPaste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->types, QStringList()) << pasted->types.join(' ').toStdString() << ": " << pasted->text.constData();
}

// A dictation a session of ours left on mutter's clipboard (Kiv ended or was killed with it
// there): nobody serves it any more. The next session's snapshot knows it for ours and takes the
// clipboard for empty, not for an owner that stopped sending; what it puts back then is an empty
// clipboard.
TEST_F(PortalClipboardOnMutterTest, ATextAnEndedSessionOfOursLeftIsAnEmptyClipboard)
{
    {
        auto earlier = startedSession();
        PortalClipboard left(earlier);
        left.setString(QStringLiteral("dictated words"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return left.holdsOurContents(); }, deadlineMs));
        earlier->close();
    }
    TestSupport::LogCapture log;
    // Another Kiv's session: a path of its own (ours number theirs from one on, per process).
    auto session = std::make_shared<PortalRemoteDesktop>(QDBusConnection::sessionBus(), dir.filePath("later"));
    session->setWantsClipboard(true);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return session->state() == PortalRemoteDesktop::State::started; }, deadlineMs));
    session->close();
    PortalClipboard pasteboard(session);
    session->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.canPaste(); }, deadlineMs));
    QList<PasteboardItem> snapshot;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        snapshot = pasteboard.items();
        return log.contains(QStringLiteral("[KIV] the clipboard holds a text an ended session of ours left"))
            || pasteboard.lastItemsShortfall() != Pasteboard::Shortfall::none;
    }, deadlineMs)) << log.lines().join('\n').toStdString();
    EXPECT_EQ(pasteboard.lastItemsShortfall(), Pasteboard::Shortfall::none)
        << Pasteboard::describe(pasteboard.lastItemsShortfall()).toStdString();
    EXPECT_TRUE(snapshot.isEmpty());

    pasteboard.setString(QStringLiteral("the next dictation"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pasteboard.holdsOurContents(); }, deadlineMs));
    pasteboard.clearContents();
    const std::optional<WaylandPaste> pasted = waylandPaste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->types, QStringList()) << pasted->types.join(' ').toStdString() << ": " << pasted->text.constData();
}

namespace {
// An X display that takes connections and never answers them, as a hung XWayland.
class HungDisplay {
public:
    HungDisplay()
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        for (int number = 7000 + int(::getpid() % 1000); m_fd >= 0 && number < 9000; ++number) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // Xlib's and xcb's first try on Linux: the abstract socket of the display.
            const QByteArray name = "/tmp/.X11-unix/X" + QByteArray::number(number);
            std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(m_fd, 16) == 0) {
                m_name = ":" + QByteArray::number(number);
                break;
            }
        }
    }
    ~HungDisplay()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    QByteArray name() const { return m_name; }

private:
    int m_fd = -1;
    QByteArray m_name;
};
}  // namespace

// The end hands the user's copy to a keeper on the X display of Kiv's windows: one that does not
// answer (a hung XWayland) holds the end, the wait for the portal's answers included, no longer
// than the end's bound, and the log says the clipboard goes with Kiv.
TEST_F(PortalClipboardTest, AHungDisplayHoldsTheEndNoLongerThanItsBound)
{
    TestSupport::LogCapture log;
    auto session = startedSession();
    PortalClipboard pasteboard(session);
    otherAppCopies({{QStringLiteral("text/plain"), QByteArray("theirs")}});
    ASSERT_TRUE(QCoro::waitFor(pasteboard.setStringAnswered(QStringLiteral("copied from the card"))));
    pasteboard.keepAfterExit();
    ASSERT_EQ(control(QStringLiteral("FallSilent")).type(), QDBusMessage::ReplyMessage);
    // A paste asked of us whose pipe the portal never hands over: the end waits for it.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/kiv/test"), QStringLiteral("org.kiv.test.Portal"), QStringLiteral("OtherAppPastes"));
    call << QStringLiteral("text/plain");
    const QDBusPendingCall paste = QDBusConnection::sessionBus().asyncCall(call, 120000);
    control(QStringLiteral("Owner"));  // a round trip: the paste was asked of us before this answer
    QCoreApplication::processEvents();

    HungDisplay display;
    ASSERT_FALSE(display.name().isEmpty());
    const QByteArray previous = qgetenv("DISPLAY");
    qputenv("DISPLAY", display.name());
    const bool inTime = returnsWithin(
        std::chrono::duration_cast<std::chrono::seconds>(PortalClipboard::exitBound) + std::chrono::seconds(1),
        [&] { pasteboard.handOnAtExit(); });
    qputenv("DISPLAY", previous);
    EXPECT_TRUE(inTime) << "the end waited past its bound\n" << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-PASTE] the portal did not hand us the pipe of 1 paste(s) in time")))
        << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-PASTE] no keeper took the clipboard over; it goes with Kiv")))
        << log.lines().join('\n').toStdString();
}
