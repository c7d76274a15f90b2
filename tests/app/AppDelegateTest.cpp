/*
 * Drives the application delegate end to end through fakes for keys, notifications, the window
 * shell, audio and the focused element. Each visible or starting action is recorded into one
 * ordered trace. The fixture builds a real voice-session coordinator whose engine load and
 * recognition are stubbed, and a delegate whose launch hooks append to the trace. Tests move the
 * fake main queue's clock by hand, and wait on the real event loop only where a dictation round's
 * own work must run. Each test then checks the trace, the session state and the answers the
 * delegate gave.
 */
#include "FakeAudioDevices.h"
#include "FakeAudioInput.h"
#include "FakeFocusedElement.h"
#include "FakeKeyEvents.h"
#include "FakeMainQueue.h"
#include "FakeNotifications.h"
#include "FakePasteboard.h"
#include "FakeWhisperRuntime.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppShell.h"
#include "app/DictationCommand.h"
#include "app/DictationControl.h"
#include "app/OverlayPresenter.h"
#include "app/PermissionPoll.h"
#include "app/PushToTalk.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "speech/WhisperRuntime.h"
#include "system/ModeKeyTap.h"
#include "system/TranscriptionLog.h"
#include "text/LocalVocabularyStore.h"
#include "ui/settings/SettingsView.h"
#include "vocabulary/KeyCodes.h"

#include <QPromise>
#include <QSignalSpy>
#include <QTest>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>

#include <cmath>

namespace {

using State = VoiceSession::State;

// Everything the delegate does that a user would see or that starts something, in order.
using Trace = QStringList;

// A key-event fake that logs each new monitor as "monitor flags" or "monitor keys", depending on
// whether its mask includes flag changes.
class TracingKeys : public FakeKeyEvents {
public:
    explicit TracingKeys(Trace& trace)
        : m_trace(trace)
    {
    }
    Handle addMonitor(unsigned mask, std::function<void(const KeyEvent&)> observer) override
    {
        m_trace << (mask & flagsChangedMask ? QStringLiteral("monitor flags") : QStringLiteral("monitor keys"));
        return FakeKeyEvents::addMonitor(mask, std::move(observer));
    }
    // Counts live monitors whose mask shares any bit with the given one, so a test can check that
    // old monitors were removed and not merely added to.
    int monitorsOf(unsigned mask) const
    {
        int count = 0;
        for (const auto& [handle, monitor] : monitors)
            count += (monitor.first & mask) ? 1 : 0;
        return count;
    }

private:
    Trace& m_trace;
};

// A notifications fake that logs each category registration and lists the titles of posted
// requests in order.
class TracingNotifications : public FakeNotifications {
public:
    explicit TracingNotifications(Trace& trace)
        : m_trace(trace)
    {
    }
    void setCategories(const QList<NotificationCategory>& list) override
    {
        m_trace << QStringLiteral("categories");
        FakeNotifications::setCategories(list);
    }
    QStringList titles() const
    {
        QStringList list;
        for (const NotificationRequest& request : posted)
            list << request.title;
        return list;
    }

private:
    Trace& m_trace;
};

// An overlay panel that only records visibility. show also counts its calls, and the two hide
// paths behave the same.
class RecordingPanel : public OverlayPanel {
public:
    void show() override { visible = true, ++shows; }
    void hide() override { visible = false; }
    void hideImmediately() override { visible = false; }
    bool isVisible() const override { return visible; }
    void makeKeyForInteraction() override {}
    bool visible = false;
    int shows = 0;
};

// A window shell fake. Each window request appends a trace entry and stores the callbacks the
// delegate passed. A test can then play the user finishing onboarding, closing settings or
// pressing Escape on the card.
class FakeShell : public AppShell {
public:
    explicit FakeShell(Trace& trace)
        : m_trace(trace)
    {
    }
    // Keeps a raw pointer to the panel it hands over. The delegate owns that panel, so the pointer
    // is only good while that delegate lives.
    std::unique_ptr<OverlayPanel> createOverlay(VoiceSessionCoordinator&, std::function<void()> escape) override
    {
        m_trace << QStringLiteral("overlay");
        onEscape = std::move(escape);
        auto made = std::make_unique<RecordingPanel>();
        panel = made.get();
        return made;
    }
    void applyAppearance(bool isDark) override
    {
        m_trace << (isDark ? QStringLiteral("appearance dark") : QStringLiteral("appearance light"));
        dark = isDark;
    }
    void showWarmUpWindow() override { m_trace << QStringLiteral("warm-up"); }
    void showOnboardingWindow(std::function<void()> finish, std::function<void()> closed) override
    {
        m_trace << QStringLiteral("onboarding");
        onboardingFinish = std::move(finish);
        onboardingClosed = std::move(closed);
        onboardingOpen = true;
    }
    void closeOnboardingWindow() override { onboardingOpen = false; }
    bool hasOnboardingWindow() const override { return onboardingOpen; }
    void showSettingsWindow(std::function<void()> closed) override
    {
        m_trace << QStringLiteral("settings");
        // settingsExists is never cleared, so settingsCreated counts only the first creation, and
        // later shows reuse that window.
        settingsCreated += settingsExists ? 0 : 1;
        settingsExists = settingsOpen = true;
        settingsClosed = std::move(closed);
    }
    bool settingsWindowIsOpen() const override { return settingsOpen; }
    // Raises, and traces, only when onboarding or settings is open. Otherwise it returns false, so
    // the delegate has to open something else.
    bool raiseOpenWindow() override
    {
        if (!onboardingOpen && !settingsOpen)
            return false;
        m_trace << QStringLiteral("raise");
        return true;
    }
    // Reports whether a tray icon could be installed; tests set hasTray to false to play a desktop
    // without one.
    bool installStatusItem() override
    {
        m_trace << QStringLiteral("tray");
        return hasTray;
    }
    void showMenuBarWindow() override { m_trace << QStringLiteral("menu-bar window"); }

    // Plays the user closing settings. It marks the window closed first and then runs the
    // delegate's callback, so the callback already sees settingsWindowIsOpen as false.
    void userClosesSettings()
    {
        settingsOpen = false;
        if (settingsClosed)
            settingsClosed();
    }

    RecordingPanel* panel = nullptr;
    std::function<void()> onEscape;
    std::function<void()> onboardingFinish, onboardingClosed, settingsClosed;
    bool dark = false;
    bool onboardingOpen = false;
    bool settingsOpen = false;
    bool settingsExists = false;
    int settingsCreated = 0;
    bool hasTray = true;

private:
    Trace& m_trace;
};

// The fixture shared by every test: the fakes, a temporary folder for the log and vocabulary
// files, and one delegate at a time in app.
struct AppDelegateTest : ::testing::Test {
    AppDelegateTest()
    {
        qunsetenv(AppDelegate::testHostVariable);
        qunsetenv("CI_DISABLE_NETWORK_MONITOR");
        // Starts as an onboarded user with cleanup off, so a plain launch opens no guide and
        // preloads nothing. Tests that need other settings remove or set these keys.
        defaults.setBool(QStringLiteral("onboardingCompleted"), true);
        defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
        log = std::make_unique<TranscriptionLog>(dir.filePath(QStringLiteral("log.json")));
        vocabulary = std::make_unique<LocalVocabularyStore>(dir.filePath(QStringLiteral("vocab")));
    }
    ~AppDelegateTest() override
    {
        // The delegate is destroyed before the environment variables and the standard defaults are
        // reset.
        app.reset();
        qunsetenv(AppDelegate::testHostVariable);
        qunsetenv("CI_DISABLE_NETWORK_MONITOR");
        TestSupport::resetDefaults();
    }

