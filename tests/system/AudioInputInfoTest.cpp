#include "FakeAudioDevices.h"
#include "ScopedHook.h"
#include "system/AudioInputInfo.h"

#include <gtest/gtest.h>

TEST(AudioInputInfo, ReportsTheDefaultInputWithFallbacks)
{
    using Device = AudioInputInfo::Device;
    const struct {
        const char* name;
        std::optional<InputDeviceFacts> facts;
        std::optional<Device> expected;
    } cases[] = {
        {"no input device", std::nullopt, std::nullopt},
        {"USB microphone", InputDeviceFacts{"Blue Yeti", 48000.0, false}, Device{"Blue Yeti", 48000, false}},
        {"Bluetooth headset at 48 kHz", InputDeviceFacts{"WH-1000XM4", 48000.0, true}, Device{"WH-1000XM4", 48000, true}},
        {"16 kHz microphone", InputDeviceFacts{"Headset", 16000.0, false}, Device{"Headset", 16000, false}},
        {"unreadable rate", InputDeviceFacts{"Webcam", std::nullopt, false}, Device{"Webcam", 0, false}},
        {"unreadable name", InputDeviceFacts{"", 44100.0, false}, Device{"Microphone", 44100, false}},
        {"blank name", InputDeviceFacts{"  ", 44100.0, false}, Device{"Microphone", 44100, false}},
    };
    auto devices = std::make_shared<FakeAudioDevices>();
    const TestSupport::ScopedShared<AudioDevices> sharedAudioDevices{devices};
    for (const auto& c : cases) {
        devices->device = c.facts;
        EXPECT_EQ(AudioInputInfo::current(), c.expected) << c.name;
    }
}

TEST(AudioInputInfo, WithoutASoundServerThereIsNoDevice)
{
    const TestSupport::ScopedShared<AudioDevices> none{nullptr};  // the null implementation
    EXPECT_EQ(AudioInputInfo::current(), std::nullopt);
    EXPECT_EQ(AudioDevices::shared()->microphoneAuthorization(), MicrophoneAuthorization::denied);
}
