#pragma once

#include "vocabulary/DictationMode.h"

#include <functional>

class VoiceSession;

// What the application shell drives on the session coordinator beyond what the views read.
class DictationControl {
public:
    // How the last dictation ended, which decides what the card does next.
    enum class Outcome { inserted, needsCopy, showInfo, transient, dismissed };

    virtual ~DictationControl() = default;

    virtual VoiceSession& session() = 0;
    virtual void setTapHintShowing(bool showing) = 0;
    virtual void setSelectedMode(const DictationMode& mode) = 0;
    // Returns at once; may leave the session listening, in error, or with a blocked microphone.
    virtual void startListening() = 0;
    // A press that may become a dictation once it is known not to be a shortcut: the microphone
    // hears from now on, showing and playing nothing. The next startListening() keeps what it heard.
    virtual void prepareListening() = 0;
    // That press did not become a dictation (or its start failed): what was heard is dropped.
    virtual void dropPreparedListening() = 0;
    // Ends the recording and runs the recognition round; done runs on the main thread after it.
    virtual void stopListening(std::function<void()> done) = 0;
    virtual Outcome lastOutcome() const = 0;
};

// The floating panel as the shell sees it.
class OverlayPanel {
public:
    virtual ~OverlayPanel() = default;
    virtual void show() = 0;            // placed, then faded in without taking focus
    virtual void hide() = 0;            // faded out
    virtual void hideImmediately() = 0; // ordered out and made transparent at once
    virtual bool isVisible() const = 0;
    virtual void makeKeyForInteraction() = 0;
};