    std::unique_ptr<VoiceSessionCoordinator> makeCoordinator()
    {
        // A real coordinator wired to the fixture's fakes; recognition, engine loading and every
        // model hook are stubbed.
        VoiceSessionCoordinator::Environment env;
        env.queue = &queue;
        env.keys = &keys;
        env.pasteboard = &pasteboard;
        env.log = log.get();
        env.vocabulary = vocabulary.get();
        // Each capture makes a new fake input at 48 kHz mono, matching speech(), and points
        // microphone at the newest one.
        env.audioInputFactory = [this] {
            auto input = std::make_unique<FakeAudioInput>();
            input->format = {48000, 1};
            microphone = input.get();
            return input;
        };
        env.microphoneAuthorization = [this] { return audio.authorization; };
        env.requestMicrophone = []() -> QCoro::Task<bool> { co_return true; };
        env.inputDevice = [] { return std::optional<InputDeviceFacts>(); };
        // The engine always reports ready, so a round never waits for a model.
        env.engineState = [] { return SpeechToTextService::State(SpeechToTextService::State::ready); };
        // Engine loads are only traced; with the defaults reset, the launch trace shows "engine
        // load tiny.en".
        env.loadEngine = [this](QString variant) -> QCoro::Task<> {
            trace << QStringLiteral("engine load ") + variant;
            co_return;
        };
        // With holdRecognition set, each recognition parks on its own promise until the test calls
        // finish on it, which plays a slow recognition. The result is then the next queued text,
        // or "hello" once the queue is empty.
        env.recognize = [this](VoiceSessionCoordinator::RecognitionRequest, CancelToken) -> QCoro::Task<std::optional<QString>> {
            if (holdRecognition) {
                auto promise = std::make_shared<QPromise<void>>();
                promise->start();
                heldRecognitions.append(promise);
                co_await promise->future();
            }
            co_return std::optional<QString>(recognitions.isEmpty() ? QStringLiteral("hello") : recognitions.takeFirst());
        };
        env.lastRawTranscript = [] { return QStringLiteral("hello"); };
        env.lastConfidence = [] { return 0.9f; };
        env.refreshVocabulary = [] {};
        env.playCue = [](SoundCue) {};
        env.cancelGeneration = [] {};
        env.preloadCleanup = [] {};
        env.preloadRephrase = [] {};
        env.resumeRephraseDownloadIfPartial = [] {};
        env.rephraseModelIsDownloaded = [] { return false; };
        // A front application is always reported as Notes.
        env.frontmostAppName = [] { return std::optional<QString>(QStringLiteral("Notes")); };
        env.resolveContext = [] { return DictationContext(); };
        return std::make_unique<VoiceSessionCoordinator>(env);
    }

    AppDelegate& make()
    {
        // Each launch hook appends its name to the trace, so the launch order can be read straight
        // from it.
        AppDelegate::Environment env;
        env.defaults = &defaults;
        env.queue = &queue;
        env.keys = &keys;
        env.accessibility = &accessibility;
        env.audio = &audio;
        env.notifications = &notifications;
        env.shell = &shell;
        env.makeCoordinator = [this] { return makeCoordinator(); };
        env.migrateOverlayComponents = [this] { trace << QStringLiteral("migrate card"); };
        env.migrateRetiredModel = [this] { trace << QStringLiteral("migrate model"); };
        // Returning true plays a move that relaunches the app, which ends the launch early.
        env.moveToApplicationsIfNeeded = [this] {
            trace << QStringLiteral("mover");
            return moving;
        };
        env.analyzerAvailable = [] { return true; };
        env.ensureAnalyzerAsset = [this] { trace << QStringLiteral("analyzer asset"); };
        // Keeps the reload the delegate hands to the model store, so a test can call it as the
        // store would.
        env.touchModelStore = [this](std::function<QCoro::Task<bool>()> reload) {
            trace << QStringLiteral("model store");
            modelReload = std::move(reload);
        };
        env.playCue = [this](SoundCue cue) {
            trace << (cue == SoundCue::startup ? QStringLiteral("cue startup") : QStringLiteral("cue activation"));
        };
        env.requestMissingOnBoot = [this] { trace << QStringLiteral("ask permissions"); };
        env.preloadCleanup = [this] { trace << QStringLiteral("preload cleanup"); };
        env.selectedModelInstalled = [this] { return modelInstalled; };
        env.appearanceIsDark = [this] { return dark; };
        app = std::make_unique<AppDelegate>(env);
        return *app;
    }

    // Makes a new delegate on every call, so a test that launches again resets app first.
    AppDelegate& launch()
    {
        make().applicationDidFinishLaunching();
        return *app;
    }

    // Holds the dictation key (Right Ctrl, reported as fn) until its dictation begins: no other
    // key joined it within the chord window.
    void pressFn()
    {
        keys.changeFlags(ModifierFlag::function, VirtualKey::function);
        // Pending work runs before the clock moves, so the flag change is handled at the moment of
        // the press.
        queue.runPending();
        queue.advance(PushToTalk::chordWindow);
    }
    void releaseFn()
    {
        // No flags are set: the dictation key is up, which ends the hold.
        keys.changeFlags(0, VirtualKey::function);
        queue.runPending();
    }
    // Delivers one key-down to the key monitors. userData lets a test mark the event as the app's
    // own synthetic paste.
    void typeKey(quint16 code, const QString& characters, qint64 userData = 0)
    {
        KeyEvent event;
        event.type = KeyEvent::Type::keyDown;
        event.keyCode = code;
        event.characters = characters;
        event.sourceUserData = userData;
        keys.deliver(event);
    }

