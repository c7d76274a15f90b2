/*
 * Runs each dictation round from key press to inserted text. startListening() checks permission,
 * engine state and input device before recording. stopListening() stops capture, drops silence,
 * races recognition against a time-out, and hands the text to handleRecognizedText(), which pastes
 * through ClipboardPaste or offers it to copy. Every round carries m_sessionEpoch, advanced at
 * each start and reset; late callbacks compare against it so a stale round cannot touch the card.
 * m_roundEnds remembers how recent rounds ended, so a paste that fails afterwards can be held or
 * offered. After a paste lands, a correction watch polls the field for a single-word fix.
 */
#include "app/VoiceSessionCoordinator.h"

#include "app/BrowserContext.h"
#include "app/TextMode.h"
#include "core/Lifetime.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/AudioDevices.h"
#include "platform/FrontmostApplication.h"
#include "platform/KeyEvents.h"
#include "system/AccessibilityService.h"
#include "system/AudioCaptureService.h"
#include "system/AudioInputInfo.h"
#include "system/ContextService.h"
#include "system/SoundService.h"
#include "system/TranscriptionLog.h"
#include "text/CommonWords.h"
#include "text/LocalVocabularyStore.h"
#include "text/TextKit.h"
#include "text/VocabularyDiff.h"
#include "vocabulary/RephrasePersonalization.h"
#include "vocabulary/TranscriptionModel.h"

#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace {
// The cleanup setting counts as on when the key was never stored.
bool cleanupIsOn() { return UserDefaults::standard().boolValue(QStringLiteral("cleanupTranscriptions")).value_or(true); }

// Counts grapheme clusters rather than UTF-16 units, so a cut never splits an emoji or a combined
// accent. With count or fewer clusters, the whole text comes back. Example: "héllo" (5 clusters)
// with count 3 starts at cluster index 2 and gives "llo".
QString lastCharacters(const QString& text, int count)
{
    const auto clusters = TextKit::graphemes(text);
    if (clusters.size() <= count)
        return text;
    return text.mid(clusters[clusters.size() - count].start);
}

QString firstCharacters(const QString& text, int count) { return TextKit::leftCharacters(text, count); }

// Formats with six significant digits in the shorter of fixed or scientific form, so 0.0018 logs
// as "0.0018" and 1e-07 stays in exponent form.
QString level(double value) { return QString::number(value, 'g', 6); }

// A round that ended so leaves its card free for a text held to copy: it asks nothing of the user.
bool leavesTheCardFree(std::optional<VoiceSessionCoordinator::CompletionOutcome> outcome)
{
    using Outcome = VoiceSessionCoordinator::CompletionOutcome;
    // An absent outcome equals neither value, so it also counts as leaving the card free.
    return outcome != Outcome::needsCopy && outcome != Outcome::showInfo;
}
}  // namespace

// The race of one recognition against its time-out; whichever settles it first decides.
struct VoiceSessionCoordinator::Race {
    // Finished exactly once, by settle(). raceTranscription() waits on its future.
    QPromise<void> promise;
    // Set by whichever side finishes first. Each closure checks it first, so the side that comes
    // second changes nothing.
    bool settled = false;
    // True only when the time-out fired before any plain text was reported. The round then has no
    // text and shows "timed out".
    bool timedOut = false;
    std::optional<QString> text;
    std::optional<QString> recognized;  // the plain text, once only the language-model step is left
    // True when the time-out fired after the plain recognised text had arrived. That text is used
    // instead of waiting for the language-model step.
    bool cutShort = false;
    CancelToken cancel;  // the recognition's own, cut by the time-out
    // Token of the scheduled time-out. It is cancelled when recognition settles first, so the
    // timer never fires into a finished race.
    MainQueue::Token timer = 0;

    // The flag is set before the promise finishes, so nothing woken by the future sees the race as
    // still open.
    void settle()
    {
        settled = true;
        promise.finish();
    }
};

// The correction watch's inputs and its state between polls.
struct VoiceSessionCoordinator::Watch {
    // The text as it was sent to the field, or the transcription when nothing was recorded as
    // sent. Polls search for it to anchor the watch.
    QString inserted;
    // Letter forms of the inserted tokens. A correction counts only if its original word's letter
    // form is among these.
    QSet<QString> letterForms;
    // Index in the field's value where the inserted text was first found. It stays unset until
    // some poll finds the text.
    std::optional<qsizetype> anchor;
    // Up to 48 UTF-16 units that followed the inserted text when it was anchored. Later polls use
    // them to find where the edited span ends.
    QString follow;
    // The span read by the previous poll. A span is diffed only when two polls in a row agree, so
    // a word is not taken while it is still being typed.
    QString previous;
    // Counted against correctionWatchPolls; reaching that count ends the watch.
    int polls = 0;
    // Token of the next scheduled poll, cancelled when the watch is replaced or stopped.
    MainQueue::Token token = 0;
};

VoiceSessionCoordinator::VoiceSessionCoordinator(QObject* parent)
    : VoiceSessionCoordinator(Environment{}, parent)
{
}

// An injected capture is borrowed and never owned. Otherwise one is created and held in
// m_ownCapture, so the raw m_audioCaptureService pointer stays valid as long as this object.
// fillEnvironment() must run after the services are created, because its default closures capture
// the speech service's raw pointer.
VoiceSessionCoordinator::VoiceSessionCoordinator(Environment environment, QObject* parent)
    : VoiceSession(parent)
    , m_env(std::move(environment))
{
    if (m_env.capture) {
        m_audioCaptureService = m_env.capture;
    } else {
        m_ownCapture = m_env.audioInputFactory ? std::make_unique<AudioCaptureService>(m_env.audioInputFactory)
                                               : std::make_unique<AudioCaptureService>();
        m_audioCaptureService = m_ownCapture.get();
    }
    m_speechToTextService = std::make_unique<SpeechToTextService>();
    m_accessibilityService = std::make_unique<AccessibilityService>();
    m_contextService = std::make_unique<ContextService>();
    fillEnvironment();
    ContextService* context = m_contextService.get();
    // ClipboardPaste receives two closures: one marks the focused field at paste time, the other
    // reads up to 64 units before that field's caret afterwards to judge arrival. Both hold the
    // raw context pointer, which is why the destructor resets m_paste before the members go.
    m_paste = std::make_unique<ClipboardPaste>(ClipboardPaste::Environment{m_env.queue, m_env.keys, m_env.pasteboard,
        [context] { return context->focusMark(); },
        [context](const ContextService::FocusMark& target) -> std::optional<QString> {
            // The paste went to the field that had the focus: that field tells whether it arrived,
            // wherever the focus went since (an Escape, another window).
            if (!target.element)
                return context->textBeforeCaret(64);
            // A field that reports no selection start gives no text, so nothing can be compared.
            const std::optional<qint64> location = target.element->selectionStart();
            if (!location)
                return std::nullopt;
            return context->textBeforeCaret(ContextService::Caret{target.element, *location}, 64);
        }});
    // These callbacks capture this. The destructor clears them before resetting m_paste, so none
    // can reach a coordinator that is being destroyed.
    m_paste->onVerdict = [this](const ClipboardPaste::Verdict& verdict) { pasteJudged(verdict); };
    m_paste->onKeysDelivered = [this](int round) { pasteKeysDelivered(round); };
    m_paste->onTargetFree = [this](int round) {
        // Only the round that is still current starts a correction watch; a target that frees up
        // for an older round is ignored.
        if (round == m_sessionEpoch)
            startCorrectionMonitoring();
    };
    m_selectedMode = DictationMode::defaultMode();
    // The capture's level signal is forwarded straight through, so views bound to
    // audioLevelChanged follow the live input.
    connect(m_audioCaptureService, &AudioCapture::audioLevelChanged, this, &VoiceSession::audioLevelChanged);
}

