#include "app/VoiceSessionCoordinator.h"

#include "FakeAudioCapture.h"
#include "FakeAudioInput.h"
#include "FakeFocusedElement.h"
#include "FakeKeyEvents.h"
#include "FakeLanguageModelRuntime.h"
#include "FakeMainQueue.h"
#include "FakePasteboard.h"
#include "FakeWhisperRuntime.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "speech/WhisperRuntime.h"
#include "system/AudioCaptureService.h"
#include "system/TranscriptionLog.h"
#include "text/LocalVocabularyStore.h"

#include <QPromise>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>
#include <optional>

using Coordinator = VoiceSessionCoordinator;
using Outcome = VoiceSessionCoordinator::CompletionOutcome;
using State = VoiceSession::State;

namespace {

// Syllables of a 440 Hz tone with pauses between them, as the microphone delivers them (48 kHz
// mono): the pauses give the recording its noise level.
std::vector<float> tone(double seconds, float amplitude = 0.3f)
{
    std::vector<float> out(std::size_t(seconds * 48000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / 48000.0;
        const bool voiced = std::fmod(t, 0.5) >= 0.15;
        out[i] = voiced ? amplitude * float(std::sin(2 * M_PI * 440.0 * t)) : 0.0f;
    }
    return out;
}

// Keys that act like the focused application: a paste puts the clipboard's text at the caret and
// Delete removes the character before it. What was on the clipboard at each paste is recorded.
class TypingKeys : public FakeKeyEvents {
public:
    TypingKeys(FakePasteboard& pasteboard, std::shared_ptr<FakeAccessibleElement>& field)
        : m_pasteboard(pasteboard)
        , m_field(field)
    {
    }
    void postPaste() override
    {
        FakeKeyEvents::postPaste();
        pastedContents.append(m_pasteboard.contents);
        if (!applicationTakesPastes || !m_field || !m_field->text)
            return;
        const qint64 caret = m_field->selection.value_or(m_field->text->size());
        const QString text = m_pasteboard.text();
        m_field->text->insert(caret, text);
        m_field->selection = caret + text.size();
    }
    void postDelete(int count) override
    {
        FakeKeyEvents::postDelete(count);
        if (!m_field || !m_field->text)
            return;
        for (int i = 0; i < count; ++i) {
            const qint64 caret = m_field->selection.value_or(m_field->text->size());
            if (caret == 0)
                return;
            m_field->text->remove(caret - 1, 1);
            m_field->selection = caret - 1;
        }
    }

    QList<QList<PasteboardItem>> pastedContents;
    bool applicationTakesPastes = true;

private:
    FakePasteboard& m_pasteboard;
    std::shared_ptr<FakeAccessibleElement>& m_field;
};

PasteboardItem userClipboard()
{
    PasteboardItem item;
    item.setData(QStringLiteral("text/plain"), QByteArray("copied earlier"));
    item.setData(QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n\0\x01\x02", 11));
    return item;
}

// Whether the round ended with `text` on the card to copy.
testing::AssertionResult offersToCopy(const Coordinator& coordinator, const QString& text)
{
    if (coordinator.lastOutcome() != Outcome::needsCopy)
        return testing::AssertionFailure() << "the round ended with outcome " << int(coordinator.lastOutcome())
                                           << ", not the card's Copy";
    if (!coordinator.copyPrompt())
        return testing::AssertionFailure() << "nothing on the card to copy";
    if (coordinator.copyPrompt()->text != text)
        return testing::AssertionFailure() << "the card offers \"" << coordinator.copyPrompt()->text.toStdString()
                                           << '"';
    return testing::AssertionSuccess();
}

class CoordinatorTest : public testing::Test {
protected:
    // First, so that what it installs is put back after everything below has gone.
    std::optional<TestSupport::ScopedShared<FocusedElement>> sharedFocusedElement;

    void SetUp() override
    {
        TestSupport::resetDefaults();
        focus = std::make_shared<FakeFocusedElement>();
        field = std::make_shared<FakeAccessibleElement>();
        field->settable = true;
        field->text = QString();
        field->selection = 0;
        focus->focused = field;
        sharedFocusedElement.emplace(focus);
        log = std::make_unique<TranscriptionLog>(dir.filePath(QStringLiteral("transcription-log.json")));
        store = std::make_unique<LocalVocabularyStore>(dir.filePath(QStringLiteral("vocab")));
    }
    void TearDown() override
    {
        coordinator.reset();
    }

    Coordinator& make()
    {
        Coordinator::Environment env;
        env.queue = &queue;
        env.keys = &keys;
        env.pasteboard = pasteboardInUse;
        env.log = log.get();
        env.vocabulary = store.get();
        env.capture = recorded;
        env.audioInputFactory = [this] {
            auto input = std::make_unique<FakeAudioInput>();
            input->format = {48000, 1};
            input->startFailure = startFailure;
            audio = input.get();
            return input;
        };
        env.microphoneAuthorization = [this] { return microphone; };
        env.requestMicrophone = [this]() -> QCoro::Task<bool> {
            ++microphoneRequests;
            co_return true;
        };
        env.inputDevice = [this] { return device; };
        env.engineState = [this] { return engine; };
        env.loadEngine = [this](QString variant) -> QCoro::Task<> {
            engineLoads.append(variant);
            if (holdLoads) {
                engine = SpeechToTextService::State::loading;
                auto promise = std::make_shared<QPromise<void>>();
                promise->start();
                heldLoads.append(promise);
                co_await promise->future();
            }
            if (loadsTo)
                engine = *loadsTo;
        };
        env.recognize = [this](Coordinator::RecognitionRequest request, CancelToken cancel) {
            return recognize(std::move(request), cancel);
        };
        env.lastRawTranscript = [this] { return rawTranscript; };
        env.lastConfidence = [] { return 0.75f; };
        env.refreshVocabulary = [this] { ++vocabularyRefreshes; };
        env.playCue = [this](SoundCue cue) { cues.append(int(SoundCue::Value(cue))); };
        env.cancelGeneration = [this] { ++generationCancels; };
        env.preloadCleanup = [this] { ++cleanupPreloads; };
        env.preloadRephrase = [this] { ++rephrasePreloads; };
        env.resumeRephraseDownloadIfPartial = [] {};
        env.rephraseModelIsDownloaded = [] { return false; };
        env.frontmostAppName = [] { return std::optional<QString>(QStringLiteral("Notes")); };
        env.resolveContext = [this] { return context; };
        env.insertIntoOwnField = ownField;
        coordinator = std::make_unique<Coordinator>(env);
        return *coordinator;
    }

    QCoro::Task<std::optional<QString>> recognize(Coordinator::RecognitionRequest request, CancelToken cancel)
    {
        requests.append(request.isSecure);
        cleanupModes.append(request.cleanupMode);
        tokens.append(cancel);
        heardSamples.append(request.samples);
        if (throwOnRecognize)
            throw std::runtime_error("engine crashed");
        // Recognition done; what follows stands for the language-model step.
        if (recognizedBeforeWait && request.recognized)
            request.recognized(*recognizedBeforeWait);
        if (holdRecognition) {
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            held.append(promise);
            co_await promise->future();
        }
        // A copy: returning the member itself would move it away.
        std::optional<QString> result = answer;
        co_return result;
    }

    // Records `seconds` of audio and releases the key; returns when the round has ended.
    void dictate(double seconds = 1.0, float amplitude = 0.3f)
    {
        Coordinator& c = *coordinator;
        c.startListening();
        ASSERT_EQ(c.state().kind, State::listening);
        audio->feed(tone(seconds, amplitude));
        queue.advance(seconds);
        QCoro::waitFor(c.stopListening());
    }

    // An empty field, secure or not, focused over the user's clipboard, before a dictation into it.
    void focusAFreshField(bool secure)
    {
        context.isSecureField = secure;
        field->secure = secure;
        field->text = QString();
        field->selection = 0;
        pasteboard.contents = {userClipboard()};
        pasteboard.operations.clear();
    }

    QTemporaryDir dir;
    FakeMainQueue queue;
    FakePasteboard pasteboard;
    Pasteboard* pasteboardInUse = &pasteboard;
    std::shared_ptr<FakeFocusedElement> focus;
    std::shared_ptr<FakeAccessibleElement> field;
    TypingKeys keys{pasteboard, field};
    std::unique_ptr<TranscriptionLog> log;
    std::unique_ptr<LocalVocabularyStore> store;
    std::unique_ptr<Coordinator> coordinator;
    FakeAudioInput* audio = nullptr;
    FakeAudioCapture* recorded = nullptr;  // set: the coordinator records from it

    MicrophoneAuthorization microphone = MicrophoneAuthorization::authorized;
    std::optional<InputDeviceFacts> device = InputDeviceFacts{QStringLiteral("Built-in"), 48000.0, false};
    SpeechToTextService::State engine = SpeechToTextService::State::ready;
    QString startFailure;
    std::optional<QString> answer = QStringLiteral("Hello there.");
    QString rawTranscript = QStringLiteral("hello there");
    bool throwOnRecognize = false;
    bool holdRecognition = false;
    std::optional<QString> recognizedBeforeWait;
    DictationContext context;
    std::function<bool(int, const QString&)> ownField;

    int microphoneRequests = 0;
    QStringList engineLoads;
    QList<bool> requests;
    QList<std::optional<TranscriptCleaner::Mode>> cleanupModes;
    QList<CancelToken> tokens;
    QList<std::vector<float>> heardSamples;
    QList<std::shared_ptr<QPromise<void>>> held;
    std::optional<SpeechToTextService::State> loadsTo;  // the engine's state after a load
    bool holdLoads = false;
    QList<std::shared_ptr<QPromise<void>>> heldLoads;
    int vocabularyRefreshes = 0;
    QList<int> cues;
    int generationCancels = 0;
    int cleanupPreloads = 0;
    int rephrasePreloads = 0;
};

// --- Rules of the round ---

TEST(RecognitionRules, SilencePreGate)
{
    struct Case {
        float speech, noise;
        bool passes;
    } cases[] = {
        {0.005f, 0.0f, false},     // below the floor, whatever the noise
        {0.005f, 0.0001f, false},
        {0.01f, 0.006f, false},    // below 1.8 times the noise
        {0.0108f, 0.006f, true},   // exactly 1.8 times
        {0.006f, 0.0005f, true},   // quiet room
        {0.006f, 0.001f, true},    // the noise floor counts as quiet
        {0.0059f, 0.0f, false},
        {0.3f, 0.1f, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Coordinator::passesSilencePreGate(c.speech, c.noise), c.passes) << c.speech << " / " << c.noise;
}

TEST(RecognitionRules, TimeOutScalesWithTheRecordingButNeverBelowSixSeconds)
{
    EXPECT_DOUBLE_EQ(Coordinator::transcriptionTimeout(16000), 6.0);
    EXPECT_DOUBLE_EQ(Coordinator::transcriptionTimeout(80000), 20.0);
    EXPECT_DOUBLE_EQ(Coordinator::transcriptionTimeout(0), 6.0);
    EXPECT_DOUBLE_EQ(Coordinator::transcriptionTimeout(90 * 16000), 360.0);
}

TEST(RecognitionRules, NoInputNoticeByLengthPeakAndDevice)
{
    EXPECT_EQ(Coordinator::noInputNotice(1.9, 0.009f, false, 0.0f), std::nullopt);
    EXPECT_EQ(Coordinator::noInputNotice(2.0, 0.009f, false, 0.0f), QStringLiteral("Didn't catch that"));
    EXPECT_EQ(Coordinator::noInputNotice(0.5, 0.01f, false, 0.1f), QStringLiteral("Didn't catch that"));
    EXPECT_EQ(Coordinator::noInputNotice(0.5, 0.5f, false, 0.6f), QStringLiteral("Too close — move the mic back"));
    EXPECT_EQ(Coordinator::noInputNotice(3.0, 0.5f, true, 0.9f), QStringLiteral("Bluetooth mic is low quality"));
}

TEST(RecognitionRules, FillerWordsStandAlone)
{
    EXPECT_TRUE(Coordinator::containsFillerWord(QStringLiteral("so um we go")));
    EXPECT_TRUE(Coordinator::containsFillerWord(QStringLiteral("UH, right")));
    EXPECT_FALSE(Coordinator::containsFillerWord(QStringLiteral("an umbrella")));
    EXPECT_FALSE(Coordinator::containsFillerWord(QStringLiteral("uhm well")));
}

// --- Start, cancel, reset ---

TEST_F(CoordinatorTest, RefusedStartsShowWhyAndLeaveTheEpoch)
{
    struct Case {
        const char* name;
        MicrophoneAuthorization microphone;
        SpeechToTextService::State engine;
        QString expectedError;
        int loads;
    } cases[] = {
        {"denied", MicrophoneAuthorization::denied, SpeechToTextService::State::ready,
         QStringLiteral("Microphone access is off — open the desktop's sound settings"), 0},
        {"restricted", MicrophoneAuthorization::restricted, SpeechToTextService::State::ready,
         QStringLiteral("Microphone access is off — open the desktop's sound settings"), 0},
        {"undecided", MicrophoneAuthorization::notDetermined, SpeechToTextService::State::ready,
         QStringLiteral("Kiv needs the microphone — allow access, then hold Right Ctrl again."), 1},
        {"loading", MicrophoneAuthorization::authorized, SpeechToTextService::State::loading,
         QStringLiteral("Setting up your model — try again in a moment."), 0},
        {"uninitialized", MicrophoneAuthorization::authorized, SpeechToTextService::State::uninitialized,
         QStringLiteral("Starting Kiv up — try again in a moment."), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        microphone = c.microphone;
        engine = c.engine;
        engineLoads.clear();
        Coordinator& coordinator = make();
        const int epoch = coordinator.sessionEpoch();
        coordinator.startListening();
        EXPECT_EQ(coordinator.state(), State::makeError(c.expectedError));
        EXPECT_EQ(coordinator.lastOutcome(), Outcome::showInfo);
        EXPECT_EQ(coordinator.sessionEpoch(), epoch);
        EXPECT_EQ(engineLoads.size(), c.loads);
        EXPECT_FALSE(audio && audio->running);
    }
}

TEST_F(CoordinatorTest, CaptureFailureIsShownAfterTheWatchAndGenerationWereStopped)
{
    startFailure = QStringLiteral("device busy");
    Coordinator& coordinator = make();
    coordinator.startListening();
    EXPECT_EQ(coordinator.state(), State::makeError(QStringLiteral("Failed to start recording: device busy")));
    EXPECT_EQ(generationCancels, 1);
}

TEST_F(CoordinatorTest, InputDeviceCheck)
{
    struct Case {
        const char* name;
        std::optional<InputDeviceFacts> device;
        bool blocked;
    } cases[] = {
        {"bluetooth 48 kHz", InputDeviceFacts{QStringLiteral("Headset"), 48000.0, true}, true},
        {"wired 16 kHz", InputDeviceFacts{QStringLiteral("USB mic"), 16000.0, false}, true},
        {"wired 44.1 kHz", InputDeviceFacts{QStringLiteral("USB mic"), 44100.0, false}, false},
        {"no device", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device = c.device;
        Coordinator& coordinator = make();
        coordinator.startListening();
        if (c.blocked) {
            EXPECT_EQ(coordinator.state().kind, State::idle);
            EXPECT_EQ(coordinator.micBlockedDeviceName(), c.device->name);
            // The card's override: every later start skips the check.
            coordinator.setLowQualityMicOverridden(true);
            coordinator.setMicBlockedDeviceName(std::nullopt);
            coordinator.reset();
            coordinator.startListening();
            coordinator.cancelSession(QStringLiteral("escape"));
            coordinator.startListening();
        }
        EXPECT_EQ(coordinator.state().kind, State::listening);
        EXPECT_EQ(coordinator.micBlockedDeviceName(), std::nullopt);
    }
}

// A press of the dictation key opens the microphone before it is known to be a dictation, but only
// where a start would record: never a headset's microphone the user has not agreed to, never
// while a start would refuse.
TEST_F(CoordinatorTest, APressHearsAheadOnlyWhereAStartWouldRecord)
{
    struct Case {
        const char* name;
        MicrophoneAuthorization microphone;
        SpeechToTextService::State engine;
        std::optional<InputDeviceFacts> device;
        bool hears;
    } cases[] = {
        {"ready", MicrophoneAuthorization::authorized, SpeechToTextService::State::ready, std::nullopt, true},
        {"still transcribing the last one", MicrophoneAuthorization::authorized,
         SpeechToTextService::State::transcribing, std::nullopt, true},
        {"no microphone access", MicrophoneAuthorization::denied, SpeechToTextService::State::ready, std::nullopt, false},
        {"undecided", MicrophoneAuthorization::notDetermined, SpeechToTextService::State::ready, std::nullopt, false},
        {"model loading", MicrophoneAuthorization::authorized, SpeechToTextService::State::loading, std::nullopt, false},
        {"bluetooth headset", MicrophoneAuthorization::authorized, SpeechToTextService::State::ready,
         InputDeviceFacts{QStringLiteral("Headset"), 48000.0, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        microphone = c.microphone;
        engine = c.engine;
        device = c.device;
        audio = nullptr;
        Coordinator& coordinator = make();
        coordinator.prepareListening();
        EXPECT_EQ(audio && audio->running, c.hears);
        EXPECT_EQ(coordinator.state().kind, State::idle);  // nothing shown
        EXPECT_TRUE(cues.isEmpty());
        if (!c.hears)
            continue;
        // Taken over by the start that follows, on the same input.
        coordinator.startListening();
        ASSERT_EQ(coordinator.state().kind, State::listening);
        coordinator.dropPreparedListening();
        EXPECT_TRUE(coordinator.audioCaptureService().isRecording());
        EXPECT_EQ(audio->starts, 1);
        coordinator.cancelSession(QStringLiteral("escape"));
    }

    // A press that became a shortcut leaves the cold input closed again.
    microphone = MicrophoneAuthorization::authorized;
    engine = SpeechToTextService::State::ready;
    device = std::nullopt;
    audio = nullptr;
    Coordinator& coordinator = make();
    coordinator.prepareListening();
    ASSERT_TRUE(audio && audio->running);
    coordinator.dropPreparedListening();
    EXPECT_FALSE(audio->running);
    EXPECT_EQ(coordinator.state().kind, State::idle);
}

TEST_F(CoordinatorTest, StartOnlyFromIdleAndCancelByState)
{
    Coordinator& coordinator = make();
    coordinator.cancelSession(QStringLiteral("escape"));
    EXPECT_EQ(coordinator.sessionEpoch(), 0);  // idle: nothing at all

    context.tag = QStringLiteral("Email");
    coordinator.startListening();
    EXPECT_EQ(coordinator.state().kind, State::listening);
    EXPECT_EQ(coordinator.sessionEpoch(), 1);
    EXPECT_EQ(coordinator.modeTag(), QStringLiteral("Email"));
    EXPECT_EQ(coordinator.appName(), QStringLiteral("Notes"));
    EXPECT_TRUE(coordinator.isDictating());

    coordinator.startListening();  // already listening: nothing changes
    EXPECT_EQ(coordinator.sessionEpoch(), 1);
    EXPECT_EQ(audio->starts, 1);

    TestSupport::LogCapture lines;
    audio->feed(tone(0.5));
    coordinator.cancelSession(QStringLiteral("quick-release"));
    EXPECT_EQ(coordinator.state().kind, State::idle);
    EXPECT_EQ(coordinator.sessionEpoch(), 2);
    EXPECT_EQ(coordinator.modeTag(), std::nullopt);
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-CANCEL] reason=quick-release discarded=")));
    EXPECT_FALSE(audio->running && coordinator.audioCaptureService().isRecording());
}

TEST_F(CoordinatorTest, StateNotifiesOnEveryWriteOtherFieldsOnlyOnChange)
{
    Coordinator& coordinator = make();
    int states = 0, transcriptions = 0, notices = 0, modes = 0;
    QObject::connect(&coordinator, &VoiceSession::stateChanged, [&] { ++states; });
    QObject::connect(&coordinator, &VoiceSession::transcriptionChanged, [&] { ++transcriptions; });
    QObject::connect(&coordinator, &VoiceSession::noticeChanged, [&] { ++notices; });
    QObject::connect(&coordinator, &VoiceSession::selectedModeChanged, [&] { ++modes; });
    coordinator.reset();
    coordinator.reset();
    EXPECT_EQ(states, 2);
    EXPECT_EQ(notices, 2);
    EXPECT_EQ(transcriptions, 0);
    EXPECT_EQ(modes, 0);

    // A tone loads the rewriting model at each assignment, even an unchanged one.
    coordinator.setSelectedMode(DictationMode::makeRephrase(RephraseTone::casual));
    coordinator.setSelectedMode(DictationMode::makeRephrase(RephraseTone::casual));
    EXPECT_EQ(modes, 1);
    EXPECT_EQ(rephrasePreloads, 2);
}

TEST_F(CoordinatorTest, ResetKeepsTheLastOutcomeAndTheOverride)
{
    Coordinator& coordinator = make();
    coordinator.setLowQualityMicOverridden(true);
    coordinator.setTaskNotification(VoiceSession::TaskNotification{QStringLiteral("Done"), QStringLiteral("x")});
    dictate();
    ASSERT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    coordinator.reset();
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    EXPECT_TRUE(coordinator.lowQualityMicOverridden());
    EXPECT_EQ(coordinator.taskNotification(), std::nullopt);
    EXPECT_EQ(coordinator.transcription(), QString());
}

TEST_F(CoordinatorTest, InitializeWaitsForAnAnsweredMicrophone)
{
    microphone = MicrophoneAuthorization::notDetermined;
    QCoro::waitFor(make().initialize());
    EXPECT_TRUE(engineLoads.isEmpty());
    EXPECT_EQ(cleanupPreloads, 0);

    microphone = MicrophoneAuthorization::denied;
    UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), false);
    QCoro::waitFor(make().initialize());
    EXPECT_EQ(engineLoads.size(), 1);
    EXPECT_EQ(cleanupPreloads, 0);

    UserDefaults::standard().setString(QStringLiteral("cleanupTranscriptions"), QStringLiteral("no"));
    QCoro::waitFor(make().initialize());
    EXPECT_EQ(cleanupPreloads, 1);  // not a Boolean: on
}

// --- The round ---

TEST_F(CoordinatorTest, DictationPastesAtTheCaretAndGivesTheClipboardBack)
{
    pasteboard.contents = {userClipboard()};
    field->text = QStringLiteral("Hi. ");
    field->selection = 4;
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    dictate();

    EXPECT_EQ(coordinator.state().kind, State::transcribing) << coordinator.notice().value_or(VoiceSession::Notice{}).text.toStdString() << " requests=" << requests.size();  // stays until the next reset
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    EXPECT_EQ(coordinator.transcription(), QStringLiteral("Hello there."));
    ASSERT_EQ(keys.pastes, 1);
    ASSERT_EQ(keys.pastedContents.size(), 1);
    EXPECT_EQ(QString::fromUtf8(keys.pastedContents[0].first().data(QStringLiteral("text/plain"))),
        QStringLiteral("Hello there."));
    EXPECT_EQ(*field->text, QStringLiteral("Hi. Hello there."));
    EXPECT_EQ(cues, QList<int>{SoundCue::completion});

    // The first check sees the paste before the caret and puts every format back; the figure is
    // written once the paste is seen.
    EXPECT_TRUE(coordinator.hasPendingRestore());
    EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
    queue.advance(Coordinator::restoreCheckInterval);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_EQ(lines.lines().filter(QStringLiteral("[KIV-PERF] release to paste")).size(), 1);

    ASSERT_EQ(log->entries().size(), 1);
    const TranscriptionLogEntry& entry = log->entries().first();
    EXPECT_EQ(entry.mode, QStringLiteral("Plain"));
    EXPECT_EQ(entry.captured, QStringLiteral("hello there"));
    EXPECT_EQ(entry.output, QStringLiteral("Hello there."));  // before spacing and casing
    EXPECT_DOUBLE_EQ(entry.confidence, 0.75);
    EXPECT_TRUE(coordinator.hasCorrectionWatch());
}

TEST_F(CoordinatorTest, ClipboardIsRestoredAtTheDeadlineWhenThePasteNeverShows)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;
    Coordinator& coordinator = make();
    dictate();
    queue.advance(Coordinator::restoreDeadline - 0.1);
    EXPECT_EQ(pasteboard.text(), QStringLiteral("Hello there."));
    queue.advance(0.2);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
}

// A paste counts only when it arrived: a field that reads as before at the deadline, or a
// clipboard nobody read, gets the copy prompt back on the card. A field that cannot be read gives
// no verdict, so the paste stands.
TEST_F(CoordinatorTest, APasteThatNeverArrivesIsOfferedToCopy)
{
    struct Case {
        const char* name;
        bool readable;
        bool taken;
        bool offered;
        Pasteboard::Reader reader = Pasteboard::Reader::focused;
        bool readBeforeKeysOnly = false;
    };
    for (const Case& c : {Case{"field unchanged", true, true, true}, Case{"clipboard never read", false, false, true},
             Case{"unreadable field", false, true, false},
             // A clipboard manager reads every new copy: that read is no paste into the window.
             Case{"unreadable field read by a clipboard manager only", false, true, true, Pasteboard::Reader::others},
             // Where readers cannot be named, a read since the V stands for the paste; a manager's
             // read comes as soon as the copy is set, before the V.
             Case{"unreadable field read since the V by a client nobody can name", false, true, false, Pasteboard::Reader::unknown},
             Case{"unreadable field read only before the V by a client nobody can name", false, true, true,
                 Pasteboard::Reader::unknown, true},
             Case{"unreadable field read only before the V by the focused window's client", false, true, true,
                 Pasteboard::Reader::focused, true}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        pasteboard.taken = c.taken;
        pasteboard.reader = c.reader;
        pasteboard.readBeforeKeysOnly = c.readBeforeKeysOnly;
        keys.applicationTakesPastes = false;
        field->text = c.readable ? std::optional(QStringLiteral("Hi. ")) : std::nullopt;
        field->selection = c.readable ? std::optional<qint64>(4) : std::nullopt;
        int shown = 0;
        Coordinator& coordinator = make();
        coordinator.onPasteNotDelivered = [&] { ++shown; };
        TestSupport::LogCapture lines;
        dictate();
        EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);  // until the deadline says otherwise
        queue.advance(Coordinator::restoreDeadline + 0.1);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        EXPECT_EQ(shown, c.offered ? 1 : 0);
        EXPECT_EQ(lines.contains(QStringLiteral("[KIV-PASTE] the paste did not arrive")), c.offered);
        // The log's figures count pastes that arrived, and nothing else.
        EXPECT_EQ(lines.lines().filter(QStringLiteral("[KIV-PERF] release to paste")).size(), c.offered ? 0 : 1);
        if (c.offered) {
            ASSERT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));
            EXPECT_EQ(coordinator.copyPrompt()->reason, VoiceSession::CopyPrompt::Reason::notPasted);
            EXPECT_EQ(coordinator.state().kind, State::completed);
            EXPECT_FALSE(coordinator.hasCorrectionWatch());
        } else {
            EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
            EXPECT_FALSE(coordinator.copyPrompt());
        }
        coordinator.reset();
    }
}

// Where the desktop has no clipboard route nothing can deliver a paste: a field that cannot be
// read gives no verdict, and the text is offered to copy all the same.
TEST_F(CoordinatorTest, APasteWithoutAClipboardIsNeverCountedAsDelivered)
{
    NullPasteboard none(QStringLiteral("no clipboard route"));
    pasteboardInUse = &none;
    field->text = std::nullopt;
    field->selection = std::nullopt;
    Coordinator& coordinator = make();
    dictate();
    queue.advance(Coordinator::restoreDeadline + Coordinator::ownershipWaitLimit + 0.1);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));
    this->coordinator.reset();  // before the pasteboard it uses goes
    pasteboardInUse = &pasteboard;
}

