#pragma once

#include "app/ClipboardPaste.h"
#include "app/DictationContext.h"
#include "app/VoiceSession.h"
#include "core/CancelToken.h"
#include "core/MainQueue.h"
#include "platform/AudioDevices.h"
#include "platform/AudioInput.h"
#include "platform/Pasteboard.h"
#include "speech/SpeechToTextService.h"
#include "system/SoundCue.h"
#include "text/TranscriptCleaner.h"
#include "vocabulary/DictationMode.h"
#include "vocabulary/Medium.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class AccessibilityService;
class AudioCapture;
class AudioCaptureService;
class ContextService;
class KeyEvents;
class LocalVocabularyStore;
class TranscriptionLog;

// Runs one dictation at a time, from the press of the dictation key to the text inserted at the
// caret: start checks, the recognition round with its time-out, insertion through the clipboard,
// the dictation log and the correction watch that learns the user's spellings. Main thread only.
// Asynchronous work records the session epoch and drops its result when a reset or a new start
// moved it on.
class VoiceSessionCoordinator : public VoiceSession {
    Q_OBJECT
public:
    enum class CompletionOutcome { inserted, needsCopy, showInfo, transient, dismissed };
    Q_ENUM(CompletionOutcome)

    // What one recognition is asked to do.
    struct RecognitionRequest {
        std::vector<float> samples;
        int sampleRate = 16000;
        std::optional<TranscriptCleaner::Mode> cleanupMode;
        RephraseTone tone;
        Medium medium = Medium::unknown;
        bool allowsStructure = true;
        bool isQuery = false;
        std::optional<QString> domainHint;
        bool isLauncher = false;
        bool isSecure = false;
        // Called once recognition has finished and only the language-model step is left, with
        // the text as the plain rules give it; a time-out after that delivers this text.
        std::function<void(const QString& plainText)> recognized;
    };

    // The facilities a coordinator stands on. Every empty field gets the process's own: the
    // shared queue, keys, clipboard, log, vocabulary and language-model cleaner, the microphone
    // authorisation of AudioDevices, a capture of its own, and the coordinator's speech service
    // for the engine fields.
    struct Environment {
        MainQueue* queue = nullptr;
        // Not owned; none: an AudioCaptureService on audioInputFactory (else the system's input).
        AudioCapture* capture = nullptr;
        KeyEvents* keys = nullptr;
        Pasteboard* pasteboard = nullptr;
        TranscriptionLog* log = nullptr;
        LocalVocabularyStore* vocabulary = nullptr;
        std::function<std::unique_ptr<AudioInput>()> audioInputFactory;
        std::function<MicrophoneAuthorization()> microphoneAuthorization;
        std::function<QCoro::Task<bool>()> requestMicrophone;
        std::function<std::optional<InputDeviceFacts>()> inputDevice;
        std::function<SpeechToTextService::State()> engineState;
        std::function<QCoro::Task<>(QString variant)> loadEngine;
        // Never throws in the real service; a throw here counts as nothing recognised.
        std::function<QCoro::Task<std::optional<QString>>(RecognitionRequest, CancelToken)> recognize;
        std::function<QString()> lastRawTranscript;
        std::function<float()> lastConfidence;
        std::function<void()> refreshVocabulary;
        std::function<void(SoundCue)> playCue;
        // The language-model cleaner's part in a session.
        std::function<void()> cancelGeneration;
        std::function<void()> preloadCleanup;
        std::function<void()> preloadRephrase;
        std::function<void()> resumeRephraseDownloadIfPartial;
        std::function<bool()> rephraseModelIsDownloaded;
        // The frontmost application's name and the context of the focused field, read at a start.
        std::function<std::optional<QString>()> frontmostAppName;
        std::function<DictationContext()> resolveContext;
        // Types (after deleting that many characters before the caret) straight into a field of
        // our own window when one has the focus; false leaves it to the paste. Kiv's own window
        // cannot paste from the clipboard Kiv serves on the same thread.
        std::function<bool(int deleteBefore, const QString& text)> insertIntoOwnField;
    };