VoiceSessionCoordinator::~VoiceSessionCoordinator()
{
    *m_alive = false;
    // A live watch has a scheduled poll and accessibility monitoring it started; both are ended
    // here.
    if (m_watch) {
        m_env.queue->cancel(m_watch->token);
        m_accessibilityService->stopMonitoring();
    }
    // The user's clipboard is never left holding a dictation; nothing of this coordinator hears of it.
    m_paste->onVerdict = {};
    m_paste->onKeysDelivered = {};
    m_paste->onTargetFree = {};
    // Reset here, in the destructor body, so the paste object and its closures that hold the raw
    // context pointer are destroyed before the context service and the other members.
    m_paste.reset();
}

// Fills each hook the caller left empty with the shared production service, so a test can inject
// only the pieces it needs. Closures over speech use the raw pointer owned by this coordinator.
void VoiceSessionCoordinator::fillEnvironment()
{
    Environment& e = m_env;
    if (!e.queue)
        e.queue = &MainQueue::shared();
    if (!e.keys)
        e.keys = &KeyEvents::shared();
    if (!e.pasteboard)
        e.pasteboard = &Pasteboard::shared();
    if (!e.log)
        e.log = &TranscriptionLog::shared();
    if (!e.vocabulary)
        e.vocabulary = &LocalVocabularyStore::shared();
    if (!e.microphoneAuthorization)
        e.microphoneAuthorization = [] { return AudioDevices::shared()->microphoneAuthorization(); };
    if (!e.requestMicrophone)
        e.requestMicrophone = [] { return AudioCaptureService::requestPermission(); };
    if (!e.inputDevice) {
        // When there is no current input device, there are no facts, and blockedInputDevice() then
        // lets recording go ahead.
        e.inputDevice = []() -> std::optional<InputDeviceFacts> {
            const auto device = AudioInputInfo::current();
            if (!device)
                return std::nullopt;
            return InputDeviceFacts{device->name, device->sampleRate, device->isBluetooth};
        };
    }
    SpeechToTextService* speech = m_speechToTextService.get();
    if (!e.engineState)
        e.engineState = [speech] { return speech->state(); };
    if (!e.loadEngine)
        e.loadEngine = [speech](QString variant) { return speech->startLoad(std::move(variant)); };
    if (!e.recognize) {
        e.recognize = [speech](RecognitionRequest r, CancelToken cancel) {
            return speech->transcribe(std::move(r.samples), r.sampleRate, r.cleanupMode, r.tone, r.medium,
                r.allowsStructure, r.isQuery, r.domainHint, r.isLauncher, r.isSecure, cancel, std::move(r.recognized));
        };
    }
    if (!e.lastRawTranscript)
        e.lastRawTranscript = [speech] { return speech->lastRawTranscript(); };
    if (!e.lastConfidence)
        e.lastConfidence = [speech] { return speech->lastConfidence(); };
    if (!e.refreshVocabulary)
        e.refreshVocabulary = [speech] { speech->refreshVocabulary(); };
    if (!e.playCue)
        e.playCue = [](SoundCue cue) { SoundService::shared().play(cue); };
    if (!e.cancelGeneration)
        e.cancelGeneration = [] { TranscriptCleaner::shared().cancelGeneration(); };
    if (!e.preloadCleanup)
        e.preloadCleanup = [] { TranscriptCleaner::shared().preload(); };
    if (!e.preloadRephrase)
        e.preloadRephrase = [] { TranscriptCleaner::shared().preloadRephrase(); };
    if (!e.resumeRephraseDownloadIfPartial)
        e.resumeRephraseDownloadIfPartial = [] { TranscriptCleaner::shared().resumeRephraseDownloadIfPartial(); };
    if (!e.rephraseModelIsDownloaded) {
        e.rephraseModelIsDownloaded = [] {
            return TranscriptCleaner::modelIsKnownDownloaded(TranscriptCleaner::shared().rephraseModelDirectory());
        };
    }
    if (!e.frontmostAppName) {
        // An application with no name, or an empty one, counts as none, so the card shows no
        // application name rather than a blank.
        e.frontmostAppName = []() -> std::optional<QString> {
            const auto app = FrontmostApplication::shared().current();
            if (!app || !app->localizedName || app->localizedName->isEmpty())
                return std::nullopt;
            return app->localizedName;
        };
    }
    if (!e.resolveContext) {
        // Resolved afresh on each call from the focused field, the browser location for the
        // frontmost application, and that application's TextMode tag.
        e.resolveContext = [] {
            const auto app = FrontmostApplication::shared().current();
            return DictationContext::resolve(AccessibilityService::focusedFieldContext(),
                BrowserContext::currentLocation(app), TextMode::tag(app));
        };
    }
}

// Makes a display-only coordinator that is already listening, for previews; nothing is recorded.
// It belongs to parent under Qt's object tree, or to the caller when parent is null.
VoiceSessionCoordinator* VoiceSessionCoordinator::previewListening(
    const DictationMode& mode, const QString& tag, const QString& appName, QObject* parent)
{
    return previewListening(mode, tag, appName, Environment{}, parent);
}

VoiceSessionCoordinator* VoiceSessionCoordinator::previewListening(
    const DictationMode& mode, const QString& tag, const QString& appName, Environment environment, QObject* parent)
{
    auto* preview = new VoiceSessionCoordinator(std::move(environment), parent);
    // Like setMode on a live session, setSelectedMode also preloads the rewriting model when the
    // mode has a tone, even for a preview.
    preview->setState(State::makeListening());
    preview->setSelectedMode(mode);
    preview->setModeTag(tag);
    preview->setAppName(appName);
    return preview;
}

float VoiceSessionCoordinator::audioLevel() const { return m_audioCaptureService->audioLevel(); }

// --- Setters ---

void VoiceSessionCoordinator::setState(State state)
{
    // This setter emits on every call, even when the value is unchanged, as setNotice,
    // setCopyPrompt and setTaskNotification also do. The other setters emit only on a change.
    m_state = std::move(state);
    emit stateChanged();
}

void VoiceSessionCoordinator::setSelectedMode(DictationMode mode)
{
    const bool changed = !(m_selectedMode == mode);
    m_selectedMode = mode;
    if (changed)
        emit selectedModeChanged();
    // A chosen tone loads the rewriting model at once, also when it was already the mode.
    if (!mode.isClean())
        m_env.preloadRephrase();
}

void VoiceSessionCoordinator::setModeTag(std::optional<QString> tag)
{
    if (m_modeTag == tag)
        return;
    m_modeTag = std::move(tag);
    emit modeTagChanged();
}

void VoiceSessionCoordinator::setAppName(std::optional<QString> name)
{
    if (m_appName == name)
        return;
    m_appName = std::move(name);
    emit appNameChanged();
}

void VoiceSessionCoordinator::setTapHintShowing(bool showing)
{
    if (m_isTapHintShowing == showing)
        return;
    m_isTapHintShowing = showing;
    emit isTapHintShowingChanged();
}

void VoiceSessionCoordinator::setPreviewAudioLevel(std::optional<float> level)
{
    if (m_previewAudioLevel == level)
        return;
    m_previewAudioLevel = level;
    emit previewAudioLevelChanged();
}

void VoiceSessionCoordinator::setNotice(std::optional<Notice> notice)
{
    m_notice = std::move(notice);
    emit noticeChanged();
}

void VoiceSessionCoordinator::setCopyPrompt(std::optional<CopyPrompt> prompt)
{
    m_copyPrompt = std::move(prompt);
    emit copyPromptChanged();
}

void VoiceSessionCoordinator::setTaskNotification(std::optional<TaskNotification> notification)
{
    m_taskNotification = std::move(notification);
    emit taskNotificationChanged();
}

void VoiceSessionCoordinator::setMicBlockedDeviceName(std::optional<QString> name)
{
    if (m_micBlockedDeviceName == name)
        return;
    m_micBlockedDeviceName = std::move(name);
    emit micBlockedDeviceNameChanged();
}

void VoiceSessionCoordinator::setLowQualityMicOverridden(bool overridden)
{
    if (m_lowQualityMicOverridden == overridden)
        return;
    m_lowQualityMicOverridden = overridden;
    emit lowQualityMicOverriddenChanged();
}

