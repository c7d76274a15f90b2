/*
 * Assembles the application from an Environment of services, filling every missing member with a
 * process-wide default, and builds the coordinator, its control and the notification layer at
 * construction. Launch then wires the overlay presenter, push-to-talk, the mode key tap, the
 * permission poll and the notification handlers, in an order where each piece exists before the
 * next one takes it by reference. Deferred callbacks hold a weak pointer to m_alive and do nothing
 * once it has expired. When no notification server shows buttons, vocabulary suggestions and
 * questions are held for the window. Every state change the window or menu shows ends in
 * statusChanged.
 */
#include "app/AppDelegate.h"

#include "app/AppNotifications.h"
#include "app/AppShell.h"
#include "app/CoordinatorControl.h"
#include "app/DictationControl.h"
#include "app/OverlayPresenter.h"
#include "app/PermissionPoll.h"
#include "app/PushToTalk.h"
#include "app/SettingsSection.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/Lifetime.h"
#include "core/Log.h"
#include "core/MainQueue.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/FocusedElement.h"
#include "platform/KeyEvents.h"
#include "platform/Notifications.h"
#include "platform/RouteChanges.h"
#include "platform/SpeechAnalyzer.h"
#include "platform/SystemSettings.h"
#include "speech/AppleAnalyzerEngine.h"
#include "speech/ModelStore.h"
#include "system/ApplicationMover.h"
#include "system/ModeKeyTap.h"
#include "system/PermissionsService.h"
#include "system/SoundService.h"
#include "text/TranscriptCleaner.h"
#include "vocabulary/TranscriptionModel.h"

#include <QPointer>
#include <cstdio>

namespace {
// Set at launch, and cleared by the destructor only while it still points at that instance;
// shared() gives null before launch.
AppDelegate* g_shared = nullptr;

const QString onboardingCompletedKey = QStringLiteral("onboardingCompleted");

// Any answer but notDetermined means the user was already asked, whether the answer was granted or
// denied. Launch uses it to keep the analyzer asset download and the start-up cue from users not
// yet prompted.
bool microphoneAsked(MicrophoneAuthorization authorization)
{
    return authorization != MicrophoneAuthorization::notDetermined;
}

// Dropped by the caller; runs to its end on its own.
QCoro::Task<> initializeThenPreload(QPointer<VoiceSessionCoordinator> coordinator, UserDefaults* defaults,
    std::function<void()> preloadCleanup)
{
    co_await coordinator->initialize();
    // The QPointer turns null if the coordinator was deleted during initialization; then nothing
    // further runs, the cleanup preload included.
    if (!coordinator)
        co_return;
    const SpeechToTextService::State engine = coordinator->speechToTextService().state();
    if (engine == SpeechToTextService::State::ready) {
        Log::line(QStringLiteral("[KIV] ready to dictate"));
    } else {
        Log::line(QStringLiteral("[KIV] speech engine after start-up: ") + engine.description());
        // Not ready yet (still loading, or waiting for its model): the moment it can dictate is
        // worth a line too.
        SpeechToTextService* service = &coordinator->speechToTextService();
        // The connection is kept in a shared pointer that the lambda captures, so the lambda can
        // disconnect itself after the first ready state. Using service as the context removes the
        // connection together with the service.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(service, &SpeechToTextService::stateChanged, service, [service, once] {
            if (service->state() != SpeechToTextService::State::ready)
                return;
            Log::line(QStringLiteral("[KIV] ready to dictate"));
            QObject::disconnect(*once);
        });
    }
    // Absent counts as on.
    if (defaults->boolValue(QStringLiteral("cleanupTranscriptions")).value_or(true) && preloadCleanup)
        preloadCleanup();
}

// Awaits the given task inside a coroutine whose result callers drop, so fire-and-forget calls
// need no await of their own.
QCoro::Task<> ignoreResult(QCoro::Task<> task) { co_await std::move(task); }
}  // namespace

