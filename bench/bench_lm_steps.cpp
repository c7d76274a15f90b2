// The parts of a language-model step beside the matrix products, each alone: the worker team's
// hand-off (a decoded token hands work to the team about 140 times), attention for one decoded
// token and for a block of prompt tokens, the exponential, quantising a product's input, and picking the next token from the
// logits of a 152k vocabulary.
#include "lm/CacheLineVector.h"
#include "lm/StepKernels.h"
#include "lm/TokenSampler.h"
#include "lm/WorkerTeam.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// One hand-off: the caller publishes a job of as many pieces as a product uses, the members
// take them, and the caller waits for all. Each piece computes for about a microsecond (a
// product of a decoded token gives each piece a few), so the caller cannot run them all before
// the members arrive; argument 2 is that work in steps (0: none). Time above work / threads is
// the hand-off's cost.
void BM_WorkerTeamHandOff(benchmark::State& state)
{
    const int threads = int(state.range(0)), steps = int(state.range(1));
    WorkerTeam team(threads);
    for (auto _ : state)
        team.parallelFor(64, threads * 4, [&](int begin, int end) {
            float x = float(begin);
            for (int i = 0; i < steps; ++i)
                x = x * 0.999f + 1.0f;
            benchmark::DoNotOptimize(x);
            benchmark::DoNotOptimize(end);
        });
    state.SetLabel(std::to_string(threads) + " threads");
}

const StepKernels* path(benchmark::State& state, int64_t which)
{
    const std::vector<const StepKernels*> paths = StepKernelSet::processorPaths();
    if (which > int64_t(paths.size())) {
        state.SkipWithError("no such path on this processor");
        return nullptr;
    }
    return which ? paths[size_t(which - 1)] : &StepKernelSet::portable();
}

std::vector<float> randomFloats(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

// Attention of one key/value head of the 1.5B shape (6 query heads, head size 128, 2 key/value
// heads side by side) on one thread, its arrays on cache lines as the model's are. Arguments:
// the path (0 portable, n the n-th of this processor), the positions seen before, the tokens
// attended at once.
void BM_Attend(benchmark::State& state)
{
    const StepKernels* k = path(state, state.range(0));
    if (!k)
        return;
    const int first = int(state.range(1)), tokens = int(state.range(2)), heads = 6, headDim = 128;
    const int qStride = 12 * headDim, stride = 2 * headDim;
    auto aligned = [](const std::vector<float>& v) { return CacheLineVector<float>(v.begin(), v.end()); };
    const CacheLineVector<float> q = aligned(randomFloats(size_t(tokens) * size_t(qStride), 1));
    const CacheLineVector<float> keys = aligned(randomFloats(size_t(first + tokens) * size_t(stride), 2));
    const CacheLineVector<float> values = aligned(randomFloats(keys.size(), 3));
    std::vector<float> scores(attendScratch(tokens, heads, first));
    CacheLineVector<float> out(q.size());
    for (auto _ : state) {
        k->attend(q.data(), tokens, heads, qStride, keys.data(), values.data(), first, stride, headDim, 0.088f,
                  scores.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    // Query-key pairs per second.
    const double pairs = double(heads) * (double(tokens) * double(first) + double(tokens) * double(tokens + 1) / 2.0);
    state.counters["pairs/s"] = benchmark::Counter(pairs * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Exponential(benchmark::State& state)
{
    const StepKernels* k = path(state, state.range(0));
    if (!k)
        return;
    std::vector<float> x = randomFloats(4096, 4), y(x.size());
    for (float& v : x)
        v *= 10.0f;
    for (auto _ : state) {
        k->exp(x.data(), int(x.size()), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["values/s"] = benchmark::Counter(double(x.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Quantising the widest input of a decoded token (the 4B shape's 9728-wide MLP input) in two
// 8-bit parts with groups of 64; argument as for the exponential.
void BM_QuantiseInput(benchmark::State& state)
{
    const StepKernels* k = path(state, state.range(0));
    if (!k)
        return;
    constexpr int kCols = 9728, kGroup = 64;
    const std::vector<float> x = randomFloats(kCols, 5);
    std::vector<int8_t> values(kCols), residuals(kCols);
    std::vector<float> steps(kCols / kGroup), sums(steps.size());
    for (auto _ : state) {
        k->quantise(x.data(), kCols, kGroup, values.data(), steps.data(), sums.data(), residuals.data());
        benchmark::DoNotOptimize(values.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(k->name);
    state.counters["values/s"] = benchmark::Counter(double(kCols) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Picking one token from 151936 logits: argument 0 greedy, 1 temperature 0.7 with top-p 0.9.
void BM_SampleToken(benchmark::State& state)
{
    std::vector<float> logits = randomFloats(151936, 5);
    for (float& v : logits)
        v *= 3.0f;
    GenerateParameters p;
    p.temperature = state.range(0) ? 0.7f : 0.0f;
    p.topP = 0.9f;
    p.repetitionPenalty = 1.1f;
    const std::vector<int> recent{11, 500, 90000, 151000};
    std::mt19937_64 rng(6);
    TokenSampler sampler;
    std::vector<float> work;
    for (auto _ : state) {
        work = logits;
        benchmark::DoNotOptimize(sampler.sample(work, p, recent, rng));
    }
}

}  // namespace

BENCHMARK(BM_WorkerTeamHandOff)->ArgsProduct({{2, 4, 8}, {0, 500}})->UseRealTime();
BENCHMARK(BM_Attend)->ArgsProduct({{0, 1, 2}, {400}, {1}})->ArgsProduct({{1, 2}, {0, 384}, {16}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Exponential)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantiseInput)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleToken)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