// endRoundAsShown() and handleRecognizedText() read m_lastOutcome later, so it must be set before
// a round is ended.
void VoiceSessionCoordinator::setLastOutcome(CompletionOutcome outcome)
{
    if (m_lastOutcome == outcome)
        return;
    m_lastOutcome = outcome;
    emit lastOutcomeChanged();
}

void VoiceSessionCoordinator::setTranscription(QString text)
{
    if (m_transcription == text)
        return;
    m_transcription = std::move(text);
    emit transcriptionChanged();
}

void VoiceSessionCoordinator::setLastLearnedWord(std::optional<QString> word)
{
    if (m_lastLearnedWord == word)
        return;
    m_lastLearnedWord = std::move(word);
    emit lastLearnedWordChanged();
}

void VoiceSessionCoordinator::setDictationContext(DictationContext context)
{
    if (m_dictationContext == context)
        return;
    m_dictationContext = std::move(context);
    emit dictationContextChanged();
}

void VoiceSessionCoordinator::setMicIsLowQuality(bool low)
{
    if (m_micIsLowQuality == low)
        return;
    m_micIsLowQuality = low;
    emit micIsLowQualityChanged();
}

// --- Start, cancel, reset ---

void VoiceSessionCoordinator::startEngineLoad()
{
    // Nobody waits for the load; the user holds the key again.
    m_env.loadEngine(TranscriptionModel::selected().whisperVariant());
}

// Does nothing until the user has been asked about the microphone. A denied or restricted answer
// still goes on to preload and load, and startListening() then reports the denial. Cleanup models
// are warmed only while cleanup is on.
QCoro::Task<> VoiceSessionCoordinator::initialize()
{
    const MicrophoneAuthorization microphone = m_env.microphoneAuthorization();
    if (microphone == MicrophoneAuthorization::notDetermined)
        co_return;
    if (cleanupIsOn()) {
        m_env.preloadCleanup();
        m_env.resumeRephraseDownloadIfPartial();
    }
    co_await guarded(this, m_env.loadEngine(TranscriptionModel::selected().whisperVariant()));
}

namespace {
// Takes the two hooks by value rather than taking this, so nothing of the coordinator is used when
// the permission request answers. The engine loads only when access was granted.
QCoro::Task<> askForMicrophoneThenLoad(std::function<QCoro::Task<bool>()> request,
    std::function<QCoro::Task<>(QString)> load)
{
    const bool granted = co_await request();
    if (granted)
        co_await load(TranscriptionModel::selected().whisperVariant());
}
}  // namespace

// The checks run in this order: a round already under way, microphone permission, engine state,
// then the input device. Any failure shows an error or the blocked-device card and records
// nothing. Only after every check passes does capture start and the epoch advance.
void VoiceSessionCoordinator::startListening()
{
    if (m_state.kind != State::idle)
        return;

    switch (m_env.microphoneAuthorization()) {
    case MicrophoneAuthorization::restricted:
    case MicrophoneAuthorization::denied:
        showError(QStringLiteral("Microphone access is off — open the desktop's sound settings"));
        return;
    case MicrophoneAuthorization::notDetermined:
        // The request and the load are started without waiting for them. This press still ends
        // with the error card, and the next press finds the answer.
        askForMicrophoneThenLoad(m_env.requestMicrophone, m_env.loadEngine);
        showError(QStringLiteral("Kiv needs the microphone — allow access, then hold Right Ctrl again."));
        return;
    case MicrophoneAuthorization::authorized:
        break;
    }

    const SpeechToTextService::State engine = m_env.engineState();
    // Set when this press retries a failed load: the session it starts, once it has started.
    std::shared_ptr<std::optional<int>> retriedFor;
    switch (engine.kind()) {
    case SpeechToTextService::State::loading:
        showError(QStringLiteral("Setting up your model — try again in a moment."));
        return;
    case SpeechToTextService::State::uninitialized:
        Log::line(QStringLiteral("[KIV-STT] uninitialized at dictation — starting the engine now"));
        startEngineLoad();
        showError(QStringLiteral("Starting Kiv up — try again in a moment."));
        return;
    case SpeechToTextService::State::error: {
        Log::line(QStringLiteral("[KIV-STT] engine in error state — retrying load: ") + engine.message());
        // The cause may be gone (the model put in place by hand): the press records while the
        // load runs, and only a new failure of that load is shown.
        retriedFor = std::make_shared<std::optional<int>>();
        retryEngineLoad(retriedFor);
        const SpeechToTextService::State now = m_env.engineState();
        if (now.kind() == SpeechToTextService::State::error) {
            showError(now.message());
            return;
        }
        break;
    }
    case SpeechToTextService::State::ready:
    case SpeechToTextService::State::transcribing:
        break;
    }

    // Warms the rewriting model only when its files are known to be downloaded.
    if (m_env.rephraseModelIsDownloaded())
        m_env.preloadRephrase();

    // A Bluetooth input, or one at 16 kHz or lower, shows the blocked-device card instead of
    // recording, unless the user has overridden the check.
    if (const std::optional<QString> blocked = blockedInputDevice()) {
        setMicBlockedDeviceName(*blocked);
        return;
    }

    // A new round stops the previous round's correction watch and any cleanup generation still
    // running.
    cancelCorrectionWatch();
    m_env.cancelGeneration();

    try {
        m_audioCaptureService->startRecording();
    } catch (const std::exception& error) {
        showError(QStringLiteral("Failed to start recording: ") + QString::fromUtf8(error.what()));
        return;
    }

    // The low-quality callback fires at most once for this coordinator. finishWithNoInput() can
    // also mark the warning as given.
    setMicIsLowQuality(m_audioCaptureService->lowQualityInput());
    if (m_micIsLowQuality && !m_lowQualityMicWarned) {
        m_lowQualityMicWarned = true;
        if (onLowQualityMic)
            onLowQualityMic();
    }
    m_recordingStartTime = m_env.queue->now();
    // The epoch advances only after recording has started, so a failed start leaves the previous
    // round's callbacks current.
    ++m_sessionEpoch;
    // A text still waiting from an earlier failed paste is given up, because this round now takes
    // the card.
    m_paste->giveUpHeld(QStringLiteral("another dictation began before the card was free"));
    setState(State::makeListening());
    setTranscription(QString());
    setLastLearnedWord(std::nullopt);
    setNotice(std::nullopt);
    setCopyPrompt(std::nullopt);
    // Every round starts in the default mode; a tone chosen in the previous round does not carry
    // over.
    setSelectedMode(DictationMode::defaultMode());
    showModeTag();
    // Tells the retry which session it belongs to. Until this line runs, the retry sees an empty
    // optional and does nothing.
    if (retriedFor)
        *retriedFor = m_sessionEpoch;
}

// Acts only when three things hold: the coordinator still exists, the retrying press actually
// started a round, and that round is still current. A round that already moved past listening is
// left to report the failure itself.
QCoro::Task<> VoiceSessionCoordinator::retryEngineLoad(std::shared_ptr<std::optional<int>> session)
{
    std::weak_ptr<bool> alive = m_alive;
    // The hook is copied into the coroutine frame before suspending, so the awaited load does not
    // read m_env.
    const auto load = m_env.loadEngine;
    co_await load(TranscriptionModel::selected().whisperVariant());
    // alive expires once the coordinator is destroyed, so the checks after it never run on a dead
    // object.
    if (alive.expired() || !*session || **session != m_sessionEpoch)
        co_return;
    const SpeechToTextService::State engine = m_env.engineState();
    if (engine.kind() != SpeechToTextService::State::error)
        co_return;
    // Still recording: what was said cannot be recognised, so it is not kept. A round already
    // running gets no text and shows the failure itself.
    if (m_state.kind == State::listening) {
        m_audioCaptureService->stopRecording();
        m_recordingStartTime.reset();
        showError(engine.message());
    }
}

