// The PulseAudio layer when no sound server answers: every call gives a clean "nothing".
#include "TestSupport.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/PulseSoundOutput.h"
#include "system/AudioCaptureService.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

// A sound server that takes the connection and never answers: no cue waits for it, so the cues
// of a dictation cost the main thread nothing. Each wait used to end its attempt and the next cue
// made (and waited on) a new one; now one attempt stays pending and every cue gives up at once.
TEST(PulseUnreachable, AServerThatNeverAnswersHoldsUpNoCue)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.path() + QStringLiteral("/native"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(std::size_t(path.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 64), 0);

    TestSupport::LogCapture log;
    {
        PulseSoundOutput output(QStringLiteral("unix:") + QString::fromUtf8(path));
        const std::unique_ptr<SoundPlayer> start = output.makePlayer(PcmSound{16000, 1, std::vector<float>(1600, 0.5f)});
        const std::unique_ptr<SoundPlayer> end = output.makePlayer(PcmSound{16000, 1, std::vector<float>(800, 0.5f)});
        ASSERT_TRUE(start && end);
        start->prepareToPlay();
        end->prepareToPlay();
        start->play();
        end->play();
        start->play();

        // Every connection the server was offered, each taken and left unanswered.
        int connections = 0;
        std::vector<int> taken;
        for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            taken.push_back(fd);
            ++connections;
        }
        EXPECT_EQ(connections, 1);
        for (const int fd : taken)
            ::close(fd);
    }
    ::close(listener);
}
