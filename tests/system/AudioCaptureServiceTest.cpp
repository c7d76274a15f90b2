#include "FakeAudioDevices.h"
#include "FakeAudioInput.h"
#include "ScopedHook.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "system/AudioCaptureService.h"
#include "system/AudioTestSupport.h"
#include "system/RecordingConditioning.h"

#include <QCoroTask>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace std::chrono_literals;

namespace {

class AudioCaptureServiceTest : public ::testing::Test {
protected:
    void SetUp() override { TestSupport::resetDefaults(); }

    // A service whose engine is `engine` (owned by the service from its first start).
    std::unique_ptr<AudioCaptureService> makeService()
    {
        engine = new FakeAudioInput;
        auto* made = engine;
        enginesMade = 0;
        return std::make_unique<AudioCaptureService>([this, made] {
            ++enginesMade;
            return std::unique_ptr<AudioInput>(made);
        });
    }

    // Runs the level updates posted from the tap.
    static void drain() { QCoreApplication::processEvents(); }

    FakeAudioInput* engine = nullptr;
    int enginesMade = 0;
    TestSupport::LogCapture log;
};

}  // namespace

TEST_F(AudioCaptureServiceTest, StartsTheEngineOnceAndRecords)
{
    auto service = makeService();
    int stateChanges = 0;
    QObject::connect(service.get(), &AudioCaptureService::stateChanged, [&] { ++stateChanges; });

    service->startRecording();
    EXPECT_EQ(service->state(), AudioCaptureService::State::recording());
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-AUDIO] engine start inputSr=48000.0 ch=1 -> 16000")));
    EXPECT_FALSE(service->lowQualityInput());
    EXPECT_EQ(service->sampleRate(), 16000.0);

    // A second start changes nothing and does not reset the recording.
    engine->feed(AudioTest::sine(440, 1.0, 0.5f, 48000));
    service->startRecording();
    engine->feed(AudioTest::sine(440, 1.0, 0.5f, 48000));
    EXPECT_EQ(engine->starts, 1);
    EXPECT_EQ(stateChanges, 1);

    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    const std::vector<float> samples = service->stopRecording();
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle());
    const auto fields = AudioTest::stopLineFields(log.lines());
    const int raw = fields.value(QStringLiteral("raw")).toInt();
    EXPECT_GT(raw, 31000);  // two seconds at 16 kHz, less the converter's delay
    EXPECT_LE(raw, 32000);
    EXPECT_NEAR(service->lastInputPeak(), 0.5f, 0.01f);
    EXPECT_NEAR(service->lastInputRMS(), 0.354f, 0.01f);
    EXPECT_NEAR(service->lastInputLevels().speech, 0.354f, 0.01f);
    EXPECT_EQ(int(samples.size()), raw);  // all speech: nothing trimmed or shortened
}

TEST_F(AudioCaptureServiceTest, StopLineReportsTheMeasurementsInOrder)
{
    auto service = makeService();
    service->startRecording();
    const std::vector<float> samples = service->stopRecording();  // released before any chunk arrived
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(service->lastInputPeak(), 0.0f);
    EXPECT_EQ(service->lastInputRMS(), 0.0f);
    EXPECT_EQ(service->lastInputLevels(), AudioCaptureService::InputLevels{});
    EXPECT_TRUE(log.contains(QStringLiteral("[KIV-AUDIO] stopRecording raw=0 rawPeak=0.0 rawRMS=0.0 speech=0.0 "
                                            "noise=0.0 snr=0.0 trimmed=0 compressed=0 sampleRate=16000.0")));

    // With sound: speech and a quiet background around it.
    service->startRecording();
    engine->feedConstant(1.0, 0.0f);
    engine->feed(AudioTest::sine(440, 0.5, 0.5f, 48000));
    engine->feedConstant(1.0, 0.0f);
    engine->feed(AudioTest::sine(440, 0.5, 0.5f, 48000));
    engine->feedConstant(1.0, 0.0f);
    service->stopRecording();
    const QString line = log.lines().filter(QStringLiteral("stopRecording")).last();
    static const QRegularExpression shape(QStringLiteral(
        "^\\[KIV-AUDIO\\] stopRecording raw=\\d+ rawPeak=[0-9.e-]+ rawRMS=[0-9.e-]+ speech=[0-9.e-]+ "
        "noise=[0-9.e-]+ snr=\\d+\\.\\d trimmed=\\d+ compressed=\\d+ sampleRate=16000\\.0$"));
    EXPECT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
    const auto fields = AudioTest::stopLineFields(log.lines());
    EXPECT_GT(fields.value("raw").toInt(), 64000 - 1200);  // 4 s, less the converter's delay
    EXPECT_LE(fields.value("raw").toInt(), 64000);
    EXPECT_GT(fields.value("raw").toInt(), fields.value("trimmed").toInt());
    EXPECT_GT(fields.value("trimmed").toInt(), fields.value("compressed").toInt());
    // Silence around the speech: the noise floor of 0.001 stands in for a noise level of 0.
    EXPECT_EQ(fields.value("noise"), QStringLiteral("0.0"));
    EXPECT_EQ(fields.value("snr"), QString::asprintf("%.1f", fields.value("speech").toDouble() / 0.001));
    EXPECT_EQ(fields.value("rawPeak").toFloat(), service->lastInputPeak());
}