// processEnvironment runs in the initializer, so every member built below already sees complete
// services. The control and notifications take references, so the coordinator and the services
// must exist first. Both the session's and the engine's state changes re-emit statusChanged.
AppDelegate::AppDelegate(Environment environment, QObject* parent)
    : QObject(parent)
    , m_env(processEnvironment(std::move(environment)))
{
    m_modeKeyTap = std::make_unique<ModeKeyTap>(*m_env.keys, *m_env.queue);
    m_coordinator = m_env.makeCoordinator();
    m_control = std::make_unique<CoordinatorControl>(*m_coordinator);
    m_notifications = std::make_unique<AppNotifications>(*m_env.notifications, *m_env.defaults, *m_env.queue);
    connect(m_coordinator.get(), &VoiceSession::stateChanged, this, &AppDelegate::statusChanged);
    connect(&m_coordinator->speechToTextService(), &SpeechToTextService::stateChanged, this,
        &AppDelegate::statusChanged);
}

AppDelegate::~AppDelegate()
{
    *m_alive = false;
    // Does nothing if launch never finished or termination already ran.
    applicationWillTerminate();
    // The key handlers point at the presenter; they go first.
    m_pushToTalk.reset();
    // The presenter was given the panel's raw pointer, so it is released before the panel.
    m_presenter.reset();
    m_panel.reset();
    if (g_shared == this)
        g_shared = nullptr;
}

AppDelegate* AppDelegate::shared() { return g_shared; }

bool AppDelegate::isRunningUnitTests() { return !qEnvironmentVariableIsEmpty(testHostVariable); }

// Each null member gets its process-wide default and each supplied member is kept, so a caller can
// inject any subset.
AppDelegate::Environment AppDelegate::processEnvironment(Environment e)
{
    if (!e.defaults)
        e.defaults = &UserDefaults::standard();
    if (!e.queue)
        e.queue = &MainQueue::shared();
    if (!e.keys)
        e.keys = &KeyEvents::shared();
    if (!e.accessibility)
        e.accessibility = &FocusedElement::shared();
    if (!e.audio)
        e.audio = AudioDevices::shared().get();
    if (!e.notifications)
        e.notifications = &Notifications::shared();
    if (!e.makeCoordinator)
        e.makeCoordinator = [] { return std::make_unique<VoiceSessionCoordinator>(); };
    if (!e.migrateRetiredModel)
        e.migrateRetiredModel = [] { TranscriptionModel::migrateRetiredModelIfNeeded(); };
    if (!e.moveToApplicationsIfNeeded)
        e.moveToApplicationsIfNeeded = [] { return ApplicationMover::offerMoveToApplicationsIfNeeded(); };
    if (!e.analyzerAvailable)
        e.analyzerAvailable = [] { return SpeechAnalyzer::shared() && SpeechAnalyzer::shared()->isAvailable(); };
    if (!e.ensureAnalyzerAsset)
        e.ensureAnalyzerAsset = [] { ignoreResult(AppleAnalyzerEngine::shared().ensureAssetInstalled()); };
    if (!e.touchModelStore) {
        e.touchModelStore = [](std::function<QCoro::Task<bool>()> reload) {
            // The model store's reload hook returns no value, so the bool from reload is awaited
            // and dropped.
            ModelStore::shared().setReloadTranscriptionModel([reload]() -> QCoro::Task<> { co_await reload(); });
        };
    }
    if (!e.playCue)
        e.playCue = [](SoundCue cue) { SoundService::shared().play(cue); };
    if (!e.requestMissingOnBoot)
        e.requestMissingOnBoot = [] { ignoreResult(PermissionsService::shared().requestMissingOnBoot()); };
    if (!e.preloadCleanup)
        e.preloadCleanup = [] { TranscriptCleaner::shared().preload(); };
    if (!e.selectedModelInstalled)
        e.selectedModelInstalled = [] { return ModelStore::shared().isInstalled(TranscriptionModel::selected()); };
    if (!e.appearanceIsDark) {
        // Captures the defaults already resolved above, so injected defaults are the ones read.
        // Any appearance but "light", unset included, counts as dark.
        UserDefaults* defaults = e.defaults;
        e.appearanceIsDark = [defaults] {
            return defaults->stringValue(QStringLiteral("appearance")) != QStringLiteral("light");
        };
    }
    return e;
}

// ---------------------------------------------------------------- start-up and shutdown

