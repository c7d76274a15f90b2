// Language-model runtime figures on the dimensions of the two published models with random
// 4-bit weights (written once to a temporary snapshot, then memory-mapped as a real one is):
// prefill of a 400-token prompt, decoding one token at a time, at 1, 4 and all threads, the
// process's peak memory, and the whole cleanup of a 30-word dictation on the 1.5B shape with the
// constant start of the prompt already cached.
#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"
#include "lm/QwenModel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

namespace {

struct Shape {
    const char* name;
    const char* type;
    int hidden, intermediate, layers, heads, kvHeads;
};
const Shape kShapes[] = {{"Qwen2.5-1.5B", "qwen2", 1536, 8960, 28, 12, 2}, {"Qwen3-4B", "qwen3", 2560, 9728, 36, 32, 8}};
constexpr int kVocab = 151936, kHeadDim = 128, kGroup = 64;

double peakResidentMegabytes()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0.0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0.0;
}

// Ends the run with a message; the temporary snapshots go with the static objects exit() ends.
[[noreturn]] void giveUp(const QString& what)
{
    std::fprintf(stderr, "bench_language_model: %s\n", qPrintable(what));
    std::exit(1);
}

// Opens a snapshot file for writing, or gives up.
void create(QFile& f)
{
    if (!f.open(QIODevice::WriteOnly))
        giveUp(QStringLiteral("cannot create %1: %2").arg(f.fileName(), f.errorString()));
}

// Writes all of bytes, or gives up (a small temporary folder fills up: the 4B snapshot is 2.3 GB).
void put(QFile& f, const char* bytes, qint64 size)
{
    if (f.write(bytes, size) != size || f.error() != QFileDevice::NoError)
        giveUp(QStringLiteral("cannot write %1 (is the temporary folder large enough?): %2").arg(f.fileName(), f.errorString()));
}

void finish(QFile& f)
{
    if (!f.flush() || f.error() != QFileDevice::NoError)
        giveUp(QStringLiteral("cannot write %1 (is the temporary folder large enough?): %2").arg(f.fileName(), f.errorString()));
    f.close();
}