// The same for a password, which only the clipboard tells (a password field reads as empty
// whatever it holds): nothing is kept to copy, the card says so; and a verdict that comes while
// the next dictation is under way leaves that dictation alone.
TEST_F(CoordinatorTest, AnUndeliveredPasteKeepsNoPasswordAndLeavesTheNextDictationAlone)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;
    field->text = QString();
    field->selection = 0;
    context.isSecureField = true;
    field->secure = true;
    Coordinator& coordinator = make();
    int shown = 0;
    coordinator.onPasteNotDelivered = [&] { ++shown; };
    dictate();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_EQ(shown, 0) << "a password field that reads as before was judged";
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);

    coordinator.reset();
    pasteboard.taken = false;
    dictate();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(coordinator.copyPrompt());
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::transient);
    ASSERT_TRUE(coordinator.notice());
    EXPECT_EQ(coordinator.notice()->text, QStringLiteral("Couldn't insert — nothing saved"));
    EXPECT_TRUE(pasteboard.contents == QList<PasteboardItem>{userClipboard()});

    context.isSecureField = false;
    field->secure = false;
    pasteboard.taken = true;
    coordinator.reset();
    dictate();
    coordinator.reset();  // the next one begins before the first paste's deadline
    coordinator.startListening();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_EQ(coordinator.state().kind, State::listening);
    EXPECT_FALSE(coordinator.copyPrompt());
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
}