void AppDelegate::applicationDidFinishLaunching()
{
    // Set before the test-host check, so shared() works under tests too.
    g_shared = this;
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (isRunningUnitTests()) {
        Log::line(QStringLiteral("[KIV-TEST] test host — skipping launch setup (no permission prompts)"));
        // Returning here leaves m_launched false, so applicationWillTerminate later does nothing.
        return;
    }
    UserDefaults& defaults = *m_env.defaults;
    // Lets the model downloads use a metered network.
    if (defaults.boolValue(QStringLiteral("allowMeteredModelDownloads")) == true)
        qputenv("CI_DISABLE_NETWORK_MONITOR", "1");
    if (m_env.migrateOverlayComponents)
        m_env.migrateOverlayComponents();
    m_env.migrateRetiredModel();
    // When the move step answers true, launch stops here and m_launched stays false.
    if (m_env.moveToApplicationsIfNeeded())
        return;
    const bool trusted = m_env.accessibility->isTrusted();
    Log::line(QStringLiteral("[KIV-PERM] accessibilityTrusted=") + (trusted ? QStringLiteral("true") : QStringLiteral("false")));
    const MicrophoneAuthorization microphone = m_env.audio->microphoneAuthorization();
    if (m_env.analyzerAvailable() && microphoneAsked(microphone))
        m_env.ensureAnalyzerAsset();
    std::weak_ptr<bool> alive = m_alive;
    // The model store may call this after the delegate is gone; the alive check then answers false
    // without touching this.
    m_env.touchModelStore([this, alive]() -> QCoro::Task<bool> {
        if (alive.expired())
            co_return false;
        co_return co_await reloadTranscriptionModelAndWait();
    });

    registerNotificationCategories();
    applyDockVisibility();
    applyAppearance();
    setupOverlayWindow();
    // setupOverlayWindow created m_pushToTalk just above, so these registrations must follow it.
    m_pushToTalk->registerFnKey();
    m_pushToTalk->registerHotkey(NotificationCenter::defaultCenter());
    m_pushToTalk->registerKeyMonitors();

    // Built after push-to-talk because its regained-accessibility hook calls into m_pushToTalk.
    m_poll = std::make_unique<PermissionPoll>(*m_env.accessibility, *m_env.audio, *m_notifications, defaults,
        *m_env.queue);
    m_poll->onAccessibilityRegained = [this] {
        m_pushToTalk->registerFnKey();
        m_pushToTalk->reloadHotkey();
    };
    // Primes the poll with the current permissions before the first scheduled check, so that check
    // compares against real values.
    m_poll->primeFromCurrent();
    m_poll->scheduleAccessibilityCheck(PermissionPoll::interval);
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, this, [this](const QString& name) {
        if (name == NotificationName::permissionsDidChange)
            emit statusChanged();
    });
    // A typing or key route that came late changes what the permission rows and the menu say.
    connect(&RouteChanges::shared(), &RouteChanges::changed, this,
        [] { NotificationCenter::defaultCenter().post(NotificationName::permissionsDidChange); });

    if (microphoneAsked(microphone))
        m_env.playCue(SoundCue::startup);
    if (defaults.boolForKey(onboardingCompletedKey)) {
        showWarmUpWindowIfNeeded();
        m_env.requestMissingOnBoot();
        if (!trusted)
            m_notifications->sendAccessibilityNeeded();
    } else {
        showOnboarding();
    }
    if (m_env.shell) {
        // m_hasTray later decides whether finishing onboarding and bringForward open the menu-bar
        // window.
        m_hasTray = m_env.shell->installStatusItem();
        if (!m_hasTray)
            Log::line(QStringLiteral("[KIV] this desktop shows no tray icons: start kiv again to open its window"));
    }
    // Set before the deferred work below, since applicationWillTerminate only acts once this is
    // true.
    m_launched = true;
    // After the windows; and again whenever the notification server answers, comes or goes.
    m_env.queue->schedule(0, [this, alive] {
        if (!alive.expired())
            noteNotificationServer();
    });
    m_env.notifications->setAuthorizationChangeHandler([this, alive] {
        if (!alive.expired())
            noteNotificationServer();
    });
    startTasks();
}