// A snapshot folder with random weights in the published 4-bit layout.
void writeSnapshot(const QString& folder, const Shape& s)
{
    QJsonObject config{{"model_type", s.type}, {"hidden_size", s.hidden}, {"intermediate_size", s.intermediate},
                       {"num_hidden_layers", s.layers}, {"num_attention_heads", s.heads},
                       {"num_key_value_heads", s.kvHeads}, {"head_dim", kHeadDim}, {"vocab_size", kVocab},
                       {"max_position_embeddings", 32768}, {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0},
                       {"tie_word_embeddings", true}, {"eos_token_id", 151645},
                       {"quantization", QJsonObject{{"group_size", kGroup}, {"bits", 4}}}};
    QFile c(folder + QStringLiteral("/config.json"));
    create(c);
    const QByteArray configText = QJsonDocument(config).toJson();
    put(c, configText.constData(), configText.size());
    finish(c);
    // A byte-level vocabulary with the chat tokens at their published ids.
    QJsonObject vocab;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        static int next = 0;
        vocab.insert(QString(QChar(printable ? b : 256 + next++)), b);
    }
    QJsonArray added;
    int id = 151643;
    for (const char* t : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"})
        added.append(QJsonObject{{"id", id++}, {"content", t}, {"special", true}});
    QFile t(folder + QStringLiteral("/tokenizer.json"));
    create(t);
    const QByteArray tokenizerText =
        QJsonDocument(QJsonObject{{"added_tokens", added},
                                  {"model", QJsonObject{{"type", "BPE"}, {"vocab", vocab}, {"merges", QJsonArray()}}}})
            .toJson();
    put(t, tokenizerText.constData(), tokenizerText.size());
    finish(t);

    struct Entry {
        std::string name;
        QString dtype;
        std::vector<int64_t> shape;
        size_t bytes;
        int kind;  // 0 packed, 1 scales, 2 biases, 3 ones, 4 zeros
    };
    std::vector<Entry> entries;
    auto quantised = [&](const std::string& p, int64_t rows, int64_t cols) {
        entries.push_back({p + ".weight", "U32", {rows, cols / 8}, size_t(rows * cols / 2), 0});
        entries.push_back({p + ".scales", "F16", {rows, cols / kGroup}, size_t(rows * cols / kGroup * 2), 1});
        entries.push_back({p + ".biases", "F16", {rows, cols / kGroup}, size_t(rows * cols / kGroup * 2), 2});
    };
    auto dense = [&](const std::string& n, int64_t count, int kind) {
        entries.push_back({n, "F16", {count}, size_t(count * 2), kind});
    };
    const int q = s.heads * kHeadDim, kv = s.kvHeads * kHeadDim;
    quantised("model.embed_tokens", kVocab, s.hidden);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        dense(p + "input_layernorm.weight", s.hidden, 3);
        dense(p + "post_attention_layernorm.weight", s.hidden, 3);
        quantised(p + "self_attn.q_proj", q, s.hidden);
        quantised(p + "self_attn.k_proj", kv, s.hidden);
        quantised(p + "self_attn.v_proj", kv, s.hidden);
        quantised(p + "self_attn.o_proj", s.hidden, q);
        if (QByteArray(s.type) == "qwen2") {
            dense(p + "self_attn.q_proj.bias", q, 4);
            dense(p + "self_attn.k_proj.bias", kv, 4);
            dense(p + "self_attn.v_proj.bias", kv, 4);
        } else {
            dense(p + "self_attn.q_norm.weight", kHeadDim, 3);
            dense(p + "self_attn.k_norm.weight", kHeadDim, 3);
        }
        quantised(p + "mlp.gate_proj", s.intermediate, s.hidden);
        quantised(p + "mlp.up_proj", s.intermediate, s.hidden);
        quantised(p + "mlp.down_proj", s.hidden, s.intermediate);
    }
    dense("model.norm.weight", s.hidden, 3);
    QJsonObject header;
    size_t offset = 0;
    for (const Entry& e : entries) {
        QJsonArray shape;
        for (int64_t d : e.shape)
            shape.append(qint64(d));
        header.insert(QString::fromStdString(e.name),
                      QJsonObject{{"dtype", e.dtype}, {"shape", shape},
                                  {"data_offsets", QJsonArray{qint64(offset), qint64(offset + e.bytes)}}});
        offset += e.bytes;
    }
    QByteArray text = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (text.size() % 8)
        text.append(' ');
    QFile w(folder + QStringLiteral("/model.safetensors"));
    create(w);
    const quint64 length = quint64(text.size());
    put(w, reinterpret_cast<const char*>(&length), 8);
    put(w, text.constData(), text.size());
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<uint16_t> buffer;
    for (const Entry& e : entries) {
        buffer.resize(e.bytes / 2);
        for (size_t i = 0; i < buffer.size(); ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const uint16_t r = uint16_t(state);
            switch (e.kind) {
            case 0: buffer[i] = r; break;
            case 1: buffer[i] = uint16_t(0x2000 | (r & 0x3FF)); break;  // about 0.008 to 0.016
            case 2: buffer[i] = uint16_t(0xA800 | (r & 0x3FF)); break;  // about -0.03 to -0.06
            case 3: buffer[i] = 0x3C00; break;                          // 1.0
            default: buffer[i] = 0; break;
            }
        }
        put(w, reinterpret_cast<const char*>(buffer.data()), qint64(e.bytes));
    }
    finish(w);
}

// The kernels a benchmark runs: 0 this processor's default path, n its n-th path (fastest
// first; the default path when there is none).
const QuantKernels* kernelsFor(int64_t choice)
{
    const std::vector<const QuantKernels*> paths = QuantKernelSet::processorPaths();
    return choice > 0 && size_t(choice) <= paths.size() ? paths[size_t(choice - 1)] : QuantKernelSet::processor();
}

// One model loaded at a time: the 4B one maps 2.3 GB.
LocalLanguageModel& model(int shape, int threads, const QuantKernels* kernels = QuantKernelSet::processor())
{
    static std::map<int, std::unique_ptr<QTemporaryDir>> dirs;
    static std::unique_ptr<std::shared_ptr<LanguageModelContainer>> container;
    static std::tuple<int, int, const QuantKernels*> key{-1, -1, nullptr};
    auto& dir = dirs[shape];
    if (!dir) {
        dir = std::make_unique<QTemporaryDir>();
        if (!dir->isValid())
            giveUp(QStringLiteral("cannot create a temporary folder: %1").arg(dir->errorString()));
        writeSnapshot(dir->path(), kShapes[shape]);
    }
    if (key != std::make_tuple(shape, threads, kernels)) {
        container.reset();
        LocalLanguageModelFactory factory(threads, kernels);
        LanguageModelConfiguration configuration;
        configuration.repository = QStringLiteral("bench/") + QString::fromLatin1(kShapes[shape].name);
        try {
            container = std::make_unique<std::shared_ptr<LanguageModelContainer>>(
                factory.loadFolder(dir->path(), configuration, {}));
        } catch (const LanguageModelError& e) {
            giveUp(QStringLiteral("cannot load the test model: %1").arg(QString::fromUtf8(e.what())));
        }
        key = {shape, threads, kernels};
    }
    return *LocalLanguageModelFactory::modelOf(**container);
}