// A text whose paste did not arrive while the next round records is held for that round's card.
// When that round ends on a card of its own, the held text ends there, said in the log: it never
// comes up after some later paste that arrived.
TEST_F(CoordinatorTest, AHeldTextEndsWithTheRoundThatHadTheCard)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;  // the first paste never shows
    Coordinator& coordinator = make();
    int shown = 0;
    coordinator.onPasteNotDelivered = [&] { ++shown; };
    TestSupport::LogCapture lines;
    answer = QStringLiteral("First one.");
    dictate();
    coordinator.reset();  // the next press puts the card away
    coordinator.startListening();
    audio->feed(tone(2.0));
    queue.advance(2.0);  // the first paste is judged meanwhile
    ASSERT_EQ(coordinator.state().kind, State::listening);
    EXPECT_EQ(coordinator.roundEnd(coordinator.sessionEpoch() - 2), (Coordinator::RoundEnd{Outcome::needsCopy, {}}));

    // The second round ends on a card of its own: no field has the focus.
    focus->focused = nullptr;
    answer = QStringLiteral("Second one.");
    QCoro::waitFor(coordinator.stopListening());
    EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Second one.")));
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "[KIV-PASTE] the text of an earlier paste that did not arrive is no longer offered to copy: the round after it "
        "ended on a card of its own")))
        << lines.lines().join('\n').toStdString();

    // A later paste that arrives ends without anyone's card.
    coordinator.reset();
    focus->focused = field;
    keys.applicationTakesPastes = true;
    answer = QStringLiteral("Third one.");
    dictate();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    EXPECT_FALSE(coordinator.copyPrompt()) << coordinator.copyPrompt()->text.toStdString();
    EXPECT_EQ(shown, 0);
}

// Keys whose V the route counted as unanswered at its limit are judged, and the clipboard goes
// back within the bound. A V the route then passes on after all pastes the user's clipboard, not
// the dictation: the log says so.
TEST_F(CoordinatorTest, AVPassedOnAfterTheClipboardWentBackIsLoggedAsAPossibleWrongPaste)
{
    pasteboard.contents = {userClipboard()};
    pasteboard.taken = false;
    keys.applicationTakesPastes = false;
    keys.typesLater = true;
    keys.holdDelivery = true;
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    dictate();
    ASSERT_TRUE(keys.typeHeldPaste());
    keys.answerDelivery(false);  // the V unanswered within the route's limit
    queue.advance(Coordinator::restoreDeadline + Coordinator::restoreCheckInterval);
    ASSERT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));
    EXPECT_FALSE(lines.contains(QStringLiteral("may have pasted")));

    keys.passVOnLate();
    EXPECT_TRUE(lines.contains(QStringLiteral(
        "[KIV-PASTE] the paste's V reached the desktop only after the clipboard was put back: the focused application "
        "may have pasted the user's clipboard, not the dictation")))
        << lines.lines().join('\n').toStdString();
}

// The paste and the restore write over what the clipboard holds: a clipboard without an owner
// for a moment is the end that a keeper or a clipboard manager watches for.
TEST_F(CoordinatorTest, APasteAndItsRestoreNeverEmptyTheClipboardOnTheWay)
{
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        focusAFreshField(secure);
        Coordinator& coordinator = make();
        dictate();
        queue.advance(Coordinator::restoreDeadline + 0.1);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        EXPECT_EQ(pasteboard.operations,
            (QStringList{secure ? QStringLiteral("write") : QStringLiteral("setString"), QStringLiteral("write")}));
        coordinator.reset();
    }
}

TEST_F(CoordinatorTest, AnEmptyClipboardStaysEmpty)
{
    make();
    dictate();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_TRUE(pasteboard.contents.isEmpty());
    EXPECT_EQ(pasteboard.operations.last(), QStringLiteral("clear"));
}

TEST_F(CoordinatorTest, PasteWaitsUntilTheClipboardIsOurs)
{
    pasteboard.ownsAfterChecks = 3;
    make();
    dictate();
    EXPECT_EQ(keys.pastes, 0);
    queue.advance(0.02);
    EXPECT_EQ(keys.pastes, 0);
    queue.advance(0.02);
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(*field->text, QStringLiteral("Hello there."));
}

TEST_F(CoordinatorTest, CaretIsNotReadWhileTheTargetHasNotTakenThePaste)
{
    pasteboard.contents = {userClipboard()};
    pasteboard.taken = false;
    keys.applicationTakesPastes = false;
    Coordinator& coordinator = make();
    dictate();
    field->rangesAsked.clear();
    queue.advance(1.0);
    EXPECT_TRUE(field->rangesAsked.isEmpty());
    EXPECT_TRUE(coordinator.hasPendingRestore());
    EXPECT_FALSE(coordinator.hasCorrectionWatch());  // it starts once the paste is taken

    // Taken and shown: the next check restores.
    pasteboard.taken = true;
    field->text = QStringLiteral("Hello there.");
    field->selection = 12;
    queue.advance(Coordinator::restoreCheckInterval);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_TRUE(coordinator.hasCorrectionWatch());
}

TEST_F(CoordinatorTest, ANewPasteTakesOverThePendingRestore)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;  // neither paste shows: both wait for the deadline
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    dictate();
    coordinator.reset();
    answer = QStringLiteral("Second one.");
    dictate();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    // The user's own contents come back, not the first dictation.
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_EQ(pasteboard.snapshots, 1);
    // Neither arrived, the first one judged as the second took it over: no figure for either.
    EXPECT_TRUE(lines.contains(QStringLiteral("an earlier paste was not seen to arrive before the next one")));
    EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
}

