/*
 * Holds every VoiceSession field as a plain member that previews set by hand. Getters return the
 * members as stored. Setters go through assign(), which compares, stores and emits the matching
 * VoiceSession change signal only when the value differs. reset() and cancelSession() return the
 * fields to idle through those same setters, so observers see one signal per field that actually
 * changed.
 */
#pragma once

#include "app/VoiceSession.h"


// A session that only shows: its fields are set directly (previews of the card, screenshots).
// Each setter notifies only on a change, like the coordinator's observable fields.
class DisplayOnlySession : public VoiceSession {
    Q_OBJECT
public:
    using VoiceSession::VoiceSession;

    // Listening in a mode, with a tag and an application name.
    static DisplayOnlySession* previewListening(const DictationMode& mode, const QString& tag, const QString& appName,
        QObject* parent = nullptr);

    // No getter computes anything; what a setter last stored is what the views read.
    State state() const override { return m_state; }
    DictationMode selectedMode() const override { return m_mode; }
    std::optional<QString> modeTag() const override { return m_modeTag; }
    std::optional<QString> appName() const override { return m_appName; }
    DictationContext dictationContext() const override { return m_context; }
    bool micIsLowQuality() const override { return m_lowQuality; }
    QString transcription() const override { return m_transcription; }
    std::optional<QString> lastLearnedWord() const override { return m_learned; }
    bool isTapHintShowing() const override { return m_tapHint; }
    std::optional<Notice> notice() const override { return m_notice; }
    std::optional<CopyPrompt> copyPrompt() const override { return m_copyPrompt; }
    std::optional<TaskNotification> taskNotification() const override { return m_task; }
    std::optional<QString> micBlockedDeviceName() const override { return m_micBlocked; }
    bool lowQualityMicOverridden() const override { return m_overridden; }
    std::optional<float> previewAudioLevel() const override { return m_preview; }
    float audioLevel() const override { return m_level; }

    void setState(State v) { assign(m_state, v, &VoiceSession::stateChanged); }
    void setSelectedMode(DictationMode v) { assign(m_mode, v, &VoiceSession::selectedModeChanged); }
    void setModeTag(std::optional<QString> v) { assign(m_modeTag, v, &VoiceSession::modeTagChanged); }
    void setAppName(std::optional<QString> v) { assign(m_appName, v, &VoiceSession::appNameChanged); }
    void setDictationContext(DictationContext v) { assign(m_context, v, &VoiceSession::dictationContextChanged); }
    void setMicIsLowQuality(bool v) { assign(m_lowQuality, v, &VoiceSession::micIsLowQualityChanged); }
    void setTranscription(QString v) { assign(m_transcription, v, &VoiceSession::transcriptionChanged); }
    void setLastLearnedWord(std::optional<QString> v) { assign(m_learned, v, &VoiceSession::lastLearnedWordChanged); }
    void setTapHintShowing(bool v) { assign(m_tapHint, v, &VoiceSession::isTapHintShowingChanged); }
    void setPreviewAudioLevel(std::optional<float> v) { assign(m_preview, v, &VoiceSession::previewAudioLevelChanged); }
    void setAudioLevel(float v) { assign(m_level, v, &VoiceSession::audioLevelChanged); }

    // These five override VoiceSession's virtual setters, so code holding only a VoiceSession can
    // change them too; the setters above exist only on this class.
    void setNotice(std::optional<Notice> v) override { assign(m_notice, v, &VoiceSession::noticeChanged); }
    void setCopyPrompt(std::optional<CopyPrompt> v) override { assign(m_copyPrompt, v, &VoiceSession::copyPromptChanged); }
    void setTaskNotification(std::optional<TaskNotification> v) override
    {
        assign(m_task, v, &VoiceSession::taskNotificationChanged);
    }
    void setMicBlockedDeviceName(std::optional<QString> v) override
    {
        assign(m_micBlocked, v, &VoiceSession::micBlockedDeviceNameChanged);
    }
    void setLowQualityMicOverridden(bool v) override
    {
        assign(m_overridden, v, &VoiceSession::lowQualityMicOverriddenChanged);
    }

    // Idle is set first, then each field; the audio level, the preview level and the low-quality
    // override keep their values.
    void reset() override
    {
        setState(State::makeIdle());
        setSelectedMode(DictationMode::makeClean());
        setNotice(std::nullopt);
        setCopyPrompt(std::nullopt);
        setModeTag(std::nullopt);
        setAppName(std::nullopt);
        setDictationContext({});
        setMicIsLowQuality(false);
        setMicBlockedDeviceName(std::nullopt);
        setTranscription(QString());
        setLastLearnedWord(std::nullopt);
        setTapHintShowing(false);
        setTaskNotification(std::nullopt);
    }
    // The reason is ignored; an idle session is left alone, so cancelling twice emits signals only
    // the first time.
    void cancelSession(const QString&) override
    {
        if (m_state.kind != State::idle)
            reset();
    }
    // Nothing was dictated: clears the prompt only.
    QCoro::Task<bool> copyPendingText() override
    {
        setCopyPrompt(std::nullopt);
        // The result here is always true.
        co_return true;
    }

private:
    // T needs ==; for example, setTapHintShowing(true) twice emits isTapHintShowingChanged once,
    // and setting an optional from none to none emits nothing.
    template <typename T>
    void assign(T& field, const T& value, void (VoiceSession::*signal)())
    {
        if (field == value)
            return;
        field = value;
        // Calls the signal through the member pointer, so one helper serves every field.
        emit(this->*signal)();
    }

    // Default-constructed; previewListening() and reset() set it explicitly.
    State m_state;
    // Starts in the clean mode, the same mode reset() returns to.
    DictationMode m_mode = DictationMode::makeClean();
    std::optional<QString> m_modeTag;
    std::optional<QString> m_appName;
    DictationContext m_context;
    bool m_lowQuality = false;
    QString m_transcription;
    std::optional<QString> m_learned;
    bool m_tapHint = false;
    std::optional<Notice> m_notice;
    std::optional<CopyPrompt> m_copyPrompt;
    std::optional<TaskNotification> m_task;
    std::optional<QString> m_micBlocked;
    bool m_overridden = false;
    std::optional<float> m_preview;
    // Stays 0 until setAudioLevel() changes it; reset() leaves it as it is.
    float m_level = 0;
};