// Example: a wired microphone at 48000 Hz passes. The same microphone at 16000 Hz, or any
// Bluetooth device, is blocked and its name returned. An unknown sample rate alone does not block.
std::optional<QString> VoiceSessionCoordinator::blockedInputDevice() const
{
    if (m_lowQualityMicOverridden)
        return std::nullopt;
    const auto device = m_env.inputDevice();
    if (device && (device->isBluetooth || (device->sampleRate && *device->sampleRate <= 16000)))
        return device->name;
    return std::nullopt;
}

void VoiceSessionCoordinator::prepareListening()
{
    // Only where startListening() would record: opening a headset's microphone switches its profile.
    if (m_state.kind == State::listening || m_env.microphoneAuthorization() != MicrophoneAuthorization::authorized)
        return;
    // An engine in error is loaded again at the start, and the press records meanwhile.
    const SpeechToTextService::State::Kind engine = m_env.engineState().kind();
    if (engine != SpeechToTextService::State::ready && engine != SpeechToTextService::State::transcribing
        && engine != SpeechToTextService::State::error)
        return;
    if (blockedInputDevice())
        return;
    // Opens the input ahead of startListening(). dropPreparedListening() releases it if no round
    // follows.
    m_audioCaptureService->prepareRecording();
}

void VoiceSessionCoordinator::dropPreparedListening() { m_audioCaptureService->dropPreparedRecording(); }

// Reads the focused field and frontmost application as the round starts. The tag set here later
// chooses the medium and domain hint in resolveTranscription().
void VoiceSessionCoordinator::showModeTag()
{
    const DictationContext context = m_env.resolveContext();
    setDictationContext(context);
    setModeTag(context.tag);
    setAppName(m_env.frontmostAppName());
}

// Only a listening round has audio to drop. It is logged with its length and levels, then reset
// like any other busy state. An idle coordinator is left as it is, so a cancel never clears an
// idle card's notice.
void VoiceSessionCoordinator::cancelSession(const QString& reason)
{
    switch (m_state.kind) {
    case State::idle:
        return;
    case State::listening: {
        const std::vector<float> discarded = m_audioCaptureService->stopRecording();
        const auto levels = m_audioCaptureService->lastInputLevels();
        // The seconds assume 16000 samples per second, so 24000 discarded samples log as "1.5s".
        Log::line(QStringLiteral("[KIV-CANCEL] reason=%1 discarded=%2 samples (%3s) speech=%4 noise=%5")
                      .arg(reason)
                      .arg(discarded.size())
                      .arg(QString::asprintf("%.1f", double(discarded.size()) / 16000.0))
                      .arg(level(levels.speech), level(levels.noise)));
        reset();
        return;
    }
    default:
        reset();
        return;
    }
}

// Advancing the epoch here is what makes a recognition, paste verdict or retry still in flight for
// the old round find itself stale.
void VoiceSessionCoordinator::reset()
{
    setState(State::makeIdle());
    ++m_sessionEpoch;
    m_paste->giveUpHeld(QStringLiteral("the round that had the card was put away"));
    setSelectedMode(DictationMode::defaultMode());
    setNotice(std::nullopt);
    setCopyPrompt(std::nullopt);
    setModeTag(std::nullopt);
    setAppName(std::nullopt);
    setDictationContext(DictationContext{});
    setMicIsLowQuality(false);
    setMicBlockedDeviceName(std::nullopt);
    setTranscription(QString());
    setLastLearnedWord(std::nullopt);
    setTapHintShowing(false);
    setTaskNotification(std::nullopt);
}

// Every error is recorded as showInfo, which asks for the card and keeps held texts waiting.
void VoiceSessionCoordinator::showError(const QString& message)
{
    setState(State::makeError(message));
    setLastOutcome(CompletionOutcome::showInfo);
}

// Returns to idle with a short notice and the no-input cue. endRoundAsShown() later takes the
// notice text as the round's message.
void VoiceSessionCoordinator::signalTransientNotice(const QString& text, const QString& systemImage)
{
    setState(State::makeIdle());
    setLastOutcome(CompletionOutcome::transient);
    setNotice(Notice{text, systemImage});
    m_env.playCue(SoundCue::noInput);
}

// --- The recognition round ---

bool VoiceSessionCoordinator::passesSilencePreGate(float speech, float noise)
{
    // Speech below 0.006 fails outright. Otherwise, noise at or below 0.001 passes, and any other
    // noise needs speech at least 1.8 times as loud. Example: speech 0.02 with noise 0.01 passes
    // (0.02 ≥ 0.018); with noise 0.015 it fails (0.02 < 0.027).
    if (speech < 0.006f)
        return false;
    if (noise <= 0.001f)
        return speech >= 0.0018f;
    return speech >= 1.8f * noise;
}

// Allows four seconds for each second of 16 kHz audio, and never less than six. Example: 16000
// samples is 1 s of audio, which gives 4 s, raised to 6 s; 80000 samples is 5 s of audio and gives
// 20 s.
double VoiceSessionCoordinator::transcriptionTimeout(std::size_t sampleCount)
{
    return std::max(double(sampleCount) / 16000.0 * 4.0, 6.0);
}

// A press under 2 s whose conditioned peak stays below 0.01 gets no notice and closes quietly.
// Otherwise the notice is chosen in this order: low-quality input first, then a raw peak of 0.6 or
// more, else the generic message. Example: 3 s at a raw peak of 0.7 on a wired microphone gives
// "Too close".
std::optional<QString> VoiceSessionCoordinator::noInputNotice(
    double recordingSeconds, float conditionedPeak, bool lowQualityInput, float rawPeak)
{
    if (recordingSeconds < 2.0 && conditionedPeak < 0.01f)
        return std::nullopt;
    if (lowQualityInput)
        return QStringLiteral("Bluetooth mic is low quality");
    if (rawPeak >= 0.6f)
        return QStringLiteral("Too close — move the mic back");
    return QStringLiteral("Didn't catch that");
}

// Matches whole words, case-insensitively: "Um" counts, but "umbrella" and "drum" do not.
bool VoiceSessionCoordinator::containsFillerWord(const QString& rawTranscript)
{
    static const TextKit::Regex filler(QStringLiteral("\\b(um|uh)\\b"), TextKit::Regex::CaseInsensitive);
    return filler.contains(rawTranscript);
}

namespace {
// The recognition side of the race: settles it unless the time-out did first.
QCoro::Task<> runRecognition(std::shared_ptr<VoiceSessionCoordinator::RecognitionRequest> request,
    std::function<QCoro::Task<std::optional<QString>>(VoiceSessionCoordinator::RecognitionRequest, CancelToken)>
        recognize,
    CancelToken cancel, std::function<void(std::optional<QString>)> settle)
{
    // An exception from the recogniser becomes no text instead of escaping the coroutine, so this
    // side still calls settle.
    std::optional<QString> text;
    try {
        // The request is moved out of its shared storage; it is read only here.
        text = co_await recognize(std::move(*request), cancel);
    } catch (const std::exception& error) {
        Log::line(QStringLiteral("Transcription failed: ") + QString::fromUtf8(error.what()));
        text.reset();
    } catch (...) {
        Log::line(QStringLiteral("Transcription failed: unknown error"));
        text.reset();
    }
    settle(std::move(text));
}
}  // namespace

// A secure field keeps the request's default cleanup mode, so password text never takes the
// rephrase or clean step. Otherwise, a chosen tone means rephrase, and the clean mode means clean
// only while cleanup is on.
VoiceSessionCoordinator::RecognitionRequest VoiceSessionCoordinator::resolveTranscription(
    std::vector<float> samples, int sampleRate, bool isSecure) const
{
    RecognitionRequest request;
    request.samples = std::move(samples);
    request.sampleRate = sampleRate;
    if (!isSecure) {
        if (!m_selectedMode.isClean())
            request.cleanupMode = TranscriptCleaner::Mode::rephrase;
        else if (cleanupIsOn())
            request.cleanupMode = TranscriptCleaner::Mode::clean;
    }
    request.medium = Medium::from(m_modeTag);
    // The personalisation nudge is considered only for rounds that rephrase.
    if (request.cleanupMode == TranscriptCleaner::Mode::rephrase)
        RephrasePersonalization::considerNudge();
    // In clean mode the tone field is still filled, with professional.
    request.tone = m_selectedMode.isClean() ? RephraseTone(RephraseTone::professional) : m_selectedMode.tone();
    request.allowsStructure = m_dictationContext.allowsStructure;
    request.isQuery = m_dictationContext.isQuery;
    request.domainHint = TextMode::domainHint(m_dictationContext.tag);
    request.isLauncher = m_dictationContext.isLauncher;
    request.isSecure = isSecure;
    return request;
}

