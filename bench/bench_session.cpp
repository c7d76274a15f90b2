// The dictation round without a sound card: 5 s of voice-like sound recorded in one go, then the
// time from the key's release to the paste, through the real coordinator and Kiv's Whisper engine
// on random weights of the published tiny.en, base.en and small.en shapes at 1, 4 and 8 threads;
// and with the cleanup on, through the real cleaner on random weights of its 1.5B model's shape
// (4 threads, the constant start of its prompt cached by an earlier round). Random weights mean
// nothing and never end a text: the engine decodes a 5 s dictation's worth of tokens (24, without
// the fallback retries, as bench_whisper does), the cleanup model an answer of the dictation's
// length (20 tokens), and their words are replaced by a 5 s dictation's text, so the rest of the
// round sees what it would.
#include "RandomWeights.h"
#include "app/VoiceSessionCoordinator.h"
#include "core/Paths.h"
#include "core/UserDefaults.h"
#include "lm/LanguageModelRuntime.h"
#include "lm/LocalLanguageModel.h"
#include "platform/AudioInput.h"
#include "platform/KeyEvents.h"
#include "speech/WhisperRuntime.h"
#include "speech/whisper/LocalWhisperInstance.h"
#include "system/AudioCaptureService.h"
#include "system/TranscriptionLog.h"
#include "text/TranscriptCleaner.h"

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

const char* const kVariants[] = {"tiny.en", "base.en", "small.en"};
// About 2.5 words a second.
const QString kDictation = QStringLiteral("so I was thinking we could meet on thursday afternoon and go over the draft together");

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

// Kiv's engine on the configured folder with a given number of threads, decoding a dictation's
// worth of tokens; its answer becomes the dictation's text.
class DictationLengthRuntime : public WhisperRuntime {
public:
    class Instance : public WhisperInstance {
    public:
        explicit Instance(std::shared_ptr<LocalWhisperInstance> engine) : m_engine(std::move(engine)) {}
        const WhisperTokenizer* tokenizer() const override { return m_engine->tokenizer(); }
        int maxTokenContext() const override { return m_engine->maxTokenContext(); }
        std::vector<WhisperResult> transcribe(const std::vector<float>& samples, const WhisperDecodingOptions& options,
                                              const CancelToken& cancel) override
        {
            WhisperDecodingOptions capped = options;
            capped.sampleLength = 24;
            capped.temperatureFallbackCount = 0;
            capped.logProbThreshold.reset();
            capped.compressionRatioThreshold.reset();
            capped.firstTokenLogProbThreshold.reset();
            capped.noSpeechThreshold.reset();
            std::vector<WhisperResult> results = m_engine->transcribe(samples, capped, cancel);
            for (WhisperResult& result : results) {
                result.text = kDictation;
                // What a clearly recognised dictation scores, so that the quality gate passes it.
                for (WhisperSegment& segment : result.segments) {
                    segment.compressionRatio = 1.0f;
                    segment.avgLogprob = -0.2f;
                    segment.noSpeechProb = 0.0f;
                    segment.text = kDictation;
                }
            }
            return results;
        }

    private:
        std::shared_ptr<LocalWhisperInstance> m_engine;
    };

    explicit DictationLengthRuntime(int threads) : m_threads(threads) {}
    std::shared_ptr<WhisperInstance> create(const WhisperConfiguration& configuration, const CancelToken&) override
    {
        if (!configuration.modelFolder)
            throw WhisperError("the benchmark's models are in the resources folder");
        if (!configuration.load)
            return nullptr;
        return std::make_shared<Instance>(LocalWhisperInstance::load(*configuration.modelFolder, m_threads));
    }

private:
    int m_threads;
};

// Kiv's language-model runtime on its real prompt, stopped after an answer of the dictation's
// length (random weights never end one) and answering the dictation, as a cleanup that finds
// nothing to change does. With random weights no draft is taken, so this times decoding one token
// at a time.
class DictationLengthModels : public LanguageModelFactory {
public:
    static constexpr int kAnswerTokens = 20;

    explicit DictationLengthModels(int threads) : m_factory(threads) {}
    bool hasProcessorPath() const override { return m_factory.hasProcessorPath(); }
    qint64 memoryNeed(const LanguageModelConfiguration& c) const override { return m_factory.memoryNeed(c); }
    std::shared_ptr<LanguageModelContainer> load(const LanguageModelConfiguration& configuration, const HubClient& hub,
                                                 const CancelToken& cancel, const Progress& progress) override
    {
        return std::make_shared<Container>(m_factory.load(configuration, hub, cancel, progress));
    }
    std::shared_ptr<LanguageModelContainer> loadFolder(const QString& folder,
                                                       const LanguageModelConfiguration& configuration,
                                                       const Progress& progress) override
    {
        return std::make_shared<Container>(m_factory.loadFolder(folder, configuration, progress));
    }

private:
    class Context : public LanguageModelContext {
    public:
        explicit Context(LanguageModelContext& inner) : m_inner(inner) {}
        LanguageModelInput prepare(const QList<ChatMessage>& messages) override { return m_inner.prepare(messages); }
        GenerateResult generate(const LanguageModelInput& input, const GenerateParameters& parameters,
                                const TokenCallback& onToken) override
        {
            int count = 0;
            GenerateResult result = m_inner.generate(input, parameters, [&](int token) {
                const TokenDisposition wanted = onToken ? onToken(token) : TokenDisposition::more;
                return ++count >= kAnswerTokens ? TokenDisposition::stop : wanted;
            });
            result.output = kDictation;
            result.stopReason = GenerateResult::StopReason::endOfSequence;
            return result;
        }