// Emits only when reachability or server presence changed. For example, a server that appears but
// shows no buttons sets missing true and server true, and notificationServerShowsNoButtons turns
// true.
void AppDelegate::noteNotificationServer()
{
    // Followed both ways: a server that comes back with buttons takes the questions again.
    const bool missing = !notificationsReachTheUser();
    const bool server = m_env.notifications->hasServer();
    if (missing == m_notificationsMissing && server == m_notificationServer)
        return;
    m_notificationServer = server;
    if (missing != m_notificationsMissing) {
        m_notificationsMissing = missing;
        // Either no server answers or the one that does cannot show a notification's buttons.
        Log::line(missing ? QStringLiteral("[KIV] no notification server here shows buttons; Kiv's questions show in its window")
                          : QStringLiteral("[KIV] a notification server with buttons is here; Kiv's questions go to it"));
    }
    emit statusChanged();
}

bool AppDelegate::notificationsReachTheUser()
{
    // Linux answers authorized (a server that shows buttons), denied (none, or one without), or not
    // determined while the server's answer is awaited: only denied is known not to reach the user.
    return m_env.notifications->authorizationStatus() != NotificationAuthorization::denied;
}

void AppDelegate::suggestVocabulary(const QString& original, const QString& corrected)
{
    if (notificationsReachTheUser()) {
        m_notifications->sendVocabSuggestion(original, corrected);
        return;
    }
    // Nothing would show it: the window keeps the newest question until it is answered.
    Log::line(QStringLiteral("[KIV] vocabulary suggestion kept for the menu-bar window (no notification server)"));
    m_notificationsMissing = true;
    // Only the newest suggestion is kept; a second one replaces the first.
    m_heldSuggestion = HeldSuggestion{original, corrected};
    emit statusChanged();
}

bool AppDelegate::showsNotificationHint() const
{
    // An unset hint flag counts as not seen.
    return m_notificationsMissing && !m_env.defaults->boolValue(QStringLiteral("notificationServerHintSeen")).value_or(false);
}

bool AppDelegate::notificationServerShowsNoButtons() const { return m_notificationsMissing && m_notificationServer; }

void AppDelegate::dismissNotificationHint()
{
    m_env.defaults->setBool(QStringLiteral("notificationServerHintSeen"), true);
    emit statusChanged();
}

void AppDelegate::answerVocabularySuggestion(bool add)
{
    if (!m_heldSuggestion)
        return;
    // Copied and cleared before saving, so a repeated answer finds nothing and returns. Answering
    // false just drops it.
    const HeldSuggestion suggestion = *m_heldSuggestion;
    m_heldSuggestion.reset();
    if (add)
        ignoreResult(m_coordinator->savePreferredWord(suggestion.corrected, suggestion.original));
    emit statusChanged();
}

std::optional<AppNotifications::Question> AppDelegate::heldQuestion() const { return m_notifications->heldQuestion(); }

void AppDelegate::answerHeldQuestion(const QString& action) { m_notifications->answerHeldQuestion(action); }

void AppDelegate::startTasks()
{
    // The returned task is dropped. The coordinator goes in as a QPointer, so the task can notice
    // its deletion.
    initializeThenPreload(m_coordinator.get(), m_env.defaults, m_env.preloadCleanup);
}