    // The standard store is made anew by the reset; the reference is taken after it.
    bool fresh = (TestSupport::resetDefaults(), true);
    // Holds the log file and the vocabulary folder, and is removed with the fixture.
    QTemporaryDir dir;
    UserDefaults& defaults = UserDefaults::standard();
    Trace trace;
    FakeMainQueue queue;
    TracingKeys keys{trace};
    FakePasteboard pasteboard;
    FakeFocusedElement accessibility;
    FakeAudioDevices audio;
    TracingNotifications notifications{trace};
    FakeShell shell{trace};
    std::unique_ptr<TranscriptionLog> log;
    std::unique_ptr<LocalVocabularyStore> vocabulary;
    std::unique_ptr<AppDelegate> app;
    std::function<QCoro::Task<bool>()> modelReload;
    bool moving = false;
    bool modelInstalled = true;
    bool dark = true;
    FakeAudioInput* microphone = nullptr;  // the capture's input once one was made
    bool holdRecognition = false;
    QList<std::shared_ptr<QPromise<void>>> heldRecognitions;
    QStringList recognitions;  // what the next rounds recognise, in turn; then "hello"
};

// Syllables of a tone with pauses, as a voice reaches the microphone (48 kHz mono).
std::vector<float> speech(double seconds)
{
    // At 48 000 samples per second, 1.0 s gives 48 000 samples.
    std::vector<float> out(std::size_t(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / 48000.0;
        // In each half second, the first 0.15 s is silence and the remaining 0.35 s is a 440 Hz
        // tone at amplitude 0.3, so one second holds two syllables.
        out[i] = std::fmod(t, 0.5) >= 0.15 ? 0.3f * float(std::sin(2 * M_PI * 440.0 * t)) : 0.0f;
    }
    return out;
}

TEST_F(AppDelegateTest, LaunchStartsEverythingInOrder)
{
    TestSupport::LogCapture lines;
    launch();
    // Appearance is applied before the overlay is made and again after it. One flags monitor and
    // two key monitors are added, and the engine load comes last because this fixture turns
    // cleanup off.
    const Trace expected{QStringLiteral("migrate card"), QStringLiteral("migrate model"), QStringLiteral("mover"),
        QStringLiteral("analyzer asset"), QStringLiteral("model store"), QStringLiteral("categories"),
        QStringLiteral("appearance dark"), QStringLiteral("overlay"), QStringLiteral("appearance dark"),
        QStringLiteral("monitor flags"), QStringLiteral("monitor keys"), QStringLiteral("monitor keys"),
        QStringLiteral("cue startup"), QStringLiteral("ask permissions"), QStringLiteral("tray"),
        QStringLiteral("engine load tiny.en")};
    EXPECT_EQ(trace, expected);
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PERM] accessibilityTrusted=true")));
    EXPECT_EQ(AppDelegate::shared(), app.get());
    EXPECT_TRUE(notifications.posted.isEmpty());
    EXPECT_EQ(notifications.categories.size(), 3);
    // An onboarded launch leaves the app non-regular.
    EXPECT_FALSE(app->isRegularApplication());
    // The model store reloads through the delegate.
    EXPECT_TRUE(modelReload);
}

TEST_F(AppDelegateTest, TestHostStopsBeforeAnythingStarts)
{
    // With the test-host variable set, the launch stops before any hook runs, but the shared
    // instance is still registered.
    qputenv(AppDelegate::testHostVariable, "1");
    TestSupport::LogCapture lines;
    launch();
    EXPECT_TRUE(trace.isEmpty()) << trace.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-TEST] test host — skipping launch setup")));
    EXPECT_TRUE(keys.monitors.empty());
    EXPECT_EQ(app->overlay(), nullptr);
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(AppDelegate::shared(), app.get());
}

TEST_F(AppDelegateTest, MeteredDownloadsFlagOnlyEverSetsTheVariable)
{
    // The setting is absent after the reset, so the preset "0" survives the first launch. The
    // second launch, with metered downloads allowed, sets the variable to "1".
    qputenv("CI_DISABLE_NETWORK_MONITOR", "0");
    launch();
    EXPECT_EQ(qgetenv("CI_DISABLE_NETWORK_MONITOR"), "0");
    app.reset();
    trace.clear();
    defaults.setBool(QStringLiteral("allowMeteredModelDownloads"), true);
    launch();
    EXPECT_EQ(qgetenv("CI_DISABLE_NETWORK_MONITOR"), "1");
}

TEST_F(AppDelegateTest, AMoveThatRelaunchesEndsTheLaunch)
{
    moving = true;
    launch();
    // Only the two migrations and the mover run, and no key monitor is installed.
    EXPECT_EQ(trace, (Trace{QStringLiteral("migrate card"), QStringLiteral("migrate model"), QStringLiteral("mover")}));
    EXPECT_TRUE(keys.monitors.empty());
}

TEST_F(AppDelegateTest, AnUnaskedMicrophoneGetsNoCueAndNoAnalyzerAsset)
{
    // The microphone has never been asked about, so there is no startup cue and no analyzer asset.
    audio.authorization = MicrophoneAuthorization::notDetermined;
    launch();
    EXPECT_FALSE(trace.contains(QStringLiteral("cue startup")));
    EXPECT_FALSE(trace.contains(QStringLiteral("analyzer asset")));
    // The coordinator waits for the microphone before loading anything.
    EXPECT_FALSE(trace.contains(QStringLiteral("engine load tiny.en")));
}

TEST_F(AppDelegateTest, FirstRunOpensOnboardingThenAnnouncesReadyOnce)
{
    // A first run: onboarding is not done, accessibility is not granted and there is no speech
    // model. The guide opens instead of the warm-up window, the permission prompt is skipped, and
    // the app becomes regular.
    defaults.remove(QStringLiteral("onboardingCompleted"));
    accessibility.trusted = false;
    modelInstalled = false;
    launch();
    EXPECT_TRUE(trace.contains(QStringLiteral("onboarding")));
    EXPECT_FALSE(trace.contains(QStringLiteral("warm-up")));
    EXPECT_FALSE(trace.contains(QStringLiteral("ask permissions")));
    EXPECT_TRUE(notifications.posted.isEmpty());
    EXPECT_TRUE(app->isRegularApplication());

    // Access granted while onboarding is still open: the poll does not announce.
    accessibility.trusted = true;
    queue.advance(PermissionPoll::interval);
    EXPECT_TRUE(notifications.posted.isEmpty());

    // Finishing the guide records completion, closes the guide, returns the app to non-regular and
    // posts the ready notice. A second finishOnboarding posts no second notice.
    shell.onboardingFinish();
    EXPECT_TRUE(defaults.boolForKey(QStringLiteral("onboardingCompleted")));
    EXPECT_FALSE(shell.onboardingOpen);
    EXPECT_FALSE(app->isRegularApplication());
    EXPECT_EQ(notifications.titles(), QStringList{QStringLiteral("Kiv is ready")});
    app->finishOnboarding();
    EXPECT_EQ(notifications.titles().count(QStringLiteral("Kiv is ready")), 1);
}

// The server is asked without waiting, so its answer may come after the launch: a server that
// shows no buttons is noted then, in words true for it as for a missing one.
TEST_F(AppDelegateTest, ANotificationServerWithoutButtonsIsNotedWhenItAnswers)
{
    TestSupport::LogCapture log;
    // Authorization is still undecided at launch, so no hint is shown until the server's answer
    // arrives.
    notifications.authorization = NotificationAuthorization::notDetermined;
    launch();
    queue.runPending();
    EXPECT_FALSE(app->showsNotificationHint());
    // The delegate left a callback for authorization changes; calling it plays the server
    // answering later.
    ASSERT_TRUE(notifications.authorizationChanged);
    // The server answers denied and shows no buttons, and both flags turn on.
    notifications.authorization = NotificationAuthorization::denied;
    notifications.serverWithoutButtons = true;
    notifications.authorizationChanged();
    EXPECT_TRUE(app->showsNotificationHint());
    EXPECT_TRUE(app->notificationServerShowsNoButtons());
    // Exactly one log line about the server, saying that questions go to the window.
    EXPECT_EQ(log.lines().filter(QStringLiteral("notification server")),
        QStringList{QStringLiteral("[KIV] no notification server here shows buttons; Kiv's questions show in its window")});
}