// The time-out and the recognition each try to settle one shared Race; the first wins and the
// other's result is dropped. Both closures hold the Race by shared_ptr, so it outlives this
// coroutine if the loser fires later.
QCoro::Task<VoiceSessionCoordinator::TranscriptionOutcome> VoiceSessionCoordinator::raceTranscription(
    RecognitionRequest request)
{
    auto race = std::make_shared<Race>();
    race->promise.start();
    QFuture<void> settled = race->promise.future();
    MainQueue* queue = m_env.queue;
    std::function<void(std::optional<QString>)> settle = [race, queue](std::optional<QString> text) {
        if (race->settled)
            return;
        race->text = std::move(text);
        queue->cancel(race->timer);
        race->settle();
    };
    // Records the plain text the engine reports before the language-model step, so a time-out can
    // still deliver words.
    request.recognized = [race](const QString& plainText) {
        if (!race->settled)
            race->recognized = plainText;
    };
    // The time-out grows with the audio's length; see transcriptionTimeout().
    const double timeout = transcriptionTimeout(request.samples.size());
    race->timer = queue->schedule(timeout, [race] {
        if (race->settled)
            return;
        // Words already recognised are not thrown away for a model still loading or generating:
        // they go out as the plain rules give them, as the cleanup's own fallbacks do.
        if (race->recognized) {
            race->text = race->recognized;
            race->cutShort = true;
        } else {
            race->timedOut = true;
        }
        // The engine and the language-model step are told to stop; the round goes on at once.
        race->cancel.cancel();
        race->settle();
    });
    // The request moves into a shared_ptr, so the recognition coroutine owns it apart from this
    // frame.
    auto shared = std::make_shared<RecognitionRequest>(std::move(request));
    runRecognition(shared, m_env.recognize, race->cancel, settle);
    // Recognition may settle synchronously, and then there is nothing to wait for.
    if (!race->settled)
        co_await guarded(this, settled);
    co_return TranscriptionOutcome{race->timedOut, race->text, race->cutShort};
}

// The epoch and the secure flag are captured before the await, because either can change while
// recognition runs. Every exit after the await checks them against the current round.
QCoro::Task<> VoiceSessionCoordinator::stopListening()
{
    if (m_state.kind != State::listening)
        co_return;
    const int epoch = m_sessionEpoch;
    const bool isSecure = m_dictationContext.isSecureField;
    const double released = m_env.queue->now();
    setState(State::makeTranscribing());
    if (m_recordingStartTime)
        m_recordingDuration = released - *m_recordingStartTime;
    m_recordingStartTime.reset();
    const int sampleRate = int(m_audioCaptureService->sampleRate());
    std::vector<float> samples = m_audioCaptureService->stopRecording();
    // For a password field, the capture's pre-roll is dropped as well, so no audio from that field
    // is kept.
    if (isSecure)
        m_audioCaptureService->discardPreRoll();
    // Each way out of the round says how it ended; its caller presents the card then.
    const auto ended = [this, epoch] {
        // m_endingInRound is raised around endRoundAsShown(), so offerHeldCopy() knows this
        // round's caller will present the card and does not ask for it again.
        m_endingInRound = true;
        endRoundAsShown(epoch);
        m_endingInRound = false;
    };
    // An empty capture closes quietly as dismissed.
    if (samples.empty()) {
        setState(State::makeIdle());
        setLastOutcome(CompletionOutcome::dismissed);
        ended();
        co_return;
    }
    const auto levels = m_audioCaptureService->lastInputLevels();
    if (!passesSilencePreGate(levels.speech, levels.noise)) {
        // The ratio is for the log only. Noise at or below 0.001 is clamped to 0.001 before
        // dividing, so speech 0.004 with noise 0 logs a ratio of 4.0.
        const double ratio = levels.speech / (levels.noise <= 0.001f ? 0.001 : double(levels.noise));
        Log::line(QStringLiteral("[KIV] silent pre-gate: skipped decode, speech=%1 noise=%2 ratio=%3")
                      .arg(level(levels.speech), level(levels.noise), QString::asprintf("%.1f", ratio)));
        finishWithNoInput(samples);
        ended();
        co_return;
    }

    // The QPointer detects destruction of this object during the await, before any member is read.
    QPointer<VoiceSessionCoordinator> self(this);
    const std::size_t sampleCount = samples.size();
    const TranscriptionOutcome outcome
        = co_await guarded(this, raceTranscription(resolveTranscription(samples, sampleRate, isSecure)));
    if (!self)
        co_return;
    if (m_sessionEpoch != epoch) {
        // Cancelled, or set aside for a newer round: its words go nowhere.
        endRound(epoch, CompletionOutcome::dismissed, QStringLiteral("it was cancelled"));
        co_return;
    }
    const std::optional<QString>& text = outcome.text;
    // Nothing was recognised in time, so the round ends with a transient notice and no text.
    if (outcome.timedOut) {
        Log::line(QStringLiteral("[KIV] transcription timed out after %1 s")
                      .arg(QString::asprintf("%.1f", transcriptionTimeout(sampleCount))));
        signalTransientNotice(QStringLiteral("Transcription timed out"), QStringLiteral("clock.arrow.circlepath"));
        ended();
        co_return;
    }
    // The recognised plain text goes on as usual; only the log records that the language-model
    // step was cut.
    if (outcome.cutShort) {
        Log::line(QStringLiteral("[KIV] transcription timed out after %1 s in the language-model step — keeping the recognised text")
                      .arg(QString::asprintf("%.1f", transcriptionTimeout(sampleCount))));
    }
    // A blank answer has nothing to insert: it is no input, not an empty paste.
    if (!text || TextKit::trimWhitespaceAndNewlines(*text).isEmpty()) {
        // Unless the engine could not load: then that is what the user needs to know.
        if (const SpeechToTextService::State engine = m_env.engineState();
            engine.kind() == SpeechToTextService::State::error) {
            showError(engine.message());
            ended();
            co_return;
        }
        finishWithNoInput(samples);
        ended();
        co_return;
    }
    // isLikelySilenceHallucination judges the text together with the raw input peak. A match is
    // treated as no input.
    const float rawPeak = m_audioCaptureService->lastInputPeak();
    if (WhisperEngine::isLikelySilenceHallucination(*text, rawPeak)) {
        Log::line(QStringLiteral("[KIV] dropped silence-hallucination '%1' rawPeak=%2").arg(*text, level(rawPeak)));
        finishWithNoInput(samples);
        ended();
        co_return;
    }
    // The release time is kept only for rounds that go on to insertion, where the release-to-paste
    // figure is measured.
    m_releaseTime = released;
    handleRecognizedText(*text, isSecure, epoch);
}

// The conditioned peak is the largest absolute sample captured. m_recordingDuration, set in
// stopListening(), decides the short-press case in noInputNotice().
void VoiceSessionCoordinator::finishWithNoInput(const std::vector<float>& samples)
{
    float peak = 0;
    for (float s : samples)
        peak = std::max(peak, std::fabs(s));
    const bool lowQuality = m_audioCaptureService->lowQualityInput();
    const auto notice = noInputNotice(m_recordingDuration, peak, lowQuality, m_audioCaptureService->lastInputPeak());
    if (!notice) {
        setState(State::makeIdle());
        setLastOutcome(CompletionOutcome::dismissed);
        return;
    }
    if (lowQuality)
        m_lowQualityMicWarned = true;
    signalTransientNotice(*notice, QStringLiteral("mic.slash"));
}

