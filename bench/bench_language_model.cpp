// Language-model runtime figures on the dimensions of the two published models with random
// 4-bit weights (written once to a temporary snapshot, then memory-mapped as a real one is):
// prefill of a 400-token prompt, decoding one token at a time, at 1, 4 and all threads, the
// process's peak memory, the whole cleanup of a 30-word dictation on the 1.5B shape with the
// constant start of the prompt already cached (with and without drafted tokens), the first request
// after a load with and without the load's warm-up, the first cleanup with and without its
// prompt's start read ahead, and the cost of a decoding pass over several tokens.
#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"
#include "lm/QwenModel.h"
#include "text/TranscriptCleaner.h"

#include "RandomWeights.h"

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

using RandomWeights::kLanguageModelShapes;
// A 30-word dictation, as the cleanup's user turn.
const QString kDictation = QStringLiteral(
    "so um I was thinking we could maybe meet on thursday afternoon and go over the draft together "
    "and then send it to the team before the weekend if that works for you");
const auto& kShapes = kLanguageModelShapes;
constexpr int kGroup = RandomWeights::kLanguageModelGroup;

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

// The kernels a benchmark runs: 0 this processor's default path, n its n-th path (fastest
// first; the default path when there is none).
const QuantKernels* kernelsFor(int64_t choice)
{
    const std::vector<const QuantKernels*> paths = QuantKernelSet::processorPaths();
    return choice > 0 && size_t(choice) <= paths.size() ? paths[size_t(choice - 1)] : QuantKernelSet::processor();
}

// The snapshot folder of a shape, written on first use.
QString snapshot(int shape)
{
    static std::map<int, std::unique_ptr<QTemporaryDir>> dirs;
    auto& dir = dirs[shape];
    if (!dir) {
        dir = std::make_unique<QTemporaryDir>();
        if (!dir->isValid())
            RandomWeights::giveUp(QStringLiteral("cannot create a temporary folder: %1").arg(dir->errorString()));
        // The cleanup prompt's words are whole tokens, as in the published vocabulary.
        QString words;
        for (const ChatMessage& m : TranscriptCleaner::cleanPromptStart(Medium::unknown, 0.0f, std::nullopt))
            words += m.content + QLatin1Char(' ');
        RandomWeights::writeLanguageModel(dir->path(), kShapes[shape], words + kDictation);
    }
    return dir->path();
}

// One model loaded at a time: the 4B one maps 2.3 GB.
std::unique_ptr<std::shared_ptr<LanguageModelContainer>>& loadedModel()
{
    static std::unique_ptr<std::shared_ptr<LanguageModelContainer>> container;
    return container;
}