// Servers come and go while Kiv runs: the hint follows each one, and is gone while one shows buttons.
TEST_F(AppDelegateTest, TheNotificationHintFollowsTheServerAsItComesAndGoes)
{
    TestSupport::LogCapture log;
    notifications.authorization = NotificationAuthorization::denied;
    launch();
    queue.runPending();
    ASSERT_TRUE(notifications.authorizationChanged);
    // Counts statusChanged emissions so each change can be checked to reach the window.
    QSignalSpy changed(app.get(), &AppDelegate::statusChanged);
    struct Step {
        const char* what;
        NotificationAuthorization authorization;
        bool serverWithoutButtons;
        bool hint;
        bool noButtons;
    };
    // The first step repeats the launch state, so its emission count is not checked. A missing
    // server and one without buttons both show the hint, but only the second sets noButtons.
    const Step steps[] = {
        {"none at launch", NotificationAuthorization::denied, false, true, false},
        {"one without buttons comes", NotificationAuthorization::denied, true, true, true},
        {"one with buttons replaces it", NotificationAuthorization::authorized, false, false, false},
        {"it goes", NotificationAuthorization::denied, false, true, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        notifications.authorization = step.authorization;
        notifications.serverWithoutButtons = step.serverWithoutButtons;
        const qsizetype before = changed.count();
        notifications.authorizationChanged();
        EXPECT_EQ(app->showsNotificationHint(), step.hint);
        EXPECT_EQ(app->notificationServerShowsNoButtons(), step.noButtons);
        if (&step != &steps[0])
            EXPECT_EQ(changed.count(), before + 1) << "the window is told";
    }
    // Three lines for five states: a missing server and a server without buttons share one
    // wording, and only changes of wording appear.
    EXPECT_EQ(log.lines().filter(QStringLiteral("notification server")),
        (QStringList{QStringLiteral("[KIV] no notification server here shows buttons; Kiv's questions show in its window"),
            QStringLiteral("[KIV] a notification server with buttons is here; Kiv's questions go to it"),
            QStringLiteral("[KIV] no notification server here shows buttons; Kiv's questions show in its window")}));
}

// Without a tray, closing the last page would leave nothing of Kiv on screen.
// No notification server: a learned-word question is kept for the menu-bar window instead of
// being lost, and a one-time hint says why.
TEST_F(AppDelegateTest, WithoutANotificationServerQuestionsWaitInTheWindow)
{
    notifications.authorization = NotificationAuthorization::denied;
    launch();
    queue.runPending();
    EXPECT_TRUE(app->showsNotificationHint());
    VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
    // The vocabulary question is held on the delegate instead of posted. Answering yes clears it
    // and writes the word into the local vocabulary store.
    ASSERT_TRUE(coordinator.onSuggestVocabulary);
    coordinator.onSuggestVocabulary(QStringLiteral("kiev"), QStringLiteral("Kiv"));
    EXPECT_TRUE(notifications.posted.isEmpty());
    ASSERT_TRUE(app->heldVocabularySuggestion());
    EXPECT_EQ(app->heldVocabularySuggestion()->corrected, QStringLiteral("Kiv"));
    app->answerVocabularySuggestion(true);
    EXPECT_FALSE(app->heldVocabularySuggestion());
    bool learned = false;
    for (const VocabularyEntry& entry : vocabulary->entries())
        learned = learned || entry.corrected == QStringLiteral("Kiv");
    EXPECT_TRUE(learned);
    // So is the filler-word question.
    ASSERT_TRUE(coordinator.onSuggestFillerRemoval);
    // The filler-word question is held too; answering with the remove action turns on
    // removeFillerWords.
    coordinator.onSuggestFillerRemoval();
    EXPECT_FALSE(notifications.titles().contains(QStringLiteral("Remove filler words?")));
    ASSERT_TRUE(app->heldQuestion());
    EXPECT_EQ(app->heldQuestion()->title, QStringLiteral("Remove filler words?"));
    app->answerHeldQuestion(AppNotifications::fillerRemoveAction);
    EXPECT_FALSE(app->heldQuestion());
    EXPECT_EQ(defaults.boolValue(QStringLiteral("removeFillerWords")), true);

    // Dismissed once, for good.
    app->dismissNotificationHint();
    EXPECT_FALSE(app->showsNotificationHint());
    // After a relaunch the hint stays hidden, since the dismissal is kept in defaults. Removing
    // "notificationServerHintSeen" below undoes it for the last part of the test.
    app.reset();
    launch();
    queue.runPending();
    EXPECT_FALSE(app->showsNotificationHint());

    // With a server the question is a notification, as before.
    app.reset();
    defaults.remove(QStringLiteral("notificationServerHintSeen"));
    // With a server that shows buttons there is no hint, and the suggestion is posted as a
    // notification instead of held.
    notifications.authorization = NotificationAuthorization::authorized;
    launch();
    queue.runPending();
    EXPECT_FALSE(app->showsNotificationHint());
    app->voiceCoordinator().onSuggestVocabulary(QStringLiteral("kiev"), QStringLiteral("Kiv"));
    EXPECT_EQ(notifications.titles().last(), QStringLiteral("Add “Kiv” to your vocabulary?"));
    EXPECT_FALSE(app->heldVocabularySuggestion());
}

TEST_F(AppDelegateTest, FinishingOnboardingWithoutATrayShowsTheMenuBarWindowOnce)
{
    // Runs the same flow with and without a tray. Only a trayless desktop gets the menu-bar window
    // after onboarding, and only at that moment, not at later launches.
    for (bool tray : {true, false}) {
        app.reset();
        defaults.remove(QStringLiteral("onboardingCompleted"));
        shell.hasTray = tray;
        launch();
        trace.clear();
        shell.onboardingFinish();
        EXPECT_EQ(trace.count(QStringLiteral("menu-bar window")), tray ? 0 : 1) << tray;
        // A later start of an onboarded Kiv opens nothing by itself.
        app.reset();
        trace.clear();
        launch();
        EXPECT_FALSE(trace.contains(QStringLiteral("menu-bar window"))) << tray;
    }
}

TEST_F(AppDelegateTest, FinishingOnboardingWithoutAccessibilityLeavesReadyToThePoll)
{
    defaults.remove(QStringLiteral("onboardingCompleted"));
    // Finishing the guide without accessibility posts nothing; the ready notice waits until the
    // poll finds access granted.
    accessibility.trusted = false;
    launch();
    shell.onboardingFinish();
    EXPECT_TRUE(notifications.posted.isEmpty());
    accessibility.trusted = true;
    queue.advance(PermissionPoll::interval);
    EXPECT_EQ(notifications.titles(), QStringList{QStringLiteral("Kiv is ready")});
}

TEST_F(AppDelegateTest, ClosingOnboardingRestoresTheDockChoiceAndKeepsItUnfinished)
{
    defaults.remove(QStringLiteral("onboardingCompleted"));
    launch();
    ASSERT_TRUE(app->isRegularApplication());
    // Plays the user closing the guide unfinished: the window is marked closed before the callback
    // runs. The app returns to non-regular once pending work runs.
    shell.onboardingOpen = false;
    shell.onboardingClosed();
    queue.runPending();
    EXPECT_FALSE(app->isRegularApplication());
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("onboardingCompleted")));
}

TEST_F(AppDelegateTest, UntrustedLaunchAsksForAccessibility)
{
    // An untrusted launch logs that fact, posts the accessibility request and sets the status
    // label to say access is off.
    accessibility.trusted = false;
    TestSupport::LogCapture lines;
    launch();
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PERM] accessibilityTrusted=false")));
    EXPECT_EQ(notifications.titles(), QStringList{QStringLiteral("Kiv needs Accessibility access")});
    EXPECT_EQ(app->menuBarStatus().label, QStringLiteral("Accessibility access off"));
}