// A clipboard that cannot be copied whole (its owner stalls, it is past what a copy holds, or it
// takes too long to read) is not pasted over: the user's clipboard is left untouched, the card
// offers the text as heard (no bridge: the earlier sentence's period stays), the log says why; a
// password is never kept to copy.
TEST_F(CoordinatorTest, AClipboardThatCannotBeCopiedWholeIsLeftAloneAndTheTextGoesToTheCard)
{
    using Shortfall = Pasteboard::Shortfall;
    const struct {
        Shortfall shortfall;
        const char* logged;
    } shortfalls[] = {
        {Shortfall::ownerStalled, "[KIV-PASTE] the clipboard's owner stopped sending its contents; not pasting"},
        {Shortfall::tooLarge, "[KIV-PASTE] the clipboard holds more than Kiv can keep aside; not pasting"},
        {Shortfall::tooSlow, "[KIV-PASTE] the clipboard's contents take too long to read; not pasting"},
    };
    for (const auto& c : shortfalls) {
        for (const bool secure : {false, true}) {
            SCOPED_TRACE(std::string(c.logged) + (secure ? " (secure)" : ""));
            context.isSecureField = secure;
            field->secure = secure;
            pasteboard.shortfall = Shortfall::none;
            pasteboard.contents = {userClipboard()};
            Coordinator& coordinator = make();
            // A sentence before the caret that the next one would bridge onto.
            answer = QStringLiteral("For example.");
            dictate();
            coordinator.reset();
            queue.advance(Coordinator::restoreDeadline + 0.1);
            ASSERT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
            const QString before = *field->text;
            keys.pastes = 0;
            keys.deletes.clear();
            pasteboard.operations.clear();

            pasteboard.shortfall = c.shortfall;
            answer = QStringLiteral("The cat sat.");
            int shownLater = 0;
            coordinator.onPasteNotDelivered = [&] { ++shownLater; };
            TestSupport::LogCapture lines;
            dictate();
            EXPECT_EQ(keys.pastes, 0);
            EXPECT_TRUE(keys.deletes.isEmpty());
            EXPECT_EQ(*field->text, before);
            EXPECT_TRUE(pasteboard.operations.isEmpty()) << pasteboard.operations.join(' ').toStdString();
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
            EXPECT_EQ(lines.lines().filter(QString::fromUtf8(c.logged)).size(), 1) << lines.lines().join('\n').toStdString();
            EXPECT_FALSE(coordinator.hasPendingRestore());
            // The round has ended there: a stop waiting on it is answered now, with the card.
            const auto ended = coordinator.roundEnd(coordinator.sessionEpoch());
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->outcome, secure ? Outcome::transient : Outcome::needsCopy);
            if (secure) {
                EXPECT_FALSE(coordinator.copyPrompt());
                EXPECT_EQ(coordinator.lastOutcome(), Outcome::transient);
                ASSERT_TRUE(coordinator.notice());
                EXPECT_EQ(coordinator.notice()->text, QStringLiteral("Couldn't insert — nothing saved"));
            } else {
                ASSERT_TRUE(offersToCopy(coordinator, QStringLiteral("The cat sat.")));
                EXPECT_EQ(coordinator.copyPrompt()->reason, VoiceSession::CopyPrompt::Reason::notPasted);
                EXPECT_EQ(coordinator.copyPrompt()->clipboard, c.shortfall) << "the card names the clipboard";
                EXPECT_EQ(coordinator.state().kind, State::completed);
            }
            // Decided while the round inserts: the round presents the card itself.
            EXPECT_EQ(shownLater, 0);
            queue.advance(Coordinator::restoreDeadline + 0.1);
            EXPECT_TRUE(pasteboard.operations.isEmpty()) << pasteboard.operations.join(' ').toStdString();

            // The card's Copy is the user's choice: only then does the text replace the clipboard.
            if (!secure) {
                coordinator.copyPendingText();
                EXPECT_EQ(pasteboard.text(), QStringLiteral("The cat sat."));
            }
            coordinator.reset();
            field->text = QString();
            field->selection = 0;
        }
    }
}

// The focus moves while the clipboard is read (or while it is taken over): the Ctrl+V does not go
// out, the clipboard is given back, and the text is offered to copy.
TEST_F(CoordinatorTest, NoPasteAfterTheFocusMoved)
{
    pasteboard.contents = {userClipboard()};
    auto elsewhere = std::make_shared<FakeAccessibleElement>();
    elsewhere->identity = 7;
    elsewhere->settable = true;
    elsewhere->text = QString();
    pasteboard.onSnapshot = [&] { focus->focused = elsewhere; };
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    dictate();
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(*elsewhere->text, QString());
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PASTE] the focus moved before the paste")));
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));

    // Moving while the clipboard is being taken over counts the same.
    coordinator.reset();
    focus->focused = field;
    pasteboard.onSnapshot = {};
    pasteboard.ownsAfterChecks = 3;
    dictate();
    focus->focused = elsewhere;
    queue.advance(0.1);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
}

// No Ctrl+V goes out unless the clipboard holds the dictation: when it never becomes ours, or the
// focus moves while it is being taken over, the round ends as one without a field does, with the
// copy prompt on the card (brought back, since it was put away when the paste began) and the
// user's clipboard given back.
TEST_F(CoordinatorTest, APasteThatCannotGoOutEndsWithTheCopyPromptOnTheCard)
{
    auto elsewhere = std::make_shared<FakeAccessibleElement>();
    elsewhere->identity = 7;
    elsewhere->settable = true;
    elsewhere->text = QString();
    struct Case {
        const char* name;
        int ownsAfterChecks;
        bool focusMoves;
        const char* logged;
    };
    for (const Case& c : {Case{"clipboard never ours", 1000000, false, "the clipboard did not become ours in time"},
             Case{"focus moved meanwhile", 3, true, "the focus moved before the paste"}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        pasteboard.ownsAfterChecks = c.ownsAfterChecks;
        focus->focused = field;
        keys.pastes = 0;
        keys.pastedContents.clear();
        Coordinator& coordinator = make();
        int shown = 0;
        coordinator.onPasteNotDelivered = [&] {
            ++shown;
            EXPECT_EQ(coordinator.state().kind, State::completed) << "the card came back before the prompt was set";
        };
        TestSupport::LogCapture lines;
        dictate();
        EXPECT_EQ(coordinator.state().kind, State::transcribing);
        if (c.focusMoves)
            focus->focused = elsewhere;
        queue.advance(Coordinator::ownershipWaitLimit + 0.1);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_TRUE(lines.contains(QString::fromLatin1(c.logged)));
        EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
        EXPECT_EQ(shown, 1);
        EXPECT_EQ(coordinator.state(), State::makeCompleted(QStringLiteral("Hello there.")));
        EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);
        EXPECT_EQ(coordinator.copyPrompt(), (VoiceSession::CopyPrompt{QStringLiteral("Hello there."),
                                                VoiceSession::CopyPrompt::Reason::notPasted}));
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        EXPECT_FALSE(coordinator.dictationInFlight());
        coordinator.reset();
    }
}

// Keys that an asynchronous route hands on later: the clipboard keeps the dictation until they
// were delivered, within the limit, and its deadline counts from then. Keys the route could not
// type end at once with the copy prompt.
TEST_F(CoordinatorTest, TheClipboardComesBackOnlyAfterThePasteKeysWereDelivered)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;
    keys.holdDelivery = true;
    Coordinator& coordinator = make();
    int shown = 0;
    coordinator.onPasteNotDelivered = [&] { ++shown; };
    TestSupport::LogCapture lines;
    dictate();
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_TRUE(coordinator.dictationInFlight()) << "keys on their way";
    queue.advance(Coordinator::pasteDeliveryLimit - 0.1);
    ASSERT_GT(Coordinator::pasteDeliveryLimit - 0.1, Coordinator::restoreDeadline);
    EXPECT_TRUE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.text(), QStringLiteral("Hello there."));
    EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));

    // Delivered now: the field shows the paste, and the next check gives the clipboard back.
    field->text = QStringLiteral("Hello there.");
    field->selection = 12;
    keys.answerDelivery(true);
    EXPECT_FALSE(coordinator.dictationInFlight());
    EXPECT_TRUE(coordinator.hasPendingRestore());
    queue.advance(Coordinator::restoreCheckInterval);
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);

    // Refused before the V went out: the clipboard comes back and the text is offered at once.
    coordinator.reset();
    answer = QStringLiteral("Second one.");
    keys.typesLater = true;
    dictate();
    keys.answerDelivery(false);
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(coordinator.state().kind, State::completed);
    ASSERT_TRUE(coordinator.copyPrompt());
    EXPECT_EQ(coordinator.copyPrompt()->reason, VoiceSession::CopyPrompt::Reason::notPasted);
}

// Keys that a route types later than asked (each waiting for the answer to the one before): a
// paste whose keys do not reach the desktop within the limit is given up, the user's clipboard
// comes back and the text is offered to copy; and a V that would go out after that, or after
// another application copied, is left out, so that it pastes nobody's old or newer copy.
TEST_F(CoordinatorTest, APasteWhoseKeysAreLateIsGivenUpAndItsLateVNeverGoesOut)
{
    struct Case {
        const char* name;
        double keysTypedAfter;      // seconds after the paste was asked for
        const char* otherAppCopies;  // before the route types the V; none: nobody copies
        QString left;               // on the clipboard at the end
    };
    for (const Case& c : {Case{"keys later than the limit", Coordinator::pasteDeliveryLimit + 0.5, nullptr,
                              QStringLiteral("copied earlier")},
             Case{"another copy before the V", 1.0, "USER-NEW-COPY", QStringLiteral("USER-NEW-COPY")}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        keys.typesLater = true;
        keys.holdDelivery = true;
        keys.pastes = 0;
        Coordinator& coordinator = make();
        int shown = 0;
        coordinator.onPasteNotDelivered = [&] { ++shown; };
        TestSupport::LogCapture lines;
        dictate();
        ASSERT_TRUE(keys.heldPaste);
        EXPECT_EQ(pasteboard.text(), QStringLiteral("Hello there."));
        queue.advance(c.keysTypedAfter);
        if (c.otherAppCopies)
            pasteboard.otherAppCopies(QString::fromLatin1(c.otherAppCopies));
        EXPECT_FALSE(keys.typeHeldPaste()) << "the V went out";
        keys.answerDelivery(false);
        queue.advance(Coordinator::pasteDeliveryLimit + Coordinator::restoreDeadline);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(pasteboard.text(), c.left);
        if (!c.otherAppCopies) {
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
            EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PASTE] the paste keys did not reach the desktop in time")));
        }
        EXPECT_EQ(shown, 1);
        EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));
        coordinator.reset();
    }
}

// Keys a slow route types one by one: once the V went out, the target may be pasting, so the limit
// gives nothing up. The keys left are waited for, and the paste is judged by its arrival, as
// always: a paste that shows gives the user's clipboard back without a card, whatever the route
// says of the keys after the V; one the target never took is offered to copy.
TEST_F(CoordinatorTest, APasteWhoseVWentOutIsNotGivenUpAtTheDeliveryLimit)
{
    struct Case {
        const char* name;
        bool keysAnswered;  // the route's verdict on the keys after the V
        bool targetPastes;
    };
    for (const Case& c : {Case{"keys answered", true, true}, Case{"a key after the V unanswered", false, true},
             Case{"the target never pastes", true, false}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        pasteboard.taken = c.targetPastes;
        keys.applicationTakesPastes = c.targetPastes;
        keys.typesLater = true;
        keys.holdDelivery = true;
        keys.pastes = 0;
        field->text = QString();
        field->selection = 0;
        Coordinator& coordinator = make();
        int shown = 0;
        coordinator.onPasteNotDelivered = [&] { ++shown; };
        TestSupport::LogCapture lines;
        dictate();
        queue.advance(1.9);  // the keys before the V took that long
        ASSERT_TRUE(keys.typeHeldPaste());
        queue.advance(Coordinator::pasteDeliveryLimit);
        EXPECT_EQ(shown, 0);
        EXPECT_FALSE(coordinator.copyPrompt());
        EXPECT_EQ(pasteboard.text(), QStringLiteral("Hello there.")) << "the target may still be reading it";
        EXPECT_TRUE(coordinator.hasPendingRestore());
        EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PASTE] the paste keys did not reach the desktop in time")));

        keys.answerDelivery(c.keysAnswered);
        queue.advance(Coordinator::restoreDeadline + Coordinator::restoreCheckInterval);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        EXPECT_EQ(keys.pastes, 1);
        if (c.targetPastes) {
            EXPECT_EQ(*field->text, QStringLiteral("Hello there."));
            EXPECT_EQ(shown, 0);
            EXPECT_FALSE(coordinator.copyPrompt());
            EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
        } else {
            EXPECT_EQ(shown, 1);
            EXPECT_TRUE(offersToCopy(coordinator, QStringLiteral("Hello there.")));
        }
        coordinator.reset();
    }
}

