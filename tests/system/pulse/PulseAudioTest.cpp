// Against the private PulseAudio daemon of tools/with-test-services.sh: pipe sources stand in for
// microphones ("mic" 48 kHz, "mic16k", "mic44k", "micbt" on a Bluetooth bus) and the null sink
// "out" for the speakers.
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include "platform/linux/PulseAudioDevices.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/PulseSoundOutput.h"
#include "system/AudioCaptureService.h"
#include "system/AudioInputInfo.h"
#include "system/AudioTestSupport.h"
#include "system/FnKeyService.h"
#include "system/RecordingConditioning.h"
#include "system/SoundService.h"

#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

namespace {

QString runtimeDir() { return QFileInfo(qEnvironmentVariable("KIV_TEST_MIC_FIFO")).absolutePath(); }

bool pactl(const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000))
        return false;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Writes 16-bit mono samples into a pipe source's FIFO, as a microphone would deliver them.
bool writeToFifo(const QString& fifo, const std::vector<float>& samples)
{
    std::vector<qint16> pcm(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        pcm[i] = qint16(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767.0f));
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    if (fd < 0)
        return false;
    const char* data = reinterpret_cast<const char*>(pcm.data());
    std::size_t left = pcm.size() * sizeof(qint16);
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written <= 0)
            break;
        data += written;
        left -= std::size_t(written);
    }
    ::close(fd);
    return left == 0;
}

// Whether the sound server has read all that was written into a pipe source's FIFO.
bool fifoReadEmpty(const QString& fifo)
{
    const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int unread = -1;
    const bool asked = ::ioctl(fd, FIONREAD, &unread) == 0;
    ::close(fd);
    return asked && unread == 0;
}

// What the null sink "out" plays, as 16 kHz mono floats on the monitor's standard output.
bool listenToTheSpeakers(QProcess& monitor)
{
    monitor.start(QStringLiteral("parec"), {QStringLiteral("-d"), QStringLiteral("out.monitor"), QStringLiteral("--raw"),
                                            QStringLiteral("--format=float32le"), QStringLiteral("--rate=16000"),
                                            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
    return monitor.waitForStarted(5000);
}

// The sound server's input on a busy machine: once the tap has heard `quietAfterSound` of silence
// after some sound, its thread is held up until the sound that followed is asked for.
class HeldUpInput : public AudioInput {
public:
    explicit HeldUpInput(double quietAfterSound)
        : m_quietAfterSound(quietAfterSound)
    {
    }
    ~HeldUpInput() override { release(); }
    bool isRunning() const override { return m_input.isRunning(); }
    AudioInputFormat inputFormat() override
    {
        m_format = m_input.inputFormat();
        return m_format;
    }
    void installTap(int framesPerBuffer, Tap tap) override
    {
        m_input.installTap(framesPerBuffer, [this, tap = std::move(tap)](const float* samples, int frameCount) {
            tap(samples, frameCount);
            std::unique_lock lock(m_mutex);
            for (int i = 0; i < frameCount * m_format.channelCount; ++i) {
                const bool loud = std::abs(samples[i]) > 0.01f;
                m_heardSound = m_heardSound || loud;
                m_quietSamples = loud ? 0 : m_quietSamples + 1;
            }
            if (m_heardSound && double(m_quietSamples) >= m_quietAfterSound * m_format.sampleRate * m_format.channelCount)
                m_released.wait(lock, [this] { return m_release; });
        });
    }
    void removeTap() override
    {
        release();
        m_input.removeTap();
    }
    void start() override { m_input.start(); }
    void stop() override
    {
        release();
        m_input.stop();
    }
    void deliverReceived() override
    {
        release();
        m_input.deliverReceived();
    }

private:
    // Only once there is sound to hold up: the engine's start removes taps too.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_release = m_release || m_heardSound;
        m_released.notify_all();
    }

    PulseAudioInput m_input;
    const double m_quietAfterSound;
    AudioInputFormat m_format;
    std::mutex m_mutex;
    bool m_heardSound = false;
    long m_quietSamples = 0;
    std::condition_variable m_released;
    bool m_release = false;
};

class PulseAudioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("PULSE_SERVER") || qEnvironmentVariableIsEmpty("KIV_TEST_MIC_FIFO"))
            GTEST_SKIP() << "needs the sound server of tools/with-test-services.sh";
        TestSupport::resetDefaults();
        ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}));
    }
    void TearDown() override { pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}); }

    // Records what is written into the FIFO while the key is "held", waiting until it has come through.
    std::vector<float> record(AudioCaptureService& service, const QString& fifo, const std::vector<float>& signal)
    {
        float loudest = 0;
        const QMetaObject::Connection watch = QObject::connect(&service, &AudioCaptureService::audioLevelChanged,
                                                               [&] { loudest = std::max(loudest, service.audioLevel()); });
        service.startRecording();
        EXPECT_TRUE(writeToFifo(fifo, signal));
        // All of it heard: the sound server read the pipe empty, the trailing silence last, of
        // which the recording keeps less than it is long.
        EXPECT_TRUE(AudioTest::waitUntil([&] { return fifoReadEmpty(fifo); })) << "the sound server stopped reading";
        // The signal peaked, then the trailing silence brought the level down again.
        EXPECT_TRUE(AudioTest::waitUntil([&] { return loudest > 0.3f && service.audioLevel() < 0.001f; }));
        QObject::disconnect(watch);
        return service.stopRecording();
    }

    TestSupport::LogCapture log;
};

}  // namespace