TEST_F(AudioCaptureServiceTest, NothingToStopGivesNothingAndLogsNothing)
{
    auto service = makeService();
    EXPECT_TRUE(service->stopRecording().empty());
    EXPECT_EQ(enginesMade, 0);  // no engine, no warm shutdown
    EXPECT_TRUE(AudioTest::stopLineFields(log.lines()).isEmpty());
    delete engine;  // never handed over
}

TEST_F(AudioCaptureServiceTest, LowQualityFollowsTheInputRate)
{
    const struct {
        double rate;
        bool low;
    } cases[] = {{8000, true}, {16000, true}, {22050, false}, {44100, false}, {48000, false}};
    for (const auto& c : cases) {
        auto service = makeService();
        engine->format = {c.rate, 1};
        service->startRecording();
        EXPECT_EQ(service->lowQualityInput(), c.low) << c.rate;
    }
}

TEST_F(AudioCaptureServiceTest, UnusableFormatsFailWithoutStartingTheEngine)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AudioInputFormat cases[] = {{0, 1}, {-44100, 1}, {nan, 1}, {48000, 0}, {5e7, 1}, {48000, 64}};
    for (const AudioInputFormat& format : cases) {
        auto service = makeService();
        engine->format = format;
        EXPECT_THROW(service->startRecording(), AudioCaptureError) << format.sampleRate << " " << format.channelCount;
        EXPECT_EQ(service->state(), AudioCaptureService::State::error(QStringLiteral("Invalid audio format")));
        EXPECT_EQ(engine->starts, 0);

        // The error never blocks a later attempt.
        engine->format = {48000, 2};
        EXPECT_NO_THROW(service->startRecording());
        EXPECT_EQ(service->state(), AudioCaptureService::State::recording());
    }
}

TEST_F(AudioCaptureServiceTest, EngineStartFailureKeepsTheState)
{
    auto service = makeService();
    engine->startFailure = QStringLiteral("The microphone is busy.");
    try {
        service->startRecording();
        FAIL() << "no error";
    } catch (const AudioInputError& error) {
        EXPECT_STREQ(error.what(), "The microphone is busy.");
    }
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle());
    EXPECT_TRUE(engine->tap);  // the tap stays installed

    engine->startFailure.clear();
    service->startRecording();
    EXPECT_EQ(service->state(), AudioCaptureService::State::recording());
}

TEST_F(AudioCaptureServiceTest, WarmEngineOpensTheNextRecordingWithThePreRoll)
{
    auto service = makeService();
    service->startRecording();
    engine->feed(AudioTest::sine(440, 0.5, 0.5f, 48000));
    service->stopRecording();

    // Heard while warm: the last 0.3 s becomes the start of the next recording.
    engine->feedConstant(1.0, 0.25f);
    service->startRecording();
    EXPECT_EQ(engine->starts, 1);  // not restarted
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    service->stopRecording();
    EXPECT_EQ(AudioTest::stopLineFields(log.lines()).value("raw"), QStringLiteral("4800"));
    EXPECT_NEAR(service->lastInputPeak(), 0.25f, 0.001f);
    EXPECT_NEAR(service->lastInputLevels().noise, 0.25f, 0.001f);
}

TEST_F(AudioCaptureServiceTest, DiscardedPreRollNeverReachesTheNextRecording)
{
    auto service = makeService();
    service->startRecording();
    service->stopRecording();
    engine->feed(std::vector<float>(47 * 1024, 0.5f));  // said into a password field, say
    service->discardPreRoll();
    engine->feed(std::vector<float>(5 * 1024, 0.01f));  // heard after the discard: 0.107 s
    service->startRecording();
    service->stopRecording();
    const int raw = AudioTest::stopLineFields(log.lines()).value("raw").toInt();
    EXPECT_GT(raw, 0);
    EXPECT_LE(raw, 5 * 1024 / 3);  // at most what was heard since
    EXPECT_LT(service->lastInputPeak(), 0.02f);  // nothing of the loud part, not even the converter's tail
}