    private:
        LanguageModelContext& m_inner;
    };
    class Container : public LanguageModelContainer {
    public:
        explicit Container(std::shared_ptr<LanguageModelContainer> inner) : m_inner(std::move(inner)) {}
        LanguageModelConfiguration configuration() const override { return m_inner->configuration(); }
        void perform(const std::function<void(LanguageModelContext&)>& work) override
        {
            m_inner->perform([&](LanguageModelContext& inner) {
                Context context(inner);
                work(context);
            });
        }

    private:
        std::shared_ptr<LanguageModelContainer> m_inner;
    };

    LocalLanguageModelFactory m_factory;
};

// Counts the pastes; posts nothing.
class CountingKeys : public NullKeyEvents {
public:
    void postPaste() override { ++pastes; }
    int pastes = 0;
};

// The resources folder with the random Whisper checkpoints, each written on first use.
QString resourcesWith(int variant)
{
    static QTemporaryDir resources;
    static bool written[3] = {};
    const QString folder = resources.path() + QStringLiteral("/Models/openai_whisper-") + QLatin1String(kVariants[variant]);
    if (!written[variant]) {
        QDir().mkpath(folder);
        RandomWeights::writeWhisperCheckpoint(folder, QString::fromLatin1(kVariants[variant]));
        written[variant] = true;
    }
    return resources.path();
}

// The cleanup model's snapshot where the cleaner looks for it, written once.
void placeCleanupModel()
{
    static bool written = false;
    if (written)
        return;
    const QString folder = Paths::caches() + QStringLiteral("/models/") + TranscriptCleaner::cleanConfig().repository;
    QDir().mkpath(folder);
    RandomWeights::writeLanguageModel(folder, RandomWeights::kLanguageModelShapes[0]);
    written = true;
}

// Arguments: Whisper variant (0 tiny.en, 1 base.en, 2 small.en), threads, cleanup (0 off, 1 on).
void BM_ReleaseToPaste(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = int(state.range(1));
    const bool cleanup = state.range(2) != 0;
    qputenv("KIV_RESOURCES_DIR", resourcesWith(variant).toUtf8());
    qputenv("KIV_MODEL_HOST", "http://127.0.0.1:1/models");
    UserDefaults::standard().setBool(QStringLiteral("cleanupTranscriptions"), cleanup);
    // The engine loads the model the user picked.
    UserDefaults::standard().setString(QStringLiteral("transcriptionModel"),
                                       QString::fromLatin1(kVariants[variant]).section(QLatin1Char('.'), 0, 0));
    WhisperRuntime::setShared(std::make_shared<DictationLengthRuntime>(threads));
    if (cleanup) {
        placeCleanupModel();
        LanguageModelFactory::setShared(std::make_shared<DictationLengthModels>(threads));
        TranscriptCleaner::shared().preload();
        QElapsedTimer loading;
        loading.start();
        while (TranscriptCleaner::shared().loadState() != TranscriptCleaner::LoadState::ready
               && TranscriptCleaner::shared().loadState() != TranscriptCleaner::LoadState::failed
               && loading.elapsed() < 600000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (TranscriptCleaner::shared().loadState() != TranscriptCleaner::LoadState::ready) {
            state.SkipWithError("the cleanup model did not load");
            return;
        }
    }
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
    QCoro::waitFor(coordinator.speechToTextService().startLoad(QString::fromLatin1(kVariants[variant])));
    if (coordinator.speechToTextService().state() != SpeechToTextService::State::ready) {
        state.SkipWithError(qPrintable(coordinator.speechToTextService().state().description()));
        return;
    }

    // One round: the time from the release to the paste; false when it did not paste.
    auto round = [&](double& seconds) {
        coordinator.reset();
        coordinator.startListening();
        if (microphone)
            microphone->play();
        QElapsedTimer timer;
        timer.start();
        const int before = keys.pastes;
        QCoro::waitFor(coordinator.stopListening());
        while (keys.pastes == before && timer.elapsed() < 120000
               && coordinator.lastOutcome() == VoiceSessionCoordinator::CompletionOutcome::inserted)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        seconds = double(timer.nsecsElapsed()) / 1e9;
        return keys.pastes > before;
    };
    // The first round loads what a round keeps and caches the start of the cleanup's prompt; it may
    // run past the round's time-out while it does, so the engine is waited for.
    double seconds = 0;
    round(seconds);
    QElapsedTimer settling;
    settling.start();
    while (coordinator.speechToTextService().state() != SpeechToTextService::State::ready && settling.elapsed() < 600000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    int inserted = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        const bool pasted = round(seconds);
        state.SetIterationTime(seconds);
        inserted += pasted ? 1 : 0;
        ++rounds;
    }
    state.SetLabel(std::string(kVariants[variant]) + ", " + std::to_string(threads) + " threads" +
                   (cleanup ? ", cleanup on" : ""));
    state.counters["inserted"] = inserted;
    if (inserted != rounds)
        state.SkipWithError("a round did not paste");
    WhisperRuntime::setShared(nullptr);
}
BENCHMARK(BM_ReleaseToPaste)
    ->ArgsProduct({{0, 1, 2}, {1, 4, 8}, {0}})
    ->Args({0, 4, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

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
