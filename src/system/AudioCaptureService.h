#pragma once

#include "platform/AudioInput.h"
#include "system/AudioCapture.h"
#include "system/CaptureBuffer.h"
#include "system/RecordingConditioning.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

class StreamingResampler;

// Records the default microphone for one dictation at a time and returns the recording as
// 16 kHz mono float samples, measured, trimmed, pause-shortened and conditioned. After a
// recording the input keeps running for the warm window so that the next dictation opens with the
// last 0.3 s heard (the pre-roll). Used on the main thread; only the tap runs on the audio thread.
class AudioCaptureService : public AudioCapture {
    Q_OBJECT
    Q_PROPERTY(AudioCaptureService::State state READ state NOTIFY stateChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    Q_PROPERTY(float lastInputPeak READ lastInputPeak NOTIFY lastInputPeakChanged)
    Q_PROPERTY(float lastInputRMS READ lastInputRMS NOTIFY lastInputRMSChanged)
    Q_PROPERTY(AudioCaptureService::InputLevels lastInputLevels READ lastInputLevels NOTIFY lastInputLevelsChanged)
    Q_PROPERTY(bool lowQualityInput READ lowQualityInput NOTIFY lowQualityInputChanged)
    Q_PROPERTY(double sampleRate READ sampleRate NOTIFY sampleRateChanged)
public:
    struct State {
        enum class Kind { idle, recording, error };
        Kind kind = Kind::idle;
        QString message;  // for error

        static State idle() { return {}; }
        static State recording() { return {Kind::recording, {}}; }
        static State error(const QString& message) { return {Kind::error, message}; }
        bool isRecording() const { return kind == Kind::recording; }
        friend bool operator==(const State&, const State&) = default;
    };

    static constexpr double targetSampleRate = 16000;
    static constexpr int bufferSize = 1024;
    static constexpr std::size_t maxPreRoll = 4800;
    static constexpr std::size_t maxRecordingSamples = 1'440'000;
    static constexpr std::chrono::milliseconds warmWindow{12'000};

    // The engine is made from AudioInput::create() on first use.
    explicit AudioCaptureService(QObject* parent = nullptr);
    // Tests pass their own engine factory.
    explicit AudioCaptureService(std::function<std::unique_ptr<AudioInput>()> engineFactory,
                                 QObject* parent = nullptr);
    ~AudioCaptureService() override;

    // Begins a recording. Throws AudioCaptureError when the input format is unusable and
    // AudioInputError when the engine does not start.
    void startRecording() override;
    // Ends the recording and returns what recognition should receive (empty when none was running).
    std::vector<float> stopRecording() override;
    // Forgets what was heard before now, so that it cannot open the next recording.
    void discardPreRoll() override;
    // Starts the input (when cold) and keeps what it hears for the recording that may follow.
    void prepareRecording() override;
    void dropPreparedRecording() override;
    // Asks the system for microphone access.
    static QCoro::Task<bool> requestPermission();

    State state() const { return m_state; }
    bool isRecording() const override { return m_state.isRecording(); }
    float audioLevel() const override { return m_audioLevel; }
    float lastInputPeak() const override { return m_lastInputPeak; }
    float lastInputRMS() const { return m_lastInputRMS; }
    InputLevels lastInputLevels() const override { return m_lastInputLevels; }
    bool lowQualityInput() const override { return m_lowQualityInput; }
    double sampleRate() const override { return m_sampleRate; }

    // Whether the engine currently runs (for the views and tests).
    bool isEngineRunning() const;
    // Shortens the warm window (tests only).
    void setWarmWindowForTesting(std::chrono::milliseconds window);

signals:
    void stateChanged();
    void lastInputPeakChanged();
    void lastInputRMSChanged();
    void lastInputLevelsChanged();
    void lowQualityInputChanged();
    void sampleRateChanged();

private:
    void startEngine();
    void stopEngine();
    void scheduleWarmShutdown();
    void tapStep(const float* samples, int frameCount);

    void setState(const State& state);
    void setAudioLevel(float level);
    void setLastInputPeak(float peak);
    void setLastInputRMS(float rms);
    void setLastInputLevels(InputLevels levels);
    void setLowQualityInput(bool low);
    void setSampleRate(double rate);

    std::function<std::unique_ptr<AudioInput>()> m_engineFactory;
    std::unique_ptr<AudioInput> m_engine;
    // Replaced only while no tap is installed; read by the tap alone.
    std::unique_ptr<StreamingResampler> m_converter;
    std::vector<float> m_converted;  // the tap's scratch buffer
    std::uint64_t m_converterDiscards = 0;  // the tap's: pre-roll discards the converter has seen
    CaptureBuffer m_buffer{maxPreRoll, maxRecordingSamples};
    QTimer m_warmTimer;
    // A prepared recording is being heard into m_buffer; the input was cold when it began.
    bool m_prepared = false;
    bool m_preparedFromCold = false;

    State m_state;
    float m_audioLevel = 0;
    float m_lastInputPeak = 0;
    float m_lastInputRMS = 0;
    InputLevels m_lastInputLevels;
    bool m_lowQualityInput = false;
    double m_sampleRate = targetSampleRate;
};

// The input's format cannot be recorded from (no input, no channels, or no converter for it).
class AudioCaptureError : public std::runtime_error {
public:
    enum class Code { invalidAudioFormat };
    explicit AudioCaptureError(Code code);
    Code code() const { return m_code; }

private:
    Code m_code;
};
