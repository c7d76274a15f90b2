// The dictation round without a sound card: 5 s of voice-like sound recorded in one go, then the
// time from the key's release to the paste, with Kiv's Whisper engine on the synthetic test
// checkpoint (tiny.en dimensions; its words mean nothing, so they are replaced by a readable text
// after decoding).
#include "ReadableWhisperRuntime.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/UserDefaults.h"
#include "platform/AudioInput.h"
#include "platform/KeyEvents.h"
#include "speech/LocalWhisperRuntime.h"
#include "speech/WhisperRuntime.h"
#include "system/AudioCaptureService.h"
#include "system/TranscriptionLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <cmath>

namespace {

// A microphone that delivers a whole recording when asked to.
class RecordedInput : public AudioInput {
public:
    bool isRunning() const override { return m_running; }
    AudioInputFormat inputFormat() override { return {16000, 1}; }
    void installTap(int frames, Tap tap) override
    {
        m_frames = frames;
        m_tap = std::move(tap);
    }
    void removeTap() override { m_tap = nullptr; }
    void start() override { m_running = true; }
    void play()
    {
        std::vector<float> sound(16000 * 5);
        double phase = 0;
        for (std::size_t i = 0; i < sound.size(); ++i) {
            const double t = double(i) / 16000;
            phase += 2 * M_PI * (140 + 30 * std::sin(2 * M_PI * 0.7 * t)) / 16000;
            sound[i] = float(0.3 * (0.5 + 0.5 * std::sin(2 * M_PI * 4 * t)) * std::sin(phase));
        }
        for (std::size_t at = 0; at + std::size_t(m_frames) <= sound.size() && m_tap; at += std::size_t(m_frames))
            m_tap(sound.data() + at, m_frames);
    }
    void stop() override { m_running = false; }

private:
    bool m_running = false;
    int m_frames = 1024;
    Tap m_tap;
};


// Counts the pastes; posts nothing.
class CountingKeys : public NullKeyEvents {
public:
    void postPaste() override { ++pastes; }
    int pastes = 0;
};

void BM_ReleaseToPaste(benchmark::State& state)
{
    QTemporaryDir resources;
    const QString tiny = resources.path() + QStringLiteral("/Models/openai_whisper-tiny.en");
    QDir().mkpath(tiny);
    const QString source = QStringLiteral(KIV_BENCH_SOURCE_DIR "/tests/whisper/fixtures/tiny-en-f16/");
    for (const char* name : {"config.json", "model.safetensors", "tokenizer.json", "generation_config.json"})
        QFile::copy(source + QLatin1String(name), tiny + QLatin1Char('/') + QLatin1String(name));
    qputenv("KIV_RESOURCES_DIR", resources.path().toUtf8());
    qputenv("KIV_MODEL_HOST", "http://127.0.0.1:1/models");
    UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), false);
    WhisperRuntime::setShared(std::make_shared<ReadableAnswers>());
    static RecordedInput* microphone = nullptr;
    AudioInput::setFactory([] {
        auto input = std::make_unique<RecordedInput>();
        microphone = input.get();
        return input;
    });

    QTemporaryDir logDir;
    TranscriptionLog log(logDir.filePath(QStringLiteral("transcription-log.json")));
    CountingKeys keys;
    VoiceSessionCoordinator::Environment environment;
    environment.keys = &keys;
    environment.log = &log;
    environment.inputDevice = [] { return std::nullopt; };
    environment.microphoneAuthorization = [] { return MicrophoneAuthorization::authorized; };
    VoiceSessionCoordinator coordinator(environment);
    QCoro::waitFor(coordinator.speechToTextService().startLoad(QStringLiteral("tiny.en")));
    if (coordinator.speechToTextService().state() != SpeechToTextService::State::ready) {
        state.SkipWithError(qPrintable(coordinator.speechToTextService().state().description()));
        return;
    }

    int inserted = 0;
    for (auto _ : state) {
        coordinator.reset();
        coordinator.startListening();
        if (microphone)
            microphone->play();
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(coordinator.stopListening());
        const int before = keys.pastes;
        while (keys.pastes == before && timer.elapsed() < 60000
            && coordinator.lastOutcome() == VoiceSessionCoordinator::CompletionOutcome::inserted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        inserted += coordinator.lastOutcome() == VoiceSessionCoordinator::CompletionOutcome::inserted ? 1 : 0;
    }
    state.counters["inserted"] = inserted;
    WhisperRuntime::setShared(nullptr);
}
BENCHMARK(BM_ReleaseToPaste)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QTemporaryDir home;
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        qputenv(variable, home.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