// A clipboard that answers our write late: the paste is given up at the ownership limit, but the
// write may still make the dictation the clipboard's contents. The restore waits for its answer
// (within its limit) and then puts the user's contents back, or leaves what the user copied
// meanwhile; the card offers the text at once all the same.
TEST_F(CoordinatorTest, ARestoreWaitsForTheAnswerToAWriteStillOnItsWay)
{
    struct Case {
        const char* name;
        std::optional<double> answeredAfter;  // after the paste was given up; none: never
        const char* copiedMeanwhile;
        QString left;
        bool answeredAfterTheWait = false;  // once the restore has stopped waiting for it
    };
    for (const Case& c : {Case{"answered late", 1.5, nullptr, QStringLiteral("copied earlier")},
             Case{"the user copies meanwhile", 1.0, "USER-NEW-COPY", QStringLiteral("USER-NEW-COPY")},
             Case{"never answered", std::nullopt, nullptr, QStringLiteral("copied earlier")},
             Case{"answered after the wait", std::nullopt, nullptr, QStringLiteral("copied earlier"), true}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        pasteboard.answersLate = true;
        keys.pastes = 0;
        Coordinator& coordinator = make();
        int shown = 0;
        coordinator.onPasteNotDelivered = [&] { ++shown; };
        TestSupport::LogCapture lines;
        dictate();
        queue.advance(Coordinator::ownershipWaitLimit + 0.1);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_EQ(shown, 1);
        ASSERT_TRUE(coordinator.copyPrompt());
        EXPECT_EQ(coordinator.copyPrompt()->text, QStringLiteral("Hello there."));
        // Judged: a stop command may say so now, while the clipboard waits to be put back.
        EXPECT_FALSE(coordinator.dictationInFlight());
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PASTE] the clipboard holds a newer copy")));
        pasteboard.operations.clear();

        if (c.answeredAfter) {
            queue.advance(*c.answeredAfter);
            if (c.copiedMeanwhile)
                pasteboard.otherAppCopies(QString::fromLatin1(c.copiedMeanwhile));
            pasteboard.answerWrite();
        }
        EXPECT_TRUE(pasteboard.operations.isEmpty()) << "restored before the write was answered";
        queue.advance(Coordinator::pendingWriteLimit);
        if (c.answeredAfter || c.answeredAfterTheWait)
            pasteboard.answerWrite();  // the restore's own write, if it made one
        EXPECT_EQ(pasteboard.text(), c.left);
        if (!c.copiedMeanwhile) {
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        }
        EXPECT_EQ(lines.contains(QStringLiteral("[KIV-PASTE] the clipboard did not answer our write in time")),
            !c.answeredAfter);
        coordinator.reset();
    }
    pasteboard.answersLate = false;
}

// A paste given up has had its card: a restore of it still waiting on a write's answer when the
// user presses Copy or dictates again is no paste left to judge, and its text is not offered a
// second time after the next round.
TEST_F(CoordinatorTest, AGivenUpPasteWaitingToRestoreIsNotOfferedAgainByTheNextRound)
{
    for (const bool copies : {true, false}) {
        SCOPED_TRACE(copies ? "Copy pressed" : "dictated again");
        pasteboard.contents = {userClipboard()};
        pasteboard.answersLate = true;
        keys.pastes = 0;
        field->text = QString();
        field->selection = 0;
        Coordinator& coordinator = make();
        int shown = 0;
        coordinator.onPasteNotDelivered = [&] { ++shown; };
        TestSupport::LogCapture lines;
        answer = QStringLiteral("First one.");
        dictate();
        queue.advance(Coordinator::ownershipWaitLimit + 0.1);
        ASSERT_EQ(shown, 1);
        ASSERT_TRUE(coordinator.copyPrompt());
        ASSERT_TRUE(pasteboard.writePending()) << "the restore must still be waiting";
        if (copies) {
            coordinator.copyPendingText();
            pasteboard.answerWrite();
        }

        // A press puts the card away and begins the next round, whose write is answered in time.
        coordinator.reset();
        answer = QStringLiteral("Second one.");
        dictate();
        pasteboard.answerWrite();
        pasteboard.answersLate = false;
        queue.advance(Coordinator::restoreDeadline + Coordinator::restoreCheckInterval);
        EXPECT_EQ(keys.pastes, 1);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
        EXPECT_FALSE(coordinator.copyPrompt()) << coordinator.copyPrompt()->text.toStdString();
        EXPECT_EQ(shown, 1);
        EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PASTE] an earlier paste was not seen to arrive")));
        coordinator.reset();
    }
}

// What another application copies after the paste is the user's newest copy: the restore puts
// nothing over it, nor clears it after a password. A clipboard manager that took our text over as
// it was is no newer copy, and the user's contents still come back.
TEST_F(CoordinatorTest, TheRestoreLeavesACopyMadeAfterThePaste)
{
    struct Case {
        const char* name;
        bool pasteShows;
        bool secure;
        const char* copied;
        bool restored;
    };
    for (const Case& c : {Case{"paste shown", true, false, "USER-NEW-COPY", false},
             Case{"paste never shown", false, false, "USER-NEW-COPY", false},
             Case{"password", true, true, "USER-NEW-COPY", false},
             Case{"clipboard manager", true, false, "Hello there.", true}}) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        keys.applicationTakesPastes = c.pasteShows;
        context.isSecureField = c.secure;
        field->secure = c.secure;
        field->text = QString();
        field->selection = 0;
        Coordinator& coordinator = make();
        TestSupport::LogCapture lines;
        dictate();
        ASSERT_EQ(keys.pastes, 1);
        ASSERT_TRUE(coordinator.hasPendingRestore());
        pasteboard.otherAppCopies(QString::fromLatin1(c.copied));
        queue.advance(Coordinator::restoreDeadline + 0.1);
        EXPECT_FALSE(coordinator.hasPendingRestore());
        if (c.restored) {
            EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
        } else {
            EXPECT_EQ(pasteboard.text(), QString::fromLatin1(c.copied));
            EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PASTE] the clipboard holds a newer copy")));
        }
        coordinator.reset();
        keys.pastes = 0;
    }
}

// A desktop where Kiv cannot type or has no clipboard: a focused field still gets no Ctrl+V, the
// text is offered to copy (saying it could not be pasted), and no paste time is claimed. The log
// says why: a way that is still being opened is not "no way".
TEST_F(CoordinatorTest, WithoutAWayToPasteAFocusedFieldGetsTheCopyPrompt)
{
    // A clipboard that cannot paste now (a portal session still starting) is not even read.
    const struct {
        const char* name;
        bool keysAvailable;
        bool starting;
        bool askable;
        const char* said;
    } cases[] = {
        {"consent pending", true, true, false,
            "[KIV-PASTE] the desktop has not opened typing and its clipboard to Kiv yet (its consent is pending); "
            "offering the text to copy"},
        {"typing declined", false, false, true,
            "[KIV-PASTE] typing into other applications is not open now (declined, failed or ended); offering the "
            "text to copy"},
        {"no way at all", false, false, false, "[KIV-PASTE] no way to paste on this desktop; offering the text to copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pasteboard.contents = {userClipboard()};
        pasteboard.operations.clear();
        pasteboard.snapshots = 0;
        keys.available = c.keysAvailable;
        keys.starting = c.starting;
        keys.askable = c.askable;
        pasteboard.pastes = !c.keysAvailable;
        Coordinator& coordinator = make();
        EXPECT_FALSE(coordinator.canPaste());
        TestSupport::LogCapture said;
        dictate();
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.lines().join('\n').toStdString();
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_EQ(pasteboard.snapshots, 0);
        EXPECT_TRUE(pasteboard.operations.isEmpty()) << pasteboard.operations.join(' ').toStdString();
        ASSERT_TRUE(coordinator.copyPrompt());
        EXPECT_EQ(coordinator.copyPrompt()->reason, VoiceSession::CopyPrompt::Reason::notPasted);
        coordinator.reset();
    }
    keys.starting = false;
    keys.askable = false;
    pasteboard.pastes = true;
    keys.available = false;
    Coordinator& coordinator = make();
    EXPECT_FALSE(coordinator.canPaste());
    TestSupport::LogCapture lines;
    dictate();
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_EQ(coordinator.state(), State::makeCompleted(QStringLiteral("Hello there.")));
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);
    EXPECT_EQ(coordinator.copyPrompt(),
        (VoiceSession::CopyPrompt{QStringLiteral("Hello there."), VoiceSession::CopyPrompt::Reason::notPasted}));
    EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
    EXPECT_FALSE(coordinator.dictationInFlight());

    // A password is not kept to copy, here either.
    coordinator.reset();
    context.isSecureField = true;
    field->secure = true;
    dictate();
    EXPECT_EQ(coordinator.copyPrompt(), std::nullopt);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::transient);
}

// A typing route that ended on its own (a remote-desktop session the desktop closed) is asked to
// come back when a dictation wanted to paste; that dictation's text is offered to copy.
TEST_F(CoordinatorTest, AClosedTypingRouteIsResumedWhenADictationWantsToPaste)
{
    keys.available = false;
    Coordinator& coordinator = make();
    dictate();
    EXPECT_EQ(keys.typingResumes, 1);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);

    // A route that is there is left alone, and so is one nothing wanted to paste through.
    coordinator.reset();
    keys.available = true;
    dictate();
    EXPECT_EQ(keys.pastes, 1);
    coordinator.reset();
    keys.available = false;
    focus->focused = nullptr;
    dictate();
    EXPECT_EQ(keys.typingResumes, 1);
}

// A press that meets a failed load (the model since put in place by hand) loads it again and
// records from the press meanwhile: a load that now succeeds keeps the words, one that fails
// again shows its own failure.
TEST_F(CoordinatorTest, APressAfterAFailedLoadRecordsWhileTheLoadIsRetried)
{
    const auto failed = SpeechToTextService::State::makeError(QStringLiteral("Failed to load model: Host x not found"));
    const auto failedAgain = SpeechToTextService::State::makeError(QStringLiteral("Failed to load model: no weights"));

    // The load succeeds at once: the press records and its text is pasted.
    engine = failed;
    loadsTo = SpeechToTextService::State::ready;
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    coordinator.prepareListening();
    ASSERT_TRUE(audio && audio->running) << "the press hears from the start";
    audio->feed(tone(0.5));
    coordinator.startListening();
    coordinator.dropPreparedListening();
    ASSERT_EQ(coordinator.state().kind, State::listening);
    EXPECT_EQ(engineLoads.size(), 1);
    EXPECT_EQ(audio->starts, 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-STT] engine in error state — retrying load: Failed to load model: Host x not found")));
    audio->feed(tone(1.0));
    queue.advance(1.0);
    QCoro::waitFor(coordinator.stopListening());
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    EXPECT_EQ(field->text, QStringLiteral("Hello there."));
    ASSERT_EQ(heardSamples.size(), 1);
    EXPECT_GE(heardSamples.first().size(), std::size_t(1.4 * 16000)) << "what was said before the start counts";

    // It fails at once: that failure is shown and nothing records.
    coordinator.reset();
    engine = failed;
    loadsTo = failedAgain;
    coordinator.startListening();
    EXPECT_EQ(coordinator.state(), State::makeError(failedAgain.message()));
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::showInfo);
    EXPECT_FALSE(coordinator.audioCaptureService().isRecording());

    // It fails while the key is held: the recording stops and the failure is shown.
    coordinator.reset();
    engine = failed;
    holdLoads = true;
    coordinator.startListening();
    ASSERT_EQ(coordinator.state().kind, State::listening);
    ASSERT_EQ(heldLoads.size(), 1);
    heldLoads.takeFirst()->finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return coordinator.state().kind != State::listening; }, 10000))
        << "the failed load was not shown";
    EXPECT_EQ(coordinator.state(), State::makeError(failedAgain.message()));
    EXPECT_FALSE(coordinator.audioCaptureService().isRecording());

    // It fails after the release: the round has no text and shows the failure, not "no input".
    coordinator.reset();
    engine = failed;
    answer = std::nullopt;
    coordinator.startListening();
    ASSERT_EQ(coordinator.state().kind, State::listening);
    audio->feed(tone(1.0));
    queue.advance(1.0);
    // Recognition waits for the load, as the speech service does.
    holdRecognition = true;
    auto round = coordinator.stopListening();
    ASSERT_EQ(held.size(), 1);
    ASSERT_EQ(heldLoads.size(), 1);
    heldLoads.takeFirst()->finish();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.kind() == SpeechToTextService::State::error; }, 10000));
    held.takeFirst()->finish();
    QCoro::waitFor(std::move(round));
    EXPECT_EQ(coordinator.state(), State::makeError(failedAgain.message()));
    EXPECT_EQ(coordinator.notice(), std::nullopt);
}

