#pragma once

#include <QString>
#include <memory>
#include <vector>

// A decoded sound: interleaved float samples.
struct PcmSound {
    int sampleRate = 0;
    int channelCount = 0;
    std::vector<float> samples;

    qint64 frameCount() const { return channelCount > 0 ? qint64(samples.size()) / channelCount : 0; }
};

// One prepared sound on the default output device. Main thread only.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;

    virtual float volume() const = 0;
    virtual void setVolume(float volume) = 0;  // linear, 0 to 1
    // Opens the output ahead of the first play so that the sound starts without delay.
    virtual void prepareToPlay() = 0;
    virtual void setCurrentTime(double seconds) = 0;
    // Plays from the current time; a sound that is playing starts again from there.
    virtual void play() = 0;
};

// Makes players on the system's sound output.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;

    // None when the output cannot play this sound.
    virtual std::unique_ptr<SoundPlayer> makePlayer(const PcmSound& sound) = 0;

    // The implementation chosen at start-up; a null one until then.
    static SoundOutput& shared();
    static std::shared_ptr<SoundOutput> setShared(std::shared_ptr<SoundOutput> implementation);
};

// Where the session has no sound output: makes no players; says why once.
class NullSoundOutput : public SoundOutput {
public:
    explicit NullSoundOutput(QString reason = QStringLiteral("no sound output"));
    std::unique_ptr<SoundPlayer> makePlayer(const PcmSound& sound) override;

private:
    QString m_reason;
    bool m_logged = false;
};