    static constexpr int correctionWatchPolls = 25;
    static constexpr double correctionWatchInterval = 1.2;
    static constexpr int correctionWatchMaxCharacters = 200000;
    // The paste's limits (ClipboardPaste).
    static constexpr double restoreCheckInterval = ClipboardPaste::restoreCheckInterval;
    static constexpr double restoreDeadline = ClipboardPaste::restoreDeadline;
    static constexpr double ownershipWaitLimit = ClipboardPaste::ownershipWaitLimit;
    static constexpr double pasteDeliveryLimit = ClipboardPaste::pasteDeliveryLimit;
    static constexpr double pendingWriteLimit = ClipboardPaste::pendingWriteLimit;
    static constexpr double learnedWordDisplaySeconds = 3.0;

    explicit VoiceSessionCoordinator(QObject* parent = nullptr);
    explicit VoiceSessionCoordinator(Environment environment, QObject* parent = nullptr);
    ~VoiceSessionCoordinator() override;

    // A display-only coordinator for previews: listening, never started.
    static VoiceSessionCoordinator* previewListening(const DictationMode& mode, const QString& tag,
        const QString& appName, QObject* parent = nullptr);
    static VoiceSessionCoordinator* previewListening(const DictationMode& mode, const QString& tag,
        const QString& appName, Environment environment, QObject* parent = nullptr);

    // --- Observable state the views read ---
    State state() const override { return m_state; }
    DictationMode selectedMode() const override { return m_selectedMode; }
    std::optional<QString> modeTag() const override { return m_modeTag; }
    std::optional<QString> appName() const override { return m_appName; }
    DictationContext dictationContext() const override { return m_dictationContext; }
    bool micIsLowQuality() const override { return m_micIsLowQuality; }
    QString transcription() const override { return m_transcription; }
    std::optional<QString> lastLearnedWord() const override { return m_lastLearnedWord; }
    bool isTapHintShowing() const override { return m_isTapHintShowing; }
    std::optional<Notice> notice() const override { return m_notice; }
    std::optional<CopyPrompt> copyPrompt() const override { return m_copyPrompt; }
    std::optional<TaskNotification> taskNotification() const override { return m_taskNotification; }
    std::optional<QString> micBlockedDeviceName() const override { return m_micBlockedDeviceName; }
    bool lowQualityMicOverridden() const override { return m_lowQualityMicOverridden; }
    std::optional<float> previewAudioLevel() const override { return m_previewAudioLevel; }
    float audioLevel() const override;
    CompletionOutcome lastOutcome() const { return m_lastOutcome; }
    // How one round ended, for the answer to the command that stopped it: its outcome (none when a
    // later round took its paste over before the paste was judged) and the words its card showed
    // (a notice, an error).
    struct RoundEnd {
        std::optional<CompletionOutcome> outcome;
        QString message;
        bool operator==(const RoundEnd&) const = default;
    };
    // The end of the round of that session epoch, once it has ended; the last few are kept.
    std::optional<RoundEnd> roundEnd(int epoch) const;
    bool isDictating() const { return m_state.kind == State::listening; }
    // Whether a dictation is under way: listening, being recognised, or its paste keys not yet
    // delivered. A finished insertion leaves the state transcribing, but nothing runs any more.
    bool dictationInFlight() const;
    // Whether this desktop gives a dictation a way into the focused field: keys to type and a
    // clipboard to paste from. Without, the text is offered to copy.
    bool canPaste() const;

    AudioCapture& audioCaptureService() { return *m_audioCaptureService; }
    SpeechToTextService& speechToTextService() { return *m_speechToTextService; }
    AccessibilityService& accessibilityService() { return *m_accessibilityService; }
    ContextService& contextService() { return *m_contextService; }

    // --- Setters; state, notice, copy prompt and the callbacks notify on every write ---
    void setState(State state);
    void setSelectedMode(DictationMode mode);
    void setModeTag(std::optional<QString> tag);
    void setAppName(std::optional<QString> name);
    void setTapHintShowing(bool showing);
    void setPreviewAudioLevel(std::optional<float> level);
    void setNotice(std::optional<Notice> notice) override;
    void setCopyPrompt(std::optional<CopyPrompt> prompt) override;
    void setTaskNotification(std::optional<TaskNotification> notification) override;
    void setMicBlockedDeviceName(std::optional<QString> name) override;
    void setLowQualityMicOverridden(bool overridden) override;