void VoiceSessionCoordinator::handleRecognizedText(const QString& text, bool isSecure, int epoch)
{
    m_env.playCue(SoundCue::completion);
    if (onFirstCompletedDictation)
        onFirstCompletedDictation();
    const QString rawTranscript = m_env.lastRawTranscript();
    // Suggests removing fillers only when four things hold: clean mode, cleanup on, the user has
    // never set removeFillerWords either way, and the raw pre-cleanup transcript contained um or
    // uh.
    if (m_selectedMode.isClean() && cleanupIsOn()
        && !UserDefaults::standard().contains(QStringLiteral("removeFillerWords"))
        && containsFillerWord(rawTranscript) && onSuggestFillerRemoval)
        onSuggestFillerRemoval();

    // m_insertingNow tells pasteJudged() and offerHeldCopy() that a verdict arriving during
    // applyInsertion belongs to this call, whose caller presents the card.
    m_insertedEpoch = epoch;
    m_insertingNow = true;
    applyInsertion(insertOrOfferCopy(text, isSecure), isSecure);
    m_insertingNow = false;

    // The history log skips password fields. It runs even when a newer round began during
    // insertion.
    if (!isSecure) {
        m_env.log->append(TranscriptionLogEntry::make(
            m_selectedMode.displayName(), rawTranscript, text, double(m_env.lastConfidence())));
    }
    // A newer round started during insertion now owns the card's fields.
    if (m_sessionEpoch != epoch)
        return;
    // Nothing dictated into a password field stays in memory.
    setTranscription(isSecure ? QString() : text);
    // The completed text is shown only when the card needs the user. After an insertion the state
    // stays transcribing, which is what dictationInFlight() reads.
    if (m_lastOutcome == CompletionOutcome::needsCopy || m_lastOutcome == CompletionOutcome::showInfo)
        setState(State::makeCompleted(text));
    if (isSecure)
        return;
    // The watch's first act is a synchronous read of the target, which must not run while the
    // target still waits for our clipboard.
    m_paste->notifyWhenTargetFree(epoch);
}

// --- Insertion ---

VoiceSessionCoordinator::Insertion VoiceSessionCoordinator::insertOrOfferCopy(const QString& text, bool isSecure)
{
    // Decides how the text goes out without touching the card. With no focused text field, the
    // text is offered to copy. Otherwise it is either bridged onto the previous dictation or
    // adjusted to the text around the caret. It is then typed into the app's own field, offered to
    // copy when pasting is impossible, or handed on as a paste.
    ContextService& context = *m_contextService;
    const auto offerCopy = [&](CopyPrompt::Reason reason) {
        // A password is never kept to copy.
        if (isSecure) {
            return Insertion{CompletionOutcome::transient, std::nullopt,
                Notice{QStringLiteral("Couldn't insert — nothing saved"), QStringLiteral("lock.fill")}, std::nullopt,
                std::nullopt};
        }
        return Insertion{CompletionOutcome::needsCopy, CopyPrompt{text, reason}, std::nullopt, text, std::nullopt};
    };
    if (!context.hasFocusedTextInput())
        return offerCopy(CopyPrompt::Reason::noTextField);
    const std::optional<ContextService::Caret> caret = context.focusedCaret();
    const std::optional<QString> before = context.textBeforeCaret(caret, 64);
    // sentenceBridge compares the text before the caret with the last inserted text. When it gives
    // a bridge within maximumBridgeBackspaces, the paste deletes that many characters, then sends
    // the joiner, a space and the text passed through lowercasedFirstIfContinuing.
    const auto bridge = ContextService::sentenceBridge(before, m_lastInsertedText, text);
    QString final;
    int backspaces = 0;
    if (bridge && bridge->backspaces <= ContextService::maximumBridgeBackspaces) {
        backspaces = bridge->backspaces;
        final = bridge->joiner + QLatin1Char(' ') + ContextService::lowercasedFirstIfContinuing(text);
        // Logs at most 24 characters on each side, and nothing at all for a secure field.
        if (!isSecure) {
            Log::line(QStringLiteral("[KIV-CURSOR] bridged '%1' -> '%2'")
                          .arg(lastCharacters(m_lastInsertedText, 24), firstCharacters(final, 24)));
        }
    } else {
        const std::optional<QString> after = context.textAfterCaret(caret, 64);
        final = ContextService::adjustForCursorContext(text, before, after);
        if (!isSecure) {
            const QString b = before ? QLatin1Char('\'') + lastCharacters(*before, 24) + QLatin1Char('\'')
                                     : QStringLiteral("nil");
            const QString a = after ? QLatin1Char('\'') + firstCharacters(*after, 12) + QLatin1Char('\'')
                                    : QStringLiteral("nil");
            Log::line(QStringLiteral("[KIV-CURSOR] before=%1 after=%2 -> '%3'%4")
                          .arg(b, a, firstCharacters(final, 32),
                              final == text ? QStringLiteral(" (unchanged)") : QString()));
        }
    }
    // The next dictation may bridge onto this one, but not onto a password.
    const QString kept = isSecure ? QString() : final;
    // An own-field hook that accepts the text ends the round as inserted, with no paste and no
    // clipboard use.
    if (m_env.insertIntoOwnField && m_env.insertIntoOwnField(backspaces, final)) {
        Log::line(QStringLiteral("[KIV-PASTE] typed into Kiv's own field"));
        return Insertion{CompletionOutcome::inserted, std::nullopt, std::nullopt, kept, std::nullopt};
    }
    // Where nothing can type or take the clipboard, a Ctrl+V would paste nothing of ours.
    if (!canPaste()) {
        Log::line(QStringLiteral("[KIV-PASTE] ")
            + notPastedReason(m_env.keys->typingStarting(), m_env.keys->typingCanBeAsked())
            + QStringLiteral("; offering the text to copy"));
        // A typing route that ended on its own comes back for the next dictation.
        if (!m_env.keys->isAvailable())
            m_env.keys->resumeTyping();
        return offerCopy(CopyPrompt::Reason::notPasted);
    }
    return Insertion{CompletionOutcome::inserted, std::nullopt, std::nullopt, kept,
        Insertion::Paste{final, backspaces, before, text}};
}

// needsCopy and transient end the round at once, as shown. An insertion without a paste ends here
// as inserted. A paste leaves the round open until ClipboardPaste's verdict reaches pasteJudged().
void VoiceSessionCoordinator::applyInsertion(const Insertion& insertion, bool isSecure)
{
    if (insertion.insertedText)
        m_lastInsertedText = *insertion.insertedText;
    switch (insertion.outcome) {
    case CompletionOutcome::needsCopy:
        setCopyPrompt(insertion.copyPrompt);
        setLastOutcome(CompletionOutcome::needsCopy);
        endRoundAsShown(m_insertedEpoch);
        return;
    case CompletionOutcome::transient:
        signalTransientNotice(insertion.notice->text, insertion.notice->systemImage);
        endRoundAsShown(m_insertedEpoch);
        return;
    default:
        break;
    }
    setLastOutcome(CompletionOutcome::inserted);
    if (!insertion.paste) {
        logReleaseToPaste();
        endRound(m_insertedEpoch, CompletionOutcome::inserted);
        return;
    }
    pastePreservingClipboard(*insertion.paste, isSecure);
}