void AppDelegate::setupOverlayWindow()
{
    std::weak_ptr<bool> alive = m_alive;
    // Without a shell the panel stays null, and the presenter is built with a null panel.
    if (m_env.shell) {
        m_panel = m_env.shell->createOverlay(*m_coordinator, [this, alive] {
            if (!alive.expired())
                dismissOverlayViaEscape();
        });
    }
    applyAppearance();
    // Built before PushToTalk, which takes the presenter by reference.
    m_presenter = std::make_unique<OverlayPresenter>(*m_control, m_panel.get(), *m_env.defaults, *m_env.queue);
    PushToTalk::Hooks hooks;
    hooks.playActivationCue = [this] { m_env.playCue(SoundCue::activation); };
    hooks.startShiftTap = [this] { m_modeKeyTap->start(); };
    hooks.stopShiftTap = [this] { m_modeKeyTap->stop(); };
    m_pushToTalk = std::make_unique<PushToTalk>(*m_control, *m_presenter, std::move(hooks), *m_env.keys, *m_env.queue);
    m_modeKeyTap->onCycle = [this, alive] {
        if (!alive.expired())
            m_pushToTalk->cycleMode();
    };

    // Captured by raw pointer; each callback checks alive before using it.
    AppNotifications* notifications = m_notifications.get();
    m_coordinator->onSuggestVocabulary = [this, alive](const QString& original, const QString& corrected) {
        if (!alive.expired())
            suggestVocabulary(original, corrected);
    };
    m_coordinator->onSuggestFillerRemoval = [notifications, alive] {
        if (!alive.expired())
            notifications->sendFillerSuggestion();
    };
    m_coordinator->onFirstCompletedDictation = [notifications, alive] {
        if (!alive.expired())
            notifications->offerOverlayCustomizationIfNeeded();
    };
    // The card was put away when the paste went out; a paste that never arrived brings it back.
    m_coordinator->onPasteNotDelivered = [this, alive] {
        if (alive.expired())
            return;
        m_presenter->showOverlay();
        // Only a transient outcome gets a timed dismissal; other outcomes leave the card up.
        if (m_coordinator->lastOutcome() == VoiceSessionCoordinator::CompletionOutcome::transient)
            m_presenter->scheduleNoticeDismissal(OverlayPresenter::noticeDismissDelay);
    };
    m_coordinator->onLearnedWord = [notifications, alive](const QString& word) {
        if (!alive.expired())
            notifications->sendWordLearned(word);
    };
    m_coordinator->onLowQualityMic = [notifications, alive] {
        if (!alive.expired())
            notifications->sendLowQualityMicrophone();
    };
}

void AppDelegate::applicationWillTerminate()
{
    // Runs at most once, and only after a completed launch; each member is checked since a partial
    // launch may have left some null.
    if (m_terminated || !m_launched)
        return;
    m_terminated = true;
    if (m_pushToTalk) {
        // Unregisters the fn recogniser and removes the Escape and typing monitors.
        if (m_pushToTalk->fnKeyService())
            m_pushToTalk->fnKeyService()->unregister();
        m_pushToTalk->releaseKeyMonitors();
    }
    if (m_poll)
        m_poll->stop();
    if (m_presenter)
        m_presenter->cancelTapHintDismissal();
}

// ---------------------------------------------------------------- notifications and status

void AppDelegate::registerNotificationCategories()
{
    AppNotifications::Handlers handlers;
    std::weak_ptr<bool> alive = m_alive;
    handlers.showGeneralSettings = [this, alive] {
        if (!alive.expired())
            showSettings(SettingsSection::general);
    };
    handlers.savePreferredWord = [this, alive](const QString& word, const QString& original) {
        if (!alive.expired())
            ignoreResult(m_coordinator->savePreferredWord(word, original));
    };
    // After the delegate is gone this answers true without touching this.
    handlers.questionsReachTheUser = [this, alive] { return alive.expired() || notificationsReachTheUser(); };
    handlers.heldQuestionChanged = [this, alive] {
        if (alive.expired())
            return;
        // A held question means the window is where questions go, so it marks notifications
        // missing.
        if (m_notifications->heldQuestion())
            m_notificationsMissing = true;
        emit statusChanged();
    };
    m_notifications->registerCategories(std::move(handlers));
}

void AppDelegate::sendSystemNotification(const QString& title, const QString& message)
{
    m_notifications->sendSystemNotification(title, message);
}

void AppDelegate::checkAccessibilityStatus()
{
    if (m_poll)
        m_poll->checkAccessibilityStatus();
}

MenuBarStatusLine AppDelegate::menuBarStatus() const
{
    return ::menuBarStatus(m_env.accessibility->isTrusted(), m_env.audio->microphoneAuthorization(),
        m_coordinator->speechToTextService().state().kind(), m_env.keys->typingRefused());
}

void AppDelegate::performMenuBarRemedy(MenuBarRemedy remedy)
{
    ::performMenuBarRemedy(remedy, *m_env.accessibility, *m_env.audio, SystemSettings::shared(), *m_env.queue,
        [this] { showSettings(SettingsSection::transcription); });
}

// ---------------------------------------------------------------- card and dictation