    std::function<void(const QString& word)> onLearnedWord;
    std::function<void(const QString& original, const QString& corrected)> onSuggestVocabulary;
    std::function<void()> onSuggestFillerRemoval;
    std::function<void()> onLowQualityMic;
    std::function<void()> onFirstCompletedDictation;
    // A paste that was sent did not arrive: the text is offered to copy after the card was put away.
    std::function<void()> onPasteNotDelivered;

    // --- Operations ---
    // The launch warm-up: preloads the cleanup model and loads the speech engine.
    QCoro::Task<> initialize();
    void startListening();
    // A press that may become a dictation: the microphone hears from now on (when startListening
    // would record), so the words said before the press is decided open the recording. Shows nothing.
    void prepareListening();
    void dropPreparedListening();
    // The recognition round; returns when it has finished or was dropped.
    QCoro::Task<> stopListening();
    void cancelSession(const QString& reason) override;
    void reset() override;
    QCoro::Task<bool> copyPendingText() override;
    QCoro::Task<> savePreferredWord(QString word, QString original);

    // --- Rules of the round, pure ---
    // Whether a recording's levels say someone spoke at all.
    static bool passesSilencePreGate(float speech, float noise);
    // Seconds recognition may take for this many samples at 16 kHz.
    static double transcriptionTimeout(std::size_t sampleCount);
    // The notice for a recording without usable speech; none when it ends silently.
    static std::optional<QString> noInputNotice(double recordingSeconds, float conditionedPeak, bool lowQualityInput,
        float rawPeak);
    // Whether a raw transcript holds a filler word standing alone.
    static bool containsFillerWord(const QString& rawTranscript);

    // Whether a correction watch, or a paste's clipboard restore (with its verdict on whether the
    // paste arrived), is pending. A paste given up has its verdict, though it may still wait to
    // put the clipboard back.
    bool hasCorrectionWatch() const { return m_watch != nullptr; }
    bool hasPendingRestore() const { return m_paste->pendingRestore(); }
    const ClipboardPaste& clipboardPaste() const { return *m_paste; }
    int sessionEpoch() const { return m_sessionEpoch; }

signals:
    void lastOutcomeChanged();
    void callbacksChanged();

private:
    struct Race;
    struct Watch;

    void fillEnvironment();
    void setLastOutcome(CompletionOutcome outcome);
    void setTranscription(QString text);
    void setLastLearnedWord(std::optional<QString> word);
    void setDictationContext(DictationContext context);
    void setMicIsLowQuality(bool low);

    void showError(const QString& message);
    // Records how the round of this epoch ended (the first record stands), from what is shown now
    // where no outcome is given. Then a text an earlier round could not paste, held while this
    // round had the card, is offered to copy; a round that shows a card of its own ends it unseen.
    void endRound(int epoch, std::optional<CompletionOutcome> outcome, const QString& message = QString());
    void endRoundAsShown(int epoch);
    void offerHeldCopy(const QString& text);
    void signalTransientNotice(const QString& text, const QString& systemImage);
    void showModeTag();
    // The input's name when it is too poor for dictation and the user has not said to go on.
    std::optional<QString> blockedInputDevice() const;
    void startEngineLoad();
    // Loads the engine again for a press that met a failed load; shows a new failure when it
    // comes while the session that press started still records.
    QCoro::Task<> retryEngineLoad(std::shared_ptr<std::optional<int>> session);

    struct TranscriptionOutcome {
        bool timedOut = false;
        std::optional<QString> text;  // finished: none when nothing usable was recognised
        // The time-out came while only the language-model step was left: text is the recognition's.
        bool cutShort = false;
    };
    RecognitionRequest resolveTranscription(std::vector<float> samples, int sampleRate, bool isSecure) const;
    QCoro::Task<TranscriptionOutcome> raceTranscription(RecognitionRequest request);
    void finishWithNoInput(const std::vector<float>& samples);
    void handleRecognizedText(const QString& text, bool isSecure, int epoch);