TEST_F(PulseAudioTest, RecordingComesBackAt16kHzWithItsLengthAndLevel)
{
    AudioCaptureService service([] { return std::make_unique<PulseAudioInput>(); });
    const std::vector<float> signal = AudioTest::join(
        {AudioTest::zeros(0.5, 48000), AudioTest::sine(440, 1.0, 0.5f, 48000), AudioTest::zeros(0.5, 48000)});

    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    const std::vector<float> plain = record(service, qEnvironmentVariable("KIV_TEST_MIC_FIFO"), signal);
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-AUDIO] engine start inputSr=48000.0 ch=1 -> 16000")));
    EXPECT_FALSE(service.lowQualityInput());
    EXPECT_EQ(service.sampleRate(), 16000.0);
    // 0.3 s kept before the speech, 1 s of speech, 0.15 s after it.
    EXPECT_NEAR(double(plain.size()), 16000 * 1.45, 400) << log.lines().filter(QStringLiteral("stopRecording")).join(u'\n').toStdString();
    EXPECT_NEAR(service.lastInputPeak(), 0.5f, 0.02f);
    EXPECT_NEAR(service.lastInputLevels().speech, 0.354f, 0.01f);
    EXPECT_LT(service.lastInputLevels().noise, 0.001f);
    const std::vector<float> speech(plain.begin() + 5600, plain.begin() + 20000);
    EXPECT_NEAR(AudioTest::frequencyOf(speech, 16000), 440, 3);
    EXPECT_NEAR(RecordingConditioning::rms(speech), 0.354f, 0.01f);

    // The next dictation, engine still warm, conditioned this time: raised to the 0.7 target.
    UserDefaults::standard().remove(QStringLiteral("audioConditioning"));
    const std::vector<float> conditioned = record(service, qEnvironmentVariable("KIV_TEST_MIC_FIFO"), signal);
    EXPECT_EQ(log.lines().filter(QStringLiteral("engine start")).size(), 1);
    EXPECT_NEAR(double(conditioned.size()), 16000 * 1.45, 400);
    EXPECT_NEAR(RecordingConditioning::peak(conditioned), 0.7f, 0.01f);
}

// The key is released after the speech while the audio thread lags behind the server: the
// silence heard after the speech up to the release still ends the recording.
TEST_F(PulseAudioTest, RecordingEndsWithWhatTheServerSentBeforeTheStop)
{
    // Held up 0.075 s into the silence, when the level is already down but half the margin kept
    // after the speech is still on its way.
    AudioCaptureService service([] { return std::make_unique<HeldUpInput>(0.075); });
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    const std::vector<float> samples = record(service, qEnvironmentVariable("KIV_TEST_MIC_FIFO"),
        AudioTest::join({AudioTest::zeros(0.5, 48000), AudioTest::sine(440, 1.0, 0.5f, 48000), AudioTest::zeros(0.5, 48000)}));
    EXPECT_NEAR(double(samples.size()), 16000 * 1.45, 400) << log.lines().filter(QStringLiteral("stopRecording")).join(u'\n').toStdString();
}