// A press of the dictation key is known to be a dictation only a moment later; what the user says
// meanwhile, with the input cold, must open the recording.
TEST_F(AudioCaptureServiceTest, PreparedRecordingKeepsWhatWasSaidBeforeItStarted)
{
    auto service = makeService();
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    service->prepareRecording();
    EXPECT_EQ(engine->starts, 1);
    EXPECT_TRUE(service->isEngineRunning());
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle());  // nothing recording yet
    engine->feed(AudioTest::sine(440, 0.3, 0.8f, 48000));             // the first words

    service->startRecording();
    EXPECT_EQ(engine->starts, 1);
    engine->feed(AudioTest::sine(440, 0.5, 0.2f, 48000));
    const std::vector<float> samples = service->stopRecording();
    const int raw = AudioTest::stopLineFields(log.lines()).value("raw").toInt();
    EXPECT_GT(raw, 12000);  // 0.8 s at 16 kHz, less the converter's delay
    EXPECT_LE(raw, 12800);
    EXPECT_NEAR(service->lastInputPeak(), 0.8f, 0.02f);
    // The loud words come first, as they were said.
    ASSERT_GT(samples.size(), 4000u);
    EXPECT_GT(RecordingConditioning::peak(std::vector<float>(samples.begin(), samples.begin() + 4000)), 0.7f);

    // A second press adopted the same way while warm opens with the pre-roll and what followed.
    engine->feedConstant(1.0, 0.1f);
    service->prepareRecording();
    engine->feed(AudioTest::sine(440, 0.3, 0.6f, 48000));
    service->startRecording();
    service->stopRecording();
    EXPECT_EQ(engine->starts, 1);
    const int warmRaw = AudioTest::stopLineFields(log.lines()).value("raw").toInt();
    EXPECT_GE(warmRaw, 4800 + 4700);
    EXPECT_NEAR(service->lastInputPeak(), 0.6f, 0.02f);
}

// A press that became a shortcut: nothing it heard reaches a later recording, and an input that
// was started for it alone does not stay open.
TEST_F(AudioCaptureServiceTest, DroppedPreparedRecordingLeavesNothingBehind)
{
    auto service = makeService();
    service->setWarmWindowForTesting(50ms);
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);

    // From cold: the input stops at once.
    service->prepareRecording();
    engine->feed(AudioTest::sine(440, 0.3, 0.8f, 48000));
    service->dropPreparedRecording();
    EXPECT_FALSE(service->isEngineRunning());
    EXPECT_EQ(engine->stops, 1);
    EXPECT_EQ(service->state(), AudioCaptureService::State::idle());
    EXPECT_TRUE(service->stopRecording().empty());
    service->startRecording();
    engine->feed(std::vector<float>(9 * 1024, 0.05f));
    service->stopRecording();
    EXPECT_EQ(engine->starts, 2);
    EXPECT_NEAR(service->lastInputPeak(), 0.05f, 0.01f);

    // While warm: the input keeps running for the warm window, then stops as usual. (Whole
    // buffers: a buffer that spans the drop would carry some of the shortcut's sound over.)
    service->prepareRecording();
    engine->feed(std::vector<float>(14 * 1024, 0.8f));
    service->dropPreparedRecording();
    EXPECT_TRUE(service->isEngineRunning());
    engine->feed(std::vector<float>(5 * 1024, 0.05f));
    service->startRecording();
    service->stopRecording();
    EXPECT_EQ(engine->starts, 2);
    EXPECT_LT(service->lastInputPeak(), 0.06f);
    ASSERT_TRUE(AudioTest::waitUntil([&] { return !service->isEngineRunning(); }));

    // A drop after the recording started changes nothing, and a press while recording prepares nothing.
    service->prepareRecording();
    service->startRecording();
    service->dropPreparedRecording();
    service->prepareRecording();
    service->dropPreparedRecording();
    EXPECT_TRUE(service->isRecording());
    engine->feedConstant(0.5, 0.3f);
    service->stopRecording();
    EXPECT_GT(AudioTest::stopLineFields(log.lines()).value("raw").toInt(), 7000);
}

// An input that cannot start at the press leaves the failure to the recording's start, which says why.
TEST_F(AudioCaptureServiceTest, PreparingWithAFailingInputLeavesTheStartToReport)
{
    auto service = makeService();
    engine->startFailure = QStringLiteral("The microphone is busy.");
    EXPECT_NO_THROW(service->prepareRecording());
    EXPECT_FALSE(service->isEngineRunning());
    EXPECT_THROW(service->startRecording(), AudioInputError);
    engine->startFailure.clear();
    service->prepareRecording();
    EXPECT_TRUE(service->isEngineRunning());
}