    // What becomes of a recognised text. The caller records the outcome and then sends the paste,
    // so that a paste given up at once (a focus that moved) has the last word.
    struct Insertion {
        CompletionOutcome outcome = CompletionOutcome::inserted;  // inserted, needsCopy or transient
        std::optional<CopyPrompt> copyPrompt;                     // needsCopy
        std::optional<Notice> notice;                             // transient
        std::optional<QString> insertedText;                      // what the next dictation may bridge onto
        struct Paste {
            QString text;
            int backspaces = 0;
            std::optional<QString> caretTextBefore;
            QString recognized;  // offered to copy when the user's clipboard cannot be borrowed
        };
        std::optional<Paste> paste;  // inserted through the clipboard: still to be sent
    };
    Insertion insertOrOfferCopy(const QString& text, bool isSecure);
    // Why a dictation cannot be pasted, for the log: typing still being set up (a consent not yet
    // answered), typing that could be opened again, or no way at all.
    static QString notPastedReason(bool typingStarting, bool typingCanBeAsked);

    void applyInsertion(const Insertion& insertion, bool isSecure);
    void pastePreservingClipboard(const Insertion::Paste& paste, bool isSecure);
    void logReleaseToPaste();
    void pasteKeysDelivered(int round);
    // The paste's verdict: the round ends inserted, or its text is offered to copy.
    void pasteJudged(const ClipboardPaste::Verdict& verdict);
    // The paste of an earlier round that did not arrive while a later round has the card.
    void holdUndelivered(const ClipboardPaste::Verdict& verdict);

    void startCorrectionMonitoring();
    void cancelCorrectionWatch();
    void pollCorrectionWatch(const std::shared_ptr<Watch>& watch);
    void endCorrectionWatch(const std::shared_ptr<Watch>& watch, bool elapsed);

    Environment m_env;
    std::unique_ptr<AudioCaptureService> m_ownCapture;
    AudioCapture* m_audioCaptureService = nullptr;  // m_ownCapture, or the one the environment gave
    std::unique_ptr<SpeechToTextService> m_speechToTextService;
    std::unique_ptr<AccessibilityService> m_accessibilityService;
    std::unique_ptr<ContextService> m_contextService;

    State m_state;
    QString m_transcription;
    std::optional<QString> m_lastLearnedWord;
    bool m_lowQualityMicWarned = false;
    QString m_lastInsertedText;
    bool m_micIsLowQuality = false;
    bool m_isTapHintShowing = false;
    std::optional<Notice> m_notice;
    std::optional<QString> m_micBlockedDeviceName;
    bool m_lowQualityMicOverridden = false;
    std::optional<CopyPrompt> m_copyPrompt;
    std::optional<TaskNotification> m_taskNotification;
    CompletionOutcome m_lastOutcome = CompletionOutcome::inserted;
    std::optional<QString> m_modeTag;
    std::optional<QString> m_appName;
    DictationContext m_dictationContext;
    std::optional<float> m_previewAudioLevel;
    DictationMode m_selectedMode = DictationMode::makeClean();
    std::optional<double> m_recordingStartTime;
    std::optional<double> m_releaseTime;  // the key release of the round about to paste
    struct KeysDelivered {
        int round = 0;
        qint64 ms = 0;  // from the key release
    };
    std::optional<KeysDelivered> m_keysDelivered;  // the paste's keys, awaiting its verdict
    double m_recordingDuration = 0;
    int m_sessionEpoch = 0;
    int m_insertedEpoch = -1;    // the round whose text was last handed to insertion
    bool m_insertingNow = false;  // insertOrOfferCopy is running for the round in hand

    QList<std::pair<int, RoundEnd>> m_roundEnds;  // the last rounds' ends, newest last
    bool m_endingInRound = false;  // the round's own caller presents the card after it ends

    std::shared_ptr<Watch> m_watch;
    std::unique_ptr<ClipboardPaste> m_paste;
    int m_copies = 0;  // the card's Copy presses; the clipboard's answer is taken for the latest only
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