void AppDelegate::closeOverlayAndDim()
{
    if (m_presenter)
        m_presenter->closeOverlayAndDim();
}

bool AppDelegate::dismissOverlayViaEscape()
{
    // Answers whether Escape was handled: false when there is no presenter or the panel is hidden.
    if (!m_presenter || !m_presenter->panelIsVisible())
        return false;
    m_presenter->dismissOverlayViaEscape();
    return true;
}

void AppDelegate::toggleMenuDictation()
{
    if (m_pushToTalk)
        m_pushToTalk->toggleMenuDictation();
}

namespace {
// What the user was shown at the end of that round, as a stop's answer.
DictationCommandAnswer endedAnswer(const VoiceSessionCoordinator::RoundEnd& end)
{
    using Kind = DictationCommandAnswer::Kind;
    // No recorded outcome answers a plain stop. Inserted maps to typed, needsCopy to the card, and
    // transient, showInfo and dismissed to nothing shown, carrying the round's message.
    if (!end.outcome)
        return {Kind::stopped, {}};
    switch (*end.outcome) {
    case VoiceSessionCoordinator::CompletionOutcome::inserted:
        return {Kind::stoppedTyped, {}};
    case VoiceSessionCoordinator::CompletionOutcome::needsCopy:
        return {Kind::stoppedToCard, {}};
    case VoiceSessionCoordinator::CompletionOutcome::transient:
    case VoiceSessionCoordinator::CompletionOutcome::showInfo:
    case VoiceSessionCoordinator::CompletionOutcome::dismissed:
        return {Kind::stoppedNothing, end.message};
    }
    // Reached only for a value outside the listed enumerators.
    return {Kind::stopped, {}};
}
}  // namespace

void AppDelegate::performDictationCommand(DictationCommand command, std::function<void(const DictationCommandAnswer&)> reply)
{
    // The default answer covers both a delegate not yet launched and one already terminated.
    DictationCommandAnswer answer{DictationCommandAnswer::Kind::unavailable,
        m_terminated ? QStringLiteral("Kiv is ending") : QStringLiteral("Kiv is still starting")};
    if (m_pushToTalk && !m_terminated)
        answer = m_pushToTalk->performCommand(command);
    auto logged = [command, reply = std::move(reply)](const DictationCommandAnswer& answer) {
        Log::line(QStringLiteral("[KIV] command %1: %2")
                      .arg(DictationCommandWire::option(command),
                          QString::fromUtf8(DictationCommandWire::answer(answer).trimmed())));
        reply(answer);
    };
    // Only a plain stop waits for its round to end; every other answer is sent at once.
    if (answer.kind != DictationCommandAnswer::Kind::stopped) {
        logged(answer);
        return;
    }
    // The answer is about the round this stop ended, whatever rounds come after it.
    answerStopWhenEnded(std::move(logged), m_env.queue->now() + stopAnswerLimit, m_coordinator->sessionEpoch());
}