TEST_F(AppDelegateTest, CleanupIsPreloadedAfterInitialisationUnlessTurnedOff)
{
    // With the cleanup key absent, cleanup counts as on, and its preload follows the engine load
    // as the last launch step. Set to false, cleanup is never preloaded.
    defaults.remove(QStringLiteral("cleanupTranscriptions"));
    modelInstalled = true;
    launch();
    ASSERT_GE(trace.size(), 2);
    EXPECT_EQ(trace.mid(trace.size() - 2),
        (Trace{QStringLiteral("engine load tiny.en"), QStringLiteral("preload cleanup")}));
    app.reset();
    trace.clear();
    defaults.setBool(QStringLiteral("cleanupTranscriptions"), false);
    launch();
    EXPECT_FALSE(trace.contains(QStringLiteral("preload cleanup")));
}

TEST_F(AppDelegateTest, WarmUpWindowOnlyWhileTheSpeechModelIsMissing)
{
    struct Case {
        std::optional<bool> cleanup;
        bool installed;
        bool shown;
    };
    // The cleanup and rewriting models are optional: their absence opens nothing at a start.
    const Case cases[] = {
        {false, true, false},
        {false, false, true},
        {std::nullopt, true, false},
        {true, true, false},
        {true, false, true},
    };
    // Each case launches a fresh delegate; the warm-up window depends only on whether the speech
    // model is installed, whatever the cleanup setting.
    for (const Case& c : cases) {
        if (c.cleanup)
            defaults.setBool(QStringLiteral("cleanupTranscriptions"), *c.cleanup);
        else
            defaults.remove(QStringLiteral("cleanupTranscriptions"));
        modelInstalled = c.installed;
        trace.clear();
        launch();
        EXPECT_EQ(trace.contains(QStringLiteral("warm-up")), c.shown) << c.cleanup.value_or(true) << c.installed;
        app.reset();
    }
}

TEST_F(AppDelegateTest, SettingsWindowIsMadeOnceAndSwitchesSection)
{
    launch();
    // Collects the section requests posted on the default notification center while settings is
    // shown.
    QList<QVariant> sections;
    QObject::connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, app.get(),
        [&](const QString& name, const QVariant& object) {
            if (name == NotificationName::settingsOpenSection)
                sections << object;
        });
    // Opening settings makes the app regular; without a section, nothing is posted even after
    // pending work runs.
    app->showSettings();
    EXPECT_TRUE(app->isRegularApplication());
    queue.runPending();
    EXPECT_TRUE(sections.isEmpty());
    app->showSettings(SettingsSection::logs);
    EXPECT_TRUE(sections.isEmpty());  // only once the window is up
    // The section is posted only once queued work runs after the window is shown, and the existing
    // window is reused rather than made again.
    queue.runPending();
    ASSERT_EQ(sections.size(), 1);
    EXPECT_EQ(sections.first().value<SettingsSection>(), SettingsSection::logs);
    EXPECT_EQ(shell.settingsCreated, 1);

    // Closing settings returns the app to non-regular only after queued work runs, unless
    // showInDock is set.
    shell.userClosesSettings();
    EXPECT_TRUE(app->isRegularApplication());
    queue.runPending();
    EXPECT_FALSE(app->isRegularApplication());

    defaults.setBool(QStringLiteral("showInDock"), true);
    app->showSettings();
    shell.userClosesSettings();
    queue.runPending();
    EXPECT_TRUE(app->isRegularApplication());
}

TEST_F(AppDelegateTest, AppearanceReachesTheWindowsWhenApplied)
{
    launch();
    // dark is true in the fixture, so the shell starts dark; applyAppearance reads the hook again.
    EXPECT_TRUE(shell.dark);
    dark = false;
    app->applyAppearance();
    EXPECT_FALSE(shell.dark);
}

TEST_F(AppDelegateTest, DictationKeyDrivesTheSessionAndTheCard)
{
    launch();
    ASSERT_NE(shell.panel, nullptr);
    VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
    pressFn();
    // Holding the dictation key starts listening, shows the card, plays the activation cue and
    // starts the mode-key tap.
    ASSERT_EQ(coordinator.state().kind, State::listening) << coordinator.state().text.toStdString();
    EXPECT_TRUE(shell.panel->visible);
    EXPECT_TRUE(trace.contains(QStringLiteral("cue activation")));
    EXPECT_TRUE(app->modeKeyTap().isRunning());
    EXPECT_TRUE(app->isDictating());

    // Shift while held moves the mode one step.
    const DictationMode before = coordinator.selectedMode();
    // Shift is pressed with the function flag still set, which steps the mode. Shift is then
    // released while the dictation key stays held.
    keys.changeFlags(ModifierFlag::function | ModifierFlag::shift, VirtualKey::shift);
    queue.runPending();
    EXPECT_NE(coordinator.selectedMode(), before);
    keys.changeFlags(ModifierFlag::function, VirtualKey::shift);
    queue.runPending();

    // Our own paste is not the user typing; a letter is.
    typeKey(9, QStringLiteral("v"), KeyEvents::syntheticMarker);
    EXPECT_EQ(coordinator.state().kind, State::listening);
    TestSupport::LogCapture lines;
    // Code 9 is VirtualKey::v and code 0 is VirtualKey::a; the cancel is logged with its key code
    // as reason=typing key=0.
    typeKey(0, QStringLiteral("a"));
    EXPECT_EQ(coordinator.state().kind, State::idle);
    EXPECT_FALSE(shell.panel->visible);
    EXPECT_TRUE(lines.contains(QStringLiteral("reason=typing key=0"))) << lines.lines().join(QLatin1Char('\n')).toStdString();
    // Releasing the key after the cancel stops the mode-key tap.
    releaseFn();
    EXPECT_FALSE(app->modeKeyTap().isRunning());
}

TEST_F(AppDelegateTest, EscapeCancelsTheDictationAndHidesTheCard)
{
    launch();
    pressFn();
    ASSERT_EQ(app->voiceCoordinator().state().kind, State::listening);
    TestSupport::LogCapture lines;
    // Escape from the keyboard cancels with reason=escape.
    typeKey(VirtualKey::escape, QStringLiteral("\x1b"));
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
    EXPECT_FALSE(shell.panel->visible);
    EXPECT_TRUE(lines.contains(QStringLiteral("reason=escape")));
    releaseFn();
    queue.advance(1.0);
    // The card's own Escape goes the same way.
    pressFn();
    ASSERT_TRUE(shell.panel->visible);
    shell.onEscape();
    EXPECT_FALSE(shell.panel->visible);
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
    releaseFn();
    queue.advance(1.0);
    // An Escape another window passes on (the guide's) says whether the card took it.
    EXPECT_FALSE(app->dismissOverlayViaEscape());
    pressFn();
    ASSERT_TRUE(shell.panel->visible);
    // With the card up, the same call takes the Escape, hides the card and ends the round.
    EXPECT_TRUE(app->dismissOverlayViaEscape());
    EXPECT_FALSE(shell.panel->visible);
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
}