// The dictation key is known to be held (no shortcut) only 0.3 s after its press, and the user
// speaks from the press on. With the input cold, the recording must still open with those words:
// here a loud 880 Hz tone for the first 0.3 s, then quieter 440 Hz speech.
TEST_F(PulseAudioTest, WordsFromThePressOnAreKeptWhenTheInputWasCold)
{
    // A real microphone's sound is gone when nobody records it; the pipe source keeps what is
    // written until someone reads, unless another recorder keeps it running, as here.
    QProcess otherRecorder;
    otherRecorder.start(QStringLiteral("parec"), {QStringLiteral("-d"), QStringLiteral("mic"), QStringLiteral("--raw"),
                                                  QStringLiteral("--latency-msec=20")});
    ASSERT_TRUE(otherRecorder.waitForStarted(5000));
    ASSERT_TRUE(AudioTest::waitUntil([&] {
        QString outputs;
        return pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")}, &outputs)
            && !outputs.isEmpty();
    }));
    QObject::connect(&otherRecorder, &QProcess::readyReadStandardOutput, [&] { otherRecorder.readAllStandardOutput(); });

    AudioCaptureService service([] { return std::make_unique<PulseAudioInput>(); });
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    ASSERT_FALSE(service.isEngineRunning());

    service.prepareRecording();  // the press
    const std::vector<float> signal = AudioTest::join({AudioTest::sine(880, 0.3, 0.8f, 48000),
        AudioTest::sine(440, 1.0, 0.3f, 48000), AudioTest::zeros(0.5, 48000)});
    const QString fifo = qEnvironmentVariable("KIV_TEST_MIC_FIFO");
    std::atomic<std::size_t> spoken = 0;
    std::thread speaker([&] {
        // As a microphone delivers it: 10 ms at a time, in real time.
        const std::size_t chunk = 480;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < signal.size(); at += chunk) {
            const std::size_t end = std::min(signal.size(), at + chunk);
            writeToFifo(fifo, std::vector<float>(signal.begin() + std::ptrdiff_t(at), signal.begin() + std::ptrdiff_t(end)));
            spoken = end;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    // The key is known to be held only once the user has spoken for the hold threshold.
    EXPECT_TRUE(AudioTest::waitUntil([&] { return spoken.load() >= std::size_t(FnKeyService::holdThreshold * 48000); }));
    service.startRecording();
    EXPECT_TRUE(AudioTest::waitUntil([&] { return spoken.load() == signal.size(); }));
    speaker.join();
    // The sound server has read all of it, the opening the checks below are about first.
    EXPECT_TRUE(AudioTest::waitUntil([&] { return fifoReadEmpty(fifo); })) << "the sound server stopped reading";
    const std::vector<float> samples = service.stopRecording();

    // Where the sound begins: the tone, at its own loudness, before the speech.
    const auto first = std::find_if(samples.begin(), samples.end(), [](float x) { return std::abs(x) > 0.1f; });
    ASSERT_GT(samples.end() - first, 16000 / 5) << "no sound recorded";
    const std::vector<float> opening(first, first + 16000 / 5);
    EXPECT_NEAR(AudioTest::frequencyOf(opening, 16000), 880.0, 25.0);
    EXPECT_NEAR(RecordingConditioning::peak(opening), 0.8f, 0.05f);
    EXPECT_NEAR(service.lastInputPeak(), 0.8f, 0.05f);
    otherRecorder.kill();
    otherRecorder.waitForFinished(5000);
}

TEST_F(PulseAudioTest, InputInfoFollowsTheDefaultSource)
{
    const TestSupport::ScopedShared<AudioDevices> sharedAudioDevices{std::make_shared<PulseAudioDevices>()};
    EXPECT_EQ(AudioDevices::shared()->microphoneAuthorization(), MicrophoneAuthorization::authorized);
    const struct {
        const char* source;
        double rate;
        bool bluetooth;
        bool lowQuality;
    } cases[] = {
        {"mic16k", 16000, false, true},
        {"mic44k", 44100, false, false},
        {"micbt", 48000, true, false},
        {"mic", 48000, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QLatin1String(c.source)}));
        // The cached answer follows the server's change notification.
        EXPECT_TRUE(AudioTest::waitUntil([&] {
            const auto device = AudioInputInfo::current();
            return device && device->sampleRate == c.rate && device->isBluetooth == c.bluetooth;
        })) << c.source;
        const auto device = AudioInputInfo::current();
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->name.contains(QStringLiteral("%1.fifo").arg(QLatin1String(c.source)))) << device->name.toStdString();

        // The capture engine records that source in its own rate.
        AudioCaptureService service([] { return std::make_unique<PulseAudioInput>(); });
        service.startRecording();
        EXPECT_EQ(service.lowQualityInput(), c.lowQuality) << c.source;
        EXPECT_TRUE(log.contains(QStringLiteral("inputSr=%1 ch=1").arg(Log::number(c.rate)))) << c.source;
        service.stopRecording();
    }
}