void AppDelegate::answerStopWhenEnded(std::function<void(const DictationCommandAnswer&)> reply, double deadline, int round)
{
    // Ended: recognised and handed on, and a paste's keys delivered and its arrival judged.
    if (const std::optional<VoiceSessionCoordinator::RoundEnd> end = m_coordinator->roundEnd(round)) {
        reply(endedAnswer(*end));
        return;
    }
    if (m_env.queue->now() >= deadline) {
        // Past the deadline the reply is a plain stop, the same as a round without an outcome.
        reply({DictationCommandAnswer::Kind::stopped, {}});
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    m_env.queue->schedule(0.05, [this, alive, reply = std::move(reply), deadline, round]() mutable {
        if (!alive.expired())
            answerStopWhenEnded(std::move(reply), deadline, round);
    });
}

bool AppDelegate::isDictating() const { return m_coordinator->isDictating(); }

// ---------------------------------------------------------------- windows, Dock and appearance

void AppDelegate::applyDockVisibility()
{
    // Only an explicitly stored true shows Kiv in the Dock.
    m_regular = m_env.defaults->boolValue(QStringLiteral("showInDock")) == true;
}

void AppDelegate::applyAppearance()
{
    if (m_env.shell)
        m_env.shell->applyAppearance(m_env.appearanceIsDark());
}

QCoro::Task<bool> AppDelegate::reloadTranscriptionModelAndWait()
{
    QPointer<VoiceSessionCoordinator> coordinator = m_coordinator.get();
    co_await guarded(this,
        coordinator->speechToTextService().startLoad(TranscriptionModel::selected().whisperVariant()));
    // True only if the coordinator survived the load and the engine reports ready.
    co_return coordinator && coordinator->speechToTextService().state() == SpeechToTextService::State::ready;
}

void AppDelegate::showWarmUpWindowIfNeeded()
{
    // Only what dictation cannot do without: the cleanup and rewriting models are optional, load
    // in the background and show their state in Settings, so a missing one opens no window at
    // every start (autostart included).
    if (m_env.selectedModelInstalled())
        return;
    if (m_env.shell)
        m_env.shell->showWarmUpWindow();
}

void AppDelegate::showOnboarding()
{
    closeOverlayAndDim();
    if (!m_env.shell)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_env.shell->showOnboardingWindow(
        [this, alive] {
            if (!alive.expired())
                finishOnboarding();
        },
        [this, alive] {
            // Closed without finishing: onboarding opens again at the next start.
            if (!alive.expired())
                m_env.queue->schedule(0, [this, alive] {
                    if (!alive.expired())
                        applyDockVisibility();
                });
        });
    // Kept regular while onboarding is open; the deferred applyDockVisibility on close restores
    // the setting.
    m_regular = true;
}

void AppDelegate::finishOnboarding()
{
    // Stored first, so a later start skips onboarding even if the rest fails.
    m_env.defaults->setBool(onboardingCompletedKey, true);
    if (m_env.shell)
        m_env.shell->closeOnboardingWindow();
    applyDockVisibility();
    // Announces readiness only when accessibility is trusted and the poll exists, which it does
    // once launch has run.
    if (m_env.accessibility->isTrusted() && m_poll)
        m_poll->announceReadyOnce();
    // Without a tray nothing of Kiv would be left on screen: its window shows once, so the user
    // sees where it went.
    if (m_env.shell && m_launched && !m_hasTray)
        m_env.shell->showMenuBarWindow();
}

void AppDelegate::showSettings(std::optional<SettingsSection> section)
{
    closeOverlayAndDim();
    if (!m_env.shell)
        return;
    std::weak_ptr<bool> alive = m_alive;
    m_env.shell->showSettingsWindow([this, alive] {
        if (!alive.expired())
            m_env.queue->schedule(0, [this, alive] {
                if (!alive.expired())
                    applyDockVisibility();
            });
    });
    // Stays regular while Settings is open; closing it restores the Dock setting through the
    // deferred call.
    m_regular = true;
    if (section) {
        const SettingsSection chosen = *section;
        // After the window is up, so that a fresh view hears it.
        m_env.queue->schedule(0, [chosen] {
            NotificationCenter::defaultCenter().post(NotificationName::settingsOpenSection, QVariant::fromValue(chosen));
        });
    }
}

void AppDelegate::bringForward()
{
    if (!m_env.shell)
        return;
    const VoiceSession::State::Kind state = m_coordinator->state().kind;
    // Without a tray a dictation started from the window has no other way to its end: the window
    // comes back with "Stop & Insert" (the shell puts it away once recognition starts, before the
    // paste). With a tray a window coming up now would only take the keyboard from the field.
    if (state == VoiceSession::State::listening && !m_hasTray) {
        Log::line(QStringLiteral("[KIV] another start asked for Kiv during a dictation; opening the menu-bar window"));
        m_env.shell->showMenuBarWindow();
        return;
    }
    // A finished insertion leaves the state transcribing: only a round still running counts.
    if (m_coordinator->dictationInFlight()) {
        Log::line(QStringLiteral("[KIV] another start asked for Kiv during a dictation; nothing opened"));
        return;
    }
    // Without a tray the menu-bar window is the only way in.
    if (!m_hasTray) {
        m_env.shell->showMenuBarWindow();
        return;
    }
    // When no window can be raised, the menu-bar window opens instead.
    if (!m_env.shell->raiseOpenWindow())
        m_env.shell->showMenuBarWindow();
}
