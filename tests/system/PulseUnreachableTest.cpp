// The PulseAudio layer when no sound server answers: every call gives a clean "nothing".
#include "TestSupport.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/PulseSoundOutput.h"
#include "system/AudioCaptureService.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {
QString missingServer(const QTemporaryDir& dir) { return QStringLiteral("unix:") + dir.path() + QStringLiteral("/no-pulse/native"); }
}  // namespace

TEST(PulseUnreachable, DevicesReportNoInputAndDenyTheMicrophone)
{
    QTemporaryDir dir;
    TestSupport::LogCapture log;
    PulseAudioDevices devices(missingServer(dir));
    EXPECT_EQ(devices.defaultInput(), std::nullopt);
    EXPECT_EQ(devices.microphoneAuthorization(), MicrophoneAuthorization::denied);
    EXPECT_FALSE(devices.requestMicrophoneAccess());
    // Asked once a second, it says so once.
    EXPECT_EQ(log.lines().filter(QStringLiteral("[KIV-AUDIO] sound server not reachable")).size(), 1);
}

TEST(PulseUnreachable, CaptureFailsAsAnUnusableInput)
{
    QTemporaryDir dir;
    const QString server = missingServer(dir);
    AudioCaptureService service([server] { return std::make_unique<PulseAudioInput>(server); });
    EXPECT_THROW(service.startRecording(), AudioCaptureError);
    EXPECT_EQ(service.state(), AudioCaptureService::State::error(QStringLiteral("Invalid audio format")));
    EXPECT_TRUE(service.stopRecording().empty());

    PulseAudioInput input(server);
    EXPECT_EQ(input.inputFormat(), AudioInputFormat{});
    EXPECT_THROW(input.start(), AudioInputError);
    EXPECT_FALSE(input.isRunning());
}

TEST(PulseUnreachable, CuesPlayNothingAndSaySoOnce)
{
    QTemporaryDir dir;
    TestSupport::LogCapture log;
    PulseSoundOutput output(missingServer(dir));
    const std::unique_ptr<SoundPlayer> player = output.makePlayer(PcmSound{16000, 1, std::vector<float>(1600, 0.5f)});
    ASSERT_NE(player, nullptr);
    player->prepareToPlay();
    player->play();
    player->setVolume(0.2f);
    player->play();
    EXPECT_EQ(log.lines().filter(QStringLiteral("[KIV-AUDIO] sound server not reachable for cues")).size(), 1);
}