TEST_F(AppDelegateTest, OpeningSettingsDuringADictationCancelsIt)
{
    launch();
    pressFn();
    ASSERT_EQ(app->voiceCoordinator().state().kind, State::listening);
    TestSupport::LogCapture lines;
    // Showing settings mid-round cancels the round with reason=settings-or-onboarding.
    app->showSettings();
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
    EXPECT_FALSE(shell.panel->visible);
    EXPECT_TRUE(lines.contains(QStringLiteral("reason=settings-or-onboarding")));
}

TEST_F(AppDelegateTest, MenuEntryStartsAndStopsADictation)
{
    launch();
    // The menu entry toggles: the first call starts listening and the second ends it.
    app->toggleMenuDictation();
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::listening);
    app->toggleMenuDictation();
    EXPECT_NE(app->voiceCoordinator().state().kind, State::listening);
}

TEST_F(AppDelegateTest, NothingReachesTheDelegateAfterTermination)
{
    launch();
    // After termination no key monitor remains, and the dictation key starts nothing. The
    // permission poll posts nothing, even over ten intervals with access lost.
    app->applicationWillTerminate();
    EXPECT_EQ(keys.monitorsOf(KeyEvents::keyDownMask), 0);
    EXPECT_EQ(keys.monitorsOf(KeyEvents::flagsChangedMask), 0);
    pressFn();
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
    accessibility.trusted = false;
    queue.advance(10 * PermissionPoll::interval);
    EXPECT_TRUE(notifications.posted.isEmpty());
    // A command that reaches it meanwhile hears that Kiv is ending, a stop as much as a start.
    for (const DictationCommand command : {DictationCommand::start, DictationCommand::stop, DictationCommand::toggle}) {
        std::optional<DictationCommandAnswer> answer;
        // Each answer arrives before performDictationCommand returns, whether the command is a
        // start, a stop or a toggle.
        app->performDictationCommand(command, [&answer](const DictationCommandAnswer& a) { answer = a; });
        ASSERT_TRUE(answer);
        EXPECT_EQ(DictationCommandWire::describe(*answer), QStringLiteral("Kiv is ending."));
    }
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::idle);
}

TEST_F(AppDelegateTest, LostAndRegainedAccessibilityRebuildsTheDictationKey)
{
    launch();
    // Losing access is noticed within one poll interval and posts the request.
    accessibility.trusted = false;
    queue.advance(PermissionPoll::interval);
    EXPECT_EQ(notifications.titles(), QStringList{QStringLiteral("Kiv needs Accessibility access")});
    trace.clear();
    accessibility.trusted = true;
    // Regaining access rebuilds the flags monitor and posts the restored notice, and the dictation
    // key works again.
    queue.advance(PermissionPoll::interval);
    EXPECT_TRUE(trace.contains(QStringLiteral("monitor flags")));
    EXPECT_EQ(keys.monitorsOf(KeyEvents::flagsChangedMask), 1);  // the old recogniser is gone
    EXPECT_EQ(notifications.titles().last(), QStringLiteral("Kiv — Accessibility restored"));
    pressFn();
    EXPECT_EQ(app->voiceCoordinator().state().kind, State::listening);
}

TEST_F(AppDelegateTest, SessionCallbacksAndNotificationActionsAreWired)
{
    launch();
    VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
    // Each coordinator callback posts its notification with the titles shown.
    ASSERT_TRUE(coordinator.onLearnedWord);
    coordinator.onLearnedWord(QStringLiteral("Kiv"));
    EXPECT_EQ(notifications.titles().last(), QStringLiteral("Added “Kiv” to your vocabulary"));
    coordinator.onLowQualityMic();
    EXPECT_EQ(notifications.titles().last(), QStringLiteral("Low-quality microphone"));
    coordinator.onSuggestFillerRemoval();
    EXPECT_EQ(notifications.titles().last(), QStringLiteral("Remove filler words?"));

    NotificationResponse open;
    // Responding with this action identifier opens settings.
    open.actionIdentifier = QStringLiteral("KIV_OVERLAY_OPEN_SETTINGS");
    notifications.respond(open);
    EXPECT_TRUE(shell.settingsOpen);
}

// Where Kiv cannot type (no keys to post), a dictation's text always reaches the user on the copy
// card, with the welcome guide open as without it.
TEST_F(AppDelegateTest, ADictationThatCannotBePastedShowsTheCopyCardWithTheGuideOpenOrClosed)
{
    for (const bool guideOpen : {true, false}) {
        SCOPED_TRACE(guideOpen ? "guide open" : "guide closed");
        // onboardingCompleted is false only in the guide-open pass, so the guide is up while the
        // round runs.
        defaults.setBool(QStringLiteral("onboardingCompleted"), !guideOpen);
        // Keys cannot be posted at all, so no paste can happen.
        keys.available = false;
        keys.pastes = 0;
        launch();
        ASSERT_EQ(shell.onboardingOpen, guideOpen);
        VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
        app->toggleMenuDictation();
        ASSERT_EQ(coordinator.state().kind, State::listening) << coordinator.state().text.toStdString();
        ASSERT_TRUE(microphone);
        // One second of speech is fed, then the clock moves a second before the menu toggle stops
        // the round.
        microphone->feed(speech(1.0));
        queue.advance(1.0);
        app->toggleMenuDictation();
        // Recognition runs on the real event loop; this waits up to five seconds for the state to
        // leave transcribing.
        ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator.state().kind != State::transcribing; }, 5000))
            << "outcome " << int(coordinator.lastOutcome());
        // Past the restore deadline the round has settled as completed, with no paste and its text
        // on the copy card.
        queue.advance(VoiceSessionCoordinator::restoreDeadline + 0.1);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_EQ(coordinator.state(), State::makeCompleted(QStringLiteral("hello")));
        ASSERT_TRUE(coordinator.copyPrompt());
        EXPECT_EQ(coordinator.copyPrompt()->text, QStringLiteral("hello"));
        EXPECT_TRUE(shell.panel->visible) << "the text went nowhere the user sees";
        // The copy prompt waits for the user: the idle timer leaves it up.
        queue.advance(OverlayPresenter::idleDismissDelay * 2);
        EXPECT_TRUE(shell.panel->visible);
        app.reset();
        // The fake's guide flag is cleared by hand so the next pass's check on onboardingOpen
        // reflects only its own launch.
        shell.onboardingOpen = false;
    }
}

