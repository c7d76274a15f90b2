// Whisper engine figures for the published tiny, base and small dimensions with random weights:
// the encoder time of one 30 s window and the decoder time per token, at one thread and at all
// threads, with the weights' size and the process's peak memory. The token embedding is held as an
// F16 checkpoint's is.
#include "speech/whisper/LogMelSpectrogram.h"
#include "speech/whisper/ThreadPool.h"
#include "speech/whisper/WhisperModel.h"

#include <QFile>
#include <QThread>

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <map>
#include <memory>

namespace {

const char* const kVariants[] = {"tiny.en", "base.en", "small.en"};

// One model at a time: building the small one takes a few seconds and a gigabyte.
WhisperModel& model(int variant, int threads)
{
    static std::unique_ptr<WhisperModel> current;
    static std::pair<int, int> key{-1, -1};
    if (key != std::make_pair(variant, threads)) {
        current.reset();
        current = std::make_unique<WhisperModel>(WhisperDimensions::forVariant(QString::fromLatin1(kVariants[variant])),
                                                 1234u, std::make_shared<ThreadPool>(threads), true);
        key = {variant, threads};
    }
    return *current;
}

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

std::vector<float> speechLikeMel()
{
    std::vector<float> samples(16000 * 30);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(float(i) * 0.05f) * std::sin(float(i) * 0.0003f);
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

void Encoder(benchmark::State& state)
{
    const int variant = int(state.range(0)), threads = threadsFor(int(state.range(1)));
    WhisperModel& m = model(variant, threads);
    const std::vector<float> mel = speechLikeMel();
    for (auto _ : state)
        benchmark::DoNotOptimize(m.encoderOutput(mel));
    state.SetLabel(std::string(kVariants[variant]) + ", " + std::to_string(threads) + " threads");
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
    state.SetLabel(std::string(kVariants[variant]) + ", " + std::to_string(threads) + " threads");
    state.counters["peak_RSS_MB"] = peakResidentMegabytes();
}

void registerAll()
{
    openblas_set_num_threads(1);  // the engine splits work across its own threads
    for (int v = 0; v < 3; ++v)
        for (int t : {1, 4, 0}) {
            benchmark::RegisterBenchmark("Encoder/30s", Encoder)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(v == 2 && t == 1 ? 1 : 2);
            benchmark::RegisterBenchmark("Decoder/token", DecoderToken)->Args({v, t})->Unit(benchmark::kMillisecond)->Iterations(100);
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