std::vector<int> randomTokens(int count, unsigned seed)
{
    std::vector<int> t(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        t[size_t(i)] = int((uint64_t(seed) * 2654435761u + uint64_t(i) * 40503u) % 150000u);
    return t;
}

// CPU seconds of the whole process (every thread): on a shared machine, work per CPU second is
// the figure that does not depend on what else runs.
double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int allThreads() { return int(std::max(1u, std::thread::hardware_concurrency())); }

void BM_Prefill400(benchmark::State& state)
{
    const int threads = state.range(1) ? int(state.range(1)) : allThreads();
    LocalLanguageModel& m = model(int(state.range(0)), threads, kernelsFor(state.range(2)));
    const std::vector<int> prompt = randomTokens(400, 7);
    const double cpu0 = processCpuSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(m.promptLogits(prompt, false));
    state.counters["tokens/cpu-s"] = 400.0 * double(state.iterations()) / (processCpuSeconds() - cpu0);
    state.SetLabel(std::string(kShapes[state.range(0)].name) + ", " + std::to_string(threads) + " threads, " + m.kernels().name);
    state.counters["tokens/s"] = benchmark::Counter(400.0 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak MB"] = peakResidentMegabytes();
}

void BM_Decode(benchmark::State& state)
{
    const int threads = state.range(1) ? int(state.range(1)) : allThreads();
    LocalLanguageModel& m = model(int(state.range(0)), threads, kernelsFor(state.range(2)));
    const std::vector<int> prompt = randomTokens(64, 3);
    std::vector<float> logits(size_t(m.shape().vocab));
    constexpr int kSteps = 32;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        KeyValueCache cache;
        cache.reserve(m.shape(), int(prompt.size()) + kSteps);  // as generate() does
        m.network().forward(m.kernels(), m.team(), prompt.data(), int(prompt.size()), cache, logits.data(), true);
        state.ResumeTiming();
        const double cpu0 = processCpuSeconds();
        for (int i = 0; i < kSteps; ++i) {
            const int token = int(std::max_element(logits.begin(), logits.end()) - logits.begin());
            m.network().forward(m.kernels(), m.team(), &token, 1, cache, logits.data(), false);
        }
        cpu += processCpuSeconds() - cpu0;
    }
    state.counters["tokens/cpu-s"] = double(kSteps) * double(state.iterations()) / cpu;
    state.SetLabel(std::string(kShapes[state.range(0)].name) + ", " + std::to_string(threads) + " threads, " + m.kernels().name);
    state.counters["tokens/s"] = benchmark::Counter(double(kSteps) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak MB"] = peakResidentMegabytes();
}

// The benchmark's 8-bit path: argument 0 the portable one, n the n-th of this processor; null
// (and the benchmark skipped) when there is no such path.
const QuantKernels* bytePath(benchmark::State& state)
{
    std::vector<const QuantKernels*> paths{&QuantKernelSet::portableBytes()};
    for (const QuantKernels* k : QuantKernelSet::processorPaths())
        if (k->bytes)
            paths.push_back(k);
    if (state.range(0) >= int64_t(paths.size())) {
        state.SkipWithError("no such path on this processor");
        return nullptr;
    }
    return paths[size_t(state.range(0))];
}

// The one-token product alone, on one thread, for one MLP matrix of the 1.5B shape (8960 x 1536,
// 6.9 MB of 4-bit weights): what the unpacking and multiplying cost without the rest of a step.
// Argument: 0 the portable path, n the n-th path of this processor (fastest first).
void BM_FusedMatVec(benchmark::State& state)
{
    const std::vector<const QuantKernels*> paths = QuantKernelSet::processorPaths();
    if (state.range(0) > int64_t(paths.size())) {
        state.SkipWithError("no such path on this processor");
        return;
    }
    const QuantKernels& k = state.range(0) ? *paths[size_t(state.range(0) - 1)] : QuantKernelSet::portable();
    constexpr int kRows = 8960, kCols = 1536;
    std::vector<uint32_t> packed(size_t(kRows) * kCols / 8);
    std::vector<uint16_t> scales(size_t(kRows) * kCols / kGroup), biases(scales.size());
    uint64_t r = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        r ^= r << 13;
        r ^= r >> 7;
        r ^= r << 17;
        return r;
    };
    for (uint32_t& w : packed)
        w = uint32_t(next());
    for (size_t i = 0; i < scales.size(); ++i) {
        scales[i] = uint16_t(0x2000 | (next() & 0x3FF));
        biases[i] = uint16_t(0xA800 | (next() & 0x3FF));
    }
    QuantMatrix m;
    m.packed = packed.data();
    m.scales = scales.data();
    m.biases = biases.data();
    m.rows = kRows;
    m.cols = kCols;
    m.groupSize = kGroup;
    std::vector<float> x(kCols), xa(kCols), sums(size_t(kCols / kGroup)), y(kRows);
    for (float& v : x)
        v = float(int(next() % 2001) - 1000) / 1000.0f;
    k.arrange(x.data(), kCols, xa.data());
    for (int g = 0; g < kCols / kGroup; ++g)
        for (int i = 0; i < kGroup; ++i)
            sums[size_t(g)] += x[size_t(g * kGroup + i)];
    PackedQuantMatrix repacked;
    std::vector<int8_t> values(kCols);
    std::vector<float> steps(sums.size()), groupSums(sums.size());
    if (k.bytes)
        repacked = PackedQuantMatrix::pack(m);
    std::vector<int8_t> residuals(kCols);
    if (k.bytes)
        quantiseInput(x.data(), kCols, kGroup, values.data(), steps.data(), groupSums.data(), residuals.data());
    const QuantInput in{values.data(), residuals.data(), steps.data(), groupSums.data(), 1, kCols, kGroup};
    for (auto _ : state) {
        if (k.bytes)
            k.bytes->product(repacked, in, 0, kRows, y.data(), kRows);
        else
            k.matVec(m, xa.data(), sums.data(), 0, kRows, y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k.name);
    state.counters["weights GB/s"] = benchmark::Counter(double(packed.size()) * 4.0 * double(state.iterations()) / 1e9,
                                                        benchmark::Counter::kIsRate);
}

// Random 4-bit weights of `rows` x 1536, repacked, and `tokens` inputs in two 8-bit parts
// (interleaved when several, as the model hands a prompt over).
struct ByteProblem {
    static constexpr int kCols = 1536, kGroups = kCols / kGroup;
    PackedQuantMatrix repacked;
    std::vector<int8_t> values, residuals, interleaved;
    std::vector<float> steps, sums;
    QuantInput in;

    ByteProblem(int rows, int tokens)
    {
        std::vector<uint32_t> packed(size_t(rows) * kCols / 8);
        uint64_t r = 0x9E3779B97F4A7C15ull;
        for (uint32_t& w : packed) {
            r ^= r << 13;
            r ^= r >> 7;
            r ^= r << 17;
            w = uint32_t(r);
        }
        std::vector<uint16_t> scales(size_t(rows) * kGroups, 0x2000), biases(scales.size(), 0xA800);
        repacked = PackedQuantMatrix::pack({packed.data(), scales.data(), biases.data(), false, rows, kCols, kGroup});
        std::vector<float> x(size_t(tokens) * kCols);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(int(i * 2654435761u % 2001) - 1000) / 1000.0f;
        values.resize(x.size());
        residuals.resize(x.size());
        steps.resize(size_t(tokens) * kGroups);
        sums.resize(steps.size());
        for (int t = 0; t < tokens; ++t)
            quantiseInput(x.data() + size_t(t) * kCols, kCols, kGroup, values.data() + size_t(t) * kCols,
                          steps.data() + size_t(t) * kGroups, sums.data() + size_t(t) * kGroups,
                          residuals.data() + size_t(t) * kCols);
        in = {values.data(), residuals.data(), steps.data(), sums.data(), tokens, kCols, kGroup};
        if (tokens > 1) {
            interleaved.resize(2 * values.size());
            interleaveInput(values.data(), residuals.data(), int(values.size()), interleaved.data());
            in.interleaved = interleaved.data();
        }
    }
    ByteProblem(const ByteProblem&) = delete;
    ByteProblem& operator=(const ByteProblem&) = delete;
};

// The one-token product with weights far larger than the caches (16 MLP matrices of the 1.5B
// shape stacked, 110 MB), on one thread: how fast one core streams them from memory, as decoding
// does. Argument: 0 the portable 8-bit path, n the n-th such path of this processor.
void BM_OneTokenFromMemory(benchmark::State& state)
{
    const QuantKernels* k = bytePath(state);
    if (!k)
        return;
    constexpr int kRows = 16 * 8960;
    const ByteProblem p(kRows, 1);
    std::vector<float> y(kRows);
    for (auto _ : state) {
        k->bytes->product(p.repacked, p.in, 0, kRows, y.data(), kRows);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["weights GB/s"] = benchmark::Counter(double(p.repacked.blockBytes()) * p.repacked.blocks() *
                                                            double(state.iterations()) / 1e9,
                                                        benchmark::Counter::kIsRate);
}

// The repacked product of 64 prompt tokens with the same MLP matrix, on one thread: the prompt
// path's multiply-adds per second. Argument: 0 the portable path with 8-bit products, n the
// n-th such path of this processor (fastest first).
void BM_PromptProduct(benchmark::State& state)
{
    const QuantKernels* k = bytePath(state);
    if (!k)
        return;
    constexpr int kRows = 8960, kTokens = 64;
    const ByteProblem p(kRows, kTokens);
    std::vector<float> y(size_t(kTokens) * kRows);
    for (auto _ : state) {
        k->bytes->product(p.repacked, p.in, 0, kRows, y.data(), kRows);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["GMAC/s"] = benchmark::Counter(double(kRows) * ByteProblem::kCols * kTokens *
                                                      double(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

// A cleanup request: a 350-token constant start (system text and examples, cached by the run
// before), the dictation's turn of about 45 tokens, and an answer of 40 tokens.
void BM_CleanThirtyWords(benchmark::State& state)
{
    const int threads = state.range(0) ? int(state.range(0)) : allThreads();
    LocalLanguageModel& m = model(0, threads, kernelsFor(state.range(1)));
    const std::vector<int> prefix = randomTokens(350, 11);
    GenerateParameters p;
    p.maxTokens = 40;
    p.temperature = 0.0f;
    unsigned dictation = 100;
    auto promptFor = [&](unsigned seed) {
        std::vector<int> prompt = prefix;
        const std::vector<int> turn = randomTokens(45, seed);
        prompt.insert(prompt.end(), turn.begin(), turn.end());
        return prompt;
    };
    m.generate(promptFor(dictation++), p, {});  // warms the prefix cache
    int generated = 0;
    // Where the time goes: the prompt (until the first token) and each later token.
    using Clock = std::chrono::steady_clock;
    double promptSeconds = 0, tokenSeconds = 0;
    int laterTokens = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        bool first = true;
        generated += m.generate(promptFor(dictation++), p, [&](int) {
                          const Clock::time_point now = Clock::now();
                          (first ? promptSeconds : tokenSeconds) += std::chrono::duration<double>(now - last).count();
                          laterTokens += first ? 0 : 1;
                          first = false;
                          last = now;
                          return TokenDisposition::more;
                      }).generatedTokenCount;
    }
    state.counters["cpu-s each"] = (processCpuSeconds() - cpu0) / double(state.iterations());
    state.counters["prompt ms"] = 1e3 * promptSeconds / double(state.iterations());
    state.counters["ms/token"] = 1e3 * tokenSeconds / std::max(1, laterTokens);
    state.SetLabel(std::to_string(threads) + " threads, " + m.kernels().name + ", reused " +
                   std::to_string(m.reusedPrefixTokens()) + " tokens, " + std::to_string(generated / std::max<int64_t>(1, state.iterations())) + " generated");
    state.counters["peak MB"] = peakResidentMegabytes();
}

}  // namespace

// Arguments: shape, threads (0: all), kernels (see kernelsFor).
BENCHMARK(BM_Prefill400)->ArgsProduct({{0, 1}, {1, 4, 0}, {0, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, {1, 4, 0}, {0, 2, 3}})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedMatVec)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptProduct)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTokenFromMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanThirtyWords)->ArgsProduct({{4, 0}, {0, 2, 3}})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