TEST_F(AudioCaptureServiceTest, EngineStopsAfterTheWarmWindowAndStartsAfresh)
{
    auto service = makeService();
    service->setWarmWindowForTesting(1ms);
    service->startRecording();
    service->stopRecording();
    ASSERT_TRUE(AudioTest::waitUntil([&] { return !service->isEngineRunning(); }));
    EXPECT_EQ(engine->stops, 1);

    // Nothing heard while stopped; the restart reads the device again.
    engine->feedConstant(1.0, 0.5f);
    engine->format = {16000, 1};
    service->startRecording();
    EXPECT_EQ(engine->starts, 2);
    EXPECT_TRUE(service->lowQualityInput());
    EXPECT_EQ(log.lines().filter(QStringLiteral("[KIV-AUDIO] engine start")).size(), 2);
    EXPECT_EQ(log.lines().filter(QStringLiteral("inputSr=16000.0 ch=1")).size(), 1);
    service->stopRecording();
    EXPECT_EQ(AudioTest::stopLineFields(log.lines()).value("raw"), QStringLiteral("0"));
}

TEST_F(AudioCaptureServiceTest, StartingAgainCancelsThePendingShutdown)
{
    auto service = makeService();
    service->setWarmWindowForTesting(20ms);
    service->startRecording();
    service->stopRecording();
    service->startRecording();
    // Past the moment the shutdown was due: a timer due after it fires after it would have.
    bool past = false;
    QTimer::singleShot(40ms, [&] { past = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return past; }));
    EXPECT_TRUE(service->isEngineRunning());
    EXPECT_EQ(engine->stops, 0);
}

TEST_F(AudioCaptureServiceTest, RecordingIsCappedAtNinetySeconds)
{
    auto service = makeService();
    service->startRecording();
    for (int second = 0; second < 92; ++second)
        engine->feed(AudioTest::sine(300 + second, 1.0, 0.3f, 48000));
    EXPECT_EQ(service->state(), AudioCaptureService::State::recording());  // still recording
    service->stopRecording();
    EXPECT_EQ(AudioTest::stopLineFields(log.lines()).value("raw"), QStringLiteral("1440000"));
}

TEST_F(AudioCaptureServiceTest, ConditioningSettingIsOnUnlessFalse)
{
    const struct {
        const char* name;
        std::optional<QJsonValue> value;
        bool conditioned;
    } cases[] = {
        {"absent", std::nullopt, true},
        {"true", QJsonValue(true), true},
        {"false", QJsonValue(false), false},
        {"text false", QJsonValue(QStringLiteral("false")), true},
        {"number 0", QJsonValue(0), true},
    };
    for (const auto& c : cases) {
        TestSupport::resetDefaults();
        if (c.value)
            UserDefaults::standard().setValue(QStringLiteral("audioConditioning"), *c.value);
        auto service = makeService();
        service->startRecording();
        engine->feed(AudioTest::sine(1000, 1.0, 0.2f, 48000));
        const std::vector<float> samples = service->stopRecording();
        // Conditioning raises the peak to 0.7; without it the recording keeps its own level.
        EXPECT_NEAR(RecordingConditioning::peak(samples), c.conditioned ? 0.7f : 0.2f, 0.01f) << c.name;
    }
}

TEST_F(AudioCaptureServiceTest, WithoutConditioningTheSamplesAreTrimmedAndShortenedOnly)
{
    UserDefaults::standard().setBool(QStringLiteral("audioConditioning"), false);
    auto service = makeService();
    service->startRecording();
    engine->feedConstant(2.0, 0.0f);
    engine->feed(AudioTest::sine(440, 0.5, 0.5f, 48000));
    engine->feedConstant(2.0, 0.0f);
    engine->feed(AudioTest::sine(440, 0.5, 0.5f, 48000));
    engine->feedConstant(1.0, 0.0f);
    const std::vector<float> samples = service->stopRecording();
    const auto fields = AudioTest::stopLineFields(log.lines());
    EXPECT_EQ(int(samples.size()), fields.value("compressed").toInt());
    // 0.3 s lead, two words, one pause cut to 0.35 s, 0.15 s tail; a frame or two of filter ring.
    EXPECT_NEAR(double(samples.size()), 4800 + 8000 + 5600 + 8000 + 2400, 700);
}

