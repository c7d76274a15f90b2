#pragma once

#include "system/RecordingConditioning.h"

#include <QObject>
#include <vector>

// What a dictation asks of the microphone: one recording at a time, handed back as 16 kHz mono
// samples, with the levels and the peak measured on the raw input. AudioCaptureService is the
// real one; tests hand the session recordings of their own through this seam. Main thread.
class AudioCapture : public QObject {
    Q_OBJECT
public:
    using InputLevels = RecordingConditioning::InputLevels;

    using QObject::QObject;
    ~AudioCapture() override = default;

    // Begins a recording; throws (a std::exception whose what() says why) when it cannot start.
    virtual void startRecording() = 0;
    // Ends the recording and returns what recognition should receive; empty when none was running.
    virtual std::vector<float> stopRecording() = 0;
    // Forgets what was heard before now, so that it cannot open the next recording.
    virtual void discardPreRoll() = 0;
    // A press that may become a recording a moment later: hears from now on, so that the next
    // startRecording() opens with everything heard since (after the pre-roll). Not yet a recording.
    virtual void prepareRecording() = 0;
    // That press became no recording: what was heard for it is dropped, and an input started for it
    // stops at once. Does nothing to a recording that started.
    virtual void dropPreparedRecording() = 0;
    virtual bool isRecording() const = 0;

    // The live input level for the card, 0 to 1.
    virtual float audioLevel() const = 0;
    // Of the last recording's raw input, set when it stops.
    virtual float lastInputPeak() const = 0;
    virtual InputLevels lastInputLevels() const = 0;
    // The input's own rate is at most 16 kHz (a headset's hands-free profile).
    virtual bool lowQualityInput() const = 0;
    // The rate of the samples stopRecording() returns.
    virtual double sampleRate() const = 0;

signals:
    void audioLevelChanged();
};
