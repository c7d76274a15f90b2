// Audio figures: the end-of-recording chain on a 90 s dictation (it runs while the user waits for
// the text, so it has to be far faster than real time) and the streaming resampler that runs on
// the audio thread. "xRealtime" is seconds of audio handled per second of work.
#include "system/RecordingConditioning.h"
#include "system/StreamingResampler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr double seconds = 90;

// Speech-like test audio: bursts of voiced sound with pauses and a little background noise.
std::vector<float> dictation(double rate)
{
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.003f);
    std::vector<float> out(std::size_t(seconds * rate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        const bool voiced = std::fmod(t, 2.5) < 1.6;
        const double pitch = 140 + 30 * std::sin(t * 1.7);
        const float voice = voiced ? float(0.3 * std::sin(2 * M_PI * pitch * t) + 0.1 * std::sin(2 * M_PI * 3 * pitch * t)) : 0.0f;
        out[i] = voice + noise(random);
    }
    return out;
}

void conditionRecording(benchmark::State& state)
{
    const std::vector<float> raw = dictation(16000);
    for (auto _ : state) {
        const auto levels = RecordingConditioning::levels(raw, 16000);
        const auto trimmed = RecordingConditioning::trimSilence(raw, 16000);
        const auto compressed = RecordingConditioning::compressSilence(trimmed, 16000, 0.35);
        const auto conditioned = RecordingConditioning::condition(compressed, 16000);
        benchmark::DoNotOptimize(levels);
        benchmark::DoNotOptimize(conditioned.data());
    }
    state.counters["xRealtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(conditionRecording)->Unit(benchmark::kMillisecond);

void resample48kTo16k(benchmark::State& state)
{
    const std::vector<float> input = dictation(48000);
    std::vector<float> chunk;
    for (auto _ : state) {
        auto resampler = StreamingResampler::create(48000, 1, 16000);
        std::size_t produced = 0;
        for (std::size_t offset = 0; offset + 1024 <= input.size(); offset += 1024) {
            resampler->process(input.data() + offset, 1024, chunk);
            produced += chunk.size();
        }
        benchmark::DoNotOptimize(produced);
    }
    state.counters["xRealtime"] = benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(resample48kTo16k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