// start() answers at once whether the user's clipboard can be set aside whole; on none, the
// verdict arrives later. On any shortfall nothing is pasted, and the recognised text, not the
// bridged or adjusted one, is offered.
void VoiceSessionCoordinator::pastePreservingClipboard(const Insertion::Paste& paste, bool isSecure)
{
    const Pasteboard::Shortfall shortfall
        = m_paste->start({m_sessionEpoch, paste.text, isSecure, paste.backspaces, paste.caretTextBefore});
    if (shortfall == Pasteboard::Shortfall::none)
        return;
    // The clipboard cannot be kept aside whole: it is left alone and the card offers the text.
    Log::line(QStringLiteral("[KIV-PASTE] %1; not pasting, the clipboard keeps it; offering the text to copy")
                  .arg(Pasteboard::describe(shortfall)));
    // The field is unchanged, so the recognised text becomes what the next dictation may bridge
    // onto, and nothing for a password.
    m_lastInsertedText = isSecure ? QString() : paste.recognized;
    if (isSecure) {
        signalTransientNotice(QStringLiteral("Couldn't insert — nothing saved"), QStringLiteral("lock.fill"));
    } else {
        setCopyPrompt(CopyPrompt{paste.recognized, CopyPrompt::Reason::notPasted, shortfall});
        setLastOutcome(CompletionOutcome::needsCopy);
    }
    endRoundAsShown(m_insertedEpoch);
}

// Used when no paste keys were sent, as with the app's own field, so the figure is logged at once.
// Clearing the release time makes sure it is logged only once.
void VoiceSessionCoordinator::logReleaseToPaste()
{
    if (!m_releaseTime)
        return;
    Log::line(QStringLiteral("[KIV-PERF] release to paste %1 ms")
                  .arg(qRound64((m_env.queue->now() - *m_releaseTime) * 1000.0)));
    m_releaseTime.reset();
}

void VoiceSessionCoordinator::pasteKeysDelivered(int round)
{
    // Timed now, written only once the paste is seen to arrive: a figure in the log is a paste.
    if (!m_releaseTime)
        return;
    // Example: release at 10.000 s and keys out at 10.350 s store 350 ms for this round.
    m_keysDelivered = KeysDelivered{round, qRound64((m_env.queue->now() - *m_releaseTime) * 1000.0)};
    m_releaseTime.reset();
}

void VoiceSessionCoordinator::pasteJudged(const ClipboardPaste::Verdict& verdict)
{
    // The stored figure is logged only when this verdict is for the same round and the paste
    // arrived. Either way, a matching figure is dropped.
    if (m_keysDelivered && m_keysDelivered->round == verdict.round) {
        if (verdict.arrived)
            Log::line(QStringLiteral("[KIV-PERF] release to paste %1 ms").arg(m_keysDelivered->ms));
        m_keysDelivered.reset();
    }
    // A paste that landed ends its round as inserted, whichever round is current now.
    if (verdict.arrived) {
        endRound(verdict.round, CompletionOutcome::inserted);
        return;
    }
    if (verdict.takenOver || verdict.round != m_sessionEpoch || m_state.kind != State::transcribing) {
        // A later round has the card now: the text waits until that round leaves it free.
        holdUndelivered(verdict);
        return;
    }
    // The text did not land, so there is nothing to watch for corrections and nothing to bridge
    // onto.
    cancelCorrectionWatch();
    m_lastInsertedText.clear();
    if (verdict.secure) {
        // A password is never kept to copy.
        signalTransientNotice(QStringLiteral("Couldn't insert — nothing saved"), QStringLiteral("lock.fill"));
    } else {
        setCopyPrompt(CopyPrompt{verdict.text, CopyPrompt::Reason::notPasted});
        setLastOutcome(CompletionOutcome::needsCopy);
        setState(State::makeCompleted(verdict.text));
    }
    endRoundAsShown(verdict.round);
    // Decided while the round was still inserting, its caller presents the card; later, the
    // card has been put away and must come back.
    if (!m_insertingNow && onPasteNotDelivered)
        onPasteNotDelivered();
}

// The failed round is closed first, as needsCopy, or as a transient notice for a password. The
// text then goes to the card now, or is held in ClipboardPaste until the current round leaves the
// card free.
void VoiceSessionCoordinator::holdUndelivered(const ClipboardPaste::Verdict& verdict)
{
    if (verdict.secure) {
        // A password is never kept to copy.
        endRound(verdict.round, CompletionOutcome::transient, QStringLiteral("Couldn't insert — nothing saved"));
        return;
    }
    endRound(verdict.round, CompletionOutcome::needsCopy);
    const std::optional<RoundEnd> current = roundEnd(m_sessionEpoch);
    // A listening round, or a busy round that has not ended yet, will take the card, so the text
    // is held until that round ends.
    if (m_state.kind == State::listening || (!current && m_state.kind != State::idle)) {
        // The round under way has the card: the text waits for its end.
        m_paste->holdUndelivered(verdict.text, m_sessionEpoch);
        return;
    }
    // No round holds the card (a reset put the round away), or the round is over already.
    if (!current || leavesTheCardFree(current->outcome)) {
        offerHeldCopy(verdict.text);
        return;
    }
    // The current round has ended but its card asks for the user, for a copy or for information.
    // The text is held, and ClipboardPaste learns that the round ended without freeing the card.
    m_paste->holdUndelivered(verdict.text, m_sessionEpoch);
    m_paste->blockingRoundEnded(m_sessionEpoch, false);
}

// Linear scan of the at most eight endings kept.
std::optional<VoiceSessionCoordinator::RoundEnd> VoiceSessionCoordinator::roundEnd(int epoch) const
{
    for (const auto& [round, end] : m_roundEnds)
        if (round == epoch)
            return end;
    return std::nullopt;
}

// The first ending recorded for an epoch wins, and later calls for it are ignored. Only the last
// eight endings are kept, so an epoch more than eight endings old reads as not ended.
void VoiceSessionCoordinator::endRound(int epoch, std::optional<CompletionOutcome> outcome, const QString& message)
{
    if (roundEnd(epoch))
        return;
    m_roundEnds.append({epoch, RoundEnd{outcome, message}});
    constexpr qsizetype kept = 8;
    if (m_roundEnds.size() > kept)
        m_roundEnds.removeFirst();
    // Only the current round's end can free the card for a held text. When the outcome leaves the
    // card free, ClipboardPaste hands back the held text to offer.
    if (epoch == m_sessionEpoch)
        if (const std::optional<QString> held = m_paste->blockingRoundEnded(epoch, leavesTheCardFree(outcome)))
            offerHeldCopy(*held);
}

// The message comes from what the card shows: a transient notice's text, or an error's message. In
// any other case it is empty.
void VoiceSessionCoordinator::endRoundAsShown(int epoch)
{
    QString message;
    if (m_lastOutcome == CompletionOutcome::transient && m_notice)
        message = m_notice->text;
    else if (m_lastOutcome == CompletionOutcome::showInfo && m_state.kind == State::error)
        message = m_state.text;
    endRound(epoch, m_lastOutcome, message);
}

// The held text replaces any notice, so the card shows only the copy offer.
void VoiceSessionCoordinator::offerHeldCopy(const QString& text)
{
    setNotice(std::nullopt);
    setCopyPrompt(CopyPrompt{text, CopyPrompt::Reason::notPasted});
    setLastOutcome(CompletionOutcome::needsCopy);
    setState(State::makeCompleted(text));
    // Within a round its caller presents the card; after it, the card comes back.
    if (!m_endingInRound && !m_insertingNow && onPasteNotDelivered)
        onPasteNotDelivered();
}

// Log text only, chosen by whether typing consent is pending, can be asked for again, or neither.
QString VoiceSessionCoordinator::notPastedReason(bool typingStarting, bool typingCanBeAsked)
{
    if (typingStarting)
        return QStringLiteral("the desktop has not opened typing and its clipboard to Kiv yet (its consent is pending)");
    if (typingCanBeAsked)
        return QStringLiteral("typing into other applications is not open now (declined, failed or ended)");
    return QStringLiteral("no way to paste on this desktop");
}

// Pasting needs both a typing route and a clipboard that can paste.
bool VoiceSessionCoordinator::canPaste() const
{
    return m_env.keys->isAvailable() && m_env.pasteboard->canPaste();
}

bool VoiceSessionCoordinator::dictationInFlight() const
{
    switch (m_state.kind) {
    case State::listening:
        return true;
    case State::transcribing:
        // After an insertion the state stays transcribing; the round is over once its text was
        // handed on and the paste keys (if any) went out.
        return m_insertedEpoch != m_sessionEpoch || m_paste->keysInFlight();
    default:
        return false;
    }
}