// A dictation is in flight from the press until its text was handed on and its keys went out;
// the state that stays transcribing after an insertion is no running dictation.
TEST_F(CoordinatorTest, AFinishedInsertionIsNoDictationInFlight)
{
    Coordinator& coordinator = make();
    EXPECT_FALSE(coordinator.dictationInFlight());
    holdRecognition = true;
    coordinator.startListening();
    EXPECT_TRUE(coordinator.dictationInFlight());
    audio->feed(tone(1.0));
    queue.advance(1.0);
    auto round = coordinator.stopListening();
    EXPECT_EQ(coordinator.state().kind, State::transcribing);
    EXPECT_TRUE(coordinator.dictationInFlight()) << "recognising";
    ASSERT_EQ(held.size(), 1);
    held.first()->finish();
    QCoro::waitFor(std::move(round));
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(coordinator.state().kind, State::transcribing);
    EXPECT_FALSE(coordinator.dictationInFlight());
}

TEST_F(CoordinatorTest, SecureFieldPastesConcealedAndKeepsNothing)
{
    context.isSecureField = true;
    field->secure = true;
    pasteboard.contents = {userClipboard()};
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    dictate();

    ASSERT_EQ(keys.pastedContents.size(), 1);
    const QList<PasteboardItem>& pasted = keys.pastedContents[0];
    ASSERT_EQ(pasted.size(), 1);
    EXPECT_EQ(pasted[0].data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
    EXPECT_EQ(pasted[0].data(QStringLiteral("text/plain")), QByteArray("Hello there."));
    EXPECT_EQ(*field->text, QStringLiteral("Hello there."));
    EXPECT_EQ(requests, QList<bool>{true});
    EXPECT_EQ(cleanupModes.first(), std::nullopt);
    EXPECT_TRUE(log->entries().isEmpty());
    EXPECT_FALSE(coordinator.hasCorrectionWatch());
    EXPECT_EQ(coordinator.transcription(), QString());
    EXPECT_FALSE(lines.contains(QStringLiteral("[KIV-CURSOR]")));
    EXPECT_FALSE(lines.contains(QStringLiteral("Hello there")));
    queue.advance(Coordinator::restoreCheckInterval);
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});

    // The next dictation does not bridge onto the password.
    context.isSecureField = false;
    field->secure = false;
    coordinator.reset();
    answer = QStringLiteral("Next.");
    dictate();
    EXPECT_TRUE(keys.deletes.isEmpty());
}

TEST_F(CoordinatorTest, SecureFieldWithoutATextInputSavesNothing)
{
    context.isSecureField = true;
    focus->focused.reset();
    Coordinator& coordinator = make();
    dictate();
    EXPECT_EQ(coordinator.state().kind, State::idle);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::transient);
    EXPECT_EQ(coordinator.notice(), (VoiceSession::Notice{QStringLiteral("Couldn't insert — nothing saved"),
                                        QStringLiteral("lock.fill")}));
    EXPECT_EQ(coordinator.copyPrompt(), std::nullopt);
    EXPECT_EQ(cues, (QList<int>{SoundCue::completion, SoundCue::noInput}));
    EXPECT_EQ(keys.pastes, 0);
}

TEST_F(CoordinatorTest, NoTextInputOffersTheUnchangedTextForCopying)
{
    focus->focused.reset();
    answer = QStringLiteral("hello there");
    Coordinator& coordinator = make();
    dictate();
    EXPECT_EQ(coordinator.state(), State::makeCompleted(QStringLiteral("hello there")));
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);
    EXPECT_EQ(coordinator.copyPrompt(), VoiceSession::CopyPrompt{QStringLiteral("hello there")});
    EXPECT_EQ(keys.pastes, 0);

    coordinator.copyPendingText();
    EXPECT_EQ(pasteboard.text(), QStringLiteral("hello there"));
    EXPECT_EQ(pasteboard.contents.first().formats.size(), 1);
    // The user's copy, like one made in another program, stays on the clipboard after Kiv.
    EXPECT_TRUE(pasteboard.keptAfterExit);
    EXPECT_EQ(coordinator.copyPrompt(), std::nullopt);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);
    const QStringList before = pasteboard.operations;
    coordinator.copyPendingText();
    EXPECT_EQ(pasteboard.operations, before);
}

// A write that finds the clipboard's route lost is tried once more (that write makes the route
// again); one that still fails leaves the text on the card, saying so, and a later Copy works.
TEST_F(CoordinatorTest, CopyThatCannotReachTheClipboardKeepsTheTextOnTheCard)
{
    focus->focused.reset();
    answer = QStringLiteral("hello there");
    Coordinator& coordinator = make();
    dictate();
    ASSERT_EQ(coordinator.copyPrompt(), VoiceSession::CopyPrompt{QStringLiteral("hello there")});

    pasteboard.failingWrites = 2;
    coordinator.copyPendingText();
    EXPECT_EQ(pasteboard.operations.count(QStringLiteral("setString failed")), 2);
    EXPECT_EQ(coordinator.copyPrompt(),
        (VoiceSession::CopyPrompt{QStringLiteral("hello there"), VoiceSession::CopyPrompt::Reason::notCopied}));
    EXPECT_EQ(coordinator.state(), State::makeCompleted(QStringLiteral("hello there")));
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::needsCopy);
    EXPECT_TRUE(pasteboard.text().isEmpty());
    EXPECT_FALSE(pasteboard.keptAfterExit);

    pasteboard.failingWrites = 1;
    coordinator.copyPendingText();
    EXPECT_EQ(pasteboard.text(), QStringLiteral("hello there"));
    EXPECT_TRUE(pasteboard.keptAfterExit);
    EXPECT_EQ(coordinator.copyPrompt(), std::nullopt);
}

TEST_F(CoordinatorTest, CopyIsNotUndoneByAnEarlierPendingRestore)
{
    pasteboard.contents = {userClipboard()};
    keys.applicationTakesPastes = false;
    Coordinator& coordinator = make();
    dictate();
    coordinator.reset();
    focus->focused.reset();
    answer = QStringLiteral("Copy me.");
    dictate();
    coordinator.copyPendingText();
    queue.advance(Coordinator::restoreDeadline + 0.1);
    EXPECT_EQ(pasteboard.text(), QStringLiteral("Copy me."));
    EXPECT_TRUE(pasteboard.keptAfterExit);
}

TEST_F(CoordinatorTest, BridgeDeletesThePeriodAndJoinsTheSentence)
{
    Coordinator& coordinator = make();
    answer = QStringLiteral("For example.");
    dictate();
    EXPECT_EQ(*field->text, QStringLiteral("For example."));
    coordinator.reset();
    answer = QStringLiteral("The cat sat.");
    dictate();
    EXPECT_EQ(keys.deletes, QList<int>{1});
    EXPECT_EQ(QString::fromUtf8(keys.pastedContents.last().first().data(QStringLiteral("text/plain"))),
        QStringLiteral(", the cat sat."));
    EXPECT_EQ(*field->text, QStringLiteral("For example, the cat sat."));
}

TEST_F(CoordinatorTest, AFieldOfOurOwnWindowIsTypedIntoWithoutTheClipboard)
{
    // Our own window's field takes the text itself (here: the fake field, edited as the widget
    // would be); the clipboard, which that window could not read from us, is left alone.
    QList<std::pair<int, QString>> typed;
    ownField = [&](int deleteBefore, const QString& text) {
        typed.append({deleteBefore, text});
        const int caret = int(*field->selection);
        *field->text = field->text->left(caret - deleteBefore) + text + field->text->mid(caret);
        field->selection = caret - deleteBefore + text.size();
        return true;
    };
    pasteboard.contents = {userClipboard()};
    Coordinator& coordinator = make();
    TestSupport::LogCapture lines;
    answer = QStringLiteral("For example.");
    dictate();
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
    EXPECT_EQ(*field->text, QStringLiteral("For example."));
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-PERF] release to paste")));
    coordinator.reset();
    // The next sentence bridges onto it: the period goes through the same route, not as a key.
    answer = QStringLiteral("The cat sat.");
    dictate();
    EXPECT_EQ(*field->text, QStringLiteral("For example, the cat sat."));
    EXPECT_EQ(typed, (QList<std::pair<int, QString>>{{0, QStringLiteral("For example.")}, {1, QStringLiteral(", the cat sat.")}}));
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(keys.deletes.isEmpty());
    EXPECT_FALSE(coordinator.hasPendingRestore());
    EXPECT_EQ(pasteboard.contents, QList<PasteboardItem>{userClipboard()});
    EXPECT_TRUE(coordinator.hasCorrectionWatch());

    // Where no field of ours has the focus, the paste goes out as usual.
    ownField = [&](int, const QString&) { return false; };
    field->text = QString();
    field->selection = 0;
    Coordinator& other = make();
    answer = QStringLiteral("Hello there.");
    dictate();
    EXPECT_EQ(other.lastOutcome(), Outcome::inserted);
    EXPECT_EQ(keys.pastes, 1);
    EXPECT_EQ(*field->text, QStringLiteral("Hello there."));
}

TEST_F(CoordinatorTest, TimeOutShowsTheNoticeCancelsTheEngineAndTheNextDictationWorks)
{
    holdRecognition = true;
    Coordinator& coordinator = make();
    coordinator.startListening();
    audio->feed(tone(1.0));
    queue.advance(1.0);
    auto round = coordinator.stopListening();
    EXPECT_EQ(coordinator.state().kind, State::transcribing);
    queue.advance(5.9);
    EXPECT_FALSE(tokens.first().isCancelled());
    queue.advance(0.2);
    QCoro::waitFor(std::move(round));
    EXPECT_TRUE(tokens.first().isCancelled());
    EXPECT_EQ(coordinator.state().kind, State::idle);
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::transient);
    EXPECT_EQ(coordinator.notice(), (VoiceSession::Notice{QStringLiteral("Transcription timed out"),
                                        QStringLiteral("clock.arrow.circlepath")}));
    EXPECT_EQ(keys.pastes, 0);

    // The engine answering late changes nothing.
    held.first()->finish();
    QCoreApplication::processEvents();
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(log->entries().isEmpty());

    holdRecognition = false;
    coordinator.reset();
    dictate();
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted)
        << coordinator.notice().value_or(VoiceSession::Notice{}).text.toStdString() << requests.size();
    EXPECT_EQ(keys.pastes, 1);
}

TEST_F(CoordinatorTest, AStaleRoundEndsWithoutInsertingLoggingOrNotifying)
{
    holdRecognition = true;
    Coordinator& coordinator = make();
    coordinator.startListening();
    audio->feed(tone(1.0));
    auto round = coordinator.stopListening();
    // A new key press: reset and start again while the first round recognises.
    coordinator.reset();
    coordinator.startListening();
    held.first()->finish();
    QCoro::waitFor(std::move(round));
    EXPECT_EQ(coordinator.state().kind, State::listening);
    EXPECT_EQ(keys.pastes, 0);
    EXPECT_TRUE(log->entries().isEmpty());
    EXPECT_TRUE(cues.isEmpty());
}

