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

// An F16 checkpoint of the variant's shape with random weights, in the layout of the published
// ones, with the test tokenizer (its control tokens are all the decoder needs).
class CheckpointFolder {
public:
    explicit CheckpointFolder(int variant)
    {
        const WhisperDimensions d = WhisperDimensions::forVariant(QString::fromLatin1(kVariants[variant]));
        QJsonObject config{{"model_type", "whisper"},
                           {"d_model", d.width},
                           {"encoder_layers", d.encoderLayers},
                           {"encoder_attention_heads", d.encoderHeads},
                           {"decoder_layers", d.decoderLayers},
                           {"decoder_attention_heads", d.decoderHeads},
                           {"encoder_ffn_dim", d.encoderFfn},
                           {"decoder_ffn_dim", d.decoderFfn},
                           {"num_mel_bins", d.nMels},
                           {"max_source_positions", d.audioContext},
                           {"max_target_positions", d.textContext},
                           {"vocab_size", d.vocabularySize}};
        write(QStringLiteral("config.json"), QJsonDocument(config).toJson());
        write(QStringLiteral("generation_config.json"), R"({"is_multilingual": false})");
        QFile::copy(QStringLiteral(KIV_BENCH_SOURCE_DIR "/tests/whisper/fixtures/tiny-en-f16/tokenizer.json"),
                    m_dir.filePath(QStringLiteral("tokenizer.json")));
        writeWeights(d);
    }
    QString path() const { return m_dir.path(); }

private:
    struct Entry {
        std::string name;
        std::vector<int64_t> shape;
    };

    void write(const QString& name, const QByteArray& bytes)
    {
        QFile f(m_dir.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("cannot write the benchmark checkpoint");
    }

    void writeWeights(const WhisperDimensions& dm)
    {
        const int64_t d = dm.width;
        std::vector<Entry> entries;
        auto linear = [&](const std::string& p, int64_t out, int64_t in, bool bias) {
            entries.push_back({p + ".weight", {out, in}});
            if (bias)
                entries.push_back({p + ".bias", {out}});
        };
        auto norm = [&](const std::string& p) {
            entries.push_back({p + ".weight", {d}});
            entries.push_back({p + ".bias", {d}});
        };
        auto attention = [&](const std::string& p) {
            linear(p + ".q_proj", d, d, true);
            linear(p + ".k_proj", d, d, false);
            linear(p + ".v_proj", d, d, true);
            linear(p + ".out_proj", d, d, true);
        };
        entries.push_back({"model.encoder.conv1.weight", {d, dm.nMels, 3}});
        entries.push_back({"model.encoder.conv1.bias", {d}});
        entries.push_back({"model.encoder.conv2.weight", {d, d, 3}});
        entries.push_back({"model.encoder.conv2.bias", {d}});
        entries.push_back({"model.encoder.embed_positions.weight", {dm.audioContext, d}});
        for (int i = 0; i < dm.encoderLayers; ++i) {
            const std::string p = "model.encoder.layers." + std::to_string(i);
            attention(p + ".self_attn");
            norm(p + ".self_attn_layer_norm");
            linear(p + ".fc1", dm.encoderFfn, d, true);
            linear(p + ".fc2", d, dm.encoderFfn, true);
            norm(p + ".final_layer_norm");
        }
        norm("model.encoder.layer_norm");
        entries.push_back({"model.decoder.embed_tokens.weight", {dm.vocabularySize, d}});
        entries.push_back({"model.decoder.embed_positions.weight", {dm.textContext, d}});
        for (int i = 0; i < dm.decoderLayers; ++i) {
            const std::string p = "model.decoder.layers." + std::to_string(i);
            attention(p + ".self_attn");
            norm(p + ".self_attn_layer_norm");
            attention(p + ".encoder_attn");
            norm(p + ".encoder_attn_layer_norm");
            linear(p + ".fc1", dm.decoderFfn, d, true);
            linear(p + ".fc2", d, dm.decoderFfn, true);
            norm(p + ".final_layer_norm");
        }
        norm("model.decoder.layer_norm");

        QJsonObject header;
        int64_t offset = 0;
        for (const Entry& e : entries) {
            int64_t n = 1;
            QJsonArray shape;
            for (int64_t s : e.shape) {
                n *= s;
                shape.append(qint64(s));
            }
            header.insert(QString::fromStdString(e.name),
                          QJsonObject{{"dtype", "F16"}, {"shape", shape}, {"data_offsets", QJsonArray{qint64(offset), qint64(offset + 2 * n)}}});
            offset += 2 * n;
        }
        QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
        while ((json.size() + 8) % 8 != 0)
            json.append(' ');
        QFile f(m_dir.filePath(QStringLiteral("model.safetensors")));
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write the benchmark checkpoint");
        QByteArray length(8, '\0');
        for (int i = 0; i < 8; ++i)
            length[i] = char((uint64_t(json.size()) >> (8 * i)) & 0xff);
        f.write(length + json);

        // A cheap generator: uniform values of the scale a trained layer has.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        std::vector<uint16_t> buffer;
        for (const Entry& e : entries) {
            int64_t n = 1;
            for (int64_t s : e.shape)
                n *= s;
            const bool gain = e.name.find("layer_norm.weight") != std::string::npos;
            const float scale = e.shape.size() > 1 ? std::sqrt(3.0f / float(n / e.shape[0])) : 0.02f;
            buffer.resize(size_t(n));
            for (uint16_t& h : buffer) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                const float u = float(state >> 40) / float(1 << 24) * 2.0f - 1.0f;
                h = VectorKernels::toHalf(gain ? 1.0f : u * scale);
            }
            f.write(reinterpret_cast<const char*>(buffer.data()), qint64(buffer.size() * 2));
        }
        if (!f.flush())
            qFatal("cannot write the benchmark checkpoint");
    }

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
    for (int v = 0; v < 3; ++v)
        for (int t : {1, 4, 0}) {
            benchmark::RegisterBenchmark("Encoder/30s", Encoder)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(v == 2 && t == 1 ? 1 : 2);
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
