// kiv-transcribe: transcribes a sound file with a Whisper model folder and prints the text, the
// segments with their metrics and the timings. For people working on the engine.
//
//   kiv-transcribe [--threads N] [--language xx] [--prompt TEXT] [--no-speech P] MODEL_FOLDER FILE
#include "speech/whisper/LocalWhisperInstance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <sndfile.h>
#include <soxr.h>

#include <cstdio>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: kiv-transcribe [--threads N] [--language xx] [--prompt TEXT] [--no-speech P] MODEL_FOLDER FILE\n");
    return 2;
}

// Reads any format libsndfile knows, mixed down to mono and resampled to 16 kHz.
bool readMono16k(const QString& path, std::vector<float>& out, QString& error)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.toLocal8Bit().constData(), SFM_READ, &info);
    if (!file) {
        error = QString::fromUtf8(sf_strerror(nullptr));
        return false;
    }
    std::vector<float> interleaved(size_t(info.frames) * size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    std::vector<float> mono(static_cast<size_t>(got));
    for (sf_count_t f = 0; f < got; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[size_t(f) * size_t(info.channels) + size_t(c)];
        mono[size_t(f)] = sum / float(info.channels);
    }
    if (info.samplerate == 16000) {
        out = std::move(mono);
        return true;
    }
    out.resize(size_t(double(mono.size()) * 16000.0 / info.samplerate) + 16);
    size_t done = 0;
    const soxr_error_t e = soxr_oneshot(info.samplerate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(),
                                        out.size(), &done, nullptr, nullptr, nullptr);
    if (e) {
        error = QString::fromUtf8(e);
        return false;
    }
    out.resize(done);
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int threads = 0;
    WhisperDecodingOptions options;
    QString prompt;
    while (args.size() > 2 && args.first().startsWith(QLatin1String("--"))) {
        const QString flag = args.takeFirst();
        const QString value = args.takeFirst();
        if (flag == QLatin1String("--threads"))
            threads = value.toInt();
        else if (flag == QLatin1String("--language"))
            options.language = value;
        else if (flag == QLatin1String("--prompt"))
            prompt = value;
        else if (flag == QLatin1String("--no-speech"))
            options.noSpeechThreshold = value.toFloat();
        else
            return usage();
    }
    if (args.size() != 2)
        return usage();

    std::vector<float> samples;
    QString error;
    if (!readMono16k(args.at(1), samples, error)) {
        std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(args.at(1)), qPrintable(error));
        return 1;
    }
    try {
        QElapsedTimer timer;
        timer.start();
        const auto instance = LocalWhisperInstance::load(args.at(0), threads);
        const qint64 loadMs = timer.restart();
        if (!prompt.isEmpty())
            options.promptTokens = instance->tokenizer()->encode(prompt);
        const std::vector<WhisperResult> results = instance->transcribe(samples, options, CancelToken());
        const qint64 transcribeMs = timer.elapsed();

        const WhisperResult& r = results.front();
        std::printf("%s\n\n", qPrintable(r.text.trimmed()));
        for (const WhisperSegment& s : r.segments)
            std::printf("[%6.2f -> %6.2f] T=%.1f avgLogprob=%.3f compression=%.3f noSpeech=%.3f %s\n", s.start, s.end,
                        s.temperature, s.avgLogprob, s.compressionRatio, s.noSpeechProb, qPrintable(s.text));
        const double audioSeconds = double(samples.size()) / 16000.0;
        std::printf("\naudio %.2f s, load %lld ms, transcribe %lld ms (%.2fx real time)\n", audioSeconds, loadMs,
                    transcribeMs, audioSeconds > 0 ? double(transcribeMs) / 1000.0 / audioSeconds : 0.0);
    } catch (const WhisperError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