TEST_F(CoordinatorTest, RecordingsWithoutUsableSpeech)
{
    struct Case {
        const char* name;
        double seconds;
        float amplitude;
        std::optional<QString> answer;
        bool throws;
        Outcome outcome;
        std::optional<QString> notice;
        int recognitions;
    } cases[] = {
        {"silence, short", 1.0, 0.0f, QStringLiteral("x"), false, Outcome::dismissed, std::nullopt, 0},
        {"silence, long", 2.5, 0.0f, QStringLiteral("x"), false, Outcome::transient,
         QStringLiteral("Didn't catch that"), 0},
        {"nothing recognised", 1.0, 0.3f, std::nullopt, false, Outcome::transient,
         QStringLiteral("Didn't catch that"), 1},
        {"engine throws", 1.0, 0.3f, QStringLiteral("x"), true, Outcome::transient,
         QStringLiteral("Didn't catch that"), 1},
        {"blank text", 1.0, 0.3f, QStringLiteral("  \n "), false, Outcome::transient,
         QStringLiteral("Didn't catch that"), 1},
        {"too close", 1.0, 0.9f, std::nullopt, false, Outcome::transient,
         QStringLiteral("Too close — move the mic back"), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        throwOnRecognize = c.throws;
        requests.clear();
        keys.pastes = 0;
        Coordinator& coordinator = make();
        dictate(c.seconds, c.amplitude);
        EXPECT_EQ(coordinator.state().kind, State::idle);
        EXPECT_EQ(coordinator.lastOutcome(), c.outcome);
        EXPECT_EQ(coordinator.notice() ? std::optional(coordinator.notice()->text) : std::nullopt, c.notice);
        EXPECT_EQ(requests.size(), c.recognitions);
        EXPECT_EQ(keys.pastes, 0);
        EXPECT_TRUE(pasteboard.contents.isEmpty());
    }
}

TEST_F(CoordinatorTest, NinetySecondRecordingGetsATimeOutToMatch)
{
    holdRecognition = true;
    Coordinator& coordinator = make();
    coordinator.startListening();
    audio->feed(tone(90.0));
    queue.advance(90.0);
    auto round = coordinator.stopListening();
    queue.advance(300.0);
    EXPECT_FALSE(tokens.first().isCancelled());
    held.first()->finish();
    QCoro::waitFor(std::move(round));
    EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
}

TEST_F(CoordinatorTest, FillerOfferOnlyInPlainWithCleanupAndNeverAsked)
{
    rawTranscript = QStringLiteral("um hello there");
    int offers = 0;
    Coordinator& coordinator = make();
    coordinator.onSuggestFillerRemoval = [&] { ++offers; };
    dictate();
    EXPECT_EQ(offers, 1);
    coordinator.reset();
    UserDefaults::standard().setBool(QStringLiteral("removeFillerWords"), false);
    dictate();
    EXPECT_EQ(offers, 1);
}

// --- Correction watch ---

TEST_F(CoordinatorTest, CorrectionWatchOffersOneUncommonSwapAfterTheEditStands)
{
    answer = QStringLiteral("we met Jon yesterday");
    field->text = QStringLiteral("Dear Ann, ");
    field->selection = 10;
    Coordinator& coordinator = make();
    QList<std::pair<QString, QString>> offers;
    coordinator.onSuggestVocabulary = [&](const QString& original, const QString& corrected) {
        offers.append({original, corrected});
    };
    dictate();
    ASSERT_TRUE(coordinator.hasCorrectionWatch());
    queue.advance(Coordinator::correctionWatchInterval);  // finds the anchor
    field->text = QStringLiteral("Dear Ann, we met Jhonn yesterday and more");
    queue.advance(Coordinator::correctionWatchInterval);  // still changing
    EXPECT_TRUE(offers.isEmpty());
    TestSupport::LogCapture lines;
    queue.advance(Coordinator::correctionWatchInterval);  // stood still: offered
    ASSERT_EQ(offers.size(), 1);
    EXPECT_EQ(offers.first(), std::make_pair(QStringLiteral("Jon"), QStringLiteral("Jhonn")));
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-VOCAB] single-word swap 'Jon'→'Jhonn' — offering to save")));
    EXPECT_FALSE(coordinator.hasCorrectionWatch());
    queue.advance(60);
    EXPECT_EQ(offers.size(), 1);
}

TEST_F(CoordinatorTest, CorrectionWatchIgnoresCommonWordsAndLongFieldsAndEndsAfterItsWindow)
{
    struct Case {
        const char* name;
        QString edited;
    } cases[] = {
        {"common word", QStringLiteral("we met him yesterday")},
        {"too long", QStringLiteral("we met Jhonn yesterday") + QString(200000, QLatin1Char('x'))},
        {"not found", QStringLiteral("something else entirely")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = QStringLiteral("we met Jon yesterday");
        field->text = QString();
        field->selection = 0;
        Coordinator& coordinator = make();
        int offers = 0;
        coordinator.onSuggestVocabulary = [&](const QString&, const QString&) { ++offers; };
        dictate();
        queue.advance(Coordinator::correctionWatchInterval);
        const int readsBefore = field->valueReads;
        field->text = c.edited;
        TestSupport::LogCapture lines;
        queue.advance(Coordinator::correctionWatchInterval * Coordinator::correctionWatchPolls);
        EXPECT_EQ(offers, 0);
        EXPECT_EQ(field->valueReads - readsBefore, Coordinator::correctionWatchPolls - 1);
        EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-VOCAB] watch window elapsed with no learnable correction")));
        EXPECT_FALSE(coordinator.hasCorrectionWatch());
    }
}

TEST_F(CoordinatorTest, NextStartCancelsTheWatchAndWithoutTrustNoneStarts)
{
    Coordinator& coordinator = make();
    dictate();
    ASSERT_TRUE(coordinator.hasCorrectionWatch());
    coordinator.reset();
    coordinator.startListening();
    EXPECT_FALSE(coordinator.hasCorrectionWatch());
    coordinator.cancelSession(QStringLiteral("escape"));

    focus->trusted = false;
    dictate();
    EXPECT_FALSE(coordinator.hasCorrectionWatch());
}

TEST_F(CoordinatorTest, LearnedWordShowsThreeSecondsAfterTheLastSave)
{
    Coordinator& coordinator = make();
    QStringList announced;
    coordinator.onLearnedWord = [&](const QString& word) { announced.append(word); };
    QCoro::waitFor(coordinator.savePreferredWord(QStringLiteral("Jhonn"), QStringLiteral("Jon")));
    queue.advance(2.0);
    QCoro::waitFor(coordinator.savePreferredWord(QStringLiteral("Kiv"), QStringLiteral("Keev")));
    queue.advance(1.5);
    EXPECT_EQ(coordinator.lastLearnedWord(), QStringLiteral("Kiv"));
    queue.advance(1.5);
    EXPECT_EQ(coordinator.lastLearnedWord(), std::nullopt);
    EXPECT_EQ(announced, (QStringList{QStringLiteral("Jhonn"), QStringLiteral("Kiv")}));
    EXPECT_EQ(vocabularyRefreshes, 2);
    EXPECT_EQ(store->entries().size(), 2);
}

TEST_F(CoordinatorTest, PreviewListensWithoutStarting)
{
    std::unique_ptr<Coordinator> preview(Coordinator::previewListening(
        DictationMode::makeRephrase(RephraseTone::casual), QStringLiteral("Email"), QStringLiteral("Mail")));
    EXPECT_EQ(preview->state().kind, State::listening);
    EXPECT_EQ(preview->selectedMode(), DictationMode::makeRephrase(RephraseTone::casual));
    EXPECT_EQ(preview->modeTag(), QStringLiteral("Email"));
    EXPECT_EQ(preview->appName(), QStringLiteral("Mail"));
    EXPECT_FALSE(preview->audioCaptureService().isRecording());
}

// A preview in a tone loads the rewriting model like the live coordinator, at every assignment.
TEST_F(CoordinatorTest, PreviewInAToneLoadsTheRewritingModel)
{
    const struct {
        DictationMode mode;
        int preloads;
    } cases[] = {
        {DictationMode::makeRephrase(RephraseTone::professional), 1},
        {DictationMode::makeClean(), 0},
    };
    for (const auto& c : cases) {
        int preloads = 0;
        Coordinator::Environment env;
        env.queue = &queue;
        env.preloadRephrase = [&preloads] { ++preloads; };
        std::unique_ptr<Coordinator> preview(
            Coordinator::previewListening(c.mode, QStringLiteral("Email"), QStringLiteral("Mail"), env));
        EXPECT_EQ(preloads, c.preloads) << c.mode.displayName().toStdString();
        preview->setSelectedMode(c.mode);
        EXPECT_EQ(preloads, 2 * c.preloads) << c.mode.displayName().toStdString();
        EXPECT_EQ(preview->state().kind, State::listening);
    }
}

// --- The round driven from recordings: the capture hands the coordinator chosen samples ---

