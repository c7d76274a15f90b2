#pragma once

#include <QString>
#include <memory>
#include <mutex>
#include <optional>

// What the sound server says about the default input device. Fields it cannot read stay empty.
struct InputDeviceFacts {
    QString name;                     // empty when unreadable
    std::optional<double> sampleRate; // nominal rate in Hz
    bool isBluetooth = false;

    friend bool operator==(const InputDeviceFacts&, const InputDeviceFacts&) = default;
};

// The microphone authorisation in the platform's terms. The Linux sound servers have no
// permission model: a reachable server counts as authorised, an unreachable one as denied.
enum class MicrophoneAuthorization { notDetermined, restricted, denied, authorized };

// The system's audio devices as far as dictation cares: the default input and whether the
// microphone may be used. Thread-safe; cheap enough to ask once a second.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;

    // None when there is no default input device or it cannot be read.
    virtual std::optional<InputDeviceFacts> defaultInput() = 0;
    virtual MicrophoneAuthorization microphoneAuthorization() = 0;
    // Asks the system for microphone access (may block briefly); true when granted.
    virtual bool requestMicrophoneAccess() = 0;

    // The implementation chosen at start-up; a null one until then.
    static std::shared_ptr<AudioDevices> shared();
    static std::shared_ptr<AudioDevices> setShared(std::shared_ptr<AudioDevices> implementation);
};

// Where the session has no sound server: no device, access denied; says why once.
class NullAudioDevices : public AudioDevices {
public:
    explicit NullAudioDevices(QString reason = QStringLiteral("no sound server"));
    std::optional<InputDeviceFacts> defaultInput() override;
    MicrophoneAuthorization microphoneAuthorization() override;
    bool requestMicrophoneAccess() override;

private:
    void logOnce();
    QString m_reason;
    std::once_flag m_logged;
};