// `kiv --stop` answers once its dictation has ended, with what became of the text; a round that
// takes too long is answered with words true whatever comes.
TEST_F(AppDelegateTest, TheStopCommandAnswersWithWhatBecameOfTheText)
{
    using Kind = DictationCommandAnswer::Kind;
    // A trusted focused element with nothing focused, used when no field should be focused.
    auto noField = std::make_shared<FakeFocusedElement>();
    noField->trusted = true;  // and nothing focused, no application in front
    struct Case {
        const char* name;
        bool canType = true;
        bool delivers = true;
        bool fieldFocused = true;
        bool spoken = true;
        double seconds = 1.0;
        bool slow = false;
        Kind kind = Kind::stoppedTyped;
        const char* printed = "";
    };
    // Each case sets what the keys, focus and audio do, and the answer kind and printed words
    // expected. 1.0 s of silence gives "heard nothing", while 2.5 s gives the "Didn't catch that"
    // wording. A held recognition is answered with the plain stopped kind.
    const Case cases[] = {
        {"into the field", true, true, true, true, 1.0, false, Kind::stoppedTyped,
            "Kiv stopped listening; the text was typed into the focused field."},
        {"no field focused", true, true, false, true, 1.0, false, Kind::stoppedToCard,
            "Kiv stopped listening; its card offers the text to copy."},
        {"cannot type here", false, true, true, true, 1.0, false, Kind::stoppedToCard,
            "Kiv stopped listening; its card offers the text to copy."},
        {"paste keys refused", true, false, true, true, 1.0, false, Kind::stoppedToCard,
            "Kiv stopped listening; its card offers the text to copy."},
        {"short silence", true, true, true, false, 1.0, false, Kind::stoppedNothing,
            "Kiv stopped listening; it heard nothing to insert."},
        {"long silence", true, true, true, false, 2.5, false, Kind::stoppedNothing,
            "Kiv stopped listening; nothing was inserted: Didn't catch that"},
        {"slow recognition", true, true, true, true, 3.0, true, Kind::stopped,
            "Kiv stopped listening; it is still working on what it heard."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keys.available = c.canType;
        keys.delivers = c.delivers;
        // Refused before its V went out: a V that went out is judged by whether it arrived.
        keys.typesLater = !c.delivers;
        keys.pastes = 0;
        holdRecognition = c.slow;
        heldRecognitions.clear();
        // Installed for this pass: noField when no field should be focused, otherwise nullptr.
        const TestSupport::ScopedShared<FocusedElement> focus{c.fieldFocused ? nullptr : noField};
        launch();
        std::optional<DictationCommandAnswer> started;
        app->performDictationCommand(DictationCommand::start, [&](const DictationCommandAnswer& a) { started = a; });
        ASSERT_TRUE(started);
        ASSERT_EQ(started->kind, Kind::started);
        // Either speech or the same length of zeros, for the case's number of seconds.
        microphone->feed(c.spoken ? speech(c.seconds) : std::vector<float>(std::size_t(c.seconds * 48000), 0.0f));
        queue.advance(c.seconds);
        std::optional<DictationCommandAnswer> answer;
        const double stoppedAt = queue.now();
        app->performDictationCommand(DictationCommand::stop, [&](const DictationCommandAnswer& a) { answer = a; });
        // Kiv's clock runs only as the test moves it; the round's own work runs on the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] {
            // Each wait step moves the fake clock 0.05 s until the answer comes, within 20 s of
            // real time.
            if (!answer)
                queue.advance(0.05);
            return answer.has_value();
        }, 20000)) << "no answer";
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, c.kind);
        // The answer survives a round trip through the wire format unchanged.
        EXPECT_EQ(DictationCommandWire::parseAnswer(DictationCommandWire::answer(*answer)), *answer);
        EXPECT_EQ(DictationCommandWire::describe(*answer), QString::fromUtf8(c.printed));
        VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
        if (c.slow) {
            // A slow round is answered no sooner than stopAnswerLimit after the stop.
            EXPECT_GE(queue.now() - stoppedAt, AppDelegate::stopAnswerLimit);
            // The round ends before its coordinator goes.
            for (const auto& held : heldRecognitions)
                held->finish();
            EXPECT_TRUE(QTest::qWaitFor([&] { return !coordinator.dictationInFlight(); }, 20000));
        } else {
            // What it said is what happened.
            EXPECT_EQ(coordinator.copyPrompt().has_value(), c.kind == Kind::stoppedToCard);
            // There is one paste only when typing is possible, the keys are delivered, a field is
            // focused and there was speech.
            EXPECT_EQ(keys.pastes, c.canType && c.delivers && c.fieldFocused && c.spoken ? 1 : 0);
        }
        app.reset();
    }
}

// A stop whose answer waits while a second round starts: each answer says what became of its own
// round's text, and the first round's text, whose paste was not seen to arrive, gets the card once
// the second round has put its own text in.
TEST_F(AppDelegateTest, EachRoundHasItsOwnStopAnswerAndItsOwnCard)
{
    using Kind = DictationCommandAnswer::Kind;
    // The two rounds recognise different words, so the card's text shows which round it came from.
    recognitions = {QStringLiteral("first words"), QStringLiteral("second words")};
    launch();
    VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
    std::optional<DictationCommandAnswer> started, first, second;
    const auto send = [&](DictationCommand command, std::optional<DictationCommandAnswer>& answer) {
        app->performDictationCommand(command, [&answer](const DictationCommandAnswer& a) { answer = a; });
    };
    send(DictationCommand::start, started);
    ASSERT_EQ(started->kind, Kind::started);
    microphone->feed(speech(1.0));
    queue.advance(1.0);
    // The field never reads the clipboard: the first paste is not seen to arrive.
    pasteboard.taken = false;
    send(DictationCommand::stop, first);
    // Waits for the first paste to go out; its verdict is still open, so the first stop has no
    // answer yet.
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys.pastes == 1; }, 20000));
    EXPECT_FALSE(first) << "the paste is still being judged";

    // The second round starts before the first paste's verdict, and records past it.
    started.reset();
    // The second round starts and takes two seconds of speech; the first answer has to arrive
    // while this round still records.
    send(DictationCommand::start, started);
    ASSERT_EQ(started->kind, Kind::started);
    microphone->feed(speech(2.0));
    queue.advance(2.0);
    ASSERT_EQ(coordinator.state().kind, State::listening) << "the second round still records";
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, 2000)) << "the first round is over";
    // This time the clipboard is taken, so the second paste is seen to arrive.
    pasteboard.taken = true;
    send(DictationCommand::stop, second);
    EXPECT_TRUE(QTest::qWaitFor([&] {
        if (!second || !first)
            queue.advance(0.05);
        return second && first;
    }, 20000)) << "no answer";
    ASSERT_TRUE(first && second);
    // The first round went to the card and the second was typed; both pastes went out.
    EXPECT_EQ(*first, (DictationCommandAnswer{Kind::stoppedToCard, {}}));
    EXPECT_EQ(*second, (DictationCommandAnswer{Kind::stoppedTyped, {}}));
    EXPECT_EQ(keys.pastes, 2);
    // What the first answer promised: its text on the card, which is up.
    ASSERT_TRUE(coordinator.copyPrompt());
    // Matched on "irst words" so the check holds whether or not the first letter was capitalised.
    EXPECT_TRUE(coordinator.copyPrompt()->text.contains(QStringLiteral("irst words")))
        << coordinator.copyPrompt()->text.toStdString();
    EXPECT_TRUE(shell.panel->visible);
}

// A second start after a dictation was pasted opens the window again: the state that stays
// transcribing after an insertion is no dictation under way.
TEST_F(AppDelegateTest, ALaterStartAfterAPastedDictationOpensTheWindow)
{
    // With no tray, the only target for bringForward is the menu-bar window.
    shell.hasTray = false;
    launch();
    VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
    pressFn();
    ASSERT_EQ(coordinator.state().kind, State::listening);
    microphone->feed(speech(1.0));
    queue.advance(1.0);
    releaseFn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return keys.pastes == 1; }, 5000));
    // After the paste the state stays transcribing with outcome inserted, and bringForward must
    // not treat that as a round in progress.
    EXPECT_EQ(coordinator.state().kind, State::transcribing);
    EXPECT_EQ(coordinator.lastOutcome(), VoiceSessionCoordinator::CompletionOutcome::inserted);
    queue.advance(VoiceSessionCoordinator::restoreDeadline + 0.1);
    trace.clear();
    TestSupport::LogCapture lines;
    // Opens the menu-bar window and logs no "nothing opened" line.
    app->bringForward();
    EXPECT_EQ(trace, Trace{QStringLiteral("menu-bar window")});
    EXPECT_FALSE(lines.contains(QStringLiteral("nothing opened")));
}

