#pragma once

#include <QString>
#include <optional>

// The system's default input device, as the dictation start checks it (a Bluetooth headset or a
// low-rate microphone records speech too poorly).
class AudioInputInfo {
public:
    struct Device {
        QString name;           // "Microphone" when the name cannot be read
        double sampleRate = 0;  // nominal rate in Hz; 0 when it cannot be read
        bool isBluetooth = false;

        friend bool operator==(const Device&, const Device&) = default;
    };

    // None when there is no default input device or it cannot be read. Cheap: the sound server's
    // answer is cached and refreshed when the server reports a change.
    static std::optional<Device> current();

    AudioInputInfo() = delete;
};