// 16 kHz samples of a 400 Hz square wave whose largest value is exactly `amplitude`.
std::vector<float> speech(double seconds, float amplitude = 0.3f)
{
    std::vector<float> out(std::size_t(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = (i / 20) % 2 ? amplitude : -amplitude;
    return out;
}

FakeAudioCapture::Recording recording(double seconds, float amplitude = 0.3f,
    AudioCapture::InputLevels levels = {0.05f, 0.001f}, float rawPeak = 0.3f)
{
    return {speech(seconds, amplitude), levels, rawPeak};
}

class RecordedRoundTest : public CoordinatorTest {
protected:
    void SetUp() override
    {
        CoordinatorTest::SetUp();
        recorded = &capture;
    }

    // Starts, records `heldFor` seconds (the key's hold), lets go and waits for the round.
    void dictate(FakeAudioCapture::Recording take, double heldFor = 1.0)
    {
        Coordinator& c = *coordinator;
        c.startListening();
        ASSERT_EQ(c.state().kind, State::listening);
        capture.next = std::move(take);
        queue.advance(heldFor);
        QCoro::waitFor(c.stopListening());
    }
    // Lets the clipboard come back after a paste.
    void settle() { queue.advance(Coordinator::restoreDeadline + 0.1); }

    FakeAudioCapture capture;
};

TEST_F(RecordedRoundTest, PreGateDecidesOnTheRawInputsLevels)
{
    const struct {
        float speech, noise;
        bool recognised;
        QString line;  // of a skipped recording
    } cases[] = {
        {0.005f, 0.0f, false, QStringLiteral("speech=0.005 noise=0 ratio=5.0")},
        {0.01f, 0.006f, false, QStringLiteral("speech=0.01 noise=0.006 ratio=1.7")},
        {0.0108f, 0.006f, true, {}},
        {0.006f, 0.0005f, true, {}},
        {0.3f, 0.1f, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speech << " / " << c.noise);
        requests.clear();
        Coordinator& coordinator = make();
        TestSupport::LogCapture lines;
        // Loud conditioned samples: only the levels can hold the recording back.
        dictate(recording(1.0, 0.3f, {c.speech, c.noise}));
        EXPECT_EQ(requests.size(), c.recognised ? 1 : 0);
        if (c.recognised) {
            EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
        } else {
            EXPECT_TRUE(lines.contains(QStringLiteral("[KIV] silent pre-gate: skipped decode, ") + c.line))
                << lines.lines().join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(coordinator.notice(), (VoiceSession::Notice{QStringLiteral("Didn't catch that"),
                                                QStringLiteral("mic.slash")}));
        }
        settle();
    }
}

TEST_F(RecordedRoundTest, NoInputNoticesByLengthPeaksAndDevice)
{
    answer.reset();  // nothing recognised
    const struct {
        const char* name;
        double heldFor;
        float conditionedPeak;
        float rawPeak;
        bool lowQualityAtStop;
        std::optional<QString> notice;  // none: ends silently
    } cases[] = {
        {"short and quiet", 1.9, 0.009f, 0.2f, false, std::nullopt},
        {"two seconds", 2.0, 0.009f, 0.2f, false, QStringLiteral("Didn't catch that")},
        {"audible", 0.5, 0.01f, 0.2f, false, QStringLiteral("Didn't catch that")},
        {"too close", 0.5, 0.5f, 0.6f, false, QStringLiteral("Too close — move the mic back")},
        {"low-quality input", 3.0, 0.5f, 0.9f, true, QStringLiteral("Bluetooth mic is low quality")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.lowQuality = false;
        Coordinator& coordinator = make();
        int warnings = 0;
        coordinator.onLowQualityMic = [&] { ++warnings; };
        cues.clear();
        coordinator.startListening();
        capture.next = recording(c.heldFor, c.conditionedPeak, {0.05f, 0.001f}, c.rawPeak);
        capture.lowQuality = c.lowQualityAtStop;
        queue.advance(c.heldFor);
        QCoro::waitFor(coordinator.stopListening());

        EXPECT_EQ(coordinator.state().kind, State::idle);
        EXPECT_EQ(coordinator.notice() ? std::optional(coordinator.notice()->text) : std::nullopt, c.notice);
        EXPECT_EQ(coordinator.lastOutcome(), c.notice ? Outcome::transient : Outcome::dismissed);
        EXPECT_EQ(cues, c.notice ? QList<int>{SoundCue::noInput} : QList<int>{});
        // The low-quality notice is the warning: a later low-quality start gives no second one.
        coordinator.reset();
        capture.lowQuality = true;
        coordinator.startListening();
        EXPECT_EQ(warnings, c.lowQualityAtStop ? 0 : 1);
        coordinator.cancelSession(QStringLiteral("escape"));
    }
}

TEST_F(RecordedRoundTest, StockPhraseFromAQuietRecordingIsNoInput)
{
    answer = QStringLiteral("Thank you.");
    const struct {
        float rawPeak;
        bool inserted;
    } cases[] = {{0.04f, false}, {0.05f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rawPeak);
        keys.pastes = 0;
        Coordinator& coordinator = make();
        dictate(recording(1.0, 0.3f, {0.05f, 0.001f}, c.rawPeak));
        EXPECT_EQ(keys.pastes, c.inserted ? 1 : 0);
        EXPECT_EQ(coordinator.lastOutcome(), c.inserted ? Outcome::inserted : Outcome::transient);
        settle();
    }
}

TEST_F(RecordedRoundTest, TimeOutFollowsTheRecordingsLength)
{
    holdRecognition = true;
    const struct {
        double seconds;
        double timeout;
    } cases[] = {{0.5, 6.0}, {1.0, 6.0}, {5.0, 20.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        tokens.clear();
        capture.preRoll.clear();
        Coordinator& coordinator = make();
        coordinator.startListening();
        capture.next = recording(c.seconds);
        queue.advance(c.seconds);
        auto round = coordinator.stopListening();
        queue.advance(c.timeout - 0.05);
        EXPECT_EQ(coordinator.state().kind, State::transcribing);
        EXPECT_FALSE(tokens.last().isCancelled());
        queue.advance(0.1);
        QCoro::waitFor(std::move(round));
        EXPECT_TRUE(tokens.last().isCancelled());
        EXPECT_EQ(coordinator.notice(), (VoiceSession::Notice{QStringLiteral("Transcription timed out"),
                                            QStringLiteral("clock.arrow.circlepath")}));
        for (const auto& promise : held)
            promise->finish();
        held.clear();
        QCoreApplication::processEvents();
        EXPECT_EQ(keys.pastes, 0);
    }
}

// Recognition finished and only the language-model step was left (a model still loading): the
// time-out delivers the recognised words as the plain rules give them, never "timed out".
TEST_F(RecordedRoundTest, TimeOutInTheLanguageModelStepKeepsTheRecognisedText)
{
    const struct {
        const char* name;
        std::optional<QString> recognised;  // reported before the wait
        bool answersInTime;
        QString inserted;  // empty: nothing
        std::optional<QString> notice;
    } cases[] = {
        {"waiting for a model", QStringLiteral("Hello there"), false, QStringLiteral("Hello there"), std::nullopt},
        {"cleaned in time", QStringLiteral("Hello there"), true, QStringLiteral("Hello there."), std::nullopt},
        {"still recognising", std::nullopt, false, QString(), QStringLiteral("Transcription timed out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->text = QString();
        field->selection = 0;
        tokens.clear();
        held.clear();
        holdRecognition = true;
        recognizedBeforeWait = c.recognised;
        Coordinator& coordinator = make();
        TestSupport::LogCapture lines;
        coordinator.startListening();
        capture.next = recording(1.0);
        queue.advance(1.0);
        auto round = coordinator.stopListening();
        if (c.answersInTime) {
            held.last()->finish();
            QCoro::waitFor(std::move(round));
        } else {
            queue.advance(Coordinator::transcriptionTimeout(16000) + 0.1);
            QCoro::waitFor(std::move(round));
            // The language-model step is told to stop.
            EXPECT_TRUE(tokens.last().isCancelled());
        }
        EXPECT_EQ(coordinator.notice() ? std::optional(coordinator.notice()->text) : std::nullopt, c.notice);
        EXPECT_EQ(*field->text, c.inserted);
        if (!c.inserted.isEmpty()) {
            EXPECT_EQ(coordinator.lastOutcome(), Outcome::inserted);
            ASSERT_EQ(log->entries().size(), 1);
            EXPECT_EQ(log->entries().first().output, c.inserted);
            EXPECT_EQ(lines.contains(QStringLiteral("in the language-model step — keeping the recognised text")),
                !c.answersInTime);
            log->clear();
        }
        // A late answer changes nothing.
        for (const auto& promise : held)
            promise->finish();
        QCoreApplication::processEvents();
        EXPECT_EQ(*field->text, c.inserted);
        settle();
    }
}

TEST_F(RecordedRoundTest, SecureFieldLeavesNothingToOpenTheNextRecording)
{
    const struct {
        bool secure;
        std::size_t nextHeard;  // samples the next dictation hands to recognition
    } cases[] = {
        {true, 16000},
        {false, 16000 + FakeAudioCapture::preRollLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secure);
        heardSamples.clear();
        capture.preRoll.clear();
        capture.preRollDiscards = 0;
        context.isSecureField = c.secure;
        field->secure = c.secure;
        Coordinator& coordinator = make();
        dictate(recording(2.0, 0.4f));
        settle();
        EXPECT_EQ(capture.preRollDiscards, c.secure ? 1 : 0);
        EXPECT_EQ(log->entries().isEmpty(), c.secure);
        EXPECT_EQ(coordinator.transcription().isEmpty(), c.secure);
        EXPECT_EQ(coordinator.hasCorrectionWatch(), !c.secure);

        context.isSecureField = false;
        field->secure = false;
        coordinator.reset();
        dictate(recording(1.0, 0.2f));
        settle();
        ASSERT_EQ(heardSamples.size(), 2);
        EXPECT_EQ(heardSamples.last().size(), c.nextHeard);
        log->clear();
    }
}

TEST_F(RecordedRoundTest, TextIsFittedAndBridgedAtTheCaret)
{
    const struct {
        const char* name;
        QString fieldBefore;               // the field's text, caret at its end
        std::optional<QString> first;      // an earlier dictation
        std::optional<QString> userEdit;   // what the user made of the field after it
        QString second;
        QString fieldAfter;
        QList<int> deletes;
    } cases[] = {
        {"bridged onto the earlier sentence", QString(), QStringLiteral("For example."), std::nullopt,
            QStringLiteral("The cat sat."), QStringLiteral("For example, the cat sat."), {1}},
        {"the user typed after it", QString(), QStringLiteral("For example."), QStringLiteral("For example. More"),
            QStringLiteral("Cats."), QStringLiteral("For example. More cats."), {}},
        {"not a bridging phrase", QString(), QStringLiteral("A good example."), std::nullopt,
            QStringLiteral("Cats."), QStringLiteral("A good example. Cats."), {}},
        {"after the user's comma", QStringLiteral("Dear team,"), std::nullopt, std::nullopt,
            QStringLiteral("Hello world."), QStringLiteral("Dear team, hello world."), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->text = c.fieldBefore;
        field->selection = c.fieldBefore.size();
        keys.deletes.clear();
        Coordinator& coordinator = make();
        if (c.first) {
            answer = *c.first;
            dictate(recording(1.0));
            settle();
            coordinator.reset();
        }
        if (c.userEdit) {
            field->text = *c.userEdit;
            field->selection = c.userEdit->size();
        }
        answer = c.second;
        dictate(recording(1.0));
        settle();
        EXPECT_EQ(*field->text, c.fieldAfter);
        // Element-wise: Qt's own == on two empty lists hands memcmp a null pointer.
        EXPECT_THAT(keys.deletes, testing::ElementsAreArray(c.deletes));
    }
}

// The same on the process's own speech service and a real cleaner: the engine recognised the
// words, the cleanup model is still loading, the time-out comes. The words are inserted, and the
// cleanup's wait for its model ends with the round.
TEST_F(RecordedRoundTest, OwnSpeechServiceDeliversTheWordsWhileTheCleanupModelLoads)
{
    qputenv("KIV_MODEL_HOST", "http://127.0.0.1:1/models");
    auto whisper = std::make_shared<FakeWhisperRuntime>();
    const TestSupport::ScopedShared<WhisperRuntime> sharedWhisperRuntime{whisper};
    auto models = std::make_shared<FakeLanguageModelRuntime>();
    models->holdLoads();
    QTemporaryDir caches;
    TranscriptCleaner::Environment cleanerEnvironment;
    cleanerEnvironment.factory = models;
    cleanerEnvironment.cachesFolder = caches.path();
    // A poll of the model's state that only the caller's cancel ends.
    int cleanupPolls = 0;
    cleanerEnvironment.sleep = [&cleanupPolls](std::chrono::milliseconds, CancelToken token) -> QCoro::Task<bool> {
        ++cleanupPolls;
        while (!token.isCancelled())
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        co_return false;
    };
    TranscriptCleaner cleaner(cleanerEnvironment);

    Coordinator::Environment env;
    env.queue = &queue;
    env.keys = &keys;
    env.pasteboard = &pasteboard;
    env.log = log.get();
    env.vocabulary = store.get();
    env.capture = &capture;
    env.microphoneAuthorization = [] { return MicrophoneAuthorization::authorized; };
    env.inputDevice = [this] { return device; };
    env.playCue = [this](SoundCue cue) { cues.append(int(SoundCue::Value(cue))); };
    env.cancelGeneration = [&cleaner] { cleaner.cancelGeneration(); };
    env.preloadCleanup = [] {};
    env.preloadRephrase = [] {};
    env.resumeRephraseDownloadIfPartial = [] {};
    env.rephraseModelIsDownloaded = [] { return false; };
    env.frontmostAppName = [] { return std::optional<QString>(QStringLiteral("Notes")); };
    env.resolveContext = [this] { return context; };
    coordinator = std::make_unique<Coordinator>(env);
    SpeechToTextService& speech = coordinator->speechToTextService();
    speech.setCleaner(&cleaner);
    QCoro::waitFor(speech.startLoad(QStringLiteral("tiny.en")));
    ASSERT_EQ(speech.state(), SpeechToTextService::State::ready) << speech.state().description().toStdString();
    whisper->queueResults({FakeWhisperRuntime::result(QStringLiteral("We meet at noon tomorrow."))});

    TestSupport::LogCapture lines;
    coordinator->startListening();
    capture.next = recording(1.0);
    queue.advance(1.0);
    auto round = coordinator->stopListening();
    // Recognised; the cleanup now waits for its model.
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->heldLoads() == 1; }, 10000));
    queue.advance(Coordinator::transcriptionTimeout(16000) + 0.1);
    QCoro::waitFor(std::move(round));

    EXPECT_EQ(coordinator->notice(), std::nullopt);
    EXPECT_EQ(coordinator->lastOutcome(), Outcome::inserted);
    EXPECT_EQ(*field->text, QStringLiteral("We meet at noon tomorrow."));
    ASSERT_EQ(log->entries().size(), 1);
    EXPECT_EQ(log->entries().first().output, QStringLiteral("We meet at noon tomorrow."));
    // The cut reached the cleanup: its first poll ended, and no other began.
    EXPECT_TRUE(QTest::qWaitFor([&] { return speech.state() == SpeechToTextService::State::ready; }, 10000));
    EXPECT_EQ(cleanupPolls, 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("[KIV-CLEAN] clean model not ready (state=loading)")));

    settle();
    coordinator.reset();
    models->releaseLoads();
    EXPECT_TRUE(QTest::qWaitFor([&] { return cleaner.loadState() != TranscriptCleaner::LoadState::loading; }, 10000));
    QThreadPool::globalInstance()->waitForDone();
    qunsetenv("KIV_MODEL_HOST");
}

}  // namespace