TEST_F(AppDelegateTest, ALaterStartBringsTheRightWindowForward)
{
    shell.hasTray = false;
    launch();
    trace.clear();
    app->bringForward();
    // With nothing open, bringForward opens the menu-bar window with or without a tray; with
    // settings open it raises settings instead.
    EXPECT_EQ(trace, Trace{QStringLiteral("menu-bar window")});

    app.reset();
    shell.hasTray = true;
    launch();
    trace.clear();
    app->bringForward();
    EXPECT_EQ(trace, Trace{QStringLiteral("menu-bar window")});
    app->showSettings();
    trace.clear();
    app->bringForward();
    EXPECT_EQ(trace, Trace{QStringLiteral("raise")});

    // During a dictation with a tray nothing may take the keyboard from the field.
    shell.userClosesSettings();
    pressFn();
    ASSERT_EQ(app->voiceCoordinator().state().kind, State::listening);
    trace.clear();
    // With a tray and a round listening, bringForward does nothing at all.
    app->bringForward();
    EXPECT_TRUE(trace.isEmpty()) << trace.join(QLatin1Char(',')).toStdString();

    // Without one, the window is the only way to stop it.
    app.reset();
    shell.hasTray = false;
    launch();
    pressFn();
    ASSERT_EQ(app->voiceCoordinator().state().kind, State::listening);
    trace.clear();
    // Without a tray it still opens the menu-bar window mid-round.
    app->bringForward();
    EXPECT_EQ(trace, Trace{QStringLiteral("menu-bar window")});
}

}  // namespace

namespace {

// The model store's reload goes through the delegate and answers with the engine's state.
TEST_F(AppDelegateTest, ModelReloadAnswersWithTheEngineState)
{
    // The model host variable is set for this test and unset at its end.
    qputenv("KIV_MODEL_HOST", "http://127.0.0.1:1/models");
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    // Installs a fake runtime as the shared one for this test's scope.
    const TestSupport::ScopedShared<WhisperRuntime> sharedWhisperRuntime{runtime};
    launch();
    ASSERT_TRUE(modelReload);
    // The next create fails, so the first reload resolves false and the status shows the failure
    // with settings as the remedy. The second reload succeeds, and the status returns to Ready.
    runtime->failNextCreate(QStringLiteral("The model folder is incomplete."));
    EXPECT_FALSE(QCoro::waitFor(modelReload()));
    EXPECT_EQ(app->menuBarStatus().label, QStringLiteral("Model failed to load"));
    EXPECT_EQ(app->menuBarStatus().remedy, MenuBarRemedy::kivSettings);
    EXPECT_TRUE(QCoro::waitFor(modelReload()));
    EXPECT_EQ(app->menuBarStatus().label, QStringLiteral("Ready"));
    app.reset();
    qunsetenv("KIV_MODEL_HOST");
}

}  // namespace

// A stop whose answer waits for the verdict, and an Escape 0.4 s after it that takes the focus
// from a field that takes no words (to the card, or another window): the answer says what became
// of the text, whichever moment the Escape met. The field the paste went to tells whether it
// arrived, not whatever has the focus at the verdict.
TEST_F(AppDelegateTest, AnEscapeAfterTheStopLeavesItsAnswerTrue)
{
    using Kind = DictationCommandAnswer::Kind;
    // One focus source whose focused element the test swaps: first a settable empty field that
    // never shows pasted words, then a button with no caret.
    auto focus = std::make_shared<FakeFocusedElement>();
    auto digits = std::make_shared<FakeAccessibleElement>();
    digits->identity = 1;
    digits->settable = true;
    digits->text = QString();  // a paste of words never shows in it
    digits->selection = 0;
    auto elsewhere = std::make_shared<FakeAccessibleElement>();
    elsewhere->identity = 2;
    elsewhere->roleValue = ElementRole::button;  // no caret to read
    focus->trusted = true;
    const TestSupport::ScopedShared<FocusedElement> installed{focus};
    struct Case {
        const char* name;
        bool slowRecognition;  // still recognising at the Escape
        bool keysLate;         // the paste keys still on their way at the Escape
        Kind answer;
    };
    // Escape comes at three moments: during recognition, when nothing is pasted or inserted; after
    // the paste went out; and while the paste keys are held. In the last two the card gets the
    // text, because the field the paste went to never showed it.
    for (const Case& c : {Case{"while recognising", true, false, Kind::stoppedNothing},
             Case{"after the paste went out", false, false, Kind::stoppedToCard},
             Case{"while the keys are on their way", false, true, Kind::stoppedToCard}}) {
        SCOPED_TRACE(c.name);
        focus->focused = digits;
        holdRecognition = c.slowRecognition;
        heldRecognitions.clear();
        // holdDelivery keeps the paste keys pending until answerDelivery releases them.
        keys.holdDelivery = c.keysLate;
        keys.pendingDelivery = {};
        keys.pastes = 0;
        launch();
        VoiceSessionCoordinator& coordinator = app->voiceCoordinator();
        std::optional<DictationCommandAnswer> started, stopped;
        app->performDictationCommand(DictationCommand::start, [&](const DictationCommandAnswer& a) { started = a; });
        ASSERT_EQ(started->kind, Kind::started);
        microphone->feed(speech(1.0));
        queue.advance(1.0);
        app->performDictationCommand(DictationCommand::stop, [&](const DictationCommandAnswer& a) { stopped = a; });
        // Fifty real milliseconds let the stop start its work before the fake clock moves 0.4 s to
        // the Escape.
        QTest::qWait(50);
        queue.advance(0.4);
        typeKey(VirtualKey::escape, QStringLiteral("\x1b"));
        // The focus moves to the button after the Escape, so the verdict must read the field the
        // paste went to.
        focus->focused = elsewhere;
        for (const auto& held : heldRecognitions)
            held->finish();
        if (c.keysLate)
            keys.answerDelivery(true);
        EXPECT_TRUE(QTest::qWaitFor([&] {
            if (!stopped)
                queue.advance(0.05);
            return stopped.has_value();
        }, 20000)) << "no answer";
        ASSERT_TRUE(stopped);
        EXPECT_EQ(stopped->kind, c.answer) << DictationCommandWire::describe(*stopped).toStdString();
        // A round stopped while recognising never pastes; the other two paste once.
        EXPECT_EQ(keys.pastes, c.slowRecognition ? 0 : 1);
        if (c.answer == Kind::stoppedToCard) {
            // What the answer promised: the text on the card, which is up.
            ASSERT_TRUE(coordinator.copyPrompt());
            EXPECT_EQ(coordinator.copyPrompt()->text, QStringLiteral("hello"));
            EXPECT_TRUE(shell.panel->visible);
        }
        app.reset();
    }
}