TEST_F(PulseAudioTest, SourceRemovedMidRecordingEndsCleanly)
{
    const QString fifo = runtimeDir() + QStringLiteral("/kivgone.fifo");
    QString module;
    ASSERT_TRUE(pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-source"), QStringLiteral("source_name=kivgone"),
                       QStringLiteral("file=") + fifo, QStringLiteral("format=s16le"), QStringLiteral("rate=48000"),
                       QStringLiteral("channels=1")},
                      &module));
    ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("kivgone")}));

    AudioCaptureService service([] { return std::make_unique<PulseAudioInput>(); });
    service.startRecording();
    ASSERT_TRUE(writeToFifo(fifo, AudioTest::sine(440, 0.5, 0.5f, 48000)));
    ASSERT_TRUE(AudioTest::waitUntil([&] { return service.audioLevel() > 0.3f; }));
    ASSERT_TRUE(pactl({QStringLiteral("unload-module"), module}));
    ASSERT_TRUE(AudioTest::waitUntil([&] {
        return log.contains(QStringLiteral("[KIV-AUDIO] input moved to"))
            || log.contains(QStringLiteral("[KIV-AUDIO] input stream ended"));
    }));

    // What was heard before the source went away comes back; the next dictation starts again.
    const std::vector<float> samples = service.stopRecording();
    EXPECT_FALSE(samples.empty());
    EXPECT_NEAR(service.lastInputPeak(), 0.5f, 0.02f);
    ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")}));
    EXPECT_NO_THROW(service.startRecording());
    EXPECT_EQ(service.state(), AudioCaptureService::State::recording());
    service.stopRecording();
}

// A sound is heard whole (its tail, shorter than the start-up buffer, too), and playing it again
// while it sounds starts it over instead of mixing two copies.
TEST_F(PulseAudioTest, SoundIsHeardWholeAndARestartDoesNotOverlap)
{
    PulseSoundOutput output;
    PcmSound tone{48000, 1, std::vector<float>(24000)};  // 0.5 s at 0.5
    for (std::size_t i = 0; i < tone.samples.size(); ++i)
        tone.samples[i] = 0.5f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
    const std::unique_ptr<SoundPlayer> player = output.makePlayer(tone);
    ASSERT_NE(player, nullptr);
    player->prepareToPlay();

    QProcess monitor;
    ASSERT_TRUE(listenToTheSpeakers(monitor));
    QByteArray heard;
    const auto samples = [&] {
        heard += monitor.readAllStandardOutput();
        return std::span(reinterpret_cast<const float*>(heard.constData()), std::size_t(heard.size()) / sizeof(float));
    };
    const auto loudCount = [&](std::span<const float> s) {
        return std::count_if(s.begin(), s.end(), [](float x) { return std::abs(x) > 0.05f; });
    };
    ASSERT_TRUE(AudioTest::waitUntil([&] { return loudCount(samples()) == 0 && heard.size() > 1600; }));

    player->setVolume(1.0f);
    player->play();
    ASSERT_TRUE(AudioTest::waitUntil([&] { return loudCount(samples()) > 1000; }));
    player->play();  // again, mid-sound
    // Then silence for 0.3 s after the sound.
    ASSERT_TRUE(AudioTest::waitUntil([&] {
        const auto s = samples();
        const auto last = std::find_if(s.rbegin(), s.rend(), [](float x) { return std::abs(x) > 0.05f; });
        return loudCount(s) > 0 && std::distance(s.rbegin(), last) > 4800;
    }));
    monitor.kill();
    monitor.waitForFinished();
    const auto s = samples();
    // A sine at 0.5 is above 0.05 about 94 % of the time: the first play's start (at least 1000
    // samples at 16 kHz) plus one whole 0.5 s play after it.
    const std::ptrdiff_t loud = loudCount(s);
    EXPECT_GT(loud, 1000 + 8000 * 85 / 100);
    EXPECT_LT(loud, 8000 * 2);
    EXPECT_LT(RecordingConditioning::peak(s.data(), s.size()), 0.6f);  // two mixed copies would reach 1
}

TEST_F(PulseAudioTest, CuePlaysOnTheDefaultSink)
{
    const TestSupport::ScopedShared<SoundOutput> sharedSoundOutput{std::make_shared<PulseSoundOutput>()};
    QProcess monitor;
    ASSERT_TRUE(listenToTheSpeakers(monitor));
    QByteArray heard;
    const auto loudest = [&] {
        heard += monitor.readAllStandardOutput();
        const auto* samples = reinterpret_cast<const float*>(heard.constData());
        return RecordingConditioning::peak(samples, std::size_t(heard.size()) / sizeof(float));
    };
    // The monitor runs once silence comes through.
    ASSERT_TRUE(AudioTest::waitUntil([&] { return loudest() == 0.0f && heard.size() > 1600; }));

    SoundService service;  // bubble
    service.play(SoundCue::completion);
    // Played at volume 0.3 from a cue that peaks at 0.8.
    EXPECT_TRUE(AudioTest::waitUntil([&] { return loudest() > 0.15f; })) << loudest();
    EXPECT_LT(loudest(), 0.35f);
    monitor.kill();
    monitor.waitForFinished();
}