QCoro::Task<bool> VoiceSessionCoordinator::copyPendingText()
{
    if (!m_copyPrompt)
        co_return false;
    // A restore still pending from an earlier paste would put the old contents over this copy.
    m_paste->takeOver();
    Pasteboard& pasteboard = *m_env.pasteboard;
    const QString text = m_copyPrompt->text;
    // Each call gets its own number; a later press raises m_copies and makes this call overtaken.
    const int copy = ++m_copies;
    const int epoch = m_sessionEpoch;
    // Another press, or a dictation that began, has the clipboard and the card since.
    const auto overtaken = [this, copy, epoch] { return copy != m_copies || epoch != m_sessionEpoch; };
    // The clipboard answers when it can (a desktop portal may take seconds); the card waits for it.
    bool copied = co_await guarded(this, pasteboard.setStringAnswered(text));
    // A write may only find out that the route was lost; the next one makes it again.
    if (!copied && !overtaken())
        copied = co_await guarded(this, pasteboard.setStringAnswered(text));
    // An overtaken copy changes nothing on the card and reports false.
    if (overtaken())
        co_return false;
    if (!copied) {
        Log::line(QStringLiteral("[KIV-PASTE] Copy could not reach the clipboard; the card keeps the text"));
        // The prompt may have been cleared during the wait; only a prompt still shown is switched
        // to notCopied.
        if (m_copyPrompt)
            setCopyPrompt(CopyPrompt{text, CopyPrompt::Reason::notCopied});
        co_return false;
    }
    // The user's own copy now: it outlives Kiv as what they copied elsewhere would.
    pasteboard.keepAfterExit();
    const bool shown = m_copyPrompt.has_value();
    setCopyPrompt(std::nullopt);
    co_return shown;
}

// --- Correction watch ---

void VoiceSessionCoordinator::cancelCorrectionWatch()
{
    // Safe to call with no watch; it then does nothing.
    if (!m_watch)
        return;
    m_env.queue->cancel(m_watch->token);
    m_watch.reset();
    m_accessibilityService->stopMonitoring();
}

// Starts only once the paste target is free, through onTargetFree. The watch needs at least one
// token with a letter form, or monitoring stops again at once. Each poll is scheduled every
// correctionWatchInterval and runs only while the coordinator lives and this watch is still
// m_watch.
void VoiceSessionCoordinator::startCorrectionMonitoring()
{
    if (!m_accessibilityService->startMonitoring())
        return;
    auto watch = std::make_shared<Watch>();
    // m_lastInsertedText is the bridged or adjusted text that was actually sent. When it is empty,
    // the transcription is used instead.
    watch->inserted = m_lastInsertedText.isEmpty() ? m_transcription : m_lastInsertedText;
    for (const QString& token : VocabularyDiff::tokenize(watch->inserted)) {
        const QString form = VocabularyDiff::letterForm(token);
        if (!form.isEmpty())
            watch->letterForms.insert(form);
    }
    if (watch->letterForms.isEmpty()) {
        m_accessibilityService->stopMonitoring();
        return;
    }
    // The new element is latched already; the old watch just stops.
    if (m_watch)
        m_env.queue->cancel(m_watch->token);
    watch->previous = watch->inserted;
    m_watch = watch;
    std::weak_ptr<bool> alive = m_alive;
    watch->token = m_env.queue->schedule(correctionWatchInterval, [this, alive, watch] {
        if (alive.lock() && m_watch == watch)
            pollCorrectionWatch(watch);
    });
}

// A watch that was already replaced leaves the newer watch's monitoring running.
void VoiceSessionCoordinator::endCorrectionWatch(const std::shared_ptr<Watch>& watch, bool elapsed)
{
    if (elapsed)
        Log::line(QStringLiteral("[KIV-VOCAB] watch window elapsed with no learnable correction"));
    if (m_watch == watch) {
        m_watch.reset();
        m_accessibilityService->stopMonitoring();
    }
}

// Every poll counts toward correctionWatchPolls. Early polls search the field for the inserted
// text to anchor it. Later polls cut out the span between the anchor and the follow text and
// compare it with the previous poll's span.
void VoiceSessionCoordinator::pollCorrectionWatch(const std::shared_ptr<Watch>& watch)
{
    ++watch->polls;
    const auto next = [this, watch] {
        if (watch->polls >= correctionWatchPolls) {
            endCorrectionWatch(watch, true);
            return;
        }
        std::weak_ptr<bool> alive = m_alive;
        watch->token = m_env.queue->schedule(correctionWatchInterval, [this, alive, watch] {
            if (alive.lock() && m_watch == watch)
                pollCorrectionWatch(watch);
        });
    };

    const auto& element = m_accessibilityService->monitoredElement();
    const std::optional<QString> value = element ? element->value() : std::nullopt;
    // An unreadable field, or one longer than correctionWatchMaxCharacters, skips this poll, but
    // the poll still counts.
    if (!value || value->size() > correctionWatchMaxCharacters)
        return next();

    if (!watch->anchor) {
        const qsizetype found = value->indexOf(watch->inserted);
        if (found >= 0) {
            watch->anchor = found;
            watch->follow = value->mid(found + watch->inserted.size(), 48);
            // The 48-unit cut can end inside a surrogate pair. The lone high surrogate is dropped
            // so that indexOf can still match later.
            if (!watch->follow.isEmpty() && watch->follow.back().isHighSurrogate())
                watch->follow.chop(1);
        }
        return next();
    }
    const qsizetype start = *watch->anchor;
    // The field was shortened past the anchor, so the watch waits for another poll.
    if (start > value->size())
        return next();
    qsizetype end = value->size();
    // With no follow text the span runs to the end of the field. Example: field "Hi Jon, see you",
    // inserted "Hi Jon,", anchor 0, follow " see you". After an edit to "Hi John, see you", the
    // follow text is found at 8 and the span is "Hi John,".
    if (!watch->follow.isEmpty()) {
        end = value->indexOf(watch->follow, start);
        if (end < 0)
            return next();
    }
    const QString edited = value->mid(start, end - start);
    // An unchanged span, or one still changing since the last poll, waits. Only a span that held
    // still across two polls is diffed.
    if (edited == watch->inserted || edited != watch->previous) {
        watch->previous = edited;
        return next();
    }
    const QList<VocabularyCorrection> all = VocabularyDiff::corrections(watch->inserted, edited);
    // The first qualifying correction wins. Its original word must share a letter form with an
    // inserted word, and a replacement that is a common word is skipped. Offering a correction
    // ends the watch.
    for (const VocabularyCorrection& correction : all) {
        if (!watch->letterForms.contains(VocabularyDiff::letterForm(correction.original)))
            continue;
        const QString corrected = TextKit::toLower(TextKit::trimWhitespaceAndNewlines(correction.corrected));
        if (!corrected.isEmpty() && CommonWords::set().contains(corrected))
            continue;
        Log::line(QStringLiteral("[KIV-VOCAB] single-word swap '%1'→'%2' — offering to save")
                      .arg(correction.original, correction.corrected));
        if (onSuggestVocabulary)
            onSuggestVocabulary(correction.original, correction.corrected);
        endCorrectionWatch(watch, false);
        return;
    }
    watch->previous = edited;
    next();
}

// Saves the word, refreshes the engine's vocabulary and shows the word for
// learnedWordDisplaySeconds. The timer clears it only if no newer word has replaced it and the
// coordinator still lives.
QCoro::Task<> VoiceSessionCoordinator::savePreferredWord(QString word, QString original)
{
    m_env.vocabulary->savePreferred(word, original);
    m_env.refreshVocabulary();
    setLastLearnedWord(word);
    if (onLearnedWord)
        onLearnedWord(word);
    std::weak_ptr<bool> alive = m_alive;
    m_env.queue->schedule(learnedWordDisplaySeconds, [this, alive, word] {
        if (alive.lock() && m_lastLearnedWord == word)
            setLastLearnedWord(std::nullopt);
    });
    co_return;
}