TEST_F(AudioCaptureServiceTest, LevelFollowsEveryChunkWhileTheEngineRuns)
{
    auto service = makeService();
    int changes = 0;
    QObject::connect(service.get(), &AudioCaptureService::audioLevelChanged, [&] { ++changes; });
    service->startRecording();
    engine->feedConstant(0.5, 0.25f);
    drain();
    EXPECT_NEAR(service->audioLevel(), 0.25f, 0.001f);
    EXPECT_GT(changes, 0);

    // Not recording but warm: the level still moves, and is never reset.
    service->stopRecording();
    engine->feedConstant(0.5, 0.125f);
    drain();
    EXPECT_NEAR(service->audioLevel(), 0.125f, 0.001f);

}

TEST_F(AudioCaptureServiceTest, UnchangedLevelNotifiesNobody)
{
    auto service = makeService();
    int changes = 0;
    QObject::connect(service.get(), &AudioCaptureService::audioLevelChanged, [&] { ++changes; });
    service->startRecording();
    engine->feedConstant(0.5, 0.0f);  // silence: the level stays at its initial 0
    drain();
    EXPECT_EQ(service->audioLevel(), 0.0f);
    EXPECT_EQ(changes, 0);
}

TEST_F(AudioCaptureServiceTest, StereoInputIsMixedToMono)
{
    auto service = makeService();
    engine->format = {44100, 2};
    service->startRecording();
    std::vector<float> stereo;
    for (int i = 0; i < 44100; ++i) {
        stereo.push_back(0.4f);
        stereo.push_back(0.2f);
    }
    engine->feed(stereo);
    service->stopRecording();
    EXPECT_TRUE(log.contains(QStringLiteral("engine start inputSr=44100.0 ch=2 -> 16000")));
    EXPECT_NEAR(service->lastInputLevels().speech, 0.3f, 0.001f);
}

TEST_F(AudioCaptureServiceTest, NonFiniteInputEndsAsCleanSamples)
{
    auto service = makeService();
    service->startRecording();
    std::vector<float> input = AudioTest::sine(440, 1.0, 0.5f, 48000);
    for (std::size_t i = 0; i < input.size(); i += 997)
        input[i] = (i / 997) % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    engine->feed(input);
    const std::vector<float> samples = service->stopRecording();
    ASSERT_FALSE(samples.empty());
    for (float x : samples)
        ASSERT_TRUE(std::isfinite(x));
    EXPECT_TRUE(std::isfinite(service->lastInputRMS()));
}

TEST_F(AudioCaptureServiceTest, VanishedSourceEndsTheRecordingWithWhatWasHeard)
{
    auto service = makeService();
    service->startRecording();
    engine->feed(AudioTest::sine(440, 1.0, 0.5f, 48000));
    engine->vanish();
    engine->feed(AudioTest::sine(440, 1.0, 0.5f, 48000));  // goes nowhere
    const std::vector<float> samples = service->stopRecording();
    const int raw = AudioTest::stopLineFields(log.lines()).value("raw").toInt();
    EXPECT_GT(raw, 16000 - 1200);  // 1 s, less the converter's delay
    EXPECT_LE(raw, 16000);
    EXPECT_FALSE(samples.empty());

    // The next dictation starts the engine again.
    service->startRecording();
    EXPECT_EQ(engine->starts, 2);
    EXPECT_EQ(service->state(), AudioCaptureService::State::recording());
}

TEST_F(AudioCaptureServiceTest, ReleasedServiceStopsTheEngineAndIgnoresLateBuffers)
{
    auto service = makeService();
    const std::shared_ptr<QStringList> journal = engine->journal;
    service->startRecording();
    service->stopRecording();  // warm shutdown pending
    engine->feedConstant(0.1, 0.5f);  // level updates queued, not yet delivered
    journal->clear();
    service.reset();
    EXPECT_EQ(*journal, (QStringList{"removeTap", "stop", "destroyed"}));
    drain();  // the queued updates for the released service are dropped (ASan would see a stale one)
}

TEST(AudioCaptureServicePermission, AnswersWhatTheSoundServerAllows)
{
    auto devices = std::make_shared<FakeAudioDevices>();
    const TestSupport::ScopedShared<AudioDevices> sharedAudioDevices{devices};
    devices->authorization = MicrophoneAuthorization::authorized;
    EXPECT_TRUE(QCoro::waitFor(AudioCaptureService::requestPermission()));
    devices->authorization = MicrophoneAuthorization::denied;
    EXPECT_FALSE(QCoro::waitFor(AudioCaptureService::requestPermission()));
    EXPECT_EQ(devices->requests, 2);
}
