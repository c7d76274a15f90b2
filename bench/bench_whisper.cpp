// Whisper engine figures for the published tiny, base and small dimensions with random weights:
// the encoder time of one 30 s window and the decoder time per token at one thread, four and all
// threads; then, from an F16 checkpoint of the same shape written to a temporary folder, the load
// time and the whole transcription of a 5 s clip (the wait after the key is released), with the
// process's peak resident memory measured from just before each model was built.
#include "speech/WhisperRuntime.h"
#include "speech/whisper/LocalWhisperInstance.h"
#include "speech/whisper/LogMelSpectrogram.h"
#include "speech/whisper/TensorMath.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/VectorKernels.h"
#include "speech/whisper/WhisperModel.h"

#include "RandomWeights.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <malloc.h>

#include <cmath>
#include <memory>
#include <random>
#include <tuple>

namespace {

const char* const kVariants[] = {"tiny.en", "base.en", "small.en"};

QByteArray procStatus(const char* key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').first();
    return {};
}

double peakResidentMegabytes()
{
    return procStatus("VmHWM:").toDouble() / 1024.0;
}

double residentMegabytes()
{
    return procStatus("VmRSS:").toDouble() / 1024.0;
}

// Starts the peak over from what is resident now, so each model's figure is its own. Freed heap
// memory goes back to the system first, or a later model would reuse it unseen.
void resetPeakResident()
{
    malloc_trim(0);
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// One model at a time: building the small one takes a few seconds and a gigabyte.
WhisperModel& model(int variant, int threads)
{
    static std::unique_ptr<WhisperModel> current;
    static std::pair<int, int> key{-1, -1};
    if (key != std::make_pair(variant, threads)) {
        current.reset();
        resetPeakResident();
        current = std::make_unique<WhisperModel>(WhisperDimensions::forVariant(QString::fromLatin1(kVariants[variant])),
                                                 1234u, std::make_shared<ThreadPool>(threads), true);
        key = {variant, threads};
    }
    return *current;
}

std::vector<float> speechLikeSamples(int seconds)
{
    std::vector<float> samples(size_t(16000) * size_t(seconds));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(float(i) * 0.05f) * std::sin(float(i) * 0.0003f);
    return samples;
}

std::vector<float> speechLikeMel()
{
    const std::vector<float> samples = speechLikeSamples(30);
    LogMelSpectrogram frontEnd(80);
    int frames = 0;
    const std::vector<float> mel = frontEnd.compute(samples, &frames);
    std::vector<float> window(80 * 3000);
    for (int m = 0; m < 80; ++m)
        std::copy_n(mel.begin() + long(m) * frames, 3000, window.begin() + long(m) * 3000);
    return window;
}

int threadsFor(int arg)
{
    return arg == 0 ? std::max(1, QThread::idealThreadCount()) : arg;
}

std::string label(int variant, int threads)
{
    return std::string(kVariants[variant]) + ", " + std::to_string(threads) + " threads";
}

void Encoder(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    WhisperModel& m = model(variant, threads);
    const std::vector<float> mel = speechLikeMel();
    for (auto _ : state)
        benchmark::DoNotOptimize(m.encoderOutput(mel));
    state.SetLabel(label(variant, threads));
    state.counters["weights_MB"] = double(m.parameterBytes()) / (1 << 20);
    state.counters["peak_RSS_MB"] = peakResidentMegabytes();
}

void DecoderToken(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    WhisperModel& m = model(variant, threads);
    const std::unique_ptr<WhisperNetwork::Window> window = m.encode(speechLikeMel());
    std::vector<float> logits;
    window->append({50257}, {0}, logits);
    int fed = 1;
    for (auto _ : state) {
        // Typical position range of a dictation: restart well before the context ends.
        if (fed == 200) {
            state.PauseTiming();
            window->reset();
            window->append({50257}, {0}, logits);
            fed = 1;
            state.ResumeTiming();
        }
        window->append({int(440 + fed)}, {0}, logits);
        ++fed;
    }
    state.SetLabel(label(variant, threads));
    state.counters["peak_RSS_MB"] = peakResidentMegabytes();
}

// An F16 checkpoint of the variant's shape with random weights in a temporary folder.
class CheckpointFolder {
public:
    explicit CheckpointFolder(int variant)
    {
        RandomWeights::writeWhisperCheckpoint(m_dir.path(), QString::fromLatin1(kVariants[variant]));
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

const CheckpointFolder& checkpoint(int variant)
{
    static std::unique_ptr<CheckpointFolder> folder;  // one checkpoint on disk at a time
    static int written = -1;
    if (written != variant) {
        folder.reset();
        folder = std::make_unique<CheckpointFolder>(variant);
        written = variant;
    }
    return *folder;
}

void Load(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    const QString folder = checkpoint(variant).path();
    model(0, 1);  // drop any larger random model first
    double peak = 0.0, held = 0.0;
    for (auto _ : state) {
        resetPeakResident();
        const double before = residentMegabytes();
        auto instance = LocalWhisperInstance::load(folder, threads);
        peak = peakResidentMegabytes() - before;
        held = residentMegabytes() - before;
        state.PauseTiming();
        instance.reset();
        state.ResumeTiming();
    }
    state.SetLabel(label(variant, threads));
    state.counters["load_peak_MB"] = peak;
    state.counters["held_after_load_MB"] = held;
}

// A 5 s clip transcribed from the loaded F16 model: front end, encoder, a dictation's worth of
// tokens. Random weights never choose the end of text, so the tokens per clip are capped, and
// the fallback rules (which would retry at higher temperatures) are off.
void Transcribe5s(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    const QString folder = checkpoint(variant).path();
    model(0, 1);
    resetPeakResident();
    const double before = residentMegabytes();
    const auto instance = LocalWhisperInstance::load(folder, threads);
    const std::vector<float> samples = speechLikeSamples(5);
    WhisperDecodingOptions options;
    options.sampleLength = 24;
    options.logProbThreshold.reset();
    options.compressionRatioThreshold.reset();
    options.firstTokenLogProbThreshold.reset();
    options.temperatureFallbackCount = 0;
    size_t tokens = 0;
    for (auto _ : state) {
        const std::vector<WhisperResult> results = instance->transcribe(samples, options, CancelToken());
        tokens = 0;
        for (const WhisperResult& r : results)
            for (const WhisperSegment& s : r.segments)
                tokens += s.tokens.size();
    }
    state.SetLabel(label(variant, threads));
    state.counters["tokens"] = double(tokens);
    state.counters["peak_RSS_MB"] = peakResidentMegabytes() - before;
}

// One layer product on one thread, with the weights as floats or as half precision: an encoder
// product over a window's 1500 rows, and one token's.
void Product(benchmark::State& state)
{
    const bool half = state.range(0) != 0;
    const int rows = int(state.range(1)), in = int(state.range(2)), out = int(state.range(3));
    ThreadPool pool(1);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist;
    std::vector<float> x(size_t(rows) * in), w(size_t(out) * in), bias(static_cast<size_t>(out)), y(size_t(rows) * out);
    for (float& v : x)
        v = dist(rng);
    for (float& v : w)
        v = dist(rng) * 0.05f;
    std::vector<uint16_t> wHalf(w.size());
    for (size_t i = 0; i < w.size(); ++i)
        wHalf[i] = VectorKernels::toHalf(w[i]);
    for (auto _ : state) {
        if (half)
            TensorMath::linearHalf(pool, x.data(), rows, in, wHalf.data(), bias.data(), out, y.data());
        else
            TensorMath::linear(pool, x.data(), rows, in, w.data(), bias.data(), out, y.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel(half ? "F16 weights" : "F32 weights");
}

// One decoding query's cross-attention over a window's 1500 keys and values, for each layer of the
// variant in turn (so they come from memory, as in decoding, not from cache).
void CrossAttention(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    const WhisperDimensions d = WhisperDimensions::forVariant(QString::fromLatin1(kVariants[variant]));
    ThreadPool pool(threads);
    std::mt19937 rng(2);
    std::normal_distribution<float> dist;
    const size_t size = size_t(d.audioContext) * size_t(d.width);
    std::vector<std::vector<float>> keys(size_t(d.decoderLayers)), values(size_t(d.decoderLayers));
    for (int l = 0; l < d.decoderLayers; ++l) {
        keys[size_t(l)].resize(size);
        values[size_t(l)].resize(size);
        for (size_t i = 0; i < size; ++i) {
            keys[size_t(l)][i] = dist(rng);
            values[size_t(l)][i] = dist(rng);
        }
    }
    std::vector<float> q(size_t(d.width)), out(size_t(d.width));
    for (float& v : q)
        v = dist(rng);
    // Held as the decoder holds them on this processor.
    const bool half = TensorMath::halfKeysAndValuesPay();
    std::vector<std::vector<uint16_t>> halfKeys(size_t(d.decoderLayers)), halfValues(size_t(d.decoderLayers));
    if (half)
        for (int l = 0; l < d.decoderLayers; ++l) {
            for (auto [from, to] : {std::pair{&keys, &halfKeys}, std::pair{&values, &halfValues}}) {
                (*to)[size_t(l)].resize(size);
                VectorKernels::bestFloatToHalf()((*from)[size_t(l)].data(), long(size), (*to)[size_t(l)].data());
                (*from)[size_t(l)] = {};
            }
        }
    for (auto _ : state) {
        for (int l = 0; l < d.decoderLayers; ++l) {
            if (half)
                TensorMath::attentionOneQueryHalf(pool, q.data(), halfKeys[size_t(l)].data(), halfValues[size_t(l)].data(),
                                                  d.audioContext, d.width, d.decoderHeads, out.data());
            else
                TensorMath::attention(pool, q.data(), 1, keys[size_t(l)].data(), values[size_t(l)].data(), d.audioContext,
                                      d.width, d.decoderHeads, -1, out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(label(variant, threads) + ", all layers, " + (half ? "F16" : "F32"));
}

void registerAll()
{
    openblas_set_num_threads(1);  // the engine splits work across its own threads
    // More tokens per run (KIV_BENCH_DECODER_TOKENS) leave the set-up a small share of a profile.
    const int decoderTokens = qEnvironmentVariableIsSet("KIV_BENCH_DECODER_TOKENS") ? std::max(1, qEnvironmentVariableIntValue("KIV_BENCH_DECODER_TOKENS")) : 100;
    // Likewise KIV_BENCH_ENCODER_WINDOWS for the encoder (two windows by default, one for small on one thread).
    const int encoderWindows = qEnvironmentVariableIsSet("KIV_BENCH_ENCODER_WINDOWS") ? std::max(1, qEnvironmentVariableIntValue("KIV_BENCH_ENCODER_WINDOWS")) : 0;
    for (int v = 0; v < 3; ++v)
        for (int t : {1, 4, 0}) {
            benchmark::RegisterBenchmark("Encoder/30s", Encoder)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(encoderWindows > 0 ? encoderWindows : v == 2 && t == 1 ? 1 : 2);
            benchmark::RegisterBenchmark("Decoder/token", DecoderToken)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(decoderTokens);
        }
    for (int v = 0; v < 3; ++v)
        for (int t : {1, 4, 0})
            benchmark::RegisterBenchmark("CrossAttention/token", CrossAttention)->Args({v, t})->Unit(benchmark::kMicrosecond);
    for (int half : {0, 1})
        for (const auto& [rows, in, out] : {std::tuple{1500, 384, 1536}, {1500, 1536, 384}, {1500, 768, 3072}, {1, 768, 3072},
                                            {1, 384, 51864}, {1, 384, 384}, {1, 384, 1536}, {1, 1536, 384}})
            benchmark::RegisterBenchmark("Product", Product)->Args({half, rows, in, out})->Unit(benchmark::kMillisecond);
    for (int v = 0; v < 3; ++v) {
        benchmark::RegisterBenchmark("Load/F16", Load)->Args({v, 0})->Unit(benchmark::kMillisecond)->Iterations(3);
        for (int t : {1, 4, 0}) {
            if (v == 2 && t == 1)
                continue;  // many seconds a clip
            benchmark::RegisterBenchmark("Transcribe/5s", Transcribe5s)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(3);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
