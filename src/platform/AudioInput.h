#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

// The native format of the input the engine records from.
struct AudioInputFormat {
    double sampleRate = 0;  // Hz; 0 when unknown
    int channelCount = 0;   // 0 when unknown

    friend bool operator==(const AudioInputFormat&, const AudioInputFormat&) = default;
};

// The engine could not start; what() is readable by the user.
class AudioInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A running microphone: the system's default input, recorded in its own format and handed to one
// tap in buffers of a fixed number of frames. Used from the main thread; the tap runs on the
// engine's own audio thread.
class AudioInput {
public:
    // Interleaved 32-bit float frames in the format inputFormat() last reported.
    using Tap = std::function<void(const float* samples, int frameCount)>;

    virtual ~AudioInput() = default;

    virtual bool isRunning() const = 0;
    // Reads the current default input's format; the next start() records in exactly that format.
    virtual AudioInputFormat inputFormat() = 0;
    // At most one tap. Once removeTap() returns, the old tap is not running and never runs again.
    virtual void installTap(int framesPerBuffer, Tap tap) = 0;
    virtual void removeTap() = 0;
    // Throws AudioInputError.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Returns once the tap has had what the input already received before the call, so that a
    // recording stopped now ends with all that was heard up to now even when the audio thread lags.
    virtual void deliverReceived() {}

    // A new engine from the factory chosen at start-up (a null engine until then).
    static std::unique_ptr<AudioInput> create();
    // Returns the factory it replaces.
    static std::function<std::unique_ptr<AudioInput>()> setFactory(std::function<std::unique_ptr<AudioInput>()> factory);
};

// Where the session has no sound server: no format, never starts; says why once.
class NullAudioInput : public AudioInput {
public:
    explicit NullAudioInput(QString reason = QStringLiteral("no sound server"));
    bool isRunning() const override { return false; }
    AudioInputFormat inputFormat() override;
    void installTap(int, Tap) override {}
    void removeTap() override {}
    void start() override;
    void stop() override {}

private:
    QString m_reason;
    bool m_logged = false;
};
