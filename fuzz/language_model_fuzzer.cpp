// libFuzzer target: a damaged language-model checkpoint, loaded and asked for an answer. The
// input is a list of five-byte edits to the synthetic Qwen2 checkpoint: the file (config.json,
// model.safetensors, tokenizer.json), a 24-bit offset into it and a byte to XOR there. Loading
// may refuse and generating may fail, each with the model's error; nothing may crash.
#include "lm/LanguageModelRuntime.h"
#include "lm/LocalLanguageModel.h"
#include "lm/QuantKernels.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Only the first kEdited files are damaged. The last two are copied into the folder once,
// unchanged.
const char* const kFiles[] = {"config.json", "model.safetensors", "tokenizer.json", "generation_config.json",
                              "tokenizer_config.json"};
constexpr int kEdited = 3;

QByteArray readFixture(const char* name)
{
    QFile f(QStringLiteral(KIV_LM_FIXTURE "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        abort();
    return f.readAll();
}

const QString& folder()
{
    // The folder is created once per process and named by process id, so parallel fuzzing jobs do
    // not share files. It is removed at exit.
    static const QString path = [] {
        const QString p = QDir::tempPath() + QStringLiteral("/kiv-fuzz-lm-%1").arg(getpid());
        QDir().mkpath(p);
        std::atexit([] { QDir(folder()).removeRecursively(); });
        for (int i = kEdited; i < int(std::size(kFiles)); ++i) {
            QFile f(p + QLatin1Char('/') + QLatin1String(kFiles[i]));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                abort();
            f.write(readFixture(kFiles[i]));
        }
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Pristine copies are read once. Each input starts again from them, so edits never carry over
    // from one input to the next.
    static const QByteArray originals[kEdited] = {readFixture(kFiles[0]), readFixture(kFiles[1]), readFixture(kFiles[2])};
    QByteArray files[kEdited] = {originals[0], originals[1], originals[2]};
    // Each record is five bytes, and a trailing partial record is ignored. Offset bytes 0x10,
    // 0x00, 0x01 give 0x010010 = 65552, which lands at 552 in a 1000-byte file.
    for (size_t at = 0; at + 5 <= size; at += 5) {
        QByteArray& f = files[data[at] % kEdited];
        // Skipping an empty file avoids a modulo by zero.
        if (f.isEmpty())
            continue;
        const size_t offset = (size_t(data[at + 1]) | size_t(data[at + 2]) << 8 | size_t(data[at + 3]) << 16)
                              % size_t(f.size());
        f[qsizetype(offset)] = char(f[qsizetype(offset)] ^ data[at + 4]);
    }
    for (int i = 0; i < kEdited; ++i) {
        QFile f(folder() + QLatin1Char('/') + QLatin1String(kFiles[i]));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(files[i]);
    }

    LocalLanguageModelFactory factory(1, &QuantKernelSet::portable());
    LanguageModelConfiguration configuration;
    configuration.repository = QStringLiteral("fuzz/qwen2-tiny");
    std::shared_ptr<LanguageModelContainer> container;
    try {
        // A refusal to load ends the input there, since there is no model to generate with.
        container = factory.loadFolder(folder(), configuration, {});
    } catch (const LanguageModelError&) {
        return 0;
    }
    // Runs greedy decoding, then sampling with a fixed seed, so a crash in either path reproduces
    // from the same input.
    for (const float temperature : {0.0f, 0.7f}) {
        try {
            container->perform([&](LanguageModelContext& context) {
                const LanguageModelInput input =
                    context.prepare({{ChatMessage::Role::user, QStringLiteral("Hello there, how are you? 12")}});
                GenerateParameters p;
                p.maxTokens = 6;
                p.temperature = temperature;
                p.topP = 0.9f;
                p.seed = 7;
                // The callback always asks for more tokens, so p.maxTokens alone limits each
                // answer to six.
                context.generate(input, p, [](int) { return TokenDisposition::more; });
            });
        } catch (const LanguageModelError&) {
        }
    }
    return 0;
}
