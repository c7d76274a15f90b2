#pragma once

#include "app/DictationContext.h"
#include "platform/Pasteboard.h"
#include "vocabulary/DictationMode.h"

#include <QObject>
#include <QString>
#include <optional>

// What the views read of the session coordinator and the few operations they call on it. The
// coordinator implements it; each observable member has its change signal.
class VoiceSession : public QObject {
    Q_OBJECT
public:
    struct State {
        enum Kind { idle, listening, transcribing, completed, error };
        Kind kind = idle;
        QString text;  // the completed text, or the error's message

        static State makeIdle() { return {}; }
        static State makeListening() { return {listening, {}}; }
        static State makeTranscribing() { return {transcribing, {}}; }
        static State makeCompleted(const QString& text) { return {completed, text}; }
        static State makeError(const QString& message) { return {error, message}; }
        friend bool operator==(const State&, const State&) = default;
    };
    struct Notice {
        QString text;
        QString systemImage;
        friend bool operator==(const Notice&, const Notice&) = default;
    };
    struct CopyPrompt {
        // Why the text is offered: no field took text, or one did but the paste could not reach it;
        // or Copy could not reach the clipboard, and the text is still here.
        enum class Reason { noTextField, notPasted, notCopied };
        QString text;
        Reason reason = Reason::noTextField;
        // Not pasted because the user's clipboard could not be kept aside whole: it was left as it
        // is, and a Copy would replace it.
        Pasteboard::Shortfall clipboard = Pasteboard::Shortfall::none;
        friend bool operator==(const CopyPrompt&, const CopyPrompt&) = default;
    };
    struct TaskNotification {
        QString title;
        QString message;
        friend bool operator==(const TaskNotification&, const TaskNotification&) = default;
    };

    using QObject::QObject;

    virtual State state() const = 0;
    virtual DictationMode selectedMode() const = 0;
    virtual std::optional<QString> modeTag() const = 0;
    virtual std::optional<QString> appName() const = 0;
    virtual DictationContext dictationContext() const = 0;
    virtual bool micIsLowQuality() const = 0;
    virtual QString transcription() const = 0;
    virtual std::optional<QString> lastLearnedWord() const = 0;
    virtual bool isTapHintShowing() const = 0;
    virtual std::optional<Notice> notice() const = 0;
    virtual std::optional<CopyPrompt> copyPrompt() const = 0;
    virtual std::optional<TaskNotification> taskNotification() const = 0;
    virtual std::optional<QString> micBlockedDeviceName() const = 0;
    virtual bool lowQualityMicOverridden() const = 0;
    // Set only on display-only sessions of previews; drawn instead of the live level.
    virtual std::optional<float> previewAudioLevel() const = 0;
    // The live input level of the session's audio capture.
    virtual float audioLevel() const = 0;

    virtual void setNotice(std::optional<Notice> notice) = 0;
    virtual void setCopyPrompt(std::optional<CopyPrompt> prompt) = 0;
    virtual void setTaskNotification(std::optional<TaskNotification> notification) = 0;
    virtual void setMicBlockedDeviceName(std::optional<QString> name) = 0;
    // Notifies only on a change.
    virtual void setLowQualityMicOverridden(bool overridden) = 0;
    virtual void reset() = 0;
    virtual void cancelSession(const QString& reason) = 0;
    // Puts the copy prompt's text on the clipboard and clears the prompt once the clipboard has
    // taken it; where the clipboard cannot be reached, the prompt stays with its text and says so.
    // Done with whether the prompt shown was copied and cleared (the card may close then).
    virtual QCoro::Task<bool> copyPendingText() = 0;

signals:
    void stateChanged();
    void selectedModeChanged();
    void modeTagChanged();
    void appNameChanged();
    void dictationContextChanged();
    void micIsLowQualityChanged();
    void transcriptionChanged();
    void lastLearnedWordChanged();
    void isTapHintShowingChanged();
    void noticeChanged();
    void copyPromptChanged();
    void taskNotificationChanged();
    void micBlockedDeviceNameChanged();
    void lowQualityMicOverriddenChanged();
    void previewAudioLevelChanged();
    void audioLevelChanged();
};