LocalLanguageModel& model(int shape, int threads, const QuantKernels* kernels = QuantKernelSet::processor())
{
    auto& container = loadedModel();
    static std::tuple<int, int, const QuantKernels*> key{-1, -1, nullptr};
    const QString folder = snapshot(shape);
    if (!container || key != std::make_tuple(shape, threads, kernels)) {
        container.reset();
        LocalLanguageModelFactory factory(threads, kernels);
        LanguageModelConfiguration configuration;
        configuration.repository = QStringLiteral("bench/") + QString::fromLatin1(kShapes[shape].name);
        try {
            container = std::make_unique<std::shared_ptr<LanguageModelContainer>>(factory.loadFolder(folder, configuration, {}));
        } catch (const LanguageModelError& e) {
            RandomWeights::giveUp(QStringLiteral("cannot load the test model: %1").arg(QString::fromUtf8(e.what())));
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
// before), the dictation's turn of about 45 tokens, and an answer of 40 tokens. Arguments:
// threads (0: all), kernels (see kernelsFor), the draft limit (0: one token per pass), and the
// dictation: 0 random tokens (the random model's answer shares nothing with it, so drafts are
// refused: their cost), 1 the model's own answer to an earlier request, which its answer then
// repeats (as a real cleanup repeats the dictation: drafts are taken).
void BM_CleanThirtyWords(benchmark::State& state)
{
    const int threads = state.range(0) ? int(state.range(0)) : allThreads();
    LocalLanguageModel& m = model(0, threads, kernelsFor(state.range(1)));
    const int draftLimit = int(state.range(2));
    const bool echo = state.range(3) != 0;
    const std::vector<int> prefix = randomTokens(350, 11);
    GenerateParameters p;
    p.maxTokens = 40;
    p.temperature = 0.0f;
    unsigned dictation = 100;
    auto promptWith = [&](const std::vector<int>& turn) {
        std::vector<int> prompt = prefix;
        prompt.insert(prompt.end(), turn.begin(), turn.end());
        return prompt;
    };
    // The echoing dictations: the answer to a random dictation, then the answer to that one put
    // back as the dictation, a few times over; the prompts are made before timing.
    auto answerTokens = [&](const std::vector<int>& prompt) {
        std::vector<int> tokens;
        m.generate(prompt, p, [&](int t) {
            tokens.push_back(t);
            return TokenDisposition::more;
        });
        return tokens;
    };
    m.setDraftLimit(draftLimit);
    std::vector<std::vector<int>> prompts;
    for (int i = 0; i < 4; ++i) {
        std::vector<int> turn = randomTokens(45, dictation++);
        if (echo)
            for (int round = 0; round < 2; ++round) {
                std::vector<int> answer = answerTokens(promptWith(turn));
                answer.resize(std::min<size_t>(answer.size(), 45));
                turn = answer;
            }
        prompts.push_back(promptWith(turn));
    }
    m.generate(promptWith(randomTokens(45, 99)), p, {});  // warms the prefix cache
    int generated = 0;
    // Where the time goes: the prompt (until the first token) and each later token.
    using Clock = std::chrono::steady_clock;
    double promptSeconds = 0, tokenSeconds = 0;
    int laterTokens = 0, passes = 0, drafted = 0, accepted = 0;
    size_t next = 0;
    const double cpu0 = processCpuSeconds();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        Clock::time_point last = start;
        bool first = true;
        generated += m.generate(prompts[next++ % prompts.size()], p, [&](int) {
                          const Clock::time_point now = Clock::now();
                          if (first)
                              promptSeconds += std::chrono::duration<double>(now - last).count();
                          else
                              tokenSeconds += std::chrono::duration<double>(now - last).count();
                          laterTokens += first ? 0 : 1;
                          first = false;
                          last = now;
                          return TokenDisposition::more;
                      }).generatedTokenCount;
        passes += m.drafting().passes;
        drafted += m.drafting().drafted;
        accepted += m.drafting().accepted;
    }
    state.counters["cpu-s each"] = (processCpuSeconds() - cpu0) / double(state.iterations());
    state.counters["prompt ms"] = 1e3 * promptSeconds / double(state.iterations());
    state.counters["ms/token"] = 1e3 * tokenSeconds / std::max(1, laterTokens);
    state.counters["accepted"] = drafted ? double(accepted) / double(drafted) : 0.0;
    state.counters["tokens/pass"] = passes ? double(generated) / double(passes) : 0.0;
    state.SetLabel(std::to_string(threads) + " threads, " + m.kernels().name + ", drafts of " +
                   std::to_string(draftLimit) + (echo ? ", echoing dictation" : ", random dictation") + ", reused " +
                   std::to_string(m.reusedPrefixTokens()) + " tokens, " +
                   std::to_string(generated / std::max<int64_t>(1, state.iterations())) + " generated");
    state.counters["peak MB"] = peakResidentMegabytes();
    m.setDraftLimit(8);
}

// The first cleanup request after a load against the next one (each with its own 395-token prompt,
// nothing cached, and a 40-token answer), at 4 threads on the 1.5B shape. Argument: 0 the load
// without its warm-up (the cold first request), 1 with it. The time is the first request's.
void BM_FirstRequest(benchmark::State& state)
{
    const bool warmUp = state.range(0) != 0;
    // A file read not long ago, as after a download or an earlier run: in the page cache.
    const QString folder = snapshot(0);
    loadedModel().reset();
    GenerateParameters p;
    p.maxTokens = 40;
    p.temperature = 0.0f;
    p.seed = 1;
    using Clock = std::chrono::steady_clock;
    double first = 0, second = 0, load = 0;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        LocalLanguageModelFactory factory(4, QuantKernelSet::processor(), warmUp);
        LanguageModelConfiguration configuration;
        configuration.repository = QStringLiteral("bench/") + QString::fromLatin1(kShapes[0].name);
        std::shared_ptr<LanguageModelContainer> container = factory.loadFolder(folder, configuration, {});
        LocalLanguageModel& m = *LocalLanguageModelFactory::modelOf(*container);
        const Clock::time_point t1 = Clock::now();
        m.generate(randomTokens(395, 21), p, {});
        const Clock::time_point t2 = Clock::now();
        m.generate(randomTokens(395, 22), p, {});
        const Clock::time_point t3 = Clock::now();
        load += std::chrono::duration<double>(t1 - t0).count();
        first += std::chrono::duration<double>(t2 - t1).count();
        second += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
        state.SetLabel(std::string(warmUp ? "warmed up" : "cold") + ", 4 threads, " + m.kernels().name);
    }
    const double n = double(state.iterations());
    state.counters["load ms"] = 1e3 * load / n;
    state.counters["first ms"] = 1e3 * first / n;
    state.counters["next ms"] = 1e3 * second / n;
}

// The first cleanup after a load against a later one: the real cleanup prompt (system text,
// examples, a 30-word dictation; its words are whole tokens, as with the published tokenizer) on
// the 1.5B shape at 4 threads, 20 answer tokens. Argument: 0 nothing of the prompt cached (a load
// that does not read the prompt's start ahead), 1 its start read ahead as the load does. The time
// is the whole request.
void BM_FirstCleanup(benchmark::State& state)
{
    const bool ahead = state.range(0) != 0;
    LocalLanguageModel& m = model(0, 4);
    QList<ChatMessage> messages = TranscriptCleaner::cleanPromptStart(Medium::unknown, 0.0f, std::nullopt);
    const std::vector<int> start = m.renderChat(messages);
    messages.append({ChatMessage::Role::user, kDictation});
    const std::vector<int> prompt = m.renderChat(messages);
    GenerateParameters p;
    p.maxTokens = 20;
    p.temperature = 0.0f;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // A cache that shares nothing with the prompt.
        m.prefill(randomTokens(8, 3));
        if (ahead)
            m.prefill(start);
        const Clock::time_point t0 = Clock::now();
        m.generate(prompt, p, {});
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    state.SetLabel(std::string(ahead ? "start read ahead" : "nothing cached") + ", " + std::to_string(prompt.size()) +
                   "-token prompt, reused " + std::to_string(m.reusedPrefixTokens()) + ", 4 threads, " +
                   m.kernels().name);
}

// One decoding pass over n tokens (the last picked one and n - 1 drafted), after a 400-token
// prompt: what checking a draft costs against one token. Arguments: n, threads (0: all).
void BM_DecodePass(benchmark::State& state)
{
    const int tokens = int(state.range(0));
    const int threads = state.range(1) ? int(state.range(1)) : allThreads();
    LocalLanguageModel& m = model(0, threads);
    const std::vector<int> prompt = randomTokens(400, 5), batch = randomTokens(tokens, 6);
    std::vector<float> logits(size_t(m.shape().vocab) * size_t(tokens));
    KeyValueCache cache;
    cache.reserve(m.shape(), 400 + tokens);
    m.network().forward(m.kernels(), m.team(), prompt.data(), int(prompt.size()), cache, logits.data(), true);
    for (auto _ : state) {
        cache.length = int(prompt.size());
        m.network().forward(m.kernels(), m.team(), batch.data(), tokens, cache, logits.data(), false, tokens);
    }
    state.SetLabel(std::to_string(threads) + " threads, " + m.kernels().name);
    state.counters["passes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Arguments: shape, threads (0: all), kernels (see kernelsFor).
BENCHMARK(BM_Prefill400)->ArgsProduct({{0, 1}, {1, 4, 0}, {0, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, {1, 4, 0}, {0, 2, 3}})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FusedMatVec)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptProduct)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTokenFromMemory)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
// Arguments: threads, kernels, draft limit, echoing dictation.
BENCHMARK(BM_CleanThirtyWords)
    ->ArgsProduct({{4, 0}, {0}, {0, 8}, {0, 1}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CleanThirtyWords)->ArgsProduct({{4}, {2, 3}, {0, 8}, {1}})->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstRequest)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCleanup)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePass)->ArgsProduct({{1, 2, 3, 5, 9}, {4}})->MinTime(0.5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
