// kiv-transcribe: transcribes a sound file with a Whisper model folder and prints the text, the
// segments with their metrics and the timings. For people working on the engine.
//
//   kiv-transcribe [--threads N] [--language xx] [--prompt TEXT] [--no-speech P] MODEL_FOLDER FILE
#include "speech/whisper/LocalWhisperInstance.h"
#include "system/RecordingFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <new>
#include <vector>

namespace {

// Returns exit code 2 for bad usage, which keeps it apart from the code 1 used for read and engine
// failures.
int usage()
{
    std::fprintf(stderr,
                 "usage: kiv-transcribe [--threads N] [--language xx] [--prompt TEXT] [--no-speech P] MODEL_FOLDER FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int threads = 0;
    WhisperDecodingOptions options;
    QString prompt;
    // Flags are taken in pairs only while more than two arguments remain, so the last two always
    // stay as folder and file; with "--threads m f", "m" becomes the value, one argument is left
    // and usage follows.
    while (args.size() > 2 && args.first().startsWith(QLatin1String("--"))) {
        const QString flag = args.takeFirst();
        const QString value = args.takeFirst();
        // Unparsable numbers become 0 through toInt and toFloat, and that 0 is passed on
        // unchanged.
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

    try {
        QString error;
        // The sound file is read before the model is loaded, so an unreadable file is reported
        // without paying for the load.
        const std::optional<std::vector<float>> read = RecordingFile::readMono16k(args.at(1), &error);
        if (!read) {
            std::fprintf(stderr, "cannot read %s: %s\n", qPrintable(args.at(1)), qPrintable(error));
            return 1;
        }
        const std::vector<float>& samples = *read;
        QElapsedTimer timer;
        timer.start();
        const auto instance = LocalWhisperInstance::load(args.at(0), threads);
        // restart returns the load time and resets the timer, so transcribeMs also counts prompt
        // encoding.
        const qint64 loadMs = timer.restart();
        if (!prompt.isEmpty())
            options.promptTokens = instance->tokenizer()->encode(prompt);
        const std::vector<WhisperResult> results = instance->transcribe(samples, options, CancelToken());
        const qint64 transcribeMs = timer.elapsed();

        // Only the first result is printed.
        const WhisperResult& r = results.front();
        std::printf("%s\n\n", qPrintable(r.text.trimmed()));
        for (const WhisperSegment& s : r.segments)
            std::printf("[%6.2f -> %6.2f] T=%.1f avgLogprob=%.3f compression=%.3f noSpeech=%.3f %s\n", s.start, s.end,
                        s.temperature, s.avgLogprob, s.compressionRatio, s.noSpeechProb, qPrintable(s.text));
        // At 16000 samples per second, 480000 samples give 30 s, and 6000 ms of work gives 0.20x;
        // empty audio prints 0 instead of dividing by zero.
        const double audioSeconds = double(samples.size()) / 16000.0;
        std::printf("\naudio %.2f s, load %lld ms, transcribe %lld ms (%.2fx real time)\n", audioSeconds, loadMs,
                    transcribeMs, audioSeconds > 0 ? double(transcribeMs) / 1000.0 / audioSeconds : 0.0);
    } catch (const WhisperError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "not enough memory for this model and recording\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
